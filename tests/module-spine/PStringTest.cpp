/*
 * Checks the length-prefixed text type and its append functions. Byte 0 holds the length, the text
 * starts at byte 1, and at most 254 characters are kept so that byte 255 can still take the NUL.
 * Buffers are filled with non-zero bytes beforehand, which exposes a terminator that was not
 * written. The cases go from plain appends to cut ones, a length byte out of range and a text
 * appended to itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "text/PString.h"

namespace {

PString Make(const std::string& text) {
  PString p;
  std::memset(p.bytes, 0xEE, sizeof p.bytes);  // garbage after the text
  // The fill also left 0xEE, which is 238, in the length byte. Without this call the append would
  // start behind 238 garbage characters.
  ClearPString(p);
  AppendPString(p, text.data(), 0, int16_t(text.size()));
  return p;
}

std::string Chars(const PString& p) { return std::string(p.Text(), p.Length()); }

// Every operation must leave a NUL right after the last character.
void ExpectTerminated(const PString& p) { EXPECT_EQ(p.bytes[p.Length() + 1], 0) << "length " << p.Length(); }

TEST(PString, ClearGivesEmptyNulTerminatedText) {
  PString p;
  std::memset(p.bytes, 'x', sizeof p.bytes);
  ClearPString(p);
  EXPECT_EQ(p.Length(), 0u);
  EXPECT_STREQ(p.Text(), "");
}

TEST(PString, AppendsBytesAfterTheText) {
  PString p = Make("photo.");
  AppendPString(p, "txt", 0, 3);
  EXPECT_EQ(Chars(p), "photo.txt");
  EXPECT_EQ(p.Length(), 9u);
  EXPECT_EQ(p.bytes[10], 0);
}

TEST(PString, AppendsAnotherPStringFromIndexOne) {
  const PString source = Make(std::string(254, 'q'));
  PString p = Make("");
  // Start index 1 skips the source's length byte; index 0 would copy that byte as a character and
  // drop the last one.
  AppendPString(p, source.bytes, 1, int16_t(source.Length()));
  EXPECT_EQ(Chars(p), std::string(254, 'q'));
  ExpectTerminated(p);
}

TEST(PString, NulInSourceIsCopiedAndCounted) {
  PString p = Make("");
  const char source[] = {'a', '\0', 'b'};
  AppendPString(p, source, 0, 3);
  EXPECT_EQ(p.Length(), 3u);
  // The count 3 is needed, since a std::string built from the literal alone would end at the NUL.
  EXPECT_EQ(Chars(p), std::string("a\0b", 3));
  EXPECT_STREQ(p.Text(), "a");
  ExpectTerminated(p);
}

TEST(PString, NonPositiveCountLeavesTextUnchanged) {
  // -32768 is the lowest int16_t. Read as unsigned it would be 32768 bytes, so the count must be
  // tested as a signed number.
  for (int16_t count : {int16_t(0), int16_t(-1), int16_t(-32768)}) {
    PString p = Make("photo");
    AppendPString(p, "abc", 0, count);
    EXPECT_EQ(Chars(p), "photo") << "count " << count;
    ExpectTerminated(p);
  }
}

// Appends to a long text keep the text within 254 characters; the start index
// never changes how many bytes are taken.
struct TruncationCase {
  size_t initialLength;
  int16_t start;
  int16_t count;
  size_t expectedLength;
  std::string expectedTail;  // the last characters after the append
};

void PrintTo(const TruncationCase& c, std::ostream* os) {
  *os << c.count << " bytes from index " << c.start << " onto " << c.initialLength << " characters";
}

class PStringTruncation : public testing::TestWithParam<TruncationCase> {};

TEST_P(PStringTruncation, KeepsAtMost254Characters) {
  const TruncationCase& c = GetParam();
  // Twenty characters, enough for the longest read: index 5 with count 10 ends at index 14.
  const char source[] = "0123456789ABCDEFGHIJ";
  PString p = Make(std::string(c.initialLength, '.'));
  AppendPString(p, source, c.start, c.count);
  EXPECT_EQ(p.Length(), c.expectedLength);
  const std::string text = Chars(p);
  EXPECT_EQ(text.substr(text.size() - c.expectedTail.size()), c.expectedTail);
  EXPECT_EQ(text.substr(0, c.initialLength), std::string(c.initialLength, '.'));
  ExpectTerminated(p);
}

// The room left is 254 minus the present length, so 250 characters leave 4 places. From index 5
// those take 5678, which shows that the start moves the source but not the limit. The leading dot
// in a tail is the last old character and proves that the new bytes follow directly behind it.
INSTANTIATE_TEST_SUITE_P(Cases, PStringTruncation,
                         testing::Values(TruncationCase{250, 0, 10, 254, ".0123"},  // 4 of 10 fit
                                         TruncationCase{250, 5, 10, 254, ".5678"},  // same count from index 5
                                         TruncationCase{250, 0, 5, 254, ".0123"},   // the fifth byte is dropped
                                         TruncationCase{250, 0, 4, 254, ".0123"},   // exactly fits
                                         TruncationCase{253, 0, 1, 254, ".0"},      // last free place
                                         TruncationCase{254, 0, 1, 254, "."},       // full: unchanged
                                         TruncationCase{254, 0, 20, 254, "."},      // full: unchanged
                                         TruncationCase{0, 0, 20, 20, "0123456789ABCDEFGHIJ"}));

TEST(PString, LengthByte255OnEntryIsRepaired) {
  // Length 255 would put the NUL at index 256, behind byte 255. Even a count of 0, which copies
  // nothing, must bring the length back to 254.
  for (int16_t count : {int16_t(0), int16_t(1), int16_t(10)}) {
    PString p;
    std::memset(p.bytes, 'z', sizeof p.bytes);
    p.bytes[0] = 255;
    AppendPString(p, "abc", 0, count);
    EXPECT_EQ(p.Length(), 254u) << "count " << count;
    EXPECT_EQ(p.bytes[255], 0);
  }
  PString p;
  std::memset(p.bytes, 'z', sizeof p.bytes);
  p.bytes[0] = 255;
  AppendPChar(p, 'a');
  EXPECT_EQ(p.Length(), 254u);
  EXPECT_EQ(p.bytes[255], 0);
}

TEST(PString, AppendCharAddsOneCharacter) {
  PString p = Make("photo");
  AppendPChar(p, '.');
  EXPECT_EQ(Chars(p), "photo.");
  ExpectTerminated(p);
}

TEST(PString, AppendCharToFullTextChangesNothing) {
  PString p = Make(std::string(254, 'f'));
  AppendPChar(p, '!');
  EXPECT_EQ(Chars(p), std::string(254, 'f'));
  EXPECT_EQ(p.bytes[255], 0);
}

TEST(PString, AppendingATextToItselfDoublesIt) {
  PString p = Make("abc");
  // The count is evaluated before the call and stays 3 while the text grows. Bytes 1 to 3 are
  // copied to 4 to 6, so source and target share the buffer but do not overlap.
  AppendPString(p, p.bytes, 1, int16_t(p.Length()));
  EXPECT_EQ(Chars(p), "abcabc");
  ExpectTerminated(p);
}

}  // namespace
