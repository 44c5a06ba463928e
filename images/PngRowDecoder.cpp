#include "images/PngRowDecoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

#include "LoadedLibrary.h"

#if defined(__SSE2__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace glyphmill::cli {

struct PngRowDecoder::State {
  inflate_state inflate;
};

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t ChunkType(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
         uint32_t(uint8_t(name[3]));
}
constexpr uint32_t kIHDR = ChunkType("IHDR");
constexpr uint32_t kPLTE = ChunkType("PLTE");
constexpr uint32_t kIDAT = ChunkType("IDAT");
constexpr uint32_t kIEND = ChunkType("IEND");
constexpr uint32_t kMaxChunkLength = 0x7fffffffu;
// Longer rows than this (a 32767-pixel row of 16-bit RGBA is 256 KiB) are
// refused before any buffer is sized from them.
constexpr uint64_t kMaxRowBytes = uint64_t(1) << 28;
constexpr size_t kInputBytes = size_t(64) << 10;
constexpr size_t kInflatedBytes = size_t(256) << 10;

uint32_t BigEndian32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

std::string ChunkName(uint32_t type) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((type >> shift) & 0xff);
    name += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return name;
}

bool ValidChunkType(uint32_t type) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned c = (type >> shift) & 0xff;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool Ancillary(uint32_t type) { return (type & 0x20000000u) != 0; }

// ISA-L, loaded when the first PNG is read rather than at every start of the
// command; Open and CheckFile bind it before any of these is called.
struct IsalFunctions : LibraryFunctions {
  IsalFunctions() : LibraryFunctions({"libisal.so.2", "libisal2"}) {}
  Function<decltype(&isal_inflate_init)> inflateInit{this, "isal_inflate_init"};
  Function<decltype(&isal_inflate)> inflate{this, "isal_inflate"};
  Function<decltype(&crc32_gzip_refl)> crc{this, "crc32_gzip_refl"};
};

const IsalFunctions& Isal() { return LoadedOnce<IsalFunctions>(); }

uint32_t Crc(uint32_t crc, const uint8_t* data, size_t bytes) { return Isal().crc(crc, data, bytes); }

uint32_t TypeCrc(uint32_t type) {
  const uint8_t name[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
  return Crc(0, name, 4);
}

// The bytes of a PNG's zlib stream once inflated: each row with its filter
// byte; for an interlaced image the rows of its seven passes, a pass without
// columns or rows having none.
uint64_t StreamBytes(const PngHeader& header, uint64_t bitsPerPixel) {
  auto rowsOf = [&](uint64_t width, uint64_t height) {
    return width == 0 ? 0 : height * ((width * bitsPerPixel + 7) / 8 + 1);
  };
  if (header.interlace == 0) return rowsOf(header.width, header.height);
  static const uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};  // x, y, x step, y step
  uint64_t bytes = 0;
  for (const auto& pass : kPasses) {
    const uint64_t width = header.width > pass[0] ? (uint64_t(header.width) - pass[0] + pass[2] - 1) / pass[2] : 0;
    const uint64_t height = header.height > pass[1] ? (uint64_t(header.height) - pass[1] + pass[3] - 1) / pass[3] : 0;
    bytes += rowsOf(width, height);
  }
  return bytes;
}

// Channels of a colour type, 0 for an invalid one with its bit depth.
unsigned Channels(uint8_t colorType, uint8_t bitDepth) {
  const bool any = bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
  const bool eightOrSixteen = bitDepth == 8 || bitDepth == 16;
  switch (colorType) {
    case 0: return any ? 1 : 0;
    case 2: return eightOrSixteen ? 3 : 0;
    case 3: return any && bitDepth != 16 ? 1 : 0;
    case 4: return eightOrSixteen ? 2 : 0;
    case 6: return eightOrSixteen ? 4 : 0;
    default: return 0;
  }
}

// The filters, undone into `row` from `filtered` with the row above in
// `above`. Both `row` and `above` have Bpp zero bytes before them, so the
// left neighbours of the first pixel read as zero, as PNG defines them.

// Of left, above and above-left, the one nearest to left + above - above-left
// (ties to left, then above). Written without branches: on photographs the
// choice is close to random, and a mispredicted branch per byte cost more
// than the rest of the filter. Masks, not conditional expressions, so that
// the compiler keeps it so.
inline int PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int aboveNearer = -int(pb < pa);
  const int leftOrAbove = a ^ ((a ^ b) & aboveNearer);
  const int nearest = pa ^ ((pa ^ pb) & aboveNearer);
  const int cornerNearer = -int(pc < nearest);
  return leftOrAbove ^ ((leftOrAbove ^ c) & cornerNearer);
}

template <unsigned Bpp>
void UndoSub(uint8_t* row, const uint8_t* filtered, size_t bytes) {
  const uint8_t* left = row - Bpp;
  for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(filtered[i] + left[i]);
}

void UndoUp(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(filtered[i] + above[i]);
}

