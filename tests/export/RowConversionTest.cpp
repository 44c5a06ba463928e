// Every converter against the run table, for every row length up to a few
// vector widths, at every alignment of the samples and the characters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "convert/RowConversion.h"

namespace {

using exporttest::ExpectedCharacter;

// Both the parameterised suite and the choice test walk this list, so a converter added to the
// enum gets neither check until it stands here too.
const RowConverter kConverters[] = {RowConverter::portable, RowConverter::ssse3, RowConverter::avx2};

std::string Name(RowConverter converter) {
  switch (converter) {
    case RowConverter::portable: return "portable";
    case RowConverter::ssse3: return "ssse3";
    case RowConverter::avx2: return "avx2";
  }
  return "?";
}

// Samples that pass through every value, in an order that puts each value at
// every lane position sooner or later.
std::vector<uint8_t> MixedSamples(size_t count) {
  std::vector<uint8_t> samples(count);
  // 37 is odd, so any 256 samples in a row within one block of 256 hold every value once. The i /
  // 256 term moves each later block on by one: sample 0 is 0, sample 256 is 1, so a value does not
  // keep returning to the same lane.
  for (size_t i = 0; i < count; ++i) samples[i] = uint8_t(i * 37 + i / 256);
  return samples;
}

class RowConversion : public ::testing::TestWithParam<RowConverter> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so instructions this processor lacks are
    // not executed.
    if (!RowConverterAvailable(GetParam())) GTEST_SKIP() << Name(GetParam()) << " cannot run on this processor";
  }
};

TEST_P(RowConversion, EveryValueAtEveryLane) {
  // All 256 values in order, then shifted by each lane offset.
  for (int shift = 0; shift < 64; ++shift) {
    std::vector<uint8_t> samples(256 + 64);
    // The subtraction wraps: at shift 1, sample 0 is 255 and sample 1 is 0. Value v lies at index
    // v + shift, at most 255 + 63 = 318, inside the 320 samples.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i - shift);
    std::vector<char> characters(samples.size());
    ConvertSamples(GetParam(), samples.data(), characters.data(), int32_t(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i)
      ASSERT_EQ(characters[i], ExpectedCharacter(samples[i])) << "shift " << shift << " sample " << int(samples[i]);
  }
}

TEST_P(RowConversion, EveryLengthAndAlignmentWritesExactlyTheRow) {
  constexpr size_t kGuard = 72;
  // The longest row and the largest input offset need 300 + 63 = 363 samples.
  const std::vector<uint8_t> source = MixedSamples(300 + 64);
  for (int32_t length = 0; length <= 300; ++length) {
    for (size_t inOffset : {0, 1, 7, 31, 63}) {
      for (size_t outOffset : {0, 3, 33}) {
        // The row lies between two filled guards, each wider than two 32-byte vectors, so a store
        // that starts early or runs over changes a filler byte.
        std::vector<char> buffer(kGuard + outOffset + size_t(length) + kGuard, '\x7f');
        char* out = buffer.data() + kGuard + outOffset;
        ConvertSamples(GetParam(), source.data() + inOffset, out, length);
        for (int32_t j = 0; j < length; ++j)
          ASSERT_EQ(out[j], ExpectedCharacter(source[inOffset + size_t(j)]))
              << "length " << length << " offsets " << inOffset << "/" << outOffset << " at " << j;
        for (size_t g = 0; g < kGuard + outOffset; ++g)
          ASSERT_EQ(buffer[g], '\x7f') << "wrote before the row, length " << length;
        for (size_t g = kGuard + outOffset + size_t(length); g < buffer.size(); ++g)
          ASSERT_EQ(buffer[g], '\x7f') << "wrote past the row, length " << length;
      }
    }
  }
}

TEST_P(RowConversion, LongRowsMatchThePortableConverter) {
  // Counted in 32-byte vectors, 4000 is exactly 125, 4001 leaves a tail of one sample, and 119999
  // leaves the longest tail, 31.
  for (int32_t length : {4000, 4001, 30000 * 4 - 1}) {
    const std::vector<uint8_t> samples = MixedSamples(size_t(length));
    std::vector<char> expected(static_cast<size_t>(length)), actual(static_cast<size_t>(length));
    ConvertSamples(RowConverter::portable, samples.data(), expected.data(), length);
    ConvertSamples(GetParam(), samples.data(), actual.data(), length);
    ASSERT_EQ(0, std::memcmp(expected.data(), actual.data(), size_t(length))) << "length " << length;
  }
}

// The returned names become the last part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Converters, RowConversion, ::testing::ValuesIn(kConverters),
                         [](const ::testing::TestParamInfo<RowConverter>& converter) { return Name(converter.param); });

TEST(RowConversionChoice, TheFastestConverterIsOneThatRuns) {
  EXPECT_TRUE(RowConverterAvailable(RowConverter::portable));
  EXPECT_TRUE(RowConverterAvailable(FastestRowConverter()));
  for (RowConverter converter : kConverters) {
    if (!RowConverterAvailable(converter)) continue;
    // This compares enum values, so the enum must list the converters from slowest to fastest.
    EXPECT_GE(int(FastestRowConverter()), int(converter)) << Name(converter) << " runs but was not chosen";
  }
  // The converter-less call converts with it.
  const std::vector<uint8_t> samples = MixedSamples(1000);
  std::vector<char> expected(samples.size()), actual(samples.size());
  ConvertSamples(RowConverter::portable, samples.data(), expected.data(), int32_t(samples.size()));
  ConvertSamples(samples.data(), actual.data(), int32_t(samples.size()));
  EXPECT_EQ(expected, actual);
}

}  // namespace
