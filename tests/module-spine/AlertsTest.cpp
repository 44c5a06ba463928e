/*
 * Checks the text code behind the module's warnings: number formatting, marker substitution and
 * the functions that show a string resource in a message box. Formatting and substitution run
 * mostly as tables of input and expected text, and the table tests also look for the NUL behind
 * the last character. The warning tests hold a captured message box and a string table, then
 * compare the text, owner, caption and style that arrive. The last test uses the module's own
 * strings, with a real message box on Windows and a registered resource image elsewhere.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "SpineFixtures.h"
#include "resources/ResourceImage.h"
#include "text/Alerts.h"
#if defined(_WIN32)
#include "tests/wine/WindowDriver.h"
#endif

namespace {

using spine_test::kRequiresHostVersionText;
using spine_test::MessageBoxCapture;
using spine_test::TestStringTable;

// Clears the fresh PString before appending, since AppendPString continues from the length already
// stored. The cast to int16_t limits callers to texts shorter than 32768 characters.
PString Make(const std::string& text) {
  PString p;
  ClearPString(p);
  AppendPString(p, text.data(), 0, int16_t(text.size()));
  return p;
}

// Takes the length from the PString and does not stop at a NUL, so a wrong length or a stray NUL
// shows in the comparison.
std::string Chars(const PString& p) { return std::string(p.Text(), p.Length()); }

// ---- FormatDecimal ---------------------------------------------------------------

struct DecimalCase {
  double value;
  int16_t decimals;
  const char* expected;
};

void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.value << " with " << c.decimals; }

class FormatDecimalCases : public testing::TestWithParam<DecimalCase> {};

TEST_P(FormatDecimalCases, WritesRoundedText) {
  const DecimalCase& c = GetParam();
  // Old text in the output makes a FormatDecimal that appended, or left the old length in place,
  // fail the comparison.
  PString out = Make("left over");
  FormatDecimal(out, c.value, c.decimals);
  EXPECT_EQ(Chars(out), c.expected) << c.value << " with " << c.decimals;
  // Byte 0 holds the length and the text starts at byte 1, so for "3.0" this looks at byte 4.
  EXPECT_EQ(out.bytes[out.Length() + 1], 0);
}

// The decimals value is an upper limit, not a padding width: 1.5 with 3 decimals stays 1.5. One
// digit still follows the point when 0 decimals are asked for, so 4.5 gives 5.0. Halves round away
// from zero on both sides: 1.25 with 1 decimal gives 1.3, and -2.5 with none gives -3.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDecimalCases,
    testing::Values(DecimalCase{3.0, 1, "3.0"}, DecimalCase{10.25, 2, "10.25"}, DecimalCase{1.5, 3, "1.5"},
                    DecimalCase{1.25, 1, "1.3"}, DecimalCase{99.96, 1, "100.0"}, DecimalCase{0.0, 1, "0.0"},
                    DecimalCase{4.5, 0, "5.0"}, DecimalCase{1.0004, 3, "1.00"}, DecimalCase{-3.0, 1, "-3.0"},
                    DecimalCase{-0.5, 1, "-0.5"},
                    // No decimals: the digit after the point is always 0.
                    DecimalCase{4.7, 0, "5.0"}, DecimalCase{4.2, 0, "4.0"}, DecimalCase{-2.5, 0, "-3.0"},
                    // Halves that a double holds only approximately still round up.
                    DecimalCase{2.25, 1, "2.3"}, DecimalCase{1.15, 1, "1.2"}, DecimalCase{0.125, 2, "0.13"},
                    // Carries through the integer part; 32-bit range ends.
                    DecimalCase{9.999, 2, "10.0"}, DecimalCase{2147483647.0, 1, "2147483647.0"},
                    DecimalCase{-2147483648.0, 2, "-2147483648.0"}));

TEST(FormatDecimal, HugeDecimalCountsStayWithin254Characters) {
  PString out;
  // 32767 is the largest count an int16_t can hold. Only the first eight characters are compared,
  // because a double carries about 16 significant digits of 1/3 and later digits depend on the
  // arithmetic used.
  FormatDecimal(out, 1.0 / 3.0, 32767);
  EXPECT_LE(out.Length(), 254u);
  EXPECT_EQ(Chars(out).substr(0, 8), "0.333333");
  EXPECT_EQ(out.bytes[out.Length() + 1], 0);
}

// ---- SubstituteParams ----------------------------------------------------------------

struct SubstituteCase {
  const char* text;
  // An unset optional becomes a null pointer in the call, while an empty string becomes a pointer
  // to an empty PString. Both must remove the marker.
  std::optional<std::string> param1;
  std::optional<std::string> param2;
  const char* expected;
};

void PrintTo(const SubstituteCase& c, std::ostream* os) {
  *os << '"' << c.text << "\" ^1=" << (c.param1 ? '"' + *c.param1 + '"' : "absent")
      << " ^2=" << (c.param2 ? '"' + *c.param2 + '"' : "absent");
}

class SubstituteParamsCases : public testing::TestWithParam<SubstituteCase> {};

TEST_P(SubstituteParamsCases, ReplacesMarkersInOneScan) {
  const SubstituteCase& c = GetParam();
  PString text = Make(c.text);
  // value_or only gives Make something to build from; the pointer chosen in the call below decides
  // whether the parameter counts as absent.
  PString p1 = Make(c.param1.value_or(""));
  PString p2 = Make(c.param2.value_or(""));
  SubstituteParams(text, nullptr, c.param1 ? &p1 : nullptr, c.param2 ? &p2 : nullptr);
  EXPECT_EQ(Chars(text), c.expected) << c.text;
  EXPECT_EQ(text.bytes[text.Length() + 1], 0);
}

// After a replacement the scan goes on one place behind the marker's position, not behind the
// inserted text. With ^1 = "x^2", a^1b becomes ax^2b; the scan continues at index 2, finds ^2 and
// ends with axyb. With ^1 = "^2" the new caret lands at index 1, which is already passed, so a^2b
// stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstituteParamsCases,
    testing::Values(SubstituteCase{"a^1b", "xy", std::nullopt, "axyb"}, SubstituteCase{"a^1b", "", std::nullopt, "ab"},
                    SubstituteCase{"a^1b", std::nullopt, std::nullopt, "ab"},
                    SubstituteCase{"a^1b", "x^2", "y", "axyb"},  // marker inside the inserted text
                    SubstituteCase{"a^1b", "^2", "y", "a^2b"},   // caret at the marker's place is skipped
                    SubstituteCase{"a^3b", "x", "y", "a^3b"}, SubstituteCase{"ab^", "x", "y", "ab^"},
                    SubstituteCase{"a^^1b", "x", std::nullopt, "a^xb"},  // the second caret starts the marker
                    SubstituteCase{"^0-^1^2", "x", "y", "-xy"},          // ^0 is given the absent text
                    SubstituteCase{"^1^1", "x", std::nullopt, "xx"}, SubstituteCase{"^x1", "z", std::nullopt, "^x1"}));

TEST(SubstituteParams, GrowingTextIsCutAt254Characters) {
  PString text = Make("[^1]");
  const PString longParam = Make(std::string(254, 'L'));
  SubstituteParams(text, nullptr, &longParam, nullptr);
  // The opening bracket and 253 of the 254 letters fill the text, so the last letter and the
  // closing bracket are lost.
  EXPECT_EQ(Chars(text), "[" + std::string(253, 'L'));
  EXPECT_EQ(text.bytes[255], 0);
}

TEST(SubstituteParams, SelfRepeatingParameterEnds) {
  // Every replacement brings a new marker; the cut at 254 ends the chain.
  PString text = Make("a^1b");
  // Three characters replace the two of the marker, so the text grows by one each time: a^1b,
  // ax^1b, axx^1b. Without the length limit the scan would not end.
  const PString param = Make("x^1");
  SubstituteParams(text, nullptr, &param, nullptr);
  EXPECT_LE(text.Length(), 254u);
  EXPECT_EQ(Chars(text).substr(0, 4), "axxx");
}

// ---- Warnings -------------------------------------------------------------------------

TEST(ShowAlert, ShowFlagZeroShowsNothing) {
  GLYPHMILL_SKIP_ON_WINDOWS(
      "the stand-in's UI provider captures the message box, its resource registry holds the strings");
  MessageBoxCapture capture;
  TestStringTable strings({{16992, kRequiresHostVersionText}});
  const PString version = Make("3.0");
  // String 16992 exists in the table, so an empty capture is due to the show flag 0 and not to a
  // missing text.
  ShowAlert(strings.Instance(), nullptr, 0, 16992, &version, nullptr);
  EXPECT_TRUE(capture.boxes.empty());
}

TEST(ShowAlert, MissingStringGivesEmptyWarning) {
  GLYPHMILL_SKIP_ON_WINDOWS(
      "the stand-in's UI provider captures the message box, its resource registry holds the strings");
  MessageBoxCapture capture;
  TestStringTable strings({{16000, "about"}});
  ShowAlert(strings.Instance(), nullptr, 1, 16500, nullptr, nullptr);
  ASSERT_EQ(capture.boxes.size(), 1u);
  EXPECT_EQ(capture.boxes[0].text, "");
  // 0x30 is MB_ICONEXCLAMATION; MB_OK is 0 and adds nothing to it.
  EXPECT_EQ(capture.boxes[0].style, 0x30u);
}

TEST(RequireAdvanceState, PresentCallbackShowsNothing) {
  GLYPHMILL_SKIP_ON_WINDOWS(
      "the stand-in's UI provider captures the message box, its resource registry holds the strings");
  MessageBoxCapture capture;
  TestStringTable strings({{16992, kRequiresHostVersionText}});
  // A lambda without captures converts to a plain function pointer, which gives a non-null
  // callback without a host.
  const AdvanceStateProc present = []() -> OSErr { return 0; };
  EXPECT_TRUE(RequireAdvanceState(present, strings.Instance()));
  EXPECT_TRUE(capture.boxes.empty());
}

TEST(RequireAdvanceState, MissingCallbackWarnsWithRequiredVersion) {
  GLYPHMILL_SKIP_ON_WINDOWS(
      "the stand-in's UI provider captures the message box, its resource registry holds the strings");
  MessageBoxCapture capture;
  TestStringTable strings({{16992, kRequiresHostVersionText}});
  EXPECT_FALSE(RequireAdvanceState(nullptr, strings.Instance()));
  ASSERT_EQ(capture.boxes.size(), 1u);
  const spine_test::ShownBox& box = capture.boxes[0];
  // The hex escape ends at the space. A letter from A to F or a digit directly behind it would be
  // read as part of the same escape.
  EXPECT_EQ(box.text, "This plug-in requires Adobe Photoshop\xAE 3.0 or later functionality.");
  EXPECT_EQ(box.owner, nullptr);
  // Null and empty captions are different requests: for null, MessageBoxA puts its default title
  // on the box.
  EXPECT_TRUE(box.captionNull);
  EXPECT_EQ(box.style, 0x30u);
}

}  // namespace

namespace {

// The module's own string table, as it ships.
TEST(ShippedStrings, CapabilityWarningNamesVersion30) {
#if defined(_WIN32)
  // The strings linked into this program, read by the real LoadStringA; the
  // warning is the real message box, found and closed by the watcher.
  if (!winetest::HasDisplay()) GTEST_SKIP() << "no DISPLAY: the message box needs one (scripts/test.sh starts Xvfb)";
  // The watcher has to be running before the call below, because a message box is modal and the
  // call returns only once the box is closed.
  winetest::DialogDriver watcher(winetest::DialogKind::MessageBox, {});
  EXPECT_FALSE(RequireAdvanceState(nullptr, GetModuleHandleA(nullptr)));
  const winetest::SeenDialog box = watcher.Finish();
  ASSERT_TRUE(box.found);
  EXPECT_EQ(box.text, "This plug-in requires Adobe Photoshop\xAE 3.0 or later functionality.");
  EXPECT_EQ(box.title, "Error");  // no caption given: the system's default
#else
  MessageBoxCapture capture;
  // A made-up handle value. Registration, lookup and removal must all use the same one to meet the
  // same image.
  const auto instance = reinterpret_cast<HINSTANCE>(uintptr_t(0x5e1f0000));
  Win32StandInRegisterResources(instance, kGlyphmillResourceImage, kGlyphmillResourceImageSize);
  EXPECT_FALSE(RequireAdvanceState(nullptr, instance));
  // Removed before the ASSERT below, which leaves the test at once when it fails and would then
  // leave the image registered for later tests.
  Win32StandInUnregisterResources(instance);
  ASSERT_EQ(capture.boxes.size(), 1u);
  EXPECT_EQ(capture.boxes[0].text, "This plug-in requires Adobe Photoshop\xAE 3.0 or later functionality.");
  EXPECT_TRUE(capture.boxes[0].captionNull);
  EXPECT_EQ(capture.boxes[0].style, 0x30u);
#endif
}

}  // namespace
