// Reading a module file's resources, and checking an export module by them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ByteReader.h"
#include "gmhost/ModuleResources.h"

namespace gmhost {
namespace {

using detail::ReadU16At;
using detail::ReadU32At;
using detail::ReadU64At;

// Turns a module file into a list of resources and a string table, then judges from them whether
// the module can export. The first bytes choose the path: an ELF file carries a resource image in
// a section of its own, a DLL a directory tree in one of its sections. Both paths copy what they
// find into ModuleResources, so the result does not depend on the file's bytes afterwards. The
// export check then follows references from the property list to an entry point and, if it names
// one, a terminology. A failure returns an empty optional with its reason in `error`, to which the
// outer functions add the path.
constexpr uint32_t kNamePipl = 0x5049504Cu;  // 'PIPL'
constexpr uint32_t kNameAete = 0x41455445u;  // 'AETE'
constexpr size_t kImageHeaderSize = 12;
constexpr size_t kImageEntrySize = 24;
// 1 GiB. A file over this is refused before it is read or mapped, and a size within it fits a
// 32-bit size_t.
constexpr uint64_t kLargestModuleFile = uint64_t(1) << 30;
// Applies to the leaves of a DLL's tree; a resource image is bounded by its own size instead.
constexpr size_t kMostResources = 65536;
constexpr size_t kMostDirectoryEntries = size_t(1) << 20;  // a bound for looping directory trees
constexpr const char* kResourceSection = ".glyphmill_rsrc";

// Code points must be at most 0x10FFFF, and surrogates must be dealt with before the call, since
// neither is checked here. 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += char(codePoint);
  } else if (codePoint < 0x800) {
    out += char(0xC0 | (codePoint >> 6));
    out += char(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += char(0xE0 | (codePoint >> 12));
    out += char(0x80 | ((codePoint >> 6) & 0x3F));
    out += char(0x80 | (codePoint & 0x3F));
  } else {
    out += char(0xF0 | (codePoint >> 18));
    out += char(0x80 | ((codePoint >> 12) & 0x3F));
    out += char(0x80 | ((codePoint >> 6) & 0x3F));
    out += char(0x80 | (codePoint & 0x3F));
  }
}

// Needs 2 * `units` readable bytes at `data`. Units are put together from single bytes, so the
// data may start at an odd address.
std::string Utf16ToUtf8(const uint8_t* data, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t unit = uint32_t(data[2 * i] | (data[2 * i + 1] << 8));
    // A high surrogate counts only with a low one after it: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. The test of i + 1 keeps the look ahead inside the data.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      uint32_t next = uint32_t(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (next >= 0xDC00 && next < 0xE000) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        // The low half is used up as well; without this step it would come round again as a lone
        // surrogate.
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no UTF-8 form and becomes U+FFFD. The unit after it is
    // still decoded on its own.
    AppendUtf8(out, (unit >= 0xD800 && unit < 0xE000) ? 0xFFFD : unit);
  }
  return out;
}

#if defined(_WIN32)
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path, std::string& error) {
  // Opened at its end, so that tellg gives the size; the seek to 0 further down is what makes the
  // read start at the first byte.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    error = path + ": cannot open the file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  std::streamoff size = file.tellg();
  if (size < 0 || uint64_t(size) > kLargestModuleFile) {
    error = path + ": cannot read the file, or it is too large for a module";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  file.seekg(0);
  // Within the limit checked above, so it fits a streamsize on every platform.
  if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    error = path + ": cannot read the file";
    return std::nullopt;
  }
  return bytes;
}
#endif

// ---- ELF: the resource image in its section ---------------------------------

