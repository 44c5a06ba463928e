// The records the host builds and how it drives the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "FakeModule.h"

namespace {

using gmhost::Host;
using gmhost::MemoryImage;

// Checks the records the host hands to a module and the order of its calls. SetDocument fills the
// export record from an image and a name; Call sends one selector with a record, the data word and
// the result word to the fake module, which runs the script the test has stored; RunExport chains
// such calls. The scripts act as the module by writing to the rectangle, the name or the result,
// and note what they saw. The slot for the script is shared between tests, so TearDown empties it.
class HostRecordTest : public ::testing::Test {
 protected:
  void TearDown() override { fake::CurrentScript() = nullptr; }
  Host host{&fake::Main};
};

TEST_F(HostRecordTest, ExportRecordCarriesTheHostsFixedValues) {
  // The image takes rows before columns: 2 rows of 3 pixels in 3 planes need 2 * 3 * 3 = 18 bytes,
  // and imageSize must come out as v 2, h 3.
  host.SetDocument(plugInModeRGBColor, std::make_shared<MemoryImage>(2, 3, 3, std::vector<uint8_t>(18, 7)),
                   "photo.psd");
  const ExportRecord& r = host.Record();
  EXPECT_EQ(r.serialNumber, 0);
  EXPECT_EQ(r.hostSig, gmhost::kStandInHostSignature);
  EXPECT_EQ(r.depth, 8);
  // Resolutions are 16.16 fixed-point numbers, so 72 pixels per inch is stored as 72 * 65536 =
  // 4718592.
  EXPECT_EQ(r.imageHRes, 72 << 16);
  EXPECT_EQ(r.imageVRes, 72 << 16);
  EXPECT_EQ(r.imageMode, plugInModeRGBColor);
  EXPECT_EQ(r.imageSize.v, 2);
  EXPECT_EQ(r.imageSize.h, 3);
  EXPECT_EQ(r.planes, 3);
  // The tables map each level to itself. ASSERT stops at the first wrong entry instead of
  // reporting up to 256 of them.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(r.redLUT[i], i);
    ASSERT_EQ(r.greenLUT[i], i);
    ASSERT_EQ(r.blueLUT[i], i);
  }
  PlugInMonitor zero{};
  EXPECT_EQ(std::memcmp(&r.monitor, &zero, sizeof zero), 0);
  EXPECT_TRUE(std::all_of(std::begin(r.reserved), std::end(r.reserved), [](char c) { return c == 0; }));
  EXPECT_EQ(r.errorString, nullptr);
  EXPECT_EQ(r.lutCount, 0);
  ASSERT_NE(r.platformData, nullptr);
#if defined(_WIN32)
  // No window of its own: the real dialogs and message boxes open unowned.
  EXPECT_EQ(static_cast<PlatformData*>(r.platformData)->hwnd, 0);
#else
  EXPECT_NE(static_cast<PlatformData*>(r.platformData)->hwnd, 0);
#endif
  EXPECT_EQ(static_cast<PlatformData*>(r.platformData)->hwnd, host.HostWindow());
  EXPECT_EQ(host.About_Record().platformData, r.platformData);
  const AboutRecord& about = host.About_Record();
  EXPECT_TRUE(std::all_of(std::begin(about.reserved), std::end(about.reserved), [](char c) { return c == 0; }));
}

TEST_F(HostRecordTest, FilenameIsTheDocumentNameAsLengthPrefixedString) {
  host.SetDocument(plugInModeGrayScale, std::make_shared<MemoryImage>(1, 1, 1, std::vector<uint8_t>{0}), "photo.psd");
  const unsigned char* name = host.Record().filename;
  // The first byte holds the length, 9 for "photo.psd", and the characters start at index 1.
  EXPECT_EQ(name[0], 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), 9), "photo.psd");

  host.SetDocument(plugInModeGrayScale, std::make_shared<MemoryImage>(1, 1, 1, std::vector<uint8_t>{0}),
                   std::string(300, 'n'));
  // One length byte can count to 255 at most, so a name of 300 characters is cut and its last kept
  // character sits at index 255.
  EXPECT_EQ(host.Record().filename[0], 255);
  EXPECT_EQ(host.Record().filename[255], 'n');
}

TEST_F(HostRecordTest, ImagesThatDoNotFitTheRecordAreRefused) {
  struct Huge : gmhost::ImageSource {
    // More than 32767, the largest value a signed 16-bit coordinate can hold.
    int32_t Rows() const override { return 40000; }
    int32_t Columns() const override { return 1; }
    int32_t Planes() const override { return 1; }
    bool ReadRow(int32_t, uint8_t*) override { return true; }
  };
  EXPECT_THROW(host.SetDocument(plugInModeGrayScale, std::make_shared<Huge>(), "x"), std::invalid_argument);
  EXPECT_THROW(host.SetDocument(plugInModeGrayScale, nullptr, "x"), std::invalid_argument);
  // 2 x 2 pixels in one plane need four bytes, so three are refused when the image is made.
  EXPECT_THROW(MemoryImage(2, 2, 1, std::vector<uint8_t>(3)), std::invalid_argument);
}

