// Resource images: LoadStringA, FindResourceA and its friends on registered
// images, malformed images, and LoadLibraryA on real module files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FixtureImage.h"
#include "ImageBuilder.h"
#include "win32/Win32StandIn.h"

namespace {

// Checks resource lookup at three levels: images registered under made-up instance values, damaged
// images passed straight to the finder and through registration, and module files opened with
// LoadLibraryA. An instance value is the key that ties a registered image to later lookups, so
// tests use distinct numbers where they need an unknown module. Registration comes before any
// lookup, and after unregistering or the last free the same lookups must find nothing.
HINSTANCE FakeInstance(uintptr_t value) { return reinterpret_cast<HINSTANCE>(value); }

// Registers one image with strings and named types for each test. The image is a member, so its
// bytes stay valid until after TearDown has unregistered them.
class RegisteredImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Id 16002 exists but is empty, while 16001 is left out; the tests need both cases. The
    // property list bytes contain a NUL, so the string is given its length of 6, without which it
    // would end after one byte.
    image_ = BuildImage({{false, RT_STRING_ID, 16000, "Glyphmill\n\nVersion"},
                         {false, RT_STRING_ID, 16002, ""},
                         {true, kPiplCode, 16000, std::string("\x01\x00pipl", 6)},
                         {true, kAeteCode, 16000, "aete"}});
    Win32StandInRegisterResources(instance_, image_.data(), image_.size());
  }
  // One test unregisters the image itself, so this call must also cope with an instance that is
  // already gone.
  void TearDown() override { Win32StandInUnregisterResources(instance_); }

  // Takes the length from SizeofResource because the data may contain NULs. A null or rejected
  // handle gives an empty string, which looks the same as an empty resource.
  std::string Bytes(HRSRC found) {
    HGLOBAL loaded = LoadResource(instance_, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    return data == nullptr ? std::string() : std::string(data, SizeofResource(instance_, found));
  }

  HINSTANCE instance_ = FakeInstance(0x51000);
  std::vector<unsigned char> image_;
};

struct TruncationCase {
  int bufferMax;
  const char* expected;
};

// The full string has 18 characters. A limit of 18 leaves room for 17 and the NUL, so the final
// "n" is lost; 19 is the first limit that holds it all. The returned count leaves out the NUL.
TEST_F(RegisteredImage, LoadStringCopiesAtMostBufferMaxLessOneAndANul) {
  const std::string full = "Glyphmill\n\nVersion";
  for (const TruncationCase& c :
       {TruncationCase{1, ""}, TruncationCase{2, "G"}, TruncationCase{10, "Glyphmill"},
        TruncationCase{int(full.size()), "Glyphmill\n\nVersio"},
        TruncationCase{int(full.size()) + 1, "Glyphmill\n\nVersion"}, TruncationCase{255, "Glyphmill\n\nVersion"}}) {
    // The eight extra bytes keep their '#' unless the call writes too far; the one at index
    // bufferMax is the first it must not touch.
    std::vector<char> buffer(size_t(c.bufferMax) + 8, '#');
    const int count = LoadStringA(instance_, 16000, buffer.data(), c.bufferMax);
    EXPECT_EQ(count, int(std::strlen(c.expected))) << c.bufferMax;
    EXPECT_STREQ(buffer.data(), c.expected) << c.bufferMax;
    EXPECT_EQ(buffer[size_t(c.bufferMax)], '#') << "nothing written past bufferMax " << c.bufferMax;
  }
}

TEST_F(RegisteredImage, MissingStringsGiveZeroAndAnEmptyBuffer) {
  char buffer[16];
  // Refilled before each call, so that a leading NUL can only come from the call being checked.
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(LoadStringA(instance_, 16001, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], '\0');
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(LoadStringA(instance_, 16002, buffer, sizeof(buffer)), 0) << "an empty entry";
  EXPECT_EQ(buffer[0], '\0');
  std::memset(buffer, '#', sizeof(buffer));
  EXPECT_EQ(LoadStringA(FakeInstance(0x52000), 16000, buffer, sizeof(buffer)), 0) << "unknown instance";
  EXPECT_EQ(buffer[0], '\0');
  // With a limit of 0 there is no room even for the NUL, and with a null buffer there is nowhere
  // to put it, so both calls just return 0.
  EXPECT_EQ(LoadStringA(instance_, 16000, buffer, 0), 0);
  EXPECT_EQ(LoadStringA(instance_, 16000, nullptr, 16), 0);
}