std::optional<ModuleResources> ReadElfResources(const uint8_t* data, size_t size, std::string& error) {
  // 0x34 is the length of the 32-bit header. The longer 64-bit one is covered by the checked reads
  // of its fields below.
  if (size < 0x34) {
    error = "the ELF header is cut off";
    return std::nullopt;
  }
  const bool is64 = data[4] == 2;
  // Byte 4 gives the word size and byte 5 the byte order. Every later read assumes little-endian,
  // so other files must be turned away here.
  if ((data[4] != 1 && data[4] != 2) || data[5] != 1) {
    error = "only little-endian 32- and 64-bit ELF files are read";
    return std::nullopt;
  }
  uint64_t sectionTable = 0;
  uint16_t entrySize = 0, sectionCount = 0, namesIndex = 0;
  bool headerRead = false;
  if (is64) {
    headerRead = ReadU64At(data, size, 0x28, sectionTable) && ReadU16At(data, size, 0x3A, entrySize) &&
                 ReadU16At(data, size, 0x3C, sectionCount) && ReadU16At(data, size, 0x3E, namesIndex);
  } else {
    uint32_t table32 = 0;
    headerRead = ReadU32At(data, size, 0x20, table32) && ReadU16At(data, size, 0x2E, entrySize) &&
                 ReadU16At(data, size, 0x30, sectionCount) && ReadU16At(data, size, 0x32, namesIndex);
    sectionTable = table32;
  }
  // The least an entry must hold for the fields read below. Larger entries are accepted, as the
  // table is stepped through by the file's own entry size.
  const uint16_t neededEntrySize = is64 ? 64 : 40;
  // The order matters: a too small entry size, zero included, is rejected before the division, and
  // a table offset past the end before the subtraction. Dividing also avoids a product that could
  // overflow. With 1000 bytes, a table at 840 and entries of 40, (1000 - 840) / 40 leaves room for
  // 4 sections.
  if (!headerRead || sectionCount == 0 || entrySize < neededEntrySize || namesIndex >= sectionCount ||
      sectionTable > size || (size - sectionTable) / entrySize < sectionCount) {
    error = "the ELF section table is missing or malformed";
    return std::nullopt;
  }
  struct Section {
    uint32_t name = 0, type = 0;
    uint64_t offset = 0, size = 0;
  };
  // The results of these reads can be ignored because the whole table was shown to lie in the
  // file. `index` must be below sectionCount.
  auto section = [&](uint16_t index) {
    Section s;
    size_t at = size_t(sectionTable) + size_t(index) * entrySize;
    ReadU32At(data, size, at, s.name);
    ReadU32At(data, size, at + 4, s.type);
    if (is64) {
      ReadU64At(data, size, at + 0x18, s.offset);
      ReadU64At(data, size, at + 0x20, s.size);
    } else {
      uint32_t offset32 = 0, size32 = 0;
      ReadU32At(data, size, at + 0x10, offset32);
      ReadU32At(data, size, at + 0x14, size32);
      s.offset = offset32;
      s.size = size32;
    }
    return s;
  };
  // The offset is tested first so that the subtraction cannot wrap; adding offset and size could
  // overflow with 64-bit values from the file.
  auto inFile = [&](const Section& s) { return s.offset <= size && s.size <= size - s.offset; };
  const Section names = section(namesIndex);
  if (!inFile(names)) {
    error = "the ELF section names lie outside the file";
    return std::nullopt;
  }
  const size_t wantedLength = std::strlen(kResourceSection);
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const Section candidate = section(i);
    // Room for the name and its NUL is needed before the comparison. Including the NUL makes the
    // match exact, so a section whose name merely begins with the wanted one is passed over.
    if (candidate.name >= names.size || names.size - candidate.name < wantedLength + 1) continue;
    const uint8_t* name = data + names.offset + candidate.name;
    if (std::memcmp(name, kResourceSection, wantedLength + 1) != 0) continue;
    // A NOBITS section takes up no bytes in the file, so its offset and size would point at data
    // belonging to something else.
    if (candidate.type == 8 /* SHT_NOBITS */ || !inFile(candidate)) {
      error = std::string("the section ") + kResourceSection + " has no bytes in the file";
      return std::nullopt;
    }
    // The first section of that name decides: if its image is faulty the error is returned and no
    // later section is tried. On success the general origin set by the parser is replaced.
    auto resources = ParseResourceImage(data + candidate.offset, size_t(candidate.size), error);
    if (resources) resources->origin = std::string("ELF section ") + kResourceSection;
    return resources;
  }
  error = std::string("no resources: the file has no section ") + kResourceSection;
  return std::nullopt;
}

