// Non-interlaced PNG rows decoded with ISA-L's inflate, one row at a time;
// and, for any PNG, a check of the whole file without its rows (CheckFile).
//
// The file is checked as it streams: the signature, IHDR first and valid,
// every chunk's length and CRC, unknown critical chunks refused, the IDAT
// chunks consecutive, the zlib stream's Adler-32, exactly the image's bytes
// in the stream, and IEND at the end. Rows come in the PNG's own sample
// layout (packed below 8 bits; 16-bit samples in host order), the bytes
// libspng gives for SPNG_FMT_PNG. Memory follows the row length: the inflated
// data passes through a buffer of a few rows, never the whole image.
//
// With `inflateAhead`, a thread of the decoder's own inflates into a ring of
// rows (at most kInflateAheadBytes, and at least two rows) while ReadRow
// undoes the filters of the rows before: the two halves of the work overlap.
// Rows and errors are the same either way. A failure of the stream itself
// (a damaged deflate block, the Adler-32) is reported at the first row the
// inflater could not finish; inflating in line, which inflates many rows at
// a time, may report it some rows earlier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glyphmill::cli {

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colorType = 0;
  uint8_t interlace = 0;
};

struct PngRowOptions {
  bool inflateAhead = false;
  uint32_t ringRows = 0;  // rows of the inflate-ahead ring; 0: by the row length
};

// The ways the filters can be undone, for tests and benchmarks: each SIMD
// form against the plain one. The decoder takes the fastest the processor runs.
enum class PngFilterPath { Scalar, Sse2, Sse41 };

// Undoes `filter` (0-4) over one row of `bytes` bytes with `bpp` bytes a
// pixel (1, 2, 3, 4, 6 or 8) the way `path` does; `row` and `above` have
// `bpp` zero bytes before them. False, with nothing written, where the path
// has no form for the filter and pixel width or the processor lacks it.
bool UndoPngFilter(PngFilterPath path, unsigned bpp, uint8_t filter, uint8_t* row, const uint8_t* filtered,
                   const uint8_t* above, size_t bytes);

class PngRowDecoder {
 public:
  static constexpr size_t kInflateAheadBytes = size_t(512) << 10;

  PngRowDecoder();
  explicit PngRowDecoder(const PngRowOptions& options);
  ~PngRowDecoder();
  PngRowDecoder(const PngRowDecoder&) = delete;
  PngRowDecoder& operator=(const PngRowDecoder&) = delete;

  // True for the files this decoder reads: not interlaced, any bit depth.
  static bool Handles(const PngHeader& header) { return header.interlace == 0; }

  // Loads ISA-L, the inflater, on the first call (Open and CheckFile do it
  // too); false with the message that names its package when it is missing.
  static bool Load(std::string& error);

  // Reads the file up to its image data. `file` stays the caller's and must
  // stay open while rows are read. False with a message in `error` when the
  // file is not a PNG this decoder reads.
  bool Open(FILE* file, std::string& error);

  const PngHeader& Header() const { return header_; }
  // Bytes of one delivered row.
  size_t RowBytes() const { return rowBytes_; }
  uint32_t NextRow() const { return nextRow_; }

  // Decodes the next row into `out` (RowBytes() bytes). False with a
  // message in `error` on damaged data or when every row has been read.
  bool ReadRow(uint8_t* out, std::string& error);

  // After the last row: checks the end of the zlib stream (its Adler-32 and
  // that no data follows) and the chunks up to IEND. A stream longer than
  // the image is refused here, not by ReadRow: its rows are all there.
  bool Finish(std::string& error);

  // Checks a whole file, interlaced or not, without delivering rows: every
  // chunk's CRC and the order of the chunks, the zlib stream inflated to
  // its end (its Adler-32, exactly the image's bytes) and IEND. For readers
  // that decode with another library, which would not see all of that.
  // The decoder is used up afterwards.
  bool CheckFile(FILE* file, std::string& error);

