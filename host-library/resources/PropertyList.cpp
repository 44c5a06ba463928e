// The property list as a host reads it, and the enable expression it carries.
#include <array>
#include <cctype>
#include <cstdio>

#include "ByteReader.h"
#include "gmhost/ModuleResources.h"

namespace gmhost {
namespace {

// Reads a property list into typed fields and answers which entry point and image modes it offers.
// ParsePropertyList steps through the properties with a ByteReader, copies the bytes of each, and
// hands it to InterpretProperty, which fills the fields for the keys it knows. Only after the last
// property are the kind and the entry point checked, so the properties may come in any order. The
// enable expression has a small parser of its own, and its modes are later combined with the mode
// bits. The first fault ends the parse with a text in `error`.
constexpr uint32_t Code(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
         uint32_t(uint8_t(text[3]));
}

constexpr uint32_t kVendorHost = Code("8BIM");
constexpr uint32_t kKindExport = Code("8BEM");
constexpr size_t kHeaderSize = 10;
// Vendor, key, id and length, four bytes each.
constexpr size_t kPropertyHeaderSize = 16;
constexpr size_t kHstmContentSize = 15;  // version, class, event, id, the scope's NUL

// In the host's order; the index is the image mode.
constexpr std::array<const char*, 16> kImageModeNames = {
    "BitmapMode", "GrayScaleMode",    "IndexedColorMode",     "RGBMode",      "CMYKMode",   "HSLMode",
    "HSBMode",    "MultichannelMode", "DuotoneMode",          "LabMode",      "Gray16Mode", "RGB48Mode",
    "Lab48Mode",  "CMYK64Mode",       "DeepMultichannelMode", "Duotone16Mode"};

std::string PropertyLabel(const PiplProperty& property) {
  return "property '" + CodeText(property.key) + "' at offset " + std::to_string(property.offset);
}

// A NUL-terminated string that must end inside the property's data.
bool CString(const PiplProperty& property, size_t start, std::string& value, std::string& error) {
  // The search stops at the end of the data, so a missing NUL is an error and not a read beyond
  // it. Bytes after the NUL are ignored, which lets a string be padded to a multiple of 4.
  for (size_t i = start; i < property.data.size(); ++i) {
    if (property.data[i] == 0) {
      value.assign(reinterpret_cast<const char*>(property.data.data() + start), i - start);
      return true;
    }
  }
  error = "property list: " + PropertyLabel(property) + ": its string has no NUL within its " +
          std::to_string(property.data.size()) + " bytes";
  return false;
}

// Has to come before a property's bytes are indexed directly, as the cases below do.
bool NeedSize(const PiplProperty& property, size_t needed, std::string& error) {
  if (property.data.size() >= needed) return true;
  error = "property list: " + PropertyLabel(property) + " holds " + std::to_string(property.data.size()) +
          " bytes, needs " + std::to_string(needed);
  return false;
}

// Gives 0 when the four bytes are not all there, which looks like a real value, so callers check
// the size first.
uint32_t Le32(const std::vector<uint8_t>& data, size_t at) {
  uint32_t value = 0;
  detail::ReadU32At(data.data(), data.size(), at, value);
  return value;
}

// Reads the properties a host acts on into `list`.
bool InterpretProperty(const PiplProperty& property, PropertyList& list, std::string& error) {
  if (property.vendor != kVendorHost) return true;  // another vendor's, not ours to read
  // True means the list may go on, also for keys that are not known here. A key that comes twice
  // leaves the value of the later one.
  switch (property.key) {
    case Code("kind"):
      if (!NeedSize(property, 4, error)) return false;
      list.kind = Le32(property.data, 0);
      return true;
    case Code("name"): {
      if (!NeedSize(property, 1, error)) return false;
      size_t length = property.data[0];
      // The length byte counts too: a name of 5 characters needs 6 bytes, and what follows them is
      // padding.
      if (1 + length > property.data.size()) {
        error = "property list: " + PropertyLabel(property) + ": its string of " + std::to_string(length) +
                " characters runs past its " + std::to_string(property.data.size()) + " bytes";
        return false;
      }
      list.name.assign(reinterpret_cast<const char*>(property.data.data() + 1), length);
      return true;
    }
    case Code("vers"):
      if (!NeedSize(property, 4, error)) return false;
      list.interfaceVersion = Le32(property.data, 0);
      return true;
    case Code("wx86"):
    case Code("8664"): {
      std::string entry;
      if (!CString(property, 0, entry, error)) return false;
      // An empty name has to be refused, because EntryPoint takes an empty entryX86 to mean that
      // the property is absent.
      if (entry.empty()) {
        error = "property list: " + PropertyLabel(property) + " names an empty entry point";
        return false;
      }
      (property.key == Code("wx86") ? list.entryX86 : list.entryX64.emplace()) = entry;
      return true;
    }
    case Code("hstm"): {
      // 15 bytes is the size with an empty scope: 14 for the fixed fields and one for the NUL that
      // CString looks for from byte 14.
      if (!NeedSize(property, kHstmContentSize, error)) return false;
      TerminologyReference reference;
      reference.version = int32_t(Le32(property.data, 0));
      reference.classCode = Le32(property.data, 4);
      reference.eventCode = Le32(property.data, 8);
      reference.terminologyId = int16_t(property.data[12] | (property.data[13] << 8));
      if (!CString(property, 14, reference.scope, error)) return false;
      list.terminology = reference;
      return true;
    }
    case Code("mode"):
      if (!NeedSize(property, 2, error)) return false;
      // High byte first, unlike the other numbers here: 80 00 becomes 0x8000, whose top bit
      // ModeBitSet reads as mode 0.
      list.modeBits = uint16_t((property.data[0] << 8) | property.data[1]);
      return true;
    case Code("enbl"): {
      std::string expression;
      if (!CString(property, 0, expression, error)) return false;
      std::string expressionError;
      auto modes = ParseEnableExpression(expression, expressionError);
      if (!modes) {
        error = "property list: " + PropertyLabel(property) + ": " + expressionError;
        return false;
      }
      // The text is kept beside the modes so that OffersImageMode can tell a missing expression
      // from one that lists no modes.
      list.enableExpression = expression;
      list.enabledModes = *modes;
      return true;
    }
    default: return true;
  }
}

}  // namespace

// Writes the highest byte first and escapes whatever is not printable ASCII, so a damaged code can
// still go into a message: 0x38424900 gives "8BI\x00".
std::string CodeText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = static_cast<unsigned char>(code >> shift);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      // A backslash, an x, two digits and the closing NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text;
}

