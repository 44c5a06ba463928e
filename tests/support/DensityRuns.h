// The density ramp as the tests know it: 41 runs of sample values, written
// out here as data apart from the module's own table, so that every test
// compares the module against one independent statement of the ramp.
#pragma once

#include <cstdint>

namespace test_support {

// One run of the density ramp: the character for samples lowest..highest.
struct DensityRun {
  char character;
  int lowestSample;
  int highestSample;
};

// The 41 runs, lightest first.
inline constexpr DensityRun kDensityRuns[] = {
    {' ', 247, 255}, {'`', 235, 246}, {'.', 229, 234}, {'-', 225, 228}, {'\'', 218, 224}, {',', 210, 217},
    {':', 202, 209}, {'=', 194, 201}, {'!', 185, 193}, {'+', 177, 184}, {'i', 171, 176},  {'?', 165, 170},
    {'[', 164, 164}, {'(', 156, 163}, {'7', 152, 155}, {'*', 148, 151}, {'{', 144, 147},  {'2', 140, 143},
    {'J', 136, 139}, {'3', 132, 135}, {'u', 128, 131}, {'5', 124, 127}, {'n', 120, 123},  {'%', 115, 119},
    {'y', 111, 114}, {'6', 105, 110}, {'$', 99, 104},  {'&', 95, 98},   {'0', 91, 94},    {'8', 87, 90},
    {'A', 82, 86},   {'G', 78, 81},   {'U', 74, 77},   {'K', 70, 73},   {'#', 66, 69},    {'Q', 60, 65},
    {'m', 54, 59},   {'H', 39, 53},   {'W', 25, 38},   {'N', 17, 24},   {'@', 0, 16},
};

// The character a sample becomes; '\0' when no run holds it (a broken table).
inline char DensityCharacter(uint8_t sample) {
  for (const DensityRun& run : kDensityRuns)
    if (sample >= run.lowestSample && sample <= run.highestSample) return run.character;
  return '\0';
}

}  // namespace test_support
