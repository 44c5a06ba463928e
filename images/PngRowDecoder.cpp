#include "images/PngRowDecoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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

uint32_t Crc(uint32_t crc, const uint8_t* data, size_t bytes) { return crc32_gzip_refl(crc, data, bytes); }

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

// Of left, above and above-left, the one nearest to left + above - above-left.
inline int PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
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

// Paeth for 3 and 4 bytes a pixel, a pixel at a time in 16-bit lanes: the
// predictor is the neighbour (left, above, above-left, in that order of
// preference) with the smallest distance.
template <unsigned Bpp>
void UndoPaethSse2(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  __m128i left = zero, aboveLeft = zero;  // 16-bit lanes
  size_t i = 0;
  for (; i + 4 <= bytes; i += Bpp) {
    int32_t filteredPixel, abovePixel;
    std::memcpy(&filteredPixel, filtered + i, 4);
    std::memcpy(&abovePixel, above + i, 4);
    const __m128i up = _mm_unpacklo_epi8(_mm_cvtsi32_si128(abovePixel), zero);
    const __m128i fromLeft = _mm_sub_epi16(up, aboveLeft);     // p - a
    const __m128i fromAbove = _mm_sub_epi16(left, aboveLeft);  // p - b
    const __m128i distanceLeft = _mm_max_epi16(fromLeft, _mm_sub_epi16(zero, fromLeft));
    const __m128i distanceAbove = _mm_max_epi16(fromAbove, _mm_sub_epi16(zero, fromAbove));
    const __m128i both = _mm_add_epi16(fromLeft, fromAbove);
    const __m128i distanceCorner = _mm_max_epi16(both, _mm_sub_epi16(zero, both));
    const __m128i smallest = _mm_min_epi16(_mm_min_epi16(distanceLeft, distanceAbove), distanceCorner);
    const __m128i pickLeft = _mm_cmpeq_epi16(distanceLeft, smallest);
    const __m128i pickAbove = _mm_andnot_si128(pickLeft, _mm_cmpeq_epi16(distanceAbove, smallest));
    const __m128i pickCorner = _mm_andnot_si128(_mm_or_si128(pickLeft, pickAbove), _mm_set1_epi16(-1));
    const __m128i predicted = _mm_or_si128(_mm_or_si128(_mm_and_si128(pickLeft, left), _mm_and_si128(pickAbove, up)),
                                           _mm_and_si128(pickCorner, aboveLeft));
    const __m128i pixel8 = _mm_add_epi8(_mm_cvtsi32_si128(filteredPixel), _mm_packus_epi16(predicted, predicted));
    const int32_t pixel = _mm_cvtsi128_si32(pixel8);
    std::memcpy(row + i, &pixel, 4);  // a 3-byte pixel's fourth is rewritten next
    left = _mm_unpacklo_epi8(pixel8, zero);
    aboveLeft = up;
  }
  const uint8_t* leftBytes = row - Bpp;
  const uint8_t* aboveLeftBytes = above - Bpp;
  for (; i < bytes; ++i) {
    row[i] = uint8_t(filtered[i] + PaethPredictor(leftBytes[i], above[i], aboveLeftBytes[i]));
  }
}

template <>
void UndoAverage<3>(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  UndoAverageSse2<3>(row, filtered, above, bytes);
}
template <>
void UndoAverage<4>(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  UndoAverageSse2<4>(row, filtered, above, bytes);
}
#endif

template <unsigned Bpp>
void UndoPaeth(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  const uint8_t* left = row - Bpp;
  const uint8_t* aboveLeft = above - Bpp;
  for (size_t i = 0; i < bytes; ++i) {
    row[i] = uint8_t(filtered[i] + PaethPredictor(left[i], above[i], aboveLeft[i]));
  }
}

#if defined(__SSE2__)
template <>
void UndoPaeth<3>(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  UndoPaethSse2<3>(row, filtered, above, bytes);
}
template <>
void UndoPaeth<4>(uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  UndoPaethSse2<4>(row, filtered, above, bytes);
}
#endif

template <unsigned Bpp>
void UndoFilter(uint8_t filter, uint8_t* row, const uint8_t* filtered, const uint8_t* above, size_t bytes) {
  switch (filter) {
    case 0: std::memcpy(row, filtered, bytes); break;
    case 1: UndoSub<Bpp>(row, filtered, bytes); break;
    case 2: UndoUp(row, filtered, above, bytes); break;
    case 3: UndoAverage<Bpp>(row, filtered, above, bytes); break;
    default: UndoPaeth<Bpp>(row, filtered, above, bytes); break;
  }
}

