// Sample-to-character conversion, the inner loop of every export.
//
// The portable converter looks up two samples at a time in a 128 KiB table.
// The vector converters use the ramp's shape instead: split a sample v into
// its high nibble h and low nibble l (v = 16h + l). Within one h the sixteen
// characters change only at a few l (the ramp's runs are at least 4 long in
// its middle), so
//
//   character(v) = first[h] + sum over k of (l > stepAfter[k][h] ? delta[k][h] : 0)
//
// with every term a 16-entry table indexed by h: one byte shuffle each.
// The tables are made once from DensityRamp; a ramp with more steps in one
// nibble than the vector code handles leaves only the portable converter.
#include "convert/RowConversion.h"

#include <cstring>

#include "convert/BandExport.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define GLYPHMILL_X86_VECTORS 1
#endif

namespace {

// The ramp characters of every pair of sample values. Indexed by the two
// samples as they lie in memory, so the table reads the same on any byte order.
struct PairTable {
  uint16_t characters[65536];
};

PairTable MakePairTable() {
  PairTable table{};
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const uint8_t samples[2] = {uint8_t(first), uint8_t(second)};
      const char characters[2] = {DensityRamp[255 - first], DensityRamp[255 - second]};
      uint16_t index = 0;
      std::memcpy(&index, samples, 2);
      std::memcpy(&table.characters[index], characters, 2);
    }
  }
  return table;
}

const PairTable& Pairs() {
  static const PairTable table = MakePairTable();
  return table;
}

constexpr int32_t kShortRow = 256;

void ConvertPortable(const uint8_t* samples, char* characters, int32_t count) {
  // Short rows (and the vector converters' short tails) go one sample at a
  // time: making the pair table costs more than they would save.
  if (count < kShortRow) {
    for (int32_t j = 0; j < count; ++j) characters[j] = DensityRamp[255 - samples[j]];
    return;
  }
  const PairTable& pairs = Pairs();
  int32_t j = 0;
  for (; j + 2 <= count; j += 2) {
    uint16_t pair = 0;
    std::memcpy(&pair, samples + j, 2);
    std::memcpy(characters + j, &pairs.characters[pair], 2);
  }
  if (j < count) characters[j] = DensityRamp[255 - samples[j]];
}

#if GLYPHMILL_X86_VECTORS

constexpr int kMaxSteps = 4;

// Each table holds its 16 entries twice over, so that a vector of either
// width loads it whole: the byte shuffle indexes each 16-byte lane alone.
constexpr int kTableBytes = 32;

struct NibbleTables {
  bool usable;                                            // the ramp fits in kMaxSteps steps per nibble
  alignas(32) uint8_t first[kTableBytes];                 // character of 16h + 0
  alignas(32) uint8_t stepAfter[kMaxSteps][kTableBytes];  // the step lies after this l; 15: no step
  alignas(32) uint8_t delta[kMaxSteps][kTableBytes];      // character change at the step (mod 256)
};

NibbleTables MakeNibbleTables() {
  NibbleTables tables{};
  tables.usable = true;
  for (int high = 0; high < 16; ++high) {
    auto character = [high](int low) { return uint8_t(DensityRamp[255 - (16 * high + low)]); };
    tables.first[high] = character(0);
    int steps = 0;
    for (int k = 0; k < kMaxSteps; ++k) tables.stepAfter[k][high] = 15;
    for (int low = 1; low < 16; ++low) {
      if (character(low) == character(low - 1)) continue;
      if (steps == kMaxSteps) {
        tables.usable = false;
        return tables;
      }
      tables.stepAfter[steps][high] = uint8_t(low - 1);
      tables.delta[steps][high] = uint8_t(character(low) - character(low - 1));
      ++steps;
    }
  }
  for (int lane = 16; lane < kTableBytes; lane += 16) {
    std::memcpy(tables.first + lane, tables.first, 16);
    for (int k = 0; k < kMaxSteps; ++k) {
      std::memcpy(tables.stepAfter[k] + lane, tables.stepAfter[k], 16);
      std::memcpy(tables.delta[k] + lane, tables.delta[k], 16);
    }
  }
  return tables;
}

const NibbleTables& Nibbles() {
  static const NibbleTables tables = MakeNibbleTables();
  return tables;
}

// The 32-bit Windows ABI keeps the stack only 4-byte aligned; vector spills
// need the function to realign it.
#if defined(__i386__)
#define GLYPHMILL_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define GLYPHMILL_ALIGN_STACK
#endif