// ---- PE: the resource directory of a Windows DLL --------------------------------

struct PeSection {
  // Ties an address in the loaded module to a position in the file. Lookups are bounded by
  // rawSize, since only bytes stored in the file can be read.
  uint32_t virtualAddress = 0, virtualSize = 0, rawOffset = 0, rawSize = 0;
};

// Translates the addresses a DLL uses for itself into file offsets, by way of its section table.
class PeFile {
 public:
  PeFile(size_t fileSize, std::vector<PeSection> sections) : fileSize_(fileSize), sections_(std::move(sections)) {}

  // The file offset of `rva`, with at least `bytes` bytes of the same section after it.
  bool FileOffset(uint32_t rva, uint32_t bytes, size_t& offset) const {
    // With a section at address 0x3000 stored at 0x1800, rva 0x3010 gives 0x1810. The sums are
    // made in 64 bits, so 32-bit values from the file cannot wrap.
    for (const PeSection& s : sections_) {
      if (rva < s.virtualAddress) continue;
      uint64_t into = uint64_t(rva) - s.virtualAddress;
      if (into + bytes > s.rawSize) continue;
      uint64_t at = uint64_t(s.rawOffset) + into;
      // The section fits but the file ends too early, so the lookup fails here instead of trying
      // another section.
      if (at + bytes > fileSize_) return false;
      offset = size_t(at);
      return true;
    }
    return false;
  }

 private:
  size_t fileSize_;
  std::vector<PeSection> sections_;
};

// Reads the three levels of a resource tree, type, name and language, and appends each leaf to
// `out`. It holds references to the section lookup, the error and the result, which must outlive
// it. Offsets inside the tree count from `root`, and reads of the tree stop at `rootLimit`, even
// when the file goes on after it.
struct ResourceWalker {
  const uint8_t* data;
  size_t size;
  size_t root;       // file offset of the resource directory
  size_t rootLimit;  // end of the section that holds it
  const PeFile& pe;
  std::string& error;
  ModuleResources& out;
  // One budget for the whole walk, not for each directory, so many references to the same
  // directory use it up too.
  size_t entriesLeft = kMostDirectoryEntries;

  struct DirectoryEntry {
    uint32_t name;
    uint32_t target;
  };

  bool Directory(uint32_t relative, std::vector<DirectoryEntry>& entries) {
    size_t at = root + relative;
    uint16_t named = 0, numbered = 0;
    // `at` may be used only after `relative` passes the first test. The two counts sit at bytes 12
    // and 14 of the 16-byte directory header.
    if (relative > rootLimit - root || !ReadU16At(data, rootLimit, at + 12, named) ||
        !ReadU16At(data, rootLimit, at + 14, numbered)) {
      error = "a resource directory lies outside its section";
      return false;
    }
    if (size_t(named) + numbered > entriesLeft) {
      error = "the resource directory is too large, or loops";
      return false;
    }
    // Charged before the entries are read, which also bounds how far `entries` can grow.
    entriesLeft -= size_t(named) + numbered;
    for (size_t i = 0; i < size_t(named) + numbered; ++i) {
      DirectoryEntry entry{};
      // Entries of 8 bytes follow the 16-byte header: number 2 has its name at 32 and its target
      // at 36.
      if (!ReadU32At(data, rootLimit, at + 16 + 8 * i, entry.name) ||
          !ReadU32At(data, rootLimit, at + 20 + 8 * i, entry.target)) {
        error = "a resource directory entry lies outside its section";
        return false;
      }
      entries.push_back(entry);
    }
    return true;
  }

