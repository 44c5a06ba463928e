// Turning samples into ramp characters: line[j] = DensityRamp[255 - row[j]].
// Several converters give the same characters; the vector ones are chosen at
// run time when the processor has the instructions they need. (A 64-sample
// AVX-512 converter was faster alone but slowed the whole export: the wide
// instructions lower the core's clock for the file writes around them.)
#pragma once

#include <cstdint>

enum class RowConverter : int {
  portable = 0,  // two samples per look-up in a table of every pair
  ssse3 = 1,     // 16 samples per step, x86 with SSSE3
  avx2 = 2,      // 32 samples per step, x86 with AVX2
};

// TRUE when this build has the converter and this processor can run it.
bool RowConverterAvailable(RowConverter converter);

// The fastest available converter, decided once.
RowConverter FastestRowConverter();

// The converter for rows of `count` samples: the portable one for rows
// shorter than a vector step, without asking the processor for its features
// (a small image's export never pays for it), else the fastest.
RowConverter RowConverterForRows(int32_t count);

// Converts `count` samples with `converter`, which must be available.
// `samples` and `characters` may have any alignment and must not overlap.
void ConvertSamples(RowConverter converter, const uint8_t* samples, char* characters, int32_t count);

// Converts with the fastest converter.
void ConvertSamples(const uint8_t* samples, char* characters, int32_t count);
