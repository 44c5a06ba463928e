// _splitpath by the module's rules and _ltoa.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "win32/Win32StandIn.h"

namespace {

struct SplitCase {
  std::string path, drive, dir, fname, ext;
};

// googletest finds this by argument lookup and prints the path in a failure message in place of
// the struct's raw bytes.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << '"' << c.path << '"'; }

class SplitPath : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPath, GivesDriveDirectoryBaseNameAndExtension) {
  const SplitCase& c = GetParam();
  char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
  _splitpath(c.path.c_str(), drive, dir, fname, ext);
  // Each comparison has a std::string on one side, so the contents are compared and not the
  // addresses of the arrays.
  EXPECT_EQ(drive, c.drive);
  EXPECT_EQ(dir, c.dir);
  EXPECT_EQ(fname, c.fname);
  EXPECT_EQ(ext, c.ext);
}

// The last dot starts the extension, so "photo.tar.psd" gives "photo.tar" and ".psd", but only
// after the last separator: in "D:\my.dir\art" the dot belongs to the directory. Either slash ends
// a directory, and the parts keep their separators.
INSTANTIATE_TEST_SUITE_P(
    Paths, SplitPath,
    ::testing::Values(
        SplitCase{"C:\\pics\\photo.psd", "C:", "\\pics\\", "photo", ".psd"},
        SplitCase{"photo.psd", "", "", "photo", ".psd"}, SplitCase{"photo", "", "", "photo", ""},
        SplitCase{"photo.", "", "", "photo", "."}, SplitCase{"photo.tar.psd", "", "", "photo.tar", ".psd"},
        SplitCase{"D:\\my.dir\\art", "D:", "\\my.dir\\", "art", ""}, SplitCase{"D:\\out\\", "D:", "\\out\\", "", ""},
        SplitCase{"D:/out/my.data.txt", "D:", "/out/", "my.data", ".txt"},
        SplitCase{"C:\\a/b\\c.d/e", "C:", "\\a/b\\c.d/", "e", ""},
        SplitCase{"/home/u/photo.psd", "", "/home/u/", "photo", ".psd"}, SplitCase{".txt", "", "", "", ".txt"},
        SplitCase{"C:photo.txt", "C:", "", "photo", ".txt"}, SplitCase{"C:", "C:", "", "", ""},
        SplitCase{"x", "", "", "x", ""}, SplitCase{"", "", "", "", ""}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return "Path" + std::to_string(param.index); });

TEST(SplitPathLimits, NullPartsAreSkippedAndLongPartsCut) {
  char dir[_MAX_DIR];
  _splitpath("C:\\pics\\photo.psd", nullptr, dir, nullptr, nullptr);
  EXPECT_STREQ(dir, "\\pics\\");

  // The parts are 402, 300 and 301 characters long. Each is cut on its own to its buffer's size
  // less one for the NUL, so a long directory does not shift the name after it.
  const std::string longDir = "/" + std::string(400, 'd') + "/";
  const std::string longName(300, 'n');
  const std::string longExt = "." + std::string(300, 'e');
  char drive[_MAX_DRIVE], fname[_MAX_FNAME], ext[_MAX_EXT];
  _splitpath((longDir + longName + longExt).c_str(), drive, dir, fname, ext);
  EXPECT_EQ(std::string(dir), longDir.substr(0, _MAX_DIR - 1));
  EXPECT_EQ(std::string(fname), longName.substr(0, _MAX_FNAME - 1));
  EXPECT_EQ(std::string(ext), longExt.substr(0, _MAX_EXT - 1));

  // The buffers still hold the long parts from the call before, so an empty name here shows that a
  // null path clears it.
  _splitpath(nullptr, drive, dir, fname, ext);
  EXPECT_STREQ(fname, "");
}

TEST(Ltoa, WritesInEveryRadix) {
  struct Case {
    long value;
    int radix;
    const char* text;
  };
  // -1 in radix 16 is expected as eight digits whatever the width of long, while LONG_MIN in radix
  // 10 uses the full width. Radix 1 and 37 lie outside 2 to 36 and give an empty text.
  for (const Case& c : {Case{0, 10, "0"}, Case{3, 10, "3"}, Case{-3, 10, "-3"}, Case{16992, 10, "16992"},
                        Case{255, 16, "ff"}, Case{5, 2, "101"}, Case{35, 36, "z"}, Case{-1, 16, "ffffffff"},
                        Case{LONG_MIN, 10, LONG_MIN == INT32_MIN ? "-2147483648" : "-9223372036854775808"},
                        Case{7, 1, ""}, Case{7, 37, ""}}) {
    char buffer[72];
    // This compares addresses: the caller's buffer comes back even when the radix is refused.
    EXPECT_EQ(_ltoa(c.value, buffer, c.radix), buffer);
    EXPECT_STREQ(buffer, c.text) << c.value << " in radix " << c.radix;
  }
  EXPECT_EQ(_ltoa(1, nullptr, 10), nullptr);
}

}  // namespace
