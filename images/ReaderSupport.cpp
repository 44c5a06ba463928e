/*
 * Decides whether an image fits the limits on sides, decoded bytes and address space, and words
 * the refusals. The checks that take an `error` fill it only when they return false, with a
 * predicate such as "is ..." or "has ..." that needs a subject in front. Decoded sizes saturate at
 * UINT64_MAX instead of wrapping, so an absurd header still compares as too large. The EXIF lookup
 * stands apart: it reads a buffer in memory and reports no errors.
 */
#include "ReaderSupport.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <new>

namespace glyphmill::cli {

std::string ExceptionReason(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "cannot be read: out of memory";
  return std::string("cannot be read: ") + e.what();
}

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// The division tests for overflow before multiplying; a zero `a` skips it, as it would divide by
// zero.
uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

std::string DecodeLimitText(uint64_t bytes) {
  // Rounds up, so one byte over 512 MiB reads as 513. Near UINT64_MAX, where saturated sizes land,
  // the rounding itself would wrap, hence the "more than" text.
  const std::string mib = bytes >= UINT64_MAX - kMiB ? std::string("more than ") + std::to_string(UINT64_MAX / kMiB)
                                                     : std::to_string((bytes + kMiB - 1) / kMiB);
  return "would take " + mib + " MiB to decode; glyphmill takes at most " + std::to_string(kMaxDecodedBytes / kMiB) +
         " MiB to decode an image";
}

DecodeMemory& DecodeMemory::Add(std::initializer_list<uint64_t> factors) {
  uint64_t product = 1;
  for (uint64_t factor : factors) product = SaturatingProduct(product, factor);
  // Compared by subtraction, since the sum could wrap. Each call adds one product to the total,
  // which stays at UINT64_MAX once it gets there.
  bytes_ = product > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + product;
  return *this;
}

bool DecodeMemory::Check(const std::string& what, std::string& error) const {
  if (bytes_ <= kMaxDecodedBytes) return true;
  error = what + " " + DecodeLimitText(bytes_);
  return false;
}

namespace {

// The address-space limit (ulimit -v), or 0 for none; Windows has none.
uint64_t AddressSpaceLimit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return uint64_t(limit.rlim_cur);
#else
  return 0;
#endif
}

}  // namespace

// Tests by mapping the bytes and releasing them at once, so the answer holds only for that moment
// and reserves nothing for the caller. Zero bytes return early because mmap refuses an empty
// mapping.
bool AddressSpaceLeft(uint64_t bytes) {
  if (AddressSpaceLimit() == 0 || bytes == 0) return true;
#if !defined(_WIN32)
  // Reserved, never touched: it costs no memory, only address space, which
  // is what the limit counts.
  void* reserved = mmap(nullptr, size_t(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return false;
  munmap(reserved, size_t(bytes));
#endif
  return true;
}

std::string OutOfMemoryText(uint64_t bytes) {
  std::string text =
      "cannot be read: out of memory (decoding it takes about " + std::to_string((bytes + kMiB - 1) / kMiB) + " MiB";
  if (const uint64_t limit = AddressSpaceLimit())
    text += ", more than glyphmill can still have under its address-space limit of " + std::to_string(limit / kMiB) +
            " MiB";
  return text + ")";
}

// `tiff` starts at the byte-order mark, from which the offsets count. Whatever can't be read gives
// 1, the upright orientation.
int ExifOrientation(const unsigned char* tiff, size_t size) {
  if (size < 8) return 1;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  // Neither lambda checks bounds; each use below relies on a size test made before it.
  const auto u16 = [&](size_t at) -> unsigned {
    return little ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | unsigned(tiff[at + 1]);
  };
  const auto u32 = [&](size_t at) -> uint32_t {
    return little ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16 : uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2));
  };
  const uint32_t ifd = u32(4);
  if (ifd > size - 2) return 1;
  const unsigned entries = u16(ifd);
  for (unsigned i = 0; i < entries; ++i) {
    // Entries are 12 bytes after a 2-byte count: with the directory at 8, entry 1 starts at 8 + 2
    // + 12 = 22.
    const size_t entry = size_t(ifd) + 2 + size_t(i) * 12;
    if (entry + 12 > size) return 1;
    if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {  // SHORT
      // A single SHORT sits in the first two bytes of the value field in either byte order.
      const unsigned value = u16(entry + 8);
      return value >= 1 && value <= 8 ? int(value) : 1;
    }
  }
  return 1;
}

namespace {

std::string SizeText(int64_t columns, int64_t rows) { return std::to_string(columns) + " x " + std::to_string(rows); }

}  // namespace

bool FitsDocument(int64_t columns, int64_t rows, std::string& error) {
  if (rows <= kMaxImageSide && columns <= kMaxImageSide) return true;
  error = "is " + SizeText(columns, rows) + " pixels; the host's interface carries at most " +
          std::to_string(kMaxImageSide) + " rows and columns";
  return false;
}

bool CheckDeclaredSize(int64_t columns, int64_t rows, uint64_t decodedBytesPerPixel, uint64_t fileBytes,
                       uint64_t maxPixelsPerByte, std::string& error) {
  if (rows <= 0 || columns <= 0) {
    error = "has no pixels (" + SizeText(columns, rows) + ")";
    return false;
  }
  if (rows > kMaxFileSide || columns > kMaxFileSide) {
    error = "is " + SizeText(columns, rows) + " pixels; glyphmill reads images of at most " +
            std::to_string(kMaxFileSide) + " rows and columns";
    return false;
  }
  // Both sides are at most 2^24 here, so none of these products overflows.
  const uint64_t pixels = uint64_t(columns) * uint64_t(rows);
  // Dividing avoids overflow but rounds down: at 8 pixels per byte, 807 pixels still pass for 100
  // bytes, 808 do not. A maximum of 0 turns the test off.
  if (maxPixelsPerByte != 0 && pixels / maxPixelsPerByte > fileBytes) {
    error = "claims " + SizeText(columns, rows) + " pixels, more than its " + std::to_string(fileBytes) +
            " bytes can hold: the file is truncated or its header is wrong";
    return false;
  }
  const uint64_t decodedBytes = SaturatingProduct(pixels, decodedBytesPerPixel);
  if (decodedBytes > kMaxDecodedBytes) {
    error = "is " + SizeText(columns, rows) + " pixels, decoded whole, which " + DecodeLimitText(decodedBytes);
    return false;
  }
  return true;
}

}  // namespace glyphmill::cli