 private:
  void AllocateBuffers();
  void AllocateRows();
  bool StartInflater();
  void InflateRows();
  void StopInflater();
  bool ReadRowAhead(uint8_t* out, std::string& error);
  void DeliverRow(const uint8_t* row, uint8_t* out) const;
  bool CheckEnd(std::string& error);
  bool ReadExact(uint8_t* to, size_t bytes);
  bool ReadChunkHeader(uint32_t& length, uint32_t& type, std::string& error);
  bool SkipChunkData(uint32_t length, uint32_t type, std::string& error);
  bool CheckChunkCrc(uint32_t crc, std::string& error);
  bool RefillInput(std::string& error);
  bool InflateStep(uint8_t* out, size_t space, size_t& produced, std::string& error);
  bool Inflate(size_t wanted, std::string& error);
  bool Fail(std::string& error, const std::string& message);

  struct State;
  std::unique_ptr<State> state_;  // ISA-L's inflate state (large)
  FILE* file_ = nullptr;
  PngHeader header_;
  unsigned bytesPerPixel_ = 1;  // for the filters: at least 1
  size_t rowBytes_ = 0;         // without the filter byte
  uint64_t imageBytes_ = 0;     // the whole stream: rows with their filter bytes
  uint64_t inflated_ = 0;       // stream bytes inflated so far
  uint32_t nextRow_ = 0;

  // The IDAT run: bytes left in the current chunk, its CRC so far.
  uint32_t idatLeft_ = 0;
  uint32_t chunkCrc_ = 0;
  bool idatOver_ = false;     // a chunk other than IDAT followed the run
  uint32_t afterLength_ = 0;  // that chunk, whose header has been read
  uint32_t afterType_ = 0;
  bool wantsInput_ = true;  // the inflater's last call ended with room to spare
  bool streamEnded_ = false;
  bool tooLong_ = false;    // the stream holds more than the image's bytes
  bool checkOnly_ = false;  // CheckFile: interlaced files too, no rows
  bool failed_ = false;
  std::string failure_;

  std::vector<uint8_t> input_;
  std::vector<uint8_t> inflatedBuffer_;  // inflated stream bytes [begin_, end_)
  size_t begin_ = 0;
  size_t end_ = 0;
  // The row above, reconstructed, and the row being reconstructed, each with
  // bytesPerPixel_ zeros before it, in one buffer (see AllocateRows).
  std::vector<uint8_t> rows_;
  uint8_t* previous_ = nullptr;
  uint8_t* current_ = nullptr;
  using PaethFunction = void (*)(uint8_t*, const uint8_t*, const uint8_t*, size_t);
  PaethFunction paeth_ = nullptr;

  // Inflating ahead. The inflater thread alone touches the file, the
  // inflate state and the failure above until it has ended (inflaterOver_)
  // and been joined; ReadRow reads only whole rows it has published.
  PngRowOptions options_;
  std::thread inflater_;
  std::vector<uint8_t> ring_;  // ringRows_ rows, each with its filter byte
  uint32_t ringRows_ = 0;
  uint32_t block_ = 1;       // a side that waits sleeps until this many rows are ready or free
  uint64_t ringFilled_ = 0;  // the inflater's: stream bytes written into the ring
  std::atomic<uint64_t> rowsInflated_{0};
  std::atomic<uint64_t> rowsTaken_{0};
  std::atomic<int64_t> readerWaitsFor_{-1};
  std::atomic<int64_t> inflaterWaitsFor_{-1};
  std::atomic<bool> inflaterOver_{false};
  bool stopping_ = false;    // under mutex_
  bool endChecked_ = false;  // the inflater ran the end's checks (failed_ says how they went)
  std::mutex mutex_;
  std::condition_variable rowsReady_;
  std::condition_variable slotsFree_;
};

}  // namespace glyphmill::cli
