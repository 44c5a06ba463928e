// A host's view of a module's resources: the property list ('PIPL') that
// says what a module is and when to offer it, the scripting terminology
// ('AETE') it names, and its string table.
//
// Every parser checks every offset against the bytes it was given; malformed
// input gives an empty result and a message in `error`, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gmhost {

// A four-character code as text, "8BEM"; bytes outside printable ASCII as \xNN.
std::string CodeText(uint32_t code);

// ---- Image modes -------------------------------------------------------------

// The name an enable expression uses for image mode `mode` (0 bitmap .. 15
// Duotone16), "GrayScaleMode"; null for an unknown mode.
const char* ImageModeName(int16_t mode);
std::optional<int16_t> ImageModeFromName(std::string_view name);

// Parses the enable expression form `in (PSHOP_ImageMode, Name, Name, ...)`
// into the image modes it names, in order.
std::optional<std::vector<int16_t>> ParseEnableExpression(std::string_view expression, std::string& error);

// ---- Property list -------------------------------------------------------------

struct PiplProperty {
  uint32_t vendor = 0;
  uint32_t key = 0;
  int32_t id = 0;
  uint32_t offset = 0;        // of the property's header in the list
  std::vector<uint8_t> data;  // the declared length, padding included
};

// The 'hstm' property: where the module's scripting terminology is.
struct TerminologyReference {
  int32_t version = 0;
  uint32_t classCode = 0;
  uint32_t eventCode = 0;
  int16_t terminologyId = 0;
  std::string scope;
};

enum class ProcessArchitecture { x86, x64 };
// The architecture this process runs as.
ProcessArchitecture CurrentProcessArchitecture();

struct PropertyList {
  int16_t leadingWord = 0;
  int32_t version = 0;
  std::vector<PiplProperty> properties;  // in file order

  uint32_t kind = 0;                                // 'kind'
  std::string name;                                 // 'name', the menu entry
  std::optional<uint32_t> interfaceVersion;         // 'vers': major << 16 | minor
  std::string entryX86;                             // 'wx86'
  std::optional<std::string> entryX64;              // '8664', when the module has a 64-bit build
  std::optional<uint16_t> modeBits;                 // 'mode' bytes 0-1, bit 15 is bitmap
  std::optional<std::string> enableExpression;      // 'enbl'
  std::vector<int16_t> enabledModes;                // the modes 'enbl' names
  std::optional<TerminologyReference> terminology;  // 'hstm'

  // The first property with this key, or null.
  const PiplProperty* Find(uint32_t key) const;
  // The entry point a process of `architecture` calls; null with a message
  // when the module has none for it.
  const std::string* EntryPoint(ProcessArchitecture architecture, std::string& error) const;
  // True when the 'mode' bits set `imageMode`.
  bool ModeBitSet(int16_t imageMode) const;
};

// Parses and checks a property list: header (leading word 1, version 0),
// every property inside the bytes with a length that is a multiple of 4,
// kind '8BEM' (an export module), a 'wx86' entry point, well-formed strings,
// 'vers', 'mode', 'enbl' and 'hstm' of the right sizes.
std::optional<PropertyList> ParsePropertyList(const uint8_t* data, size_t size, std::string& error);

// True when a host should offer the module's command for `imageMode`: the
// 'mode' bit is set and, when there is an 'enbl' expression, it names the mode.
bool OffersImageMode(const PropertyList& list, int16_t imageMode);

// ---- Terminology ---------------------------------------------------------------

enum : uint16_t {
  kTerminologyFlagList = 0x4000,  // a list of items
  kTerminologyFlagEnumerated = 0x2000,
  kTerminologyFlagReadWrite = 0x1000,
};

struct TerminologyProperty {
  std::string name;
  uint32_t code = 0;
  uint32_t typeCode = 0;  // the property's class or type
  std::string description;
  uint16_t flags = 0;
};

struct TerminologyClass {
  std::string name;
  uint32_t code = 0;
  std::string description;
  std::vector<TerminologyProperty> properties;
};

struct TerminologySuite {
  std::string name;
  std::string description;
  uint32_t code = 0;
  int16_t level = 0;
  int16_t version = 0;
  std::vector<TerminologyClass> classes;
};

struct Terminology {
  int16_t leadingWord = 0;
  uint8_t formatMajor = 0, formatMinor = 0;
  int16_t language = 0;
  int16_t script = 0;
  std::vector<TerminologySuite> suites;
  size_t size = 0;  // bytes the terminology took

  const TerminologyClass* FindClass(uint32_t code) const;
};

// Parses a terminology: 16-bit integers, length-prefixed strings, no
// alignment. Suites with events, elements, comparison operators or
// enumerations are refused with a message (Glyphmill's terminology has none).
std::optional<Terminology> ParseTerminology(const uint8_t* data, size_t size, std::string& error);

// ---- A module file's resources -------------------------------------------------

constexpr uint32_t kResourceTypeString = 6;  // the string table

struct ResourceEntry {
  bool typeIsName = false;  // type is a four-character name such as 'PIPL'
  uint32_t type = 0;
  uint32_t id = 0;  // a string-table entry: the string's own id
                    // (image) or its block of 16 (PE file)
  uint32_t language = 0;
  std::vector<uint8_t> data;
};

struct ModuleResources {
  std::string origin;  // where they were read from
  std::vector<ResourceEntry> entries;
  std::map<uint32_t, std::string> strings;  // string table, as UTF-8

  // The entry of named type `type` ('PIPL') and `id`, or null.
  const ResourceEntry* FindNamed(uint32_t type, uint32_t id) const;
  std::vector<const ResourceEntry*> AllNamed(uint32_t type) const;
};

// Reads the resource image a non-Windows module carries ("GMRS").
std::optional<ModuleResources> ParseResourceImage(const uint8_t* data, size_t size, std::string& error);

// Reads a module file's resources without running any of its code: the
// resource image in the ELF section ".glyphmill_rsrc", or the resource
// directory of a Windows DLL (PE), whichever the file is.
std::optional<ModuleResources> ReadModuleResources(const std::string& path, std::string& error);
// The same, for a module file's bytes in memory.
std::optional<ModuleResources> ParseModuleFile(const uint8_t* data, size_t size, std::string& error);

// Windows-1252 text as UTF-8.
std::string Windows1252ToUtf8(std::string_view text);

// ---- An export module, checked ---------------------------------------------------

struct ExportModuleInfo {
  uint32_t propertyListId = 0;
  PropertyList propertyList;
  std::string entryPoint;                  // for this process
  std::optional<Terminology> terminology;  // when 'hstm' names one
};

// Finds the module's property list, checks it as above, picks the entry point
// for this process, and follows 'hstm' to the terminology, which must exist
// and hold the class 'hstm' names.
std::optional<ExportModuleInfo> CheckExportModule(const ModuleResources& resources, std::string& error);
std::optional<ExportModuleInfo> CheckExportModuleFile(const std::string& path, std::string& error);

}  // namespace gmhost