template <unsigned Bpp>
void UndoAverage(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  const uint8_t* left = row - Bpp;
  for (size_t i = 0; i < bytes; ++i) row[i] = uint8_t(filtered[i] + ((unsigned(left[i]) + above[i]) >> 1));
}

template <unsigned Bpp>
void UndoPaethScalar(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  const uint8_t* left = row - Bpp;
  const uint8_t* aboveLeft = above - Bpp;
  for (size_t i = 0; i < bytes; ++i) {
    row[i] = uint8_t(filtered[i] + PaethPredictor(left[i], above[i], aboveLeft[i]));
  }
}

// One byte a pixel, where each byte waits for the one to its left. The
// predictor as thresholds on left that depend only on above and above-left
// (d = |above - above-left|): left is kept from above-left - 2d down and
// above-left + d up when above >= above-left (- d and + 2d otherwise);
// between them, above is taken on the side of the middle (above-left -+
// floor(d / 2)) where above lies, above-left on the other. Those are worked
// out off the chain, which is then three comparisons, two choices, the add.
void UndoPaethOneByte(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  int left = 0, aboveLeft = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const int up = above[i], c = aboveLeft;
    const int distance = std::abs(up - c), half = distance >> 1;
    const int aboveHigher = -int(up >= c);
    const int lowPlusOne = c - distance - (distance & aboveHigher) + 1;
    const int middle = (c - half) ^ (((c - half) ^ (c + half + 1)) & ~aboveHigher);
    const int upper = c ^ ((c ^ up) & aboveHigher), lower = up ^ c ^ upper;
    // Strictly between the two thresholds (3 * distance - 1 values, none for
    // 0), as one unsigned comparison.
    const unsigned values = unsigned(3 * distance - 1 + int(distance == 0));
    const int between = -int(unsigned(left - lowPlusOne) < values);
    const int other = lower ^ ((lower ^ upper) & -int(left >= middle));
    left = uint8_t(filtered[i] + (left ^ ((left ^ other) & between)));
    row[i] = uint8_t(left);
    aboveLeft = up;
  }
}

#if defined(__SSE2__)
// Average for 3 and 4 bytes a pixel, a pixel at a time in one register: the
// floor of the mean is the rounded-up mean less the odd bit. Lane 3 of a
// 3-byte pixel is scratch; lanes never mix. Pixels are read and written 4
// bytes at a time; the last one, which would pass the row's end, goes byte
// by byte.
template <unsigned Bpp>
void UndoAverageSse2(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i left = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 4 <= bytes; i += Bpp) {
    int32_t filteredPixel, abovePixel;
    std::memcpy(&filteredPixel, filtered + i, 4);
    std::memcpy(&abovePixel, above + i, 4);
    const __m128i up = _mm_cvtsi32_si128(abovePixel);
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
    left = _mm_add_epi8(_mm_cvtsi32_si128(filteredPixel), mean);
    const int32_t pixel = _mm_cvtsi128_si32(left);
    std::memcpy(row + i, &pixel, 4);  // a 3-byte pixel's fourth is rewritten next
  }
  const uint8_t* leftBytes = row - Bpp;
  for (; i < bytes; ++i) row[i] = uint8_t(filtered[i] + ((unsigned(leftBytes[i]) + above[i]) >> 1));
}

template <>
void UndoAverage<3>(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  UndoAverageSse2<3>(row, filtered, above, bytes);
}
template <>
void UndoAverage<4>(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  UndoAverageSse2<4>(row, filtered, above, bytes);
}

// Paeth for 2 to 8 bytes a pixel, a pixel at a time in 16-bit lanes, by
// the thresholds of UndoPaethOneByte. A pixel is read and written 4 or 8
// bytes at a time (the bytes past a narrower pixel are scratch, rewritten by
// the next one); the last pixels, which would pass the row's end, go byte by
// byte. The lanes' high bytes stay zero, so the final add is a byte add.
template <unsigned Bpp>
constexpr size_t kPaethStep = Bpp <= 4 ? 4 : 8;

template <unsigned Bpp>
inline __m128i LoadPixel(const uint8_t* at) {
  if constexpr (kPaethStep<Bpp> == 4) {
    int32_t pixel;
    std::memcpy(&pixel, at, 4);
    return _mm_cvtsi32_si128(pixel);
  } else {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
  }
}

template <unsigned Bpp>
inline void StorePixel(uint8_t* at, __m128i pixel) {
  if constexpr (kPaethStep<Bpp> == 4) {
    const int32_t bytes = _mm_cvtsi128_si32(pixel);
    std::memcpy(at, &bytes, 4);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), pixel);
  }
}

template <unsigned Bpp>
void UndoPaethTail(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t i, size_t bytes) {
  const uint8_t* left = row - Bpp;
  const uint8_t* aboveLeft = above - Bpp;
  for (; i < bytes; ++i) row[i] = uint8_t(filtered[i] + PaethPredictor(left[i], above[i], aboveLeft[i]));
}