TEST_F(RegisteredImage, FindResourceByIntegerAndFourCharacterTypes) {
  EXPECT_EQ(Bytes(FindResourceA(instance_, MAKEINTRESOURCEA(16000), "PIPL")), std::string("\x01\x00pipl", 6));
  EXPECT_EQ(Bytes(FindResourceA(instance_, MAKEINTRESOURCEA(16000), "AETE")), "aete");
  // A '#' followed by decimal digits stands for the number itself, so "#16000" equals
  // MAKEINTRESOURCEA(16000) and "#6" below equals RT_STRING.
  EXPECT_EQ(Bytes(FindResourceA(instance_, "#16000", "aete")), "aete") << "names match in upper case";
  // Windows packs strings into blocks of sixteen, but here each string is an entry of its own,
  // found by its own id.
  EXPECT_EQ(Bytes(FindResourceA(instance_, MAKEINTRESOURCEA(16000), RT_STRING)), "Glyphmill\n\nVersion");
  EXPECT_EQ(Bytes(FindResourceA(instance_, MAKEINTRESOURCEA(16000), "#6")), "Glyphmill\n\nVersion");

  EXPECT_EQ(FindResourceA(instance_, MAKEINTRESOURCEA(16001), "PIPL"), nullptr);
  // A type name must match in full: neither a shorter nor a longer name may find the
  // four-character code. A resource name that is not a number finds nothing either, as entries
  // carry numeric ids.
  EXPECT_EQ(FindResourceA(instance_, MAKEINTRESOURCEA(16000), "PIP"), nullptr);
  EXPECT_EQ(FindResourceA(instance_, MAKEINTRESOURCEA(16000), "PIPLX"), nullptr);
  EXPECT_EQ(FindResourceA(instance_, "NAME", "PIPL"), nullptr);
  EXPECT_EQ(FindResourceA(FakeInstance(0x53000), MAKEINTRESOURCEA(16000), "PIPL"), nullptr);
}

TEST_F(RegisteredImage, ResourceHandlesOfAnotherModuleOrNoneAreRejected) {
  HRSRC found = FindResourceA(instance_, MAKEINTRESOURCEA(16000), "PIPL");
  ASSERT_NE(found, nullptr);
  // A found handle is valid only together with the instance it came from, so a real handle is
  // refused under another one.
  EXPECT_EQ(LoadResource(FakeInstance(0x53000), found), nullptr);
  EXPECT_EQ(SizeofResource(FakeInstance(0x53000), found), 0u);
  int notAResource = 0;
  EXPECT_EQ(LoadResource(instance_, reinterpret_cast<HRSRC>(&notAResource)), nullptr);
  EXPECT_EQ(SizeofResource(instance_, nullptr), 0u);
  // The handle in found outlives its registration here, and must be refused instead of leading to
  // the old bytes.
  Win32StandInUnregisterResources(instance_);
  EXPECT_EQ(LoadResource(instance_, found), nullptr) << "gone with its registration";
  char buffer[8];
  EXPECT_EQ(LoadStringA(instance_, 16000, buffer, sizeof(buffer)), 0);
}

// Malformed images mean no resources, and never a read outside the image.
TEST(MalformedImage, IsTreatedAsHavingNoResources) {
  // The good image is 12 + 24 + 5 = 41 bytes: header, one entry at 12, and "seven" at 36. The
  // damage below is measured against these numbers.
  const std::vector<unsigned char> good = BuildImage({{false, RT_STRING_ID, 7, "seven"}});
  const size_t entry = sizeof(ResourceImageHeader);
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Each case spoils one field. A count of 2 needs a table up to 12 + 48 = 60, past the 41 bytes;
  // a size of 6 ends at 36 + 6 = 42, one byte too far.
  for (const Damage& damage :
       {Damage{"bad magic", 0, 0x53524D48}, Damage{"version 2", 4, 2}, Damage{"entries past the end", 8, 2},
        Damage{"huge entry count", 8, 0xFFFFFFFF}, Damage{"offset past the end", entry + 16, 1000},
        Damage{"size past the end", entry + 20, 6}, Damage{"offset plus size wraps", entry + 16, 0xFFFFFFF0}}) {
    std::vector<unsigned char> image = good;
    PutLe32(image, damage.at, damage.value);
    // The wrapping case needs a second field. In 32 bits 0xFFFFFFF0 + 0x20 comes to 0x10, which a
    // narrow end check would accept as inside the image.
    if (damage.at == entry + 16 && damage.value == 0xFFFFFFF0) PutLe32(image, entry + 20, 0x20);
    // A copy of exactly the image's size, so that any overread shows under ASan.
    std::vector<unsigned char> exact(image);
    EXPECT_FALSE(Win32StandInFindResource(exact.data(), exact.size(), false, RT_STRING_ID, 7, nullptr, nullptr))
        << damage.what;
    const HINSTANCE instance = FakeInstance(0x54000);
    // Repeats the check through registration, where the damage must show up as missing resources.
    // The instance value is reused in each round, so it is unregistered before the buffer goes
    // away.
    Win32StandInRegisterResources(instance, exact.data(), exact.size());
    char buffer[8];
    EXPECT_EQ(LoadStringA(instance, 7, buffer, sizeof(buffer)), 0) << damage.what;
    EXPECT_EQ(FindResourceA(instance, MAKEINTRESOURCEA(7), RT_STRING), nullptr) << damage.what;
    Win32StandInUnregisterResources(instance);
  }
  // Tries each shorter length from 0 to 40. Even at 40, where only the last letter of the data is
  // gone, the entry must be refused.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<unsigned char> truncated(good.begin(), good.begin() + std::ptrdiff_t(cut));
    EXPECT_FALSE(Win32StandInFindResource(truncated.data(), truncated.size(), false, RT_STRING_ID, 7, nullptr, nullptr))
        << "cut at " << cut;
  }
  EXPECT_FALSE(Win32StandInFindResource(nullptr, 100, false, RT_STRING_ID, 7, nullptr, nullptr));

  const unsigned char* data = nullptr;
  uint32_t size = 0;
  // The undamaged image must succeed, or the failures above would prove nothing about the damage.
  ASSERT_TRUE(Win32StandInFindResource(good.data(), good.size(), false, RT_STRING_ID, 7, &data, &size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "seven");
  EXPECT_FALSE(Win32StandInFindResource(good.data(), good.size(), true, RT_STRING_ID, 7, &data, &size))
      << "a name code never matches a numbered type";
}