const char* ImageModeName(int16_t mode) {
  // Negative modes are caught before the cast, which would turn them into huge indexes.
  if (mode < 0 || size_t(mode) >= kImageModeNames.size()) return nullptr;
  return kImageModeNames[size_t(mode)];
}

// Names must match exactly, upper and lower case included.
std::optional<int16_t> ImageModeFromName(std::string_view name) {
  for (size_t i = 0; i < kImageModeNames.size(); ++i) {
    if (name == kImageModeNames[i]) return int16_t(i);
  }
  return std::nullopt;
}

// Accepts one form, as in "in (PSHOP_ImageMode, RGBMode, CMYKMode)", which gives 3 and 4. The
// helpers below share the position `at` and skip blanks before they look, so spacing between the
// parts is free.
std::optional<std::vector<int16_t>> ParseEnableExpression(std::string_view expression, std::string& error) {
  size_t at = 0;
  auto skipBlanks = [&] {
    while (at < expression.size() && std::isspace(static_cast<unsigned char>(expression[at]))) ++at;
  };
  // Returns an empty view when no word starts here, which callers have to test for.
  auto word = [&] {
    skipBlanks();
    size_t start = at;
    while (at < expression.size() &&
           (std::isalnum(static_cast<unsigned char>(expression[at])) || expression[at] == '_'))
      ++at;
    return expression.substr(start, at - start);
  };
  // On a mismatch only blanks have been passed, so another character can be tried at the same
  // place.
  auto punctuation = [&](char expected) {
    skipBlanks();
    if (at < expression.size() && expression[at] == expected) {
      ++at;
      return true;
    }
    return false;
  };
  // Positions in the message count from 1. The nullopt it returns lets a caller report and leave
  // in one statement.
  auto expected = [&](const std::string& what) {
    error = "enable expression: expected " + what + " at character " + std::to_string(at + 1) + " of \"" +
            std::string(expression) + "\"";
    return std::nullopt;
  };

  if (word() != "in") {
    error = "enable expression: only the form in (PSHOP_ImageMode, ...) is understood, not \"" +
            std::string(expression) + "\"";
    return std::nullopt;
  }
  if (!punctuation('(')) return expected("'('");
  if (word() != "PSHOP_ImageMode") return expected("PSHOP_ImageMode");
  std::vector<int16_t> modes;
  // Each name needs a comma before it, so a comma with nothing after it is an error. No names at
  // all is allowed and gives an empty list; repeated names are kept.
  while (punctuation(',')) {
    std::string_view name = word();
    if (name.empty()) return expected("an image mode name");
    auto mode = ImageModeFromName(name);
    if (!mode) {
      error = "enable expression: unknown image mode \"" + std::string(name) + "\"";
      return std::nullopt;
    }
    modes.push_back(*mode);
  }
  if (!punctuation(')')) return expected("',' or ')'");
  skipBlanks();
  // Text after the closing bracket is refused, so a longer expression is not taken for its first
  // part.
  if (at != expression.size()) return expected("the end");
  return modes;
}

ProcessArchitecture CurrentProcessArchitecture() {
#if defined(_WIN64)
  return ProcessArchitecture::x64;
#else
  // Non-Windows builds carry the 32-bit module's property list.
  return ProcessArchitecture::x86;
#endif
}