template <unsigned Bpp>
void UndoPaethSse2(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  __m128i left = zero, aboveLeft = zero;  // 16-bit lanes
  size_t i = 0;
  for (; i + kPaethStep<Bpp> <= bytes; i += Bpp) {
    const __m128i up = _mm_unpacklo_epi8(LoadPixel<Bpp>(above + i), zero);
    const __m128i difference = _mm_unpacklo_epi8(LoadPixel<Bpp>(filtered + i), zero);
    // Off the chain: the thresholds and the two neighbours left is not.
    const __m128i c = aboveLeft;
    const __m128i aboveLower = _mm_cmpgt_epi16(c, up);
    const __m128i signedDistance = _mm_sub_epi16(up, c);
    const __m128i distance = _mm_max_epi16(signedDistance, _mm_sub_epi16(zero, signedDistance));
    const __m128i half = _mm_srli_epi16(distance, 1);
    const __m128i lowPlusOne =
        _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(c, distance), _mm_andnot_si128(aboveLower, distance)), one);
    const __m128i highLessOne =
        _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(c, distance), _mm_and_si128(aboveLower, distance)), one);
    const __m128i middleLessOne =
        _mm_or_si128(_mm_and_si128(aboveLower, _mm_add_epi16(c, half)),
                     _mm_andnot_si128(aboveLower, _mm_sub_epi16(_mm_sub_epi16(c, half), one)));
    const __m128i upper = _mm_or_si128(_mm_and_si128(aboveLower, c), _mm_andnot_si128(aboveLower, up));
    const __m128i lower = _mm_xor_si128(_mm_xor_si128(up, c), upper);
    // The chain.
    const __m128i keepLeft = _mm_or_si128(_mm_cmpgt_epi16(lowPlusOne, left), _mm_cmpgt_epi16(left, highLessOne));
    const __m128i other =
        _mm_xor_si128(lower, _mm_and_si128(_mm_xor_si128(lower, upper), _mm_cmpgt_epi16(left, middleLessOne)));
    const __m128i predicted = _mm_xor_si128(other, _mm_and_si128(_mm_xor_si128(other, left), keepLeft));
    left = _mm_add_epi8(predicted, difference);
    StorePixel<Bpp>(row + i, _mm_packus_epi16(left, left));
    aboveLeft = up;
  }
  UndoPaethTail<Bpp>(row, filtered, above, i, bytes);
}

// The same with SSSE3's absolute value and SSE4.1's widening and byte blend.
template <unsigned Bpp>
__attribute__((target("sse4.1"))) void UndoPaethSse41(uint8_t* row, const uint8_t* filtered, const uint8_t* above,
                                                      size_t bytes) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  __m128i left = zero, aboveLeft = zero;  // 16-bit lanes
  size_t i = 0;
  for (; i + kPaethStep<Bpp> <= bytes; i += Bpp) {
    const __m128i up = _mm_cvtepu8_epi16(LoadPixel<Bpp>(above + i));
    const __m128i difference = _mm_cvtepu8_epi16(LoadPixel<Bpp>(filtered + i));
    const __m128i c = aboveLeft;
    const __m128i aboveLower = _mm_cmpgt_epi16(c, up);
    const __m128i distance = _mm_abs_epi16(_mm_sub_epi16(up, c));
    const __m128i half = _mm_srli_epi16(distance, 1);
    const __m128i lowPlusOne =
        _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(c, distance), _mm_andnot_si128(aboveLower, distance)), one);
    const __m128i highLessOne =
        _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(c, distance), _mm_and_si128(aboveLower, distance)), one);
    const __m128i middleLessOne =
        _mm_blendv_epi8(_mm_sub_epi16(_mm_sub_epi16(c, half), one), _mm_add_epi16(c, half), aboveLower);
    const __m128i upper = _mm_blendv_epi8(up, c, aboveLower);
    const __m128i lower = _mm_blendv_epi8(c, up, aboveLower);
    const __m128i keepLeft = _mm_or_si128(_mm_cmpgt_epi16(lowPlusOne, left), _mm_cmpgt_epi16(left, highLessOne));
    const __m128i other = _mm_blendv_epi8(lower, upper, _mm_cmpgt_epi16(left, middleLessOne));
    left = _mm_add_epi8(_mm_blendv_epi8(other, left, keepLeft), difference);
    StorePixel<Bpp>(row + i, _mm_packus_epi16(left, left));
    aboveLeft = up;
  }
  UndoPaethTail<Bpp>(row, filtered, above, i, bytes);
}
#endif

using PaethFunction = void (*)(uint8_t*, const uint8_t*, const uint8_t*, size_t);

#if defined(__SSE2__)
// The processor's features, read with CPUID when the first PNG's rows are
// undone. libgcc's __builtin_cpu_supports would add its constructor, which
// reads every feature leaf at each start of the command; on a virtual
// machine each CPUID is a trip out of it.
struct ProcessorFeatures {
  bool sse41 = false;
  bool avx = false;  // and the system saves the YMM registers
};