TEST(LoadLibrary, RegistersTheResourcesOfTheFileItLoads) {
  HMODULE module = LoadLibraryA(FIXTURE_WITH_RESOURCES);
  ASSERT_NE(module, nullptr) << Win32StandInLastLoadError();
  auto* answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "FixtureAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetProcAddress(module, nullptr), nullptr);
  // The name here is the integer 1 in pointer form, so it must be recognised as an ordinal before
  // anything reads it as text.
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(1)), nullptr) << "no exports by ordinal";
  // Reads the error left by the ordinal lookup just above, so no other call may come between them.
  EXPECT_EQ(GetLastError(), 127u);

  char buffer[32];
  EXPECT_EQ(LoadStringA(module, 16000, buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "Hello");
  EXPECT_EQ(LoadStringA(module, 16992, buffer, sizeof(buffer)), 4);
  EXPECT_STREQ(buffer, "x\xAEy!");
  HRSRC pipl = FindResourceA(module, MAKEINTRESOURCEA(16000), "PIPL");
  ASSERT_NE(pipl, nullptr);
  EXPECT_EQ(SizeofResource(module, pipl), 8u);
  EXPECT_EQ(std::memcmp(LockResource(LoadResource(module, pipl)), "pipl-ok!", 8), 0);

  // A second load shares the first; resources stay until the last free.
  HMODULE again = LoadLibraryA(FIXTURE_WITH_RESOURCES);
  EXPECT_EQ(again, module);
  EXPECT_NE(FreeLibrary(again), 0);
  EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(16000), "PIPL"), nullptr);
  // Two loads need two frees. This is the second, so the handle is now only a stale value, which
  // the calls below must refuse.
  EXPECT_NE(FreeLibrary(module), 0);
  EXPECT_EQ(FindResourceA(module, MAKEINTRESOURCEA(16000), "PIPL"), nullptr);
  EXPECT_EQ(FreeLibrary(module), 0) << "already freed";
}

// A broken resource section must not stop the module's code from loading: the export is still
// found, and only the resource calls come back empty. The malformed image claims 1000 entries,
// which would need 24000 bytes of table, but is only 14 bytes long.
TEST(LoadLibrary, FilesWithoutOrWithBrokenResourcesLoadWithNone) {
  for (const char* path : {FIXTURE_PLAIN, FIXTURE_MALFORMED}) {
    HMODULE module = LoadLibraryA(path);
    ASSERT_NE(module, nullptr) << path << ": " << Win32StandInLastLoadError();
    EXPECT_NE(GetProcAddress(module, "FixtureAnswer"), nullptr) << path;
    EXPECT_EQ(FindResourceA(module, MAKEINTRESOURCEA(16000), "PIPL"), nullptr) << path;
    char buffer[8];
    EXPECT_EQ(LoadStringA(module, 16000, buffer, sizeof(buffer)), 0) << path;
    EXPECT_NE(FreeLibrary(module), 0) << path;
  }
}

TEST(LoadLibrary, MissingFileFailsWithAReason) {
  EXPECT_EQ(LoadLibraryA("/nonexistent/Glyphmill.8be"), nullptr);
  // The error code and the reason text belong to the load just above, so they are read before the
  // null calls, which may set their own.
  EXPECT_EQ(GetLastError(), 126u);
  EXPECT_NE(std::string(Win32StandInLastLoadError()), "");
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "PluginMain"), nullptr);
}

}  // namespace