__attribute__((target("ssse3"))) GLYPHMILL_ALIGN_STACK void ConvertSsse3(const uint8_t* samples, char* characters,
                                                                         int32_t count) {
  const NibbleTables& t = Nibbles();
  if (count < 16) {
    ConvertPortable(samples, characters, count);
    return;
  }
  const __m128i lowMask = _mm_set1_epi8(0x0F);
  const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i*>(t.first));
  __m128i stepAfter[kMaxSteps], delta[kMaxSteps];
  for (int k = 0; k < kMaxSteps; ++k) {
    stepAfter[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.stepAfter[k]));
    delta[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.delta[k]));
  }
  // Blocks of 16; the last one may overlap the one before, which gives the
  // same characters again.
  for (int32_t at = 0;;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + at));
    const __m128i low = _mm_and_si128(v, lowMask);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), lowMask);
    __m128i out = _mm_shuffle_epi8(first, high);
    for (int k = 0; k < kMaxSteps; ++k) {
      const __m128i after = _mm_shuffle_epi8(stepAfter[k], high);
      const __m128i change = _mm_shuffle_epi8(delta[k], high);
      out = _mm_add_epi8(out, _mm_and_si128(_mm_cmpgt_epi8(low, after), change));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(characters + at), out);
    if (at + 16 >= count) break;
    at = (at + 32 <= count) ? at + 16 : count - 16;
  }
}

// 64-bit Windows compilers cannot realign the stack for 32-byte spills, so
// that build keeps to the 16-byte converter.
#if !defined(_WIN64)
#define GLYPHMILL_HAS_AVX2 1

__attribute__((target("avx2"))) GLYPHMILL_ALIGN_STACK void ConvertAvx2(const uint8_t* samples, char* characters,
                                                                       int32_t count) {
  const NibbleTables& t = Nibbles();
  if (count < 32) {
    ConvertSsse3(samples, characters, count);
    return;
  }
  const __m256i lowMask = _mm256_set1_epi8(0x0F);
  const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.first));
  __m256i stepAfter[kMaxSteps], delta[kMaxSteps];
  for (int k = 0; k < kMaxSteps; ++k) {
    stepAfter[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.stepAfter[k]));
    delta[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.delta[k]));
  }
  for (int32_t at = 0;;) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + at));
    const __m256i low = _mm256_and_si256(v, lowMask);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), lowMask);
    __m256i out = _mm256_shuffle_epi8(first, high);
    for (int k = 0; k < kMaxSteps; ++k) {
      const __m256i after = _mm256_shuffle_epi8(stepAfter[k], high);
      const __m256i change = _mm256_shuffle_epi8(delta[k], high);
      out = _mm256_add_epi8(out, _mm256_and_si256(_mm256_cmpgt_epi8(low, after), change));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(characters + at), out);
    if (at + 32 >= count) break;
    at = (at + 64 <= count) ? at + 32 : count - 32;
  }
}

#endif

#endif  // GLYPHMILL_X86_VECTORS

#if GLYPHMILL_X86_VECTORS
// The processor's features, read with CPUID when a row is first converted.
// libgcc's __builtin_cpu_supports would add its constructor, which reads
// every feature leaf at each load of the module; on a virtual machine each
// CPUID is a trip out of it.
struct ProcessorFeatures {
  bool ssse3 = false;
  bool avx2 = false;  // and the system saves the YMM registers
};

ProcessorFeatures ReadProcessorFeatures() {
  ProcessorFeatures features;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return features;
  features.ssse3 = (c & bit_SSSE3) != 0;
  bool ymmSaved = false;
  if ((c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    ymmSaved = (low & 6u) == 6u;
  }
  if (ymmSaved && __get_cpuid_count(7, 0, &a, &b, &c, &d)) features.avx2 = (b & bit_AVX2) != 0;
  return features;
}

const ProcessorFeatures& Features() {
  static const ProcessorFeatures features = ReadProcessorFeatures();
  return features;
}
#endif

RowConverter ChooseFastest() {
  if (RowConverterAvailable(RowConverter::avx2)) return RowConverter::avx2;
  if (RowConverterAvailable(RowConverter::ssse3)) return RowConverter::ssse3;
  return RowConverter::portable;
}

}  // namespace

bool RowConverterAvailable(RowConverter converter) {
  switch (converter) {
    case RowConverter::portable: return true;
#if GLYPHMILL_X86_VECTORS
    case RowConverter::ssse3: return Nibbles().usable && Features().ssse3;
    case RowConverter::avx2:
#if GLYPHMILL_HAS_AVX2
      return Nibbles().usable && Features().avx2;
#else
      return false;
#endif
#endif
    default: return false;
  }
}

RowConverter FastestRowConverter() {
  static const RowConverter fastest = ChooseFastest();
  return fastest;
}

RowConverter RowConverterForRows(int32_t count) {
  // Below 16 samples every converter goes one sample at a time.
  return count < 16 ? RowConverter::portable : FastestRowConverter();
}

void ConvertSamples(RowConverter converter, const uint8_t* samples, char* characters, int32_t count) {
  if (count <= 0) return;
  switch (converter) {
#if GLYPHMILL_X86_VECTORS
    case RowConverter::ssse3: ConvertSsse3(samples, characters, count); return;
#if GLYPHMILL_HAS_AVX2
    case RowConverter::avx2: ConvertAvx2(samples, characters, count); return;
#endif
#endif
    default: ConvertPortable(samples, characters, count); return;
  }
}

void ConvertSamples(const uint8_t* samples, char* characters, int32_t count) {
  ConvertSamples(FastestRowConverter(), samples, characters, count);
}