ProcessorFeatures ReadProcessorFeatures() {
  ProcessorFeatures features;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return features;
  features.sse41 = (c & bit_SSE4_1) != 0;
  if ((c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    features.avx = (low & 6u) == 6u;
  }
  return features;
}

const ProcessorFeatures& Features() {
  static const ProcessorFeatures features = ReadProcessorFeatures();
  return features;
}
#endif

// A form's Paeth reconstruction for each pixel width of 2 to 8 bytes that it
// has a version for, or null.
template <template <unsigned> class Form>
PaethFunction PaethOfWidth(unsigned bpp) {
  switch (bpp) {
    case 2: return Form<2>::Undo;
    case 3: return Form<3>::Undo;
    case 4: return Form<4>::Undo;
    case 6: return Form<6>::Undo;
    case 8: return Form<8>::Undo;
    default: return nullptr;
  }
}

template <unsigned Bpp>
struct ScalarPaeth {
  static constexpr PaethFunction Undo = UndoPaethScalar<Bpp>;
};
#if defined(__SSE2__)
template <unsigned Bpp>
struct Sse2Paeth {
  static constexpr PaethFunction Undo = UndoPaethSse2<Bpp>;
};
template <unsigned Bpp>
struct Sse41Paeth {
  static constexpr PaethFunction Undo = UndoPaethSse41<Bpp>;
};
#endif

// The Paeth reconstruction for a pixel width on a path, or null where the
// path has none for it or the processor lacks the path's instructions.
PaethFunction PaethFor(PngFilterPath path, unsigned bpp) {
  switch (path) {
    case PngFilterPath::Scalar: return bpp == 1 ? UndoPaethOneByte : PaethOfWidth<ScalarPaeth>(bpp);
#if defined(__SSE2__)
    case PngFilterPath::Sse2: return PaethOfWidth<Sse2Paeth>(bpp);
    case PngFilterPath::Sse41: return Features().sse41 ? PaethOfWidth<Sse41Paeth>(bpp) : nullptr;
#endif
    default: return nullptr;
  }
}

// The fastest Paeth this processor runs for a pixel width: SSE4.1, then
// SSE2, then the plain form, the only one for 1 byte a pixel (measured in
// bench/PngRowsBench.cpp).
PaethFunction BestPaeth(unsigned bpp) {
  for (PngFilterPath path : {PngFilterPath::Sse41, PngFilterPath::Sse2, PngFilterPath::Scalar}) {
    if (PaethFunction paeth = PaethFor(path, bpp)) return paeth;
  }
  return nullptr;
}

template <unsigned Bpp>
void UndoFilter(uint8_t filter, uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes,
                PaethFunction paeth) {
  switch (filter) {
    case 0: std::memcpy(row, filtered, bytes); break;
    case 1: UndoSub<Bpp>(row, filtered, bytes); break;
    case 2: UndoUp(row, filtered, above, bytes); break;
    case 3: UndoAverage<Bpp>(row, filtered, above, bytes); break;
    default: paeth(row, filtered, above, bytes); break;
  }
}

#if defined(__SSE2__)
// ISA-L's inflate and CRC leave the upper halves of the vector registers
// dirty (no vzeroupper after their AVX code); SSE instructions after that
// each wait on those halves, which made the Paeth filter three times slower.
__attribute__((target("avx"))) void ClearUpperHalves() { _mm256_zeroupper(); }
#endif

void UndoFilter(unsigned bpp, uint8_t filter, uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes,
                PaethFunction paeth) {
#if defined(__SSE2__)
  if (Features().avx) ClearUpperHalves();
#endif
  switch (bpp) {
    case 1: UndoFilter<1>(filter, row, filtered, above, bytes, paeth); break;
    case 2: UndoFilter<2>(filter, row, filtered, above, bytes, paeth); break;
    case 3: UndoFilter<3>(filter, row, filtered, above, bytes, paeth); break;
    case 4: UndoFilter<4>(filter, row, filtered, above, bytes, paeth); break;
    case 6: UndoFilter<6>(filter, row, filtered, above, bytes, paeth); break;
    default: UndoFilter<8>(filter, row, filtered, above, bytes, paeth); break;
  }
}

const char* InflateError(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "the image data has an invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "the image data has an invalid deflate code";
    case ISAL_INVALID_LOOKBACK: return "the image data refers back beyond its start";
    case ISAL_INVALID_WRAPPER: return "the image data has an invalid zlib header";
    case ISAL_UNSUPPORTED_METHOD: return "the image data is not deflate-compressed";
    case ISAL_INCORRECT_CHECKSUM: return "the image data's Adler-32 checksum does not match";
    case ISAL_NEED_DICT: return "the image data needs a preset dictionary";
    default: return "the image data cannot be inflated";
  }
}

}  // namespace

bool UndoPngFilter(PngFilterPath path, unsigned bpp, uint8_t filter, uint8_t* row, const uint8_t* filtered,
                   const uint8_t* above, size_t bytes) {
  if (filter > 4 || !(bpp == 1 || bpp == 2 || bpp == 3 || bpp == 4 || bpp == 6 || bpp == 8)) return false;
  PaethFunction paeth = PaethFor(path, bpp);
  if (filter == 4 && !paeth) return false;
  if (filter != 4 && path != PngFilterPath::Scalar) return false;  // only Paeth has more than one form
  UndoFilter(bpp, filter, row, filtered, above, bytes, paeth);
  return true;
}