  // A named type given as a string: its code when it is four ASCII characters.
  std::optional<uint32_t> NameCode(uint32_t relative) {
    uint16_t length = 0;
    size_t at = root + relative;
    // The string is a count of UTF-16 units followed by the units, so four characters take 10
    // bytes in all.
    if (relative > rootLimit - root || !ReadU16At(data, rootLimit, at, length) || length != 4) return std::nullopt;
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i) {
      uint16_t unit = 0;
      if (!ReadU16At(data, rootLimit, at + 2 + 2 * i, unit) || unit < 0x20 || unit >= 0x7F) return std::nullopt;
      // The first character ends up in the highest byte: "PIPL" becomes 0x5049504C, the value of
      // kNamePipl.
      code = (code << 8) | unit;
    }
    return code;
  }

  bool Leaf(ResourceEntry entry, uint32_t relative) {
    uint32_t rva = 0, dataSize = 0;
    size_t at = root + relative;
    size_t fileOffset = 0;
    // Unlike the directories, the data is given by an address in the loaded module, not by an
    // offset from the root, and may lie in another section. FileOffset also proves that all
    // dataSize bytes are in the file, which the copy below relies on.
    if (relative > rootLimit - root || !ReadU32At(data, rootLimit, at, rva) ||
        !ReadU32At(data, rootLimit, at + 4, dataSize) || !pe.FileOffset(rva, dataSize, fileOffset)) {
      error = "a resource's data lies outside the file";
      return false;
    }
    entry.data.assign(data + fileOffset, data + fileOffset + dataSize);
    if (out.entries.size() >= kMostResources) {
      error = "too many resources";
      return false;
    }
    out.entries.push_back(std::move(entry));
    return true;
  }

  bool Walk() {
    // The top bit has two meanings: in a name it marks an offset to a string instead of a number,
    // in a target a further directory instead of a leaf. The other 31 bits are the offset or the
    // number.
    constexpr uint32_t kIsDirectory = 0x80000000u, kIsString = 0x80000000u, kMask = 0x7FFFFFFFu;
    std::vector<DirectoryEntry> types;
    if (!Directory(0, types)) return false;
    for (const DirectoryEntry& type : types) {
      ResourceEntry base;
      if (type.name & kIsString) {
        auto code = NameCode(type.name & kMask);
        if (!code) continue;  // a type name Glyphmill does not use
        base.typeIsName = true;
        base.type = *code;
      } else {
        base.type = type.name;
      }
      std::vector<DirectoryEntry> names;
      // A type must lead to a directory. When Directory has already said what is wrong, Malformed
      // keeps that text.
      if (!(type.target & kIsDirectory) || !Directory(type.target & kMask, names)) return Malformed();
      for (const DirectoryEntry& name : names) {
        if (name.name & kIsString) continue;  // resources named by strings: none of ours
        std::vector<DirectoryEntry> languages;
        if (!(name.target & kIsDirectory) || !Directory(name.target & kMask, languages)) return Malformed();
        for (const DirectoryEntry& language : languages) {
          // The tree ends at the language level, so a directory here is an error and the walk
          // never goes deeper.
          if (language.target & kIsDirectory) return Malformed();
          // A fresh copy for each language: one name in two languages gives two entries with the
          // same type and id.
          ResourceEntry entry = base;
          entry.id = name.name;
          entry.language = language.name & kMask;
          if (!Leaf(std::move(entry), language.target)) return false;
        }
      }
    }
    return true;
  }

  bool Malformed() {
    // The general text is used only when `error` is empty, so `error` has to be empty when the
    // walk starts for this message to appear.
    if (error.empty()) error = "the resource directory is malformed";
    return false;
  }
};

