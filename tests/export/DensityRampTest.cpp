/*
 * Compares the module's DensityRamp with a separately kept run table, for all 256 samples and at
 * chosen run borders; entry 255 - sample belongs to a sample, so white, 255, is entry 0.
 */
#include <gtest/gtest.h>

#include "ExportTestSupport.h"
#include "convert/BandExport.h"

namespace {

using exporttest::ExpectedCharacter;
using exporttest::RampRuns;

TEST(DensityRamp, EverySampleGivesTheCharacterOfItsRun) {
  int covered = 0;
  for (const auto& run : RampRuns()) covered += run.highestSample - run.lowestSample + 1;
  ASSERT_EQ(RampRuns().size(), 41u);
  // A gap and an overlap could cancel out in this sum; the loop below still reports the gap
  // through ExpectedCharacter.
  ASSERT_EQ(covered, 256);
  for (int sample = 0; sample < 256; ++sample)
    EXPECT_EQ(DensityRamp[255 - sample], ExpectedCharacter(uint8_t(sample))) << "sample " << sample;
}

TEST(DensityRamp, RunBordersGiveTheListedCharacters) {
  const struct {
    int sample;
    char character;
  } cases[] = {{255, ' '}, {247, ' '}, {246, '`'}, {164, '['}, {128, 'u'}, {127, '5'}, {17, 'N'}, {16, '@'}, {0, '@'}};
  for (const auto& c : cases) EXPECT_EQ(DensityRamp[255 - c.sample], c.character) << "sample " << c.sample;
}

}  // namespace