PngRowDecoder::PngRowDecoder() : state_(std::make_unique<State>()) {}
PngRowDecoder::PngRowDecoder(const PngRowOptions& options) : state_(std::make_unique<State>()), options_(options) {}
PngRowDecoder::~PngRowDecoder() { StopInflater(); }

bool PngRowDecoder::Fail(std::string& error, const std::string& message) {
  if (!failed_) {
    failed_ = true;
    failure_ = message;
  }
  error = failure_;
  return false;
}

bool PngRowDecoder::ReadExact(uint8_t* to, size_t bytes) { return std::fread(to, 1, bytes, file_) == bytes; }

bool PngRowDecoder::ReadChunkHeader(uint32_t& length, uint32_t& type, std::string& error) {
  uint8_t head[8];
  if (!ReadExact(head, sizeof head)) return Fail(error, "the file ends before its IEND chunk");
  length = BigEndian32(head);
  type = BigEndian32(head + 4);
  if (length > kMaxChunkLength) return Fail(error, "a chunk's length is out of range");
  if (!ValidChunkType(type)) return Fail(error, "a chunk has an invalid type");
  return true;
}

bool PngRowDecoder::CheckChunkCrc(uint32_t crc, std::string& error) {
  uint8_t stored[4];
  if (!ReadExact(stored, sizeof stored)) return Fail(error, "the file ends inside a chunk");
  if (BigEndian32(stored) != crc) return Fail(error, "a chunk's CRC does not match its data");
  return true;
}

bool PngRowDecoder::SkipChunkData(uint32_t length, uint32_t type, std::string& error) {
  uint8_t piece[4096];
  uint32_t crc = TypeCrc(type);
  while (length > 0) {
    const size_t bytes = std::min<size_t>(length, sizeof piece);
    if (!ReadExact(piece, bytes)) return Fail(error, "the file ends inside a chunk");
    crc = Crc(crc, piece, bytes);
    length -= uint32_t(bytes);
  }
  return CheckChunkCrc(crc, error);
}

bool PngRowDecoder::Load(std::string& error) { return LoadOnce<IsalFunctions>("PNG", error) != nullptr; }

bool PngRowDecoder::Open(FILE* file, std::string& error) {
  if (!Load(error)) return Fail(error, error);
  file_ = file;
  uint8_t signature[8];
  if (!ReadExact(signature, 8) || std::memcmp(signature, kSignature, 8) != 0)
    return Fail(error, "the file does not start with the PNG signature");

  uint32_t length = 0, type = 0;
  if (!ReadChunkHeader(length, type, error)) return false;
  if (type != kIHDR || length != 13) return Fail(error, "the file does not start with a valid IHDR chunk");
  uint8_t ihdr[13];
  if (!ReadExact(ihdr, sizeof ihdr)) return Fail(error, "the file ends inside IHDR");
  if (!CheckChunkCrc(Crc(TypeCrc(type), ihdr, sizeof ihdr), error)) return false;
  header_.width = BigEndian32(ihdr);
  header_.height = BigEndian32(ihdr + 4);
  header_.bitDepth = ihdr[8];
  header_.colorType = ihdr[9];
  header_.interlace = ihdr[12];
  if (header_.width == 0 || header_.height == 0 || header_.width > kMaxChunkLength || header_.height > kMaxChunkLength)
    return Fail(error, "IHDR gives an invalid image size");
  const unsigned channels = Channels(header_.colorType, header_.bitDepth);
  if (channels == 0) return Fail(error, "IHDR gives an invalid colour type and bit depth");
  if (ihdr[10] != 0 || ihdr[11] != 0 || header_.interlace > 1)
    return Fail(error, "IHDR gives an unknown compression, filter or interlace method");
  if (!Handles(header_) && !checkOnly_) return Fail(error, "the image is interlaced");

  const uint64_t bitsPerPixel = uint64_t(channels) * header_.bitDepth;
  bytesPerPixel_ = unsigned(std::max<uint64_t>(1, bitsPerPixel / 8));
  const uint64_t rowBytes = (uint64_t(header_.width) * bitsPerPixel + 7) / 8;
  if (rowBytes > kMaxRowBytes) return Fail(error, "the image's rows are too long");
  rowBytes_ = size_t(rowBytes);
  imageBytes_ = StreamBytes(header_, bitsPerPixel);

  // The chunks before the image data: a palette where one is needed, the
  // ancillary ones skipped (their CRCs still checked).
  bool palette = false;
  for (;;) {
    if (!ReadChunkHeader(length, type, error)) return false;
    if (type == kIDAT) break;
    if (type == kIHDR) return Fail(error, "the file has a second IHDR chunk");
    if (type == kIEND) return Fail(error, "the file has no image data (IDAT)");
    if (type == kPLTE) {
      if (palette) return Fail(error, "the file has a second PLTE chunk");
      if (header_.colorType == 0 || header_.colorType == 4) return Fail(error, "a gray image has a PLTE chunk");
      if (length == 0 || length % 3 != 0 || length / 3 > 256u ||
          (header_.colorType == 3 && length / 3 > (1u << header_.bitDepth)))
        return Fail(error, "the PLTE chunk has an invalid length");
      palette = true;
    } else if (!Ancillary(type)) {
      return Fail(error, "the file has an unknown critical chunk " + ChunkName(type));
    }
    if (!SkipChunkData(length, type, error)) return false;
  }
  if (header_.colorType == 3 && !palette) return Fail(error, "a palette image has no PLTE chunk");
  idatLeft_ = length;
  chunkCrc_ = TypeCrc(type);
  if (length == 0 && !CheckChunkCrc(chunkCrc_, error)) return false;

  Isal().inflateInit(&state_->inflate);
  state_->inflate.crc_flag = ISAL_ZLIB;
  return true;
}

