// The scripting terminology as a host reads it.
#include "ByteReader.h"
#include "gmhost/ModuleResources.h"

namespace gmhost {
namespace {

// Reads fields in order and remembers the first failure with the field's name.
struct TerminologyReader {
  detail::ByteReader bytes;
  // Refers to the string the caller of ParseTerminology passed in, so a message set here reaches
  // that caller directly.
  std::string& error;
  std::string where;  // "suite 1, class 1, property 2"

  // Gives false in every case, so the helpers below can return `read || Fail(field)`, and a chain
  // of them in ParseTerminology stops at the first one that fails.
  bool Fail(const std::string& field) {
    error = "terminology: cut off at offset " + std::to_string(bytes.Offset()) + " reading the " + field +
            (where.empty() ? "" : " (" + where + ")");
    return false;
  }
  bool Int16(int16_t& value, const char* field) { return bytes.I16(value) || Fail(field); }
  bool Word(uint16_t& value, const char* field) { return bytes.U16(value) || Fail(field); }
  bool Code(uint32_t& value, const char* field) { return bytes.U32(value) || Fail(field); }
  bool Text(std::string& value, const char* field) { return bytes.PString(value) || Fail(field); }
  // A count of items this reader does not handle must be 0.
  bool NoneOf(const char* what) {
    uint16_t count = 0;
    // The temporary string lives until the whole condition is done, so its c_str() is still valid
    // if Fail uses it.
    if (!Word(count, (std::string("number of ") + what).c_str())) return false;
    if (count == 0) return true;
    error = "terminology: " + std::to_string(count) + " " + what + " in " + where +
            "; this reader handles suites of classes only";
    return false;
  }
};

}  // namespace

// Searches suites and classes in stored order, so the first of two equal codes wins. The pointer
// leads into this object's vectors and lasts only while they stay unchanged.
const TerminologyClass* Terminology::FindClass(uint32_t code) const {
  for (const TerminologySuite& suite : suites) {
    for (const TerminologyClass& cls : suite.classes) {
      if (cls.code == code) return &cls;
    }
  }
  return nullptr;
}

std::optional<Terminology> ParseTerminology(const uint8_t* data, size_t size, std::string& error) {
  // `where` starts empty, so a failure in the header is reported without a place.
  TerminologyReader in{detail::ByteReader(data, size), error, {}};
  Terminology terminology;
  uint16_t suiteCount = 0;
  if (!in.Int16(terminology.leadingWord, "leading word") || !in.bytes.U8(terminology.formatMajor) ||
      !in.bytes.U8(terminology.formatMinor)) {
    in.Fail("format version");
    return std::nullopt;
  }
  // Checked before anything else is read, since the rest of the layout depends on it. The minor
  // version is left open: 1.0 and 1.7 both pass.
  if (terminology.leadingWord != 1 || terminology.formatMajor != 1) {
    error = "terminology: leading word " + std::to_string(terminology.leadingWord) + ", format " +
            std::to_string(terminology.formatMajor) + "." + std::to_string(terminology.formatMinor) +
            " is not supported (expected 1 and format 1.x)";
    return std::nullopt;
  }
  if (!in.Int16(terminology.language, "language") || !in.Int16(terminology.script, "script") ||
      !in.Word(suiteCount, "number of suites"))
    return std::nullopt;

  // Nothing is reserved from the count, so one that is too large ends at the first missing field
  // instead of in a big allocation.
  for (uint16_t s = 0; s < suiteCount; ++s) {
    TerminologySuite suite;
    uint16_t classCount = 0;
    in.where = "suite " + std::to_string(s + 1);
    if (!in.Text(suite.name, "suite name") || !in.Text(suite.description, "suite description") ||
        !in.Code(suite.code, "suite code") || !in.Int16(suite.level, "suite level") ||
        !in.Int16(suite.version, "suite version") || !in.NoneOf("events") || !in.Word(classCount, "number of classes"))
      return std::nullopt;
    for (uint16_t c = 0; c < classCount; ++c) {
      TerminologyClass cls;
      uint16_t propertyCount = 0;
      std::string suiteWhere = "suite " + std::to_string(s + 1);
      in.where = suiteWhere + ", class " + std::to_string(c + 1);
      // The order of the operands is the order of the fields in the data. A class has its code
      // before its description, while a suite has it after.
      if (!in.Text(cls.name, "class name") || !in.Code(cls.code, "class code") ||
          !in.Text(cls.description, "class description") || !in.Word(propertyCount, "number of properties"))
        return std::nullopt;
      for (uint16_t p = 0; p < propertyCount; ++p) {
        TerminologyProperty property;
        in.where = suiteWhere + ", class " + std::to_string(c + 1) + ", property " + std::to_string(p + 1);
        if (!in.Text(property.name, "property name") || !in.Code(property.code, "property code") ||
            !in.Code(property.typeCode, "property class") || !in.Text(property.description, "property description") ||
            !in.Word(property.flags, "property flags"))
          return std::nullopt;
        cls.properties.push_back(std::move(property));
      }
      // The property loop left `where` at the last property, but the element count belongs to the
      // class.
      in.where = suiteWhere + ", class " + std::to_string(c + 1);
      if (!in.NoneOf("elements")) return std::nullopt;
      suite.classes.push_back(std::move(cls));
    }
    // Back to the suite for the same reason: the two counts that follow come after its classes.
    in.where = "suite " + std::to_string(s + 1);
    if (!in.NoneOf("comparison operators") || !in.NoneOf("enumerations")) return std::nullopt;
    terminology.suites.push_back(std::move(suite));
  }
  // Bytes after the last suite are not refused. The size tells the caller where the terminology
  // ended.
  terminology.size = in.bytes.Offset();
  return terminology;
}

}  // namespace gmhost
