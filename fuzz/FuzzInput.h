// Reads a fuzzer's bytes as a sequence of choices. Every read succeeds: past
// the end of the input it yields zeros and empty strings, so a target never
// needs to check for exhaustion, and a shorter input is simply a run that
// made its remaining choices all zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace glyphmill::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Remaining() const { return size_ - at_; }
  bool Empty() const { return at_ >= size_; }

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool Bool() { return (Byte() & 1) != 0; }

  template <typename T>
  T Integer() {
    T value{};
    unsigned char bytes[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = Byte();
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  // A value in [low, high] (inclusive); low when high < low.
  int64_t InRange(int64_t low, int64_t high) {
    if (high <= low) return low;
    const uint64_t span = uint64_t(high - low) + 1;
    uint64_t raw = Integer<uint32_t>();
    if (span > 0xFFFFFFFFull) raw = (raw << 32) | Integer<uint32_t>();
    return low + int64_t(raw % span);
  }

  // Up to `maxLength` bytes: a length byte (or two), then the bytes.
  std::string Bytes(size_t maxLength) {
    size_t length = maxLength > 255 ? size_t(Integer<uint16_t>()) : size_t(Byte());
    if (maxLength > 0)
      length %= (maxLength + 1);
    else
      length = 0;
    if (length > Remaining()) length = Remaining();
    std::string out(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return out;
  }

  // Everything that is left.
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(data_ + at_, data_ + size_);
    at_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace glyphmill::fuzz