// Hands the inflater the next bytes of the IDAT run, each chunk's CRC
// checked before its last bytes are used.
bool PngRowDecoder::RefillInput(std::string& error) {
  for (;;) {
    if (idatLeft_ > 0) {
      const size_t bytes = std::min<size_t>(idatLeft_, input_.size());
      if (!ReadExact(input_.data(), bytes)) return Fail(error, "the file ends inside the image data");
      chunkCrc_ = Crc(chunkCrc_, input_.data(), bytes);
      idatLeft_ -= uint32_t(bytes);
      if (idatLeft_ == 0 && !CheckChunkCrc(chunkCrc_, error)) return false;
      state_->inflate.next_in = input_.data();
      state_->inflate.avail_in = uint32_t(bytes);
      return true;
    }
    if (idatOver_) return Fail(error, "the image data ends early");
    uint32_t length = 0, type = 0;
    if (!ReadChunkHeader(length, type, error)) return false;
    if (type != kIDAT) {
      idatOver_ = true;
      afterLength_ = length;
      afterType_ = type;
      continue;
    }
    idatLeft_ = length;
    chunkCrc_ = TypeCrc(type);
    if (length == 0 && !CheckChunkCrc(chunkCrc_, error)) return false;
  }
}

// One call of the inflater into `out`, which has room for `space` bytes.
// Its output is held to one byte past the image's bytes, so a stream that
// is too long shows; that byte is not counted in `produced`.
bool PngRowDecoder::InflateStep(uint8_t* out, size_t space, size_t& produced, std::string& error) {
  produced = 0;
  inflate_state& z = state_->inflate;
  // More input only once the inflater has stopped for want of it: output it
  // holds back for a full buffer needs no more file.
  if (z.avail_in == 0 && wantsInput_ && !RefillInput(error)) return false;
  const uint64_t left = imageBytes_ - inflated_;
  const size_t room = size_t(std::min<uint64_t>(space, left + 1));
  const uint32_t inBefore = z.avail_in;
  z.next_out = out;
  z.avail_out = uint32_t(room);
  const int rc = Isal().inflate(&z);
  produced = room - z.avail_out;
  inflated_ += produced;
  if (rc < 0 || rc == ISAL_NEED_DICT) return Fail(error, InflateError(rc));
  if (inflated_ > imageBytes_) {
    // Every byte of the image is here and more follows: the rows can still
    // be read, and Finish refuses the file for the surplus.
    --produced;
    --inflated_;
    tooLong_ = true;
    return true;
  }
  wantsInput_ = z.avail_out > 0;
  if (z.block_state == ISAL_BLOCK_FINISH) {
    streamEnded_ = true;
  } else if (produced == 0 && inBefore > 0 && z.avail_in == inBefore) {
    return Fail(error, "the image data cannot be inflated");
  }
  return true;
}