// The first property with the key, whatever its vendor. The pointer is valid only while
// `properties` is unchanged.
const PiplProperty* PropertyList::Find(uint32_t key) const {
  for (const PiplProperty& property : properties) {
    if (property.key == key) return &property;
  }
  return nullptr;
}

// The pointer leads into this list and must not outlive it. `error` is written only when null is
// returned.
const std::string* PropertyList::EntryPoint(ProcessArchitecture architecture, std::string& error) const {
  if (architecture == ProcessArchitecture::x86) {
    if (!entryX86.empty()) return &entryX86;
    error = "the module has no 'wx86' property: it has no entry point for a 32-bit process";
    return nullptr;
  }
  if (entryX64) return &*entryX64;
  error = "the module has no '8664' property: it has no entry point for a 64-bit process";
  return nullptr;
}

bool PropertyList::ModeBitSet(int16_t imageMode) const {
  if (!modeBits || imageMode < 0 || imageMode > 15) return false;
  // Mode 0 is the highest bit: mode 3 shifts by 12 and so tests 0x1000. A list without the
  // property has no bits and offers no mode.
  const unsigned shift = 15u - static_cast<unsigned>(imageMode);  // 0..15, checked above
  return ((static_cast<unsigned>(*modeBits) >> shift) & 1u) != 0;
}

// Both sources must agree: the bit has to be set and, if there is an expression, the mode has to
// be in it. An expression can narrow what the bits offer but never add to it.
bool OffersImageMode(const PropertyList& list, int16_t imageMode) {
  if (!list.ModeBitSet(imageMode)) return false;
  if (!list.enableExpression) return true;
  for (int16_t mode : list.enabledModes) {
    if (mode == imageMode) return true;
  }
  return false;
}

std::optional<PropertyList> ParsePropertyList(const uint8_t* data, size_t size, std::string& error) {
  detail::ByteReader reader(data, size);
  PropertyList list;
  int32_t count = 0;
  if (!reader.I16(list.leadingWord) || !reader.I32(list.version) || !reader.I32(count)) {
    error = "property list: " + std::to_string(size) + " bytes, too short for its " + std::to_string(kHeaderSize) +
            "-byte header";
    return std::nullopt;
  }
  if (list.leadingWord != 1) {
    error = "property list: leading word is " + std::to_string(list.leadingWord) + ", expected 1";
    return std::nullopt;
  }
  if (list.version != 0) {
    error = "property list: version " + std::to_string(list.version) + " is not supported (expected 0)";
    return std::nullopt;
  }
  if (count < 0) {
    error = "property list: negative number of properties (" + std::to_string(count) + ")";
    return std::nullopt;
  }
  // Nothing is reserved from `count`, so a huge one fails at the first missing header instead of
  // asking for memory up front.
  for (int32_t index = 0; index < count; ++index) {
    PiplProperty property;
    // Taken before the header is read: some of the reads may succeed and move on before one fails,
    // and the messages need the property's start.
    property.offset = uint32_t(reader.Offset());
    uint32_t length = 0;
    if (!reader.U32(property.vendor) || !reader.U32(property.key) || !reader.I32(property.id) || !reader.U32(length)) {
      error = "property list: property " + std::to_string(index + 1) + " of " + std::to_string(count) + " at offset " +
              std::to_string(property.offset) + " is cut off: its header needs " + std::to_string(kPropertyHeaderSize) +
              " bytes, " + std::to_string(size - property.offset) + " left";
      return std::nullopt;
    }
    // Lengths include the padding, so no rounding is needed to find the next header.
    if (length % 4 != 0) {
      error = "property list: " + PropertyLabel(property) + " declares " + std::to_string(length) +
              " bytes, not a multiple of 4";
      return std::nullopt;
    }
    const uint8_t* value = reader.Take(length);
    // A failed Take leaves the reader where it was, so Remaining still gives the bytes after this
    // header.
    if (!value) {
      error = "property list: " + PropertyLabel(property) + " declares " + std::to_string(length) +
              " bytes, but only " + std::to_string(reader.Remaining()) + " are left";
      return std::nullopt;
    }
    property.data.assign(value, value + length);
    // Comes before the move in the next step, which takes the property's data away.
    if (!InterpretProperty(property, list, error)) return std::nullopt;
    list.properties.push_back(std::move(property));
  }
  // Asked of the properties themselves, so that a missing kind is reported as missing and not as a
  // wrong one.
  if (!list.Find(Code("kind"))) {
    error = "property list: no 'kind' property";
    return std::nullopt;
  }
  if (list.kind != kKindExport) {
    error = "not an export module: its kind is '" + CodeText(list.kind) + "', an export module's is '8BEM'";
    return std::nullopt;
  }
  // A 64-bit build names its entry under '8664' alone.
  if (list.entryX86.empty() && !list.entryX64) {
    error = "property list: no 'wx86' property, so no entry point for a 32-bit process (nor '8664' for 64-bit)";
    return std::nullopt;
  }
  return list;
}

}  // namespace gmhost
