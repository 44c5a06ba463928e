// Bounds-checked little-endian reading of a byte range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gmhost::detail {

// Walks a byte range front to back with one cursor, beside free functions that read at a fixed
// offset of such a range. Each read first checks that enough bytes are left; one that fails
// returns false or null and moves nothing, so a caller can still report where it stopped. The
// bytes are borrowed, not copied, and must outlive the reader.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t Offset() const { return offset_; }
  size_t Remaining() const { return size_ - offset_; }
  // Compared with what is left, not added to the offset, so a huge count cannot wrap past the
  // check.
  bool Has(size_t count) const { return count <= Remaining(); }

  bool U8(uint8_t& value) {
    if (!Has(1)) return false;
    value = data_[offset_++];
    return true;
  }
  bool U16(uint16_t& value) {
    if (!Has(2)) return false;
    value = uint16_t(data_[offset_] | (data_[offset_ + 1] << 8));
    offset_ += 2;
    return true;
  }
  bool I16(int16_t& value) {
    uint16_t raw = 0;
    if (!U16(raw)) return false;
    value = int16_t(raw);
    return true;
  }
  bool U32(uint32_t& value) {
    if (!Has(4)) return false;
    value = uint32_t(data_[offset_]) | (uint32_t(data_[offset_ + 1]) << 8) | (uint32_t(data_[offset_ + 2]) << 16) |
            (uint32_t(data_[offset_ + 3]) << 24);
    offset_ += 4;
    return true;
  }
  bool I32(int32_t& value) {
    uint32_t raw = 0;
    if (!U32(raw)) return false;
    value = int32_t(raw);
    return true;
  }
  // A length byte and that many characters.
  bool PString(std::string& value) {
    uint8_t length = 0;
    // Length byte and characters are checked together before either is consumed: 03 'a' 'b' fails
    // with the length byte still unread.
    if (!Has(1) || !Has(size_t(1) + data_[offset_])) return false;
    U8(length);
    value.assign(reinterpret_cast<const char*>(data_ + offset_), length);
    offset_ += length;
    return true;
  }
  const uint8_t* Take(size_t count) {
    if (!Has(count)) return nullptr;
    const uint8_t* at = data_ + offset_;
    offset_ += count;
    return at;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// Little-endian reads at a fixed offset, checked against `size`.
inline bool ReadU16At(const uint8_t* data, size_t size, size_t offset, uint16_t& value) {
  // An offset past the end is ruled out first, because size - offset would then wrap to a huge
  // number.
  if (offset > size || size - offset < 2) return false;
  value = uint16_t(data[offset] | (data[offset + 1] << 8));
  return true;
}
inline bool ReadU32At(const uint8_t* data, size_t size, size_t offset, uint32_t& value) {
  if (offset > size || size - offset < 4) return false;
  value = uint32_t(data[offset]) | (uint32_t(data[offset + 1]) << 8) | (uint32_t(data[offset + 2]) << 16) |
          (uint32_t(data[offset + 3]) << 24);
  return true;
}

inline bool ReadU64At(const uint8_t* data, size_t size, size_t offset, uint64_t& value) {
  uint32_t low = 0, high = 0;
  // Once the low half is read, offset + 4 is known to lie within size.
  if (!ReadU32At(data, size, offset, low) || !ReadU32At(data, size, offset + 4, high)) return false;
  value = (uint64_t(high) << 32) | low;
  return true;
}

}  // namespace gmhost::detail