// Inflates until `wanted` bytes wait in the buffer from begin_.
bool PngRowDecoder::Inflate(size_t wanted, std::string& error) {
  if (inflatedBuffer_.size() - begin_ < wanted) {
    std::memmove(inflatedBuffer_.data(), inflatedBuffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < wanted) {
    if (streamEnded_ || tooLong_) return Fail(error, "the image data ends early");
    size_t produced = 0;
    if (!InflateStep(inflatedBuffer_.data() + end_, inflatedBuffer_.size() - end_, produced, error)) return false;
    end_ += produced;
  }
  return true;
}

bool PngRowDecoder::ReadRow(uint8_t* out, std::string& error) {
  if (inflater_.joinable()) return ReadRowAhead(out, error);
  if (failed_) return Fail(error, failure_);
  if (nextRow_ >= header_.height) return Fail(error, "every row has been read");
  if (rows_.empty()) {
    AllocateRows();
    paeth_ = BestPaeth(bytesPerPixel_);
    if (options_.inflateAhead && StartInflater()) return ReadRowAhead(out, error);
    AllocateBuffers();
  }
  const size_t stride = rowBytes_ + 1;
  if (!Inflate(stride, error)) return false;
  const uint8_t* filtered = inflatedBuffer_.data() + begin_;
  const uint8_t filter = filtered[0];
  if (filter > 4) return Fail(error, "a row has an unknown filter type " + std::to_string(filter));
  uint8_t* row = current_ + bytesPerPixel_;
  UndoFilter(bytesPerPixel_, filter, row, filtered + 1, previous_ + bytesPerPixel_, rowBytes_, paeth_);
  begin_ += stride;
  std::swap(current_, previous_);
  ++nextRow_;
  DeliverRow(row, out);
  return true;
}

void PngRowDecoder::DeliverRow(const uint8_t* row, uint8_t* out) const {
  if (header_.bitDepth == 16) {
    for (size_t i = 0; i + 1 < rowBytes_; i += 2) {
      const uint16_t sample = uint16_t(row[i] << 8 | row[i + 1]);
      std::memcpy(out + i, &sample, 2);
    }
  } else {
    std::memcpy(out, row, rowBytes_);
  }
}

// The ring sized and the inflater started; false (nothing started) where
// there is no memory or no thread for it: the rows are then inflated in line.
bool PngRowDecoder::StartInflater() {
  const size_t stride = rowBytes_ + 1;
  uint64_t rows = options_.ringRows ? options_.ringRows : std::max<size_t>(2, kInflateAheadBytes / stride);
  rows = std::max<uint64_t>(2, std::min<uint64_t>(rows, header_.height));
  try {
    ring_.resize(size_t(rows) * stride);
    // The end's checks inflate the stream's last bytes, if any, into a small buffer.
    input_.resize(kInputBytes);
    inflatedBuffer_.resize(size_t(4) << 10);
    ringRows_ = uint32_t(rows);
    block_ = std::max<uint32_t>(1, ringRows_ / 4);
    inflater_ = std::thread([this] { InflateRows(); });
  } catch (const std::exception&) {
    std::vector<uint8_t>().swap(ring_);
    return false;
  }
  return true;
}

// The inflater's thread: the stream's rows into the ring as slots come
// free, then the checks of the file's end. A failure ends it; the rows
// before it stay readable.
void PngRowDecoder::InflateRows() {
  const size_t stride = rowBytes_ + 1;
  const uint64_t ringBytes = uint64_t(ringRows_) * stride;
  const uint64_t streamBytes = uint64_t(header_.height) * stride;
  std::string error;
  bool ok = true;
  while (ringFilled_ < streamBytes) {
    const uint64_t rowsDone = ringFilled_ / stride;
    if (rowsDone - rowsTaken_.load() >= ringRows_) {
      // The ring is full: sleep until a block of slots is free.
      std::unique_lock<std::mutex> lock(mutex_);
      const uint64_t wanted = rowsDone - ringRows_ + block_;
      inflaterWaitsFor_ = int64_t(wanted);
      slotsFree_.wait(lock, [&] { return stopping_ || rowsTaken_.load() >= wanted; });
      inflaterWaitsFor_ = -1;
      if (stopping_) break;
      continue;
    }
    if (streamEnded_ || tooLong_) {
      ok = Fail(error, "the image data ends early");
      break;
    }
    // The free slots up to the ring's end, in one piece.
    const uint64_t at = ringFilled_ % ringBytes;
    const uint64_t free = (rowsTaken_.load() + ringRows_) * stride - ringFilled_;
    size_t produced = 0;
    if (!InflateStep(ring_.data() + at, size_t(std::min(ringBytes - at, free)), produced, error)) {
      ok = false;
      break;
    }
    ringFilled_ += produced;
    const uint64_t rows = ringFilled_ / stride;
    if (rows > rowsDone) {
      rowsInflated_ = rows;
      const int64_t readerWants = readerWaitsFor_.load();
      if (readerWants >= 0 && rows >= uint64_t(readerWants)) {
        std::lock_guard<std::mutex> lock(mutex_);  // the reader is between its check and its sleep, or asleep
        rowsReady_.notify_all();
      }
    }
  }
  if (ok && ringFilled_ == streamBytes) {
    CheckEnd(error);
    endChecked_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inflaterOver_ = true;
  }
  rowsReady_.notify_all();
}

void PngRowDecoder::StopInflater() {
  if (!inflater_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  slotsFree_.notify_all();
  inflater_.join();
}

bool PngRowDecoder::ReadRowAhead(uint8_t* out, std::string& error) {
  if (nextRow_ >= header_.height) {
    StopInflater();
    return Fail(error, "every row has been read");
  }
  if (rowsInflated_.load() <= nextRow_) {
    // Sleep until a block of rows is ready (or the last ones, or the inflater's end).
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = std::min<uint64_t>(uint64_t(nextRow_) + block_, header_.height);
    readerWaitsFor_ = int64_t(wanted);
    rowsReady_.wait(lock, [&] { return inflaterOver_.load() || rowsInflated_.load() >= wanted; });
    readerWaitsFor_ = -1;
    if (rowsInflated_.load() <= nextRow_) {
      // The inflater failed before this row (or was stopped): its failure is the row's.
      lock.unlock();
      StopInflater();
      if (!failed_) return Fail(error, "the image data ends early");
      return Fail(error, failure_);
    }
  }
  const size_t stride = rowBytes_ + 1;
  const uint8_t* filtered = ring_.data() + size_t(nextRow_ % ringRows_) * stride;
  const uint8_t filter = filtered[0];
  if (filter > 4) {
    StopInflater();
    failed_ = false;  // this row's failure comes first: the inflater's, if any, is of a later one
    return Fail(error, "a row has an unknown filter type " + std::to_string(filter));
  }
  uint8_t* row = current_ + bytesPerPixel_;
  UndoFilter(bytesPerPixel_, filter, row, filtered + 1, previous_ + bytesPerPixel_, rowBytes_, paeth_);
  std::swap(current_, previous_);
  ++nextRow_;
  rowsTaken_ = nextRow_;
  const int64_t inflaterWants = inflaterWaitsFor_.load();
  if (inflaterWants >= 0 && uint64_t(nextRow_) >= uint64_t(inflaterWants)) {
    std::lock_guard<std::mutex> lock(mutex_);
    slotsFree_.notify_all();
  }
  DeliverRow(row, out);
  return true;
}

// The two rows 2 KiB apart modulo 4 KiB, either way round: a load whose
// address matches a pending store's in its low 12 bits waits for that store
// (4K aliasing), which put the above row's loads on the Paeth chain and made
// the filter up to three times slower for some placements of two separate
// buffers.
void PngRowDecoder::AllocateRows() {
  const size_t span = bytesPerPixel_ + rowBytes_;
  const size_t second = (span + 4095) / 4096 * 4096 + 2048;
  rows_.assign(second + span, 0);
  previous_ = rows_.data();
  current_ = rows_.data() + second;
}

void PngRowDecoder::AllocateBuffers() {
  input_.resize(kInputBytes);
  inflatedBuffer_.resize(std::max(kInflatedBytes, 2 * (rowBytes_ + 1)));
}

bool PngRowDecoder::CheckFile(FILE* file, std::string& error) {
  checkOnly_ = true;
  if (!Open(file, error)) return false;
  AllocateBuffers();
  while (inflated_ < imageBytes_) {
    if (streamEnded_) return Fail(error, "the image data ends early");
    size_t produced = 0;
    if (!InflateStep(inflatedBuffer_.data(), inflatedBuffer_.size(), produced, error)) return false;
  }
  nextRow_ = header_.height;
  return Finish(error);
}

bool PngRowDecoder::Finish(std::string& error) {
  if (inflater_.joinable()) {
    if (nextRow_ != header_.height) {
      StopInflater();
      return Fail(error, "rows remain to be read");
    }
    StopInflater();  // it has run the end's checks, or failed
    if (failed_) return Fail(error, failure_);
    if (endChecked_) return true;
    return Fail(error, "the image data ends early");
  }
  if (failed_) return Fail(error, failure_);
  if (nextRow_ != header_.height) return Fail(error, "rows remain to be read");
  return CheckEnd(error);
}

// The stream's end (its Adler-32, and not one byte more) and the chunks up
// to IEND, once every row's bytes are inflated.
bool PngRowDecoder::CheckEnd(std::string& error) {
  inflate_state& z = state_->inflate;
  while (!streamEnded_ && !tooLong_) {
    size_t produced = 0;
    if (!InflateStep(inflatedBuffer_.data(), inflatedBuffer_.size(), produced, error)) return false;
  }
  if (tooLong_) return Fail(error, "the image data is longer than the image");
  // Whole bytes the inflater took in but did not use wait in its bit buffer
  // (fewer than 8 bits there are the last deflate byte's padding).
  if (z.avail_in > 0 || z.read_in_length >= 8 || idatLeft_ > 0)
    return Fail(error, "data follows the image data in its IDAT chunks");
  // Only empty IDAT chunks may follow, then chunks other than image data up to IEND.
  while (!idatOver_) {
    uint32_t length = 0, type = 0;
    if (!ReadChunkHeader(length, type, error)) return false;
    if (type != kIDAT) {
      idatOver_ = true;
      afterLength_ = length;
      afterType_ = type;
    } else if (length > 0) {
      return Fail(error, "data follows the image data in its IDAT chunks");
    } else if (!CheckChunkCrc(TypeCrc(type), error)) {
      return false;
    }
  }
  uint32_t length = afterLength_, type = afterType_;
  for (;;) {
    if (type == kIEND) {
      if (length != 0) return Fail(error, "the IEND chunk is not empty");
      return CheckChunkCrc(TypeCrc(type), error);
    }
    if (type == kIDAT) return Fail(error, "the IDAT chunks are not consecutive");
    if (!Ancillary(type)) return Fail(error, "a critical chunk " + ChunkName(type) + " follows the image data");
    if (!SkipChunkData(length, type, error)) return false;
    if (!ReadChunkHeader(length, type, error)) return false;
  }
}

}  // namespace glyphmill::cli
