// The real module on the host library: one export end to end, its replay,
// and the module file loaded as the host loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gmhost/Host.h"

namespace {

namespace fs = std::filesystem;
using gmhost::Host;
using gmhost::MemoryImage;
using gmhost::SaveDialogAnswer;

// Runs the real module against the host, with a script standing in for the user at its dialogs. A
// test sets a small document, queues dialog answers in ui, calls RunExport, and then compares the
// text file, the dialogs shown and the recorded descriptor. The entry point is either linked in
// directly or taken from the loaded module file. The UI script has to be installed before the
// module opens a dialog, so SetUp does it and TearDown removes it.
constexpr DescriptorKeyID kKeyIn = FourCC('I', 'n', ' ', ' ');

// Binary mode keeps line ends as written. A missing file gives an empty string, so the comparison
// with the expected text fails instead of throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ModuleSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("gmhost-smoke-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An interrupted run may have left its folder behind, and an old text file there could pass
    // for a new one.
    fs::remove_all(folder);
    fs::create_directories(folder);
    ui = &gmhost::UiScript::Install();
  }
  void TearDown() override {
    gmhost::UiScript::Uninstall();
    fs::remove_all(folder);
  }

  // 2 x 1 RGB: (255, 0, 128) and (0, 0, 0).
  void SetSmallDocument(Host& host) {
    host.SetDocument(plugInModeRGBColor,
                     std::make_shared<MemoryImage>(1, 2, 3, std::vector<uint8_t>{255, 0, 128, 0, 0, 0}),
                     (folder / "photo.psd").string());
  }

  fs::path folder;
  gmhost::UiScript* ui = nullptr;
};

TEST_F(ModuleSmokeTest, ExportsRecordsAndReplaysThroughTheHost) {
#if defined(_WIN32)
  GTEST_SKIP() << "stand-in only: the scripted save dialog answers and records the dialog";
#endif
  Host host(&PluginMain);
  SetSmallDocument(host);
  // One answer for one dialog: the replay below has none left to use.
  ui->answers = {SaveDialogAnswer::Keep()};
  ASSERT_EQ(host.RunExport(), 0) << host.LastError();
  EXPECT_EQ(ReadFile(folder / "photo.txt"), " @u@@@\n");
  ASSERT_EQ(ui->saveDialogs.size(), 1u);
  EXPECT_EQ(ui->saveDialogs[0].owner, host.HostWindow());
  EXPECT_EQ(ui->saveDialogs[0].fileBox, "photo");

  // Keeping the proposed name records the folder only.
  ASSERT_TRUE(host.HasRecordedDescriptor());
  const gmhost::DescriptorValue* in = host.RecordedDescriptor().Find(kKeyIn);
  ASSERT_NE(in, nullptr);
  // The two NULs are built by count because a plain literal would end at the first one.
  EXPECT_EQ(in->String(), folder.string() + "/" + std::string(2, '\0'));
  EXPECT_EQ(host.LiveDescriptorTokens(), 0u);
  EXPECT_EQ(host.LiveHandles(), 2u);  // the module's state and the recorded descriptor

  // Replayed without dialogs: same file, no dialog.
  fs::remove(folder / "photo.txt");
  // The first text file is gone by now, so the one read below can only come from the replay.
  host.SetPlayInfo(plugInDialogDontDisplay);
  ASSERT_EQ(host.RunExport(), 0) << host.LastError();
  EXPECT_EQ(ReadFile(folder / "photo.txt"), " @u@@@\n");
  EXPECT_EQ(ui->saveDialogs.size(), 1u);
  EXPECT_EQ(host.LiveHandles(), 2u);
}

TEST_F(ModuleSmokeTest, LoadsTheModuleFileAndShowsItsAboutBox) {
#if defined(_WIN32)
  GTEST_SKIP() << "stand-in only: the scripted UI captures the about box and answers the save dialog";
#endif
  std::string error;
  // Declared before the host, so the host that uses its entry point is destroyed first.
  auto module = gmhost::LoadedModule::Load(GLYPHMILL_MODULE_PATH, error);
  ASSERT_TRUE(module) << error;
  Host host(module->Entry());
  host.About();
  ASSERT_EQ(ui->messageBoxes.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(ui->messageBoxes[0].text.rfind("Glyphmill\n", 0), 0u) << ui->messageBoxes[0].text;
  EXPECT_EQ(ui->messageBoxes[0].owner, host.HostWindow());
  EXPECT_EQ(ui->messageBoxes[0].style, 0x40u);

  SetSmallDocument(host);
  ui->answers = {SaveDialogAnswer::Type("art")};
  ASSERT_EQ(host.RunExport(), 0) << host.LastError();
  EXPECT_EQ(ReadFile(folder / "art.txt"), " @u@@@\n");
}

TEST(LoadedModule, ExplainsWhyAModuleCannotBeLoaded) {
  std::string error;
  EXPECT_FALSE(gmhost::LoadedModule::Load("/nonexistent/Glyphmill.8be", error));
  EXPECT_NE(error.find("no such file"), std::string::npos) << error;

  const fs::path notAModule = fs::temp_directory_path() / "gmhost-not-a-module.8be";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // Load opens the file.
  std::ofstream(notAModule) << "text";
  EXPECT_FALSE(gmhost::LoadedModule::Load(notAModule.string(), error));
  EXPECT_NE(error.find("cannot load module"), std::string::npos) << error;
  fs::remove(notAModule);

  // The file itself loads here; only the entry name passed as the third argument is missing from
  // it.
  EXPECT_FALSE(gmhost::LoadedModule::Load(GLYPHMILL_MODULE_PATH, error, "NoSuchEntry"));
  EXPECT_NE(error.find("has no entry point \"NoSuchEntry\""), std::string::npos) << error;
}

}  // namespace
