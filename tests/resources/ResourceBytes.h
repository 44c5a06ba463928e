// Helpers for the resource tests: the generated files, and a property list
// built property by property so that tests can break one part of it.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace resources_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline Bytes Generated(const std::string& name) {
  return ReadFileBytes(std::string(GLYPHMILL_RESOURCES_DIR) + "/" + name);
}

// A code's value, from its characters in reading order.
inline uint32_t FourCCValue(const std::string& code) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A code as it stands in the file: characters reversed.
inline Bytes Stored(const std::string& code) { return Bytes(code.rbegin(), code.rend()); }

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void Append16(Bytes& out, uint32_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}
inline void Append32(Bytes& out, uint32_t value) {
  Append16(out, value & 0xFFFF);
  Append16(out, value >> 16);
}
inline Bytes PString(const std::string& text) {
  Bytes out{uint8_t(text.size())};
  Append(out, Text(text));
  return out;
}

struct TestProperty {
  std::string key;                         // in reading order, "kind"
  Bytes value;                             // padding included
  std::optional<uint32_t> declaredLength;  // when it should lie
  std::string vendor = "8BIM";
};

inline const char* kEnableExpression =
    "in (PSHOP_ImageMode, GrayScaleMode,IndexedColorMode, RGBMode,CMYKMode, HSLMode,HSBMode, "
    "MultichannelMode,DuotoneMode, LabMode)";

// Glyphmill's seven properties, written out by hand.
inline std::vector<TestProperty> GlyphmillProperties() {
  Bytes name = PString("Glyphmill...");
  name.resize(16, 0);
  Bytes entry = Text("PluginMain");
  entry.resize(12, 0);
  Bytes hstm;
  Append32(hstm, 0);
  Append(hstm, Stored("outA"));
  Append(hstm, Stored("null"));
  Append16(hstm, 16000);
  hstm.resize(20, 0);
  Bytes enable = Text(kEnableExpression);
  enable.resize(128, 0);
  return {
      {"kind", Stored("8BEM"), {}}, {"name", name, {}}, {"vers", {0x00, 0x00, 0x04, 0x00}, {}},
      {"wx86", entry, {}},          {"hstm", hstm, {}}, {"mode", {0x7F, 0xC0, 0x00, 0x00}, {}},
      {"enbl", enable, {}},
  };
}

struct ListHeader {
  uint16_t leadingWord = 1;
  uint32_t version = 0;
  std::optional<uint32_t> count;  // default: the number of properties
};

inline Bytes BuildPropertyList(const std::vector<TestProperty>& properties, const ListHeader& header = {}) {
  Bytes out;
  Append16(out, header.leadingWord);
  Append32(out, header.version);
  Append32(out, header.count.value_or(uint32_t(properties.size())));
  for (const TestProperty& property : properties) {
    Append(out, Stored(property.vendor));
    Append(out, Stored(property.key));
    Append32(out, 0);
    Append32(out, property.declaredLength.value_or(uint32_t(property.value.size())));
    Append(out, property.value);
  }
  return out;
}

inline TestProperty* FindProperty(std::vector<TestProperty>& properties, const std::string& key) {
  for (TestProperty& property : properties) {
    if (property.key == key) return &property;
  }
  return nullptr;
}

}  // namespace resources_test