std::optional<ModuleResources> ReadPeResources(const uint8_t* data, size_t size, std::string& error) {
  uint32_t peOffset = 0, signature = 0;
  uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
  // The word at 0x3C points to the signature "PE\0\0". The section count, the optional header's
  // size and its magic are then read at fixed distances from there, each with its own bounds
  // check.
  if (!ReadU32At(data, size, 0x3C, peOffset) || !ReadU32At(data, size, peOffset, signature) ||
      signature != 0x00004550u || !ReadU16At(data, size, size_t(peOffset) + 6, sectionCount) ||
      !ReadU16At(data, size, size_t(peOffset) + 20, optionalSize) ||
      !ReadU16At(data, size, size_t(peOffset) + 24, magic)) {
    error = "the PE header is missing or cut off";
    return std::nullopt;
  }
  const size_t optional = size_t(peOffset) + 24;
  // Magic 0x20B is the 64-bit layout, whose wider fields push the directory list from byte 96 to
  // 112. The number of directories is in the four bytes just before the list.
  const size_t directories = optional + (magic == 0x20B ? 112 : 96);
  const size_t directoriesCountAt = optional + (magic == 0x20B ? 108 : 92);
  uint32_t directoryCount = 0, resourceRva = 0, resourceSize = 0;
  // Three directories of 8 bytes must fit in the optional header, as the resources are the third.
  // That takes at least 120 bytes in the 32-bit layout and 136 in the 64-bit one.
  if ((magic != 0x10B && magic != 0x20B) || !ReadU32At(data, size, directoriesCountAt, directoryCount) ||
      directories + 8 * 3 > optional + optionalSize) {
    error = "the PE optional header is malformed";
    return std::nullopt;
  }
  // A DLL may be well formed and still have no resources, so a short list or a zero address or
  // size gets a message of its own.
  if (directoryCount < 3 || !ReadU32At(data, size, directories + 16, resourceRva) ||
      !ReadU32At(data, size, directories + 20, resourceSize) || resourceRva == 0 || resourceSize == 0) {
    error = "no resources: the DLL has no resource directory";
    return std::nullopt;
  }
  std::vector<PeSection> sections;
  // Found through the size the header declares, not through a fixed layout, because optional
  // headers vary in length.
  const size_t sectionTable = optional + optionalSize;
  for (size_t i = 0; i < sectionCount; ++i) {
    PeSection s;
    size_t at = sectionTable + 40 * i;
    if (!ReadU32At(data, size, at + 8, s.virtualSize) || !ReadU32At(data, size, at + 12, s.virtualAddress) ||
        !ReadU32At(data, size, at + 16, s.rawSize) || !ReadU32At(data, size, at + 20, s.rawOffset)) {
      error = "the PE section table is cut off";
      return std::nullopt;
    }
    sections.push_back(s);
  }
  PeFile pe(size, sections);
  size_t root = 0;
  // 16 bytes are the fixed part of a directory, the least a root can have.
  if (!pe.FileOffset(resourceRva, 16, root)) {
    error = "the resource directory lies outside the file";
    return std::nullopt;
  }
  // The directory tree may use the rest of the section that holds it.
  size_t rootLimit = root;
  // The end is cut to the file's size, so a read checked against rootLimit also stays within the
  // file.
  for (const PeSection& s : sections) {
    if (resourceRva >= s.virtualAddress && resourceRva - s.virtualAddress < s.rawSize)
      rootLimit = std::min(size, size_t(s.rawOffset) + s.rawSize);
  }
  ModuleResources resources;
  resources.origin = "PE resource directory";
  ResourceWalker walker{data, size, root, rootLimit, pe, error, resources};
  if (!walker.Walk()) return std::nullopt;
  // String table blocks: 16 counted UTF-16 strings each, block n holding ids 16(n-1) ..
  for (const ResourceEntry& entry : resources.entries) {
    // Block 0 has no ids to hold: (0 - 1) * 16 would wrap to the top of the unsigned range.
    if (entry.typeIsName || entry.type != kResourceTypeString || entry.id == 0) continue;
    size_t at = 0;
    for (uint32_t i = 0; i < 16; ++i) {
      uint16_t length = 0;
      // The length word must be read first: its success shows that at + 2 is within the data, so
      // the subtraction cannot wrap.
      if (!ReadU16At(entry.data.data(), entry.data.size(), at, length) ||
          entry.data.size() - at - 2 < size_t(length) * 2) {
        error = "string table block " + std::to_string(entry.id) + " is cut off";
        return std::nullopt;
      }
      // Block 7, string 3 gets id (7 - 1) * 16 + 3 = 99. An empty slot means there is no such
      // string and adds nothing; when two languages hold the same id, the later entry stays.
      if (length > 0) resources.strings[(entry.id - 1) * 16 + i] = Utf16ToUtf8(entry.data.data() + at + 2, length);
      at += 2 + size_t(length) * 2;
    }
  }
  return resources;
}

}  // namespace