TEST_F(HostRecordTest, DataWordAndResultWordBetweenCalls) {
  std::vector<intptr_t> seen;
  fake::CurrentScript() = [&](int16_t selector, void*, intptr_t* data, int16_t* result) {
    seen.push_back(*data);
    *data = 1234;
    if (selector == exportSelectorFinish) *result = -5;
  };
  EXPECT_EQ(host.Call(exportSelectorPrepare), 0);
  EXPECT_EQ(host.Call(exportSelectorStart, 77), 77);  // the word starts as given
  EXPECT_EQ(host.Call(exportSelectorFinish), -5);
  // The word starts at 0, and what one call leaves in it is what the next call receives.
  EXPECT_EQ(seen, (std::vector<intptr_t>{0, 1234, 1234}));
  EXPECT_EQ(host.DataWord(), 1234);
}

TEST_F(HostRecordTest, AboutGetsTheAboutRecordAndOthersTheExportRecord) {
  std::vector<void*> records;
  fake::CurrentScript() = [&](int16_t, void* record, intptr_t*, int16_t*) { records.push_back(record); };
  host.About();
  host.Call(exportSelectorPrepare);
  ASSERT_EQ(records.size(), 2u);
  // Comparing addresses shows that the module gets the host's own records, so what it writes there
  // is visible through the accessors.
  EXPECT_EQ(records[0], &host.About_Record());
  EXPECT_EQ(records[1], &host.Record());
}

TEST_F(HostRecordTest, CurrentHostIsSetOnlyDuringTheCall) {
  Host* during = nullptr;
  fake::CurrentScript() = [&](int16_t, void*, intptr_t*, int16_t*) { during = Host::Current(); };
  host.Call(exportSelectorPrepare);
  EXPECT_EQ(during, &host);
  EXPECT_EQ(Host::Current(), nullptr);
}

TEST_F(HostRecordTest, RunExportCallsPrepareStartContinuesAndFinish) {
  std::vector<int16_t> selectors;
  int continues = 0;
  fake::CurrentScript() = [&](int16_t selector, void* record, intptr_t*, int16_t*) {
    selectors.push_back(selector);
    auto& r = *static_cast<ExportRecord*>(record);
    // A rectangle that is not empty asks for a continue call. Start sets one, the first continue
    // leaves it, and the second empties it, which ends the loop.
    if (selector == exportSelectorStart) r.theRect = Rect{0, 0, 1, 1};
    if (selector == exportSelectorContinue && ++continues == 2) r.theRect = Rect{0, 0, 0, 0};
  };
  EXPECT_EQ(host.RunExport(), 0);
  // 4 is prepare, 1 start, 2 continue and 3 finish.
  EXPECT_EQ(selectors, (std::vector<int16_t>{4, 1, 2, 2, 3}));
}

TEST_F(HostRecordTest, RunExportStopsARunawayModuleAndStillFinishes) {
  std::vector<int16_t> selectors;
  fake::CurrentScript() = [&](int16_t selector, void* record, intptr_t*, int16_t*) {
    selectors.push_back(selector);
    static_cast<ExportRecord*>(record)->theRect = Rect{0, 0, 1, 1};
  };
  // The script never empties the rectangle, so the limit of 3 ends the loop after three continues.
  // Finish still follows, and the result is an error although the module itself reported none.
  EXPECT_EQ(host.RunExport(3), exportBadParameters);
  EXPECT_EQ(selectors, (std::vector<int16_t>{4, 1, 2, 2, 2, 3}));
  EXPECT_NE(host.LastError().find("continue"), std::string::npos);
}

TEST_F(HostRecordTest, RunExportReportsTheFirstErrorAndSkipsContinueAfterAFailedStart) {
  std::vector<int16_t> selectors;
  fake::CurrentScript() = [&](int16_t selector, void* record, intptr_t*, int16_t* result) {
    selectors.push_back(selector);
    static_cast<ExportRecord*>(record)->theRect = Rect{0, 0, 1, 1};
    // The rectangle is set as well, so only the error can be what prevents a continue. Finish runs
    // and returns -1, but the earlier -128 is the one reported.
    if (selector == exportSelectorStart) *result = -128;
    if (selector == exportSelectorFinish) *result = -1;
  };
  EXPECT_EQ(host.RunExport(), -128);
  EXPECT_EQ(selectors, (std::vector<int16_t>{4, 1, 3}));

  selectors.clear();
  fake::CurrentScript() = [&](int16_t selector, void*, intptr_t*, int16_t* result) {
    selectors.push_back(selector);
    if (selector == exportSelectorPrepare) *result = -108;
  };
  // After a failed prepare neither start nor finish is called.
  EXPECT_EQ(host.RunExport(), -108);
  EXPECT_EQ(selectors, (std::vector<int16_t>{4}));
}

TEST_F(HostRecordTest, RunExportRestoresTheDocumentNameForEachExport) {
  host.SetDocument(plugInModeGrayScale, std::make_shared<MemoryImage>(1, 1, 1, std::vector<uint8_t>{0}), "a.psd");
  std::vector<std::string> names;
  fake::CurrentScript() = [&](int16_t selector, void* record, intptr_t*, int16_t*) {
    auto& r = *static_cast<ExportRecord*>(record);
    if (selector != exportSelectorStart) return;
    names.emplace_back(reinterpret_cast<const char*>(r.filename + 1), r.filename[0]);
    // The module returns its path in the same field, as a NUL-terminated string. Without a
    // restored name the next export would take the first byte, '/', as a length of 47.
    std::strcpy(reinterpret_cast<char*>(r.filename), "/tmp/out.txt");
    r.dirty = FALSE;
  };
  host.RunExport();
  // The module's change to dirty must still be readable once the export is over.
  EXPECT_EQ(host.Record().dirty, FALSE);
  host.RunExport();
  EXPECT_EQ(names, (std::vector<std::string>{"a.psd", "a.psd"}));
}

}  // namespace