void UndoFilter(unsigned bpp, uint8_t filter, uint8_t* row, const uint8_t* filtered, const uint8_t* above,
                size_t bytes) {
  switch (bpp) {
    case 1: UndoFilter<1>(filter, row, filtered, above, bytes); break;
    case 2: UndoFilter<2>(filter, row, filtered, above, bytes); break;
    case 3: UndoFilter<3>(filter, row, filtered, above, bytes); break;
    case 4: UndoFilter<4>(filter, row, filtered, above, bytes); break;
    case 6: UndoFilter<6>(filter, row, filtered, above, bytes); break;
    default: UndoFilter<8>(filter, row, filtered, above, bytes); break;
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

PngRowDecoder::PngRowDecoder() : state_(std::make_unique<State>()) {}
PngRowDecoder::~PngRowDecoder() = default;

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

bool PngRowDecoder::Open(FILE* file, std::string& error) {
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

  isal_inflate_init(&state_->inflate);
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

// One call of the inflater into the buffer after end_. Its output is held
// to one byte past the image's bytes, so a stream that is too long shows.
bool PngRowDecoder::InflateStep(std::string& error) {
  inflate_state& z = state_->inflate;
  // More input only once the inflater has stopped for want of it: output it
  // holds back for a full buffer needs no more file.
  if (z.avail_in == 0 && wantsInput_ && !RefillInput(error)) return false;
  const uint64_t left = imageBytes_ - inflated_;
  const size_t room = size_t(std::min<uint64_t>(inflatedBuffer_.size() - end_, left + 1));
  const uint32_t inBefore = z.avail_in;
  z.next_out = inflatedBuffer_.data() + end_;
  z.avail_out = uint32_t(room);
  const int rc = isal_inflate(&z);
  const size_t produced = room - z.avail_out;
  end_ += produced;
  inflated_ += produced;
  if (rc < 0 || rc == ISAL_NEED_DICT) return Fail(error, InflateError(rc));
  if (inflated_ > imageBytes_) {
    // Every byte of the image is here and more follows: the rows can still
    // be read, and Finish refuses the file for the surplus.
    --end_;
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
    if (!InflateStep(error)) return false;
  }
  return true;
}

bool PngRowDecoder::ReadRow(uint8_t* out, std::string& error) {
  if (failed_) return Fail(error, failure_);
  if (nextRow_ >= header_.height) return Fail(error, "every row has been read");
  if (inflatedBuffer_.empty()) {
    AllocateBuffers();
    previous_.assign(bytesPerPixel_ + rowBytes_, 0);
    current_.assign(bytesPerPixel_ + rowBytes_, 0);
  }
  const size_t stride = rowBytes_ + 1;
  if (!Inflate(stride, error)) return false;
  const uint8_t* filtered = inflatedBuffer_.data() + begin_;
  const uint8_t filter = filtered[0];
  if (filter > 4) return Fail(error, "a row has an unknown filter type " + std::to_string(filter));
  uint8_t* row = current_.data() + bytesPerPixel_;
  UndoFilter(bytesPerPixel_, filter, row, filtered + 1, previous_.data() + bytesPerPixel_, rowBytes_);
  begin_ += stride;
  current_.swap(previous_);
  ++nextRow_;

  if (header_.bitDepth == 16) {
    for (size_t i = 0; i + 1 < rowBytes_; i += 2) {
      const uint16_t sample = uint16_t(row[i] << 8 | row[i + 1]);
      std::memcpy(out + i, &sample, 2);
    }
  } else {
    std::memcpy(out, row, rowBytes_);
  }
  return true;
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
    begin_ = end_ = 0;
    if (!InflateStep(error)) return false;
  }
  nextRow_ = header_.height;
  return Finish(error);
}

bool PngRowDecoder::Finish(std::string& error) {
  if (failed_) return Fail(error, failure_);
  if (nextRow_ != header_.height) return Fail(error, "rows remain to be read");
  inflate_state& z = state_->inflate;
  // The stream's end: its Adler-32, and not one byte more.
  begin_ = end_ = 0;
  while (!streamEnded_ && !tooLong_) {
    if (!InflateStep(error)) return false;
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