std::string Windows1252ToUtf8(std::string_view text) {
  // 0x80..0x9F; the five unassigned bytes map to the same code points, as Windows does.
  static constexpr uint16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the table. From 0xA0 on
    // the byte is already the code point.
    uint8_t byte = static_cast<uint8_t>(c);
    AppendUtf8(out, (byte >= 0x80 && byte < 0xA0) ? kHigh[byte - 0x80] : byte);
  }
  return out;
}

// The first match in file order, whatever its language. The pointer leads into `entries` and is
// valid only while that vector is unchanged.
const ResourceEntry* ModuleResources::FindNamed(uint32_t type, uint32_t id) const {
  for (const ResourceEntry& entry : entries) {
    if (entry.typeIsName && entry.type == type && entry.id == id) return &entry;
  }
  return nullptr;
}

// Keeps the order of `entries` and points into it, with the same limit on how long the pointers
// last.
std::vector<const ResourceEntry*> ModuleResources::AllNamed(uint32_t type) const {
  std::vector<const ResourceEntry*> found;
  for (const ResourceEntry& entry : entries) {
    if (entry.typeIsName && entry.type == type) found.push_back(&entry);
  }
  return found;
}

std::optional<ModuleResources> ParseResourceImage(const uint8_t* data, size_t size, std::string& error) {
  uint32_t version = 0, count = 0;
  if (!data || size < kImageHeaderSize || std::memcmp(data, "GMRS", 4) != 0) {
    error = "the resource image does not start with \"GMRS\"";
    return std::nullopt;
  }
  // Both reads are certain to succeed, as the 12 header bytes were checked above.
  ReadU32At(data, size, 4, version);
  ReadU32At(data, size, 8, count);
  if (version != 1) {
    error = "resource image version " + std::to_string(version) + " is not supported (expected 1)";
    return std::nullopt;
  }
  // Divides so that a huge count cannot overflow: an image of 60 bytes has room for (60 - 12) / 24
  // = 2 entries. The reads in the loop rely on this check.
  if (count > (size - kImageHeaderSize) / kImageEntrySize) {
    error = "the resource image lists " + std::to_string(count) + " entries, more than its " + std::to_string(size) +
            " bytes hold";
    return std::nullopt;
  }
  ModuleResources resources;
  resources.origin = "resource image";
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kImageHeaderSize + size_t(i) * kImageEntrySize;
    ResourceEntry entry;
    uint32_t flags = 0, offset = 0, length = 0;
    ReadU32At(data, size, at, flags);
    ReadU32At(data, size, at + 4, entry.type);
    ReadU32At(data, size, at + 8, entry.id);
    ReadU32At(data, size, at + 12, entry.language);
    ReadU32At(data, size, at + 16, offset);
    ReadU32At(data, size, at + 20, length);
    // Offsets count from the start of the image, not from the end of the entry table.
    if (offset > size || length > size - offset) {
      error = "resource image entry " + std::to_string(i + 1) + " points past the image's end";
      return std::nullopt;
    }
    entry.typeIsName = (flags & 1u) != 0;
    entry.data.assign(data + offset, data + offset + length);
    // Here each string is an entry of its own under its own id, in Windows-1252, unlike the blocks
    // of 16 UTF-16 strings in a DLL.
    if (!entry.typeIsName && entry.type == kResourceTypeString)
      resources.strings[entry.id] =
          Windows1252ToUtf8(std::string_view(reinterpret_cast<const char*>(entry.data.data()), entry.data.size()));
    resources.entries.push_back(std::move(entry));
  }
  return resources;
}

std::optional<ModuleResources> ParseModuleFile(const uint8_t* data, size_t size, std::string& error) {
  // The literal is split because E and F are hex digits and would otherwise be taken into the \x
  // escape. Null data, which an empty file gives, falls through to the last message.
  if (data && size >= 4 &&
      std::memcmp(data,
                  "\x7F"
                  "ELF",
                  4) == 0)
    return ReadElfResources(data, size, error);
  if (data && size >= 2 && data[0] == 'M' && data[1] == 'Z') return ReadPeResources(data, size, error);
  error = "not a module: neither an ELF file nor a Windows DLL";
  return std::nullopt;
}

