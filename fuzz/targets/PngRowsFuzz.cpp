// PngRowDecoder against libspng on any bytes, as the PNG reader combines
// them: libspng reads the header and the chunks before the image data, the
// decoder the rows. Where libspng takes the header, a row both deliver must
// be the same bytes; the decoder must not fail a row of a file whose rows
// libspng all reads, nor read every row and the end of a file where libspng
// fails a row. Checks of the file's end (the stream's Adler-32 and length,
// the chunks after the image data, IEND) are the decoder's alone, and so
// are damaged chunks (CRC, type, cut short), which libspng lets pass where
// it has its rows before it reads that far, or where the chunk is ancillary.
//
// A stream longer than the image is one of those end checks: libspng reads
// the rows and stops, the decoder reads the same rows and its Finish refuses
// the surplus ("longer than the image"). Both are right about the rows; the
// command goes by the decoder and refuses the file.
//
// The decoder inflating ahead (on a thread of its own, a ring of two rows)
// must deliver libspng's bytes for the rows it delivers, and read the file
// whole exactly when inflating in line does. (Where the stream fails, the
// two may stop at different rows: each drops what the inflater's failing
// call gave, and their calls end at different places.)
//
// CheckFile, which the command runs on interlaced files before libspng
// decodes them, runs on every input: it must fail with a message, and pass
// every file whose rows and end the decoder reads.
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "images/PngRowDecoder.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "PngRowsFuzz: %s\n", what.c_str());
  std::abort();
}

// Rows are compared up to this many bytes of image; bigger claims are
// decoded by the decoder alone (for crashes), the row count bounded.
constexpr size_t kComparedBytes = size_t(1) << 22;
constexpr uint32_t kRowsDecodedAlone = 4096;

// CRC-32 as PNG chunks use it, bit by bit: an independent check of the decoder's.
uint32_t Crc32(const uint8_t* data, size_t bytes) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < bytes; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Whether a chunk before IEND has a type of other than letters, a CRC that
// does not match, or is cut short by the end of the file.
bool HasDamagedChunk(const uint8_t* data, size_t size) {
  auto be32 = [&](size_t at) {
    return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
  };
  for (size_t at = 8; at + 8 <= size;) {
    const uint64_t length = be32(at);
    for (size_t i = 4; i < 8; ++i) {
      const uint8_t c = data[at + i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return true;
    }
    if (at + 12 + length > size) return true;  // cut short
    if (be32(at + 8 + size_t(length)) != Crc32(data + at + 4, size_t(length) + 4)) return true;
    if (std::memcmp(data + at + 4, "IEND", 4) == 0) return false;
    at += 12 + size_t(length);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::vector<uint8_t>> spngRows;
  bool spngHeader = false, spngRowsOk = false;
  std::string spngError;
  {
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return 0;
    spng_set_chunk_limits(ctx, 64u << 20, 64u << 20);
    spng_set_png_buffer(ctx, data, size);
    spng_ihdr ihdr{};
    size_t imageBytes = 0;
    int rc = spng_get_ihdr(ctx, &ihdr);
    if (rc == 0) rc = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &imageBytes);
    if (rc == 0 && imageBytes > kComparedBytes) rc = -1;
    if (rc == 0) rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
    if (rc == 0 && ihdr.interlace_method == 0) {
      spngHeader = true;
      std::vector<uint8_t> row(imageBytes / ihdr.height);
      while (rc == 0) {
        rc = spng_decode_row(ctx, row.data(), row.size());
        if (rc == 0 || rc == SPNG_EOI) spngRows.push_back(row);
      }
      spngRowsOk = rc == SPNG_EOI;
      if (!spngRowsOk) spngError = spng_strerror(rc);
    }
    spng_ctx_free(ctx);
  }

  std::vector<uint8_t> copy(data, data + size);
  FILE* file = fmemopen(copy.data(), size, "rb");
  if (!file) return 0;
  glyphmill::cli::PngRowDecoder decoder;
  std::string error;
  bool rowsOk = false, endOk = false;
  uint32_t rows = 0;
  if (decoder.Open(file, error)) {
    const uint32_t height = decoder.Header().height;
    const uint32_t limit = spngHeader ? height : std::min(height, kRowsDecodedAlone);
    std::vector<uint8_t> row(spngHeader || decoder.RowBytes() <= kComparedBytes ? decoder.RowBytes() : 0);
    rowsOk = !row.empty() || decoder.RowBytes() == 0;
    while (rowsOk && rows < limit) {
      if (!decoder.ReadRow(row.data(), error)) {
        if (error.empty()) Fail("a row failed without a message");
        rowsOk = false;
        break;
      }
      if (rows < spngRows.size() && row != spngRows[rows])
        Fail("row " + std::to_string(rows) + " differs from libspng's");
      ++rows;
    }
    if (rowsOk && rows == height) {
      endOk = decoder.Finish(error);
      if (!endOk && error.empty()) Fail("the end failed without a message");
    }
  } else if (error.empty()) {
    Fail("refused without a message");
  }
  std::fclose(file);

  {
    std::vector<uint8_t> again(data, data + size);
    FILE* ahead = fmemopen(again.data(), size, "rb");
    if (!ahead) return 0;
    glyphmill::cli::PngRowDecoder aheadDecoder(glyphmill::cli::PngRowOptions{true, 2});
    std::string reason;
    if (aheadDecoder.Open(ahead, reason)) {
      const uint32_t aheadHeight = aheadDecoder.Header().height;
      const uint32_t aheadLimit = spngHeader ? aheadHeight : std::min(aheadHeight, kRowsDecodedAlone);
      std::vector<uint8_t> aheadRow(spngHeader || aheadDecoder.RowBytes() <= kComparedBytes ? aheadDecoder.RowBytes()
                                                                                            : 0);
      bool aheadOk = !aheadRow.empty() || aheadDecoder.RowBytes() == 0;
      uint32_t aheadRows = 0;
      while (aheadOk && aheadRows < aheadLimit) {
        if (!aheadDecoder.ReadRow(aheadRow.data(), reason)) {
          aheadOk = false;
          break;
        }
        if (aheadRows < spngRows.size() && aheadRow != spngRows[aheadRows])
          Fail("row " + std::to_string(aheadRows) + " inflated ahead differs from libspng's");
        ++aheadRows;
      }
      const bool aheadEnd = aheadOk && aheadRows == aheadHeight && aheadDecoder.Finish(reason);
      if (aheadEnd != (rowsOk && endOk)) Fail("inflating ahead and in line disagree about the whole file: " + reason);
    }
    std::fclose(ahead);
  }

  {
    std::vector<uint8_t> again(data, data + size);
    FILE* whole = fmemopen(again.data(), size, "rb");
    if (!whole) return 0;
    glyphmill::cli::PngRowDecoder checker;
    std::string reason;
    const bool checked = checker.CheckFile(whole, reason);
    std::fclose(whole);
    if (!checked && reason.empty()) Fail("CheckFile failed without a message");
    if (!checked && rowsOk && endOk) Fail("CheckFile failed a file the decoder reads whole: " + reason);
  }
  if (spngHeader && spngRowsOk && !rowsOk && !HasDamagedChunk(data, size)) Fail("a row libspng reads failed: " + error);
  if (spngHeader && !spngRowsOk && rowsOk && endOk) Fail("a file libspng fails was read whole (" + spngError + ")");
  return 0;
}
