// Descriptor values and the flat form a descriptor handle holds.
//
// Flat form, all integers little-endian:
//   "GMDS", uint32 version (1), uint32 item count,
//   per item: uint32 key, uint32 type, uint32 length, then `length` bytes.
#include <cstring>
#include <stdexcept>

#include "HostImpl.h"

namespace gmhost {

namespace {

// Exactly four characters with no closing zero, so the copies and comparisons below use a length
// of 4.
constexpr char kFlatMagic[4] = {'G', 'M', 'D', 'S'};
constexpr uint32_t kFlatVersion = 1;

// Shifting gives the lowest byte first whatever the byte order of the machine.
void AppendLE64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Starts at the highest byte and shifts it up as the lower ones follow, which undoes AppendLE64.
uint64_t ReadLE64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// memcpy moves the bit pattern without converting the number, and ReadDouble brings the same bits
// back.
void AppendDouble(std::vector<uint8_t>& out, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  AppendLE64(out, bits);
}

double ReadDouble(const uint8_t* in) {
  uint64_t bits = ReadLE64(in);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

void AppendLE32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// The casts come before the shifts, so a top byte of 0x80 or more is not shifted into the sign of
// an int. The caller must have checked that four bytes are there.
uint32_t ReadLE32(const uint8_t* in) {
  return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
}

DescriptorValue DescriptorValue::Alias(const std::vector<uint8_t>& handleBytes) { return {kTypeAlias, handleBytes}; }

DescriptorValue DescriptorValue::Alias(const std::string& handleBytes) {
  return {kTypeAlias, std::vector<uint8_t>(handleBytes.begin(), handleBytes.end())};
}

// Holds the characters alone, with no length byte or closing zero; the size of `bytes` is the
// length.
DescriptorValue DescriptorValue::Text(const std::string& text) {
  return {kTypeText, std::vector<uint8_t>(text.begin(), text.end())};
}

DescriptorValue DescriptorValue::Integer(int32_t value) {
  DescriptorValue v{kTypeInteger, {}};
  AppendLE32(v.bytes, uint32_t(value));
  return v;
}

DescriptorValue DescriptorValue::Float(double value) {
  DescriptorValue v{kTypeFloat, {}};
  AppendDouble(v.bytes, value);
  return v;
}

// Twelve bytes: the unit at 0 and the number at 4, which is where AsFloat reads it.
DescriptorValue DescriptorValue::UnitFloat(DescriptorUnitID unit, double value) {
  DescriptorValue v{kTypeUnitFloat, {}};
  AppendLE32(v.bytes, unit);
  AppendDouble(v.bytes, value);
  return v;
}

DescriptorValue DescriptorValue::Bool(bool value) { return {kTypeBoolean, {uint8_t(value ? 1 : 0)}}; }

// The enumeration's type comes first and the value at offset 4, where GetEnumerated looks for it.
DescriptorValue DescriptorValue::Enumerated(DescType enumType, DescriptorEnumID value) {
  DescriptorValue v{kTypeEnumerated, {}};
  AppendLE32(v.bytes, enumType);
  AppendLE32(v.bytes, value);
  return v;
}

DescriptorValue DescriptorValue::Class(DescType classType) {
  DescriptorValue v{kTypeClass, {}};
  AppendLE32(v.bytes, classType);
  return v;
}

// The class code is followed by a complete flat descriptor with its own header, so removing the
// first four bytes leaves something Parse accepts.
DescriptorValue DescriptorValue::Object(DescType classType, const Descriptor& object) {
  DescriptorValue v{kTypeObject, {}};
  AppendLE32(v.bytes, classType);
  std::vector<uint8_t> flat = object.Flatten();
  v.bytes.insert(v.bytes.end(), flat.begin(), flat.end());
  return v;
}

std::optional<int32_t> DescriptorValue::AsInteger() const {
  if (type != kTypeInteger || bytes.size() != 4) return std::nullopt;
  return int32_t(ReadLE32(bytes.data()));
}

// Takes floats, unit floats without their unit, and integers, so integer 3 gives 3.0. The sizes
// are checked before any byte is read.
std::optional<double> DescriptorValue::AsFloat() const {
  if (type == kTypeFloat && bytes.size() == 8) return ReadDouble(bytes.data());
  if (type == kTypeUnitFloat && bytes.size() == 12) return ReadDouble(bytes.data() + 4);
  if (auto i = AsInteger()) return double(*i);
  return std::nullopt;
}

std::optional<bool> DescriptorValue::AsBool() const {
  if (type != kTypeBoolean || bytes.size() != 1) return std::nullopt;
  return bytes[0] != 0;
}

// Gives the first match. The pointer leads into `items` and may dangle once Put adds a key.
const DescriptorValue* Descriptor::Find(DescriptorKeyID key) const {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

void Descriptor::Put(DescriptorKeyID key, DescriptorValue value) {
  for (auto& [k, v] : items) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(key, std::move(value));
}

// The header takes 12 bytes and each item 12 plus its data, so a descriptor with one integer is 12
// + 12 + 4 = 28 bytes long.
std::vector<uint8_t> Descriptor::Flatten() const {
  std::vector<uint8_t> out(kFlatMagic, kFlatMagic + 4);
  AppendLE32(out, kFlatVersion);
  AppendLE32(out, uint32_t(items.size()));
  for (const auto& [key, value] : items) {
    AppendLE32(out, key);
    AppendLE32(out, value.type);
    AppendLE32(out, uint32_t(value.bytes.size()));
    out.insert(out.end(), value.bytes.begin(), value.bytes.end());
  }
  return out;
}

std::optional<Descriptor> Descriptor::Parse(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size < 12 || std::memcmp(bytes, kFlatMagic, 4) != 0) return std::nullopt;
  if (ReadLE32(bytes + 4) != kFlatVersion) return std::nullopt;
  uint32_t count = ReadLE32(bytes + 8);
  size_t at = 12;
  Descriptor d;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` is never beyond `size`, so the subtraction cannot wrap, while a sum such as `at +
    // length` could. An overstated item count also ends here.
    if (size - at < 12) return std::nullopt;
    DescriptorKeyID key = ReadLE32(bytes + at);
    DescType type = ReadLE32(bytes + at + 4);
    uint32_t length = ReadLE32(bytes + at + 8);
    at += 12;
    if (size - at < length) return std::nullopt;
    d.items.emplace_back(key, DescriptorValue{type, std::vector<uint8_t>(bytes + at, bytes + at + length)});
    at += length;
  }
  // Bytes left over mean that the count and the data disagree, so the whole descriptor is refused.
  if (at != size) return std::nullopt;
  return d;
}

}  // namespace gmhost