std::optional<ModuleResources> ReadModuleResources(const std::string& path, std::string& error) {
#if !defined(_WIN32)
  // Mapped, not read: of a module's file only the header, the section table
  // and the resources are looked at, a few pages of it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open the file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  struct stat info {};
  // Only a regular file has a size that can be relied on for mapping, so directories and devices
  // are refused.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > kLargestModuleFile) {
    close(fd);
    error = path + ": cannot read the file, or it is too large for a module";
    return std::nullopt;
  }
  const size_t size = size_t(info.st_size);
  // mmap rejects a length of 0, so an empty file is passed on as null and reported as not a
  // module.
  void* mapped = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  // The mapping stays valid without the descriptor, so closing it here covers all the returns
  // below.
  close(fd);
  if (mapped == MAP_FAILED) {
    error = path + ": cannot read the file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  auto resources = ParseModuleFile(static_cast<const uint8_t*>(mapped), size, error);
  // Only after parsing: the parsers read straight from the mapping, and their results hold copies.
  if (mapped) munmap(mapped, size);
#else
  auto file = ReadWholeFile(path, error);
  // ReadWholeFile has already put the path in its message, so this return skips the prefix added
  // below.
  if (!file) return std::nullopt;
  auto resources = ParseModuleFile(file->data(), file->size(), error);
#endif
  if (!resources) error = path + ": " + error;
  return resources;
}

std::optional<ExportModuleInfo> CheckExportModule(const ModuleResources& resources, std::string& error) {
  auto lists = resources.AllNamed(kNamePipl);
  if (lists.empty()) {
    error = "no property list: the module has no PIPL resource";
    return std::nullopt;
  }
  // When a module has several property lists, the first in file order is used and the others are
  // not looked at.
  const ResourceEntry& listEntry = *lists.front();
  const std::string listLabel = "PIPL " + std::to_string(listEntry.id) + ": ";
  ExportModuleInfo info;
  info.propertyListId = listEntry.id;
  auto list = ParsePropertyList(listEntry.data.data(), listEntry.data.size(), error);
  if (!list) {
    error = listLabel + error;
    return std::nullopt;
  }
  info.propertyList = std::move(*list);
  // Looked up after the list has moved into `info`, because the pointer leads into the list it is
  // asked of.
  const std::string* entry = info.propertyList.EntryPoint(CurrentProcessArchitecture(), error);
  if (!entry) {
    error = listLabel + error;
    return std::nullopt;
  }
  info.entryPoint = *entry;
  // The terminology is optional: a module without the property passes with `info.terminology`
  // empty.
  if (const auto& reference = info.propertyList.terminology) {
    // The stored id is signed. Going through 16 bits first makes -1 into 65535, where a direct
    // cast would give 4294967295 and match no 16-bit id.
    const uint32_t id = uint32_t(uint16_t(reference->terminologyId));
    const ResourceEntry* aete = resources.FindNamed(kNameAete, id);
    if (!aete) {
      error = listLabel + "its 'hstm' property names terminology " + std::to_string(id) +
              ", but the module has no AETE " + std::to_string(id);
      return std::nullopt;
    }
    info.terminology = ParseTerminology(aete->data.data(), aete->data.size(), error);
    if (!info.terminology) {
      error = "AETE " + std::to_string(id) + ": " + error;
      return std::nullopt;
    }
    // A terminology that parses is not enough: the class the property refers to must also be found
    // in it.
    if (!info.terminology->FindClass(reference->classCode)) {
      error = "AETE " + std::to_string(id) + ": no class '" + CodeText(reference->classCode) +
              "', the scripting class the 'hstm' property names";
      return std::nullopt;
    }
  }
  return info;
}

std::optional<ExportModuleInfo> CheckExportModuleFile(const std::string& path, std::string& error) {
  auto resources = ReadModuleResources(path, error);
  if (!resources) return std::nullopt;
  auto info = CheckExportModule(*resources, error);
  // Only errors of the check get the path here; those of ReadModuleResources already carry it.
  if (!info) error = path + ": " + error;
  return info;
}

}  // namespace gmhost
