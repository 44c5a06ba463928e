// Finding the resource section in ELF files: real module files, hand-made
// 32- and 64-bit files of either byte order, and damaged ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FixtureImage.h"
#include "win32/Win32StandIn.h"

namespace {

std::vector<unsigned char> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// A minimal ELF file: header, the section name table, one payload section
// and the section headers (null, names, payload) at the end.
struct ElfFile {
  std::vector<unsigned char> bytes;
  size_t sectionTable = 0;  // offset of the section headers
  size_t entrySize = 0;
  size_t namesOffset = 0;  // of the name table's contents
  size_t payloadOffset = 0;
  bool is64 = true;
  bool bigEndian = false;

  // Writes the low `width` bytes of the value by shifting, so the host's own byte order plays no
  // part. For 0x0102 and width 2 a little-endian file gets 02 01, a big-endian one 01 02.
  void Put(size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      const size_t shift = bigEndian ? (width - 1 - i) * 8 : i * 8;
      bytes[at + i] = static_cast<unsigned char>(value >> shift);
    }
  }
  // Field offsets within a section header.
  size_t SectionField(size_t index, const char* field) const {
    // For section 2 and "size" the result is sectionTable + 2 * 64 + 32 in a 64-bit file and
    // sectionTable + 2 * 40 + 20 in a 32-bit one.
    const size_t at = sectionTable + index * entrySize;
    const std::string name(field);
    if (name == "name") return at;
    if (name == "type") return at + 4;
    if (name == "offset") return at + (is64 ? 24 : 16);
    if (name == "size") return at + (is64 ? 32 : 20);
    // A name not matched above ends here too, so a misspelt field would address the link.
    return at + (is64 ? 40 : 24);  // link
  }
  // The width of the header's section table offset and of a section's offset and size. Name, type
  // and link take 4 bytes in both classes.
  size_t OffsetWidth() const { return is64 ? 8 : 4; }
};

// Works out where the parts go, back to back without alignment, before it fills them in. The
// offsets stay in the result so that a test can change a single field of a file that is otherwise
// good.
ElfFile MakeElf(bool is64, bool bigEndian, const std::string& sectionName, const std::string& payload,
                uint32_t payloadType = 1 /* PROGBITS */) {
  ElfFile elf;
  elf.is64 = is64;
  elf.bigEndian = bigEndian;
  const size_t headerSize = is64 ? 64 : 52;
  elf.entrySize = is64 ? 64 : 40;
  // The length 11 is given because the literal starts with a zero byte, where a plain conversion
  // would stop: one zero, nine characters, one terminator. The two names therefore start at 1 and
  // 11, the values put into the name fields below.
  const std::string names = std::string("\0.shstrtab\0", 11) + sectionName + '\0';
  elf.namesOffset = headerSize;
  elf.payloadOffset = elf.namesOffset + names.size();
  elf.sectionTable = elf.payloadOffset + payload.size();
  // The zero fill also makes header 0 the null section, which gets no Put of its own.
  elf.bytes.assign(elf.sectionTable + 3 * elf.entrySize, 0);
  const unsigned char ident[] = {
      0x7F, 'E', 'L', 'F', static_cast<unsigned char>(is64 ? 2 : 1), static_cast<unsigned char>(bigEndian ? 2 : 1), 1};
  std::memcpy(elf.bytes.data(), ident, sizeof(ident));
  std::memcpy(&elf.bytes[elf.namesOffset], names.data(), names.size());
  std::memcpy(&elf.bytes[elf.payloadOffset], payload.data(), payload.size());
  // These four fields of the file header are the section table's offset, the size of one entry,
  // the number of sections and the index of the name table.
  elf.Put(is64 ? 0x28 : 0x20, elf.sectionTable, elf.OffsetWidth());
  elf.Put(is64 ? 0x3A : 0x2E, elf.entrySize, 2);
  elf.Put(is64 ? 0x3C : 0x30, 3, 2);
  elf.Put(is64 ? 0x3E : 0x32, 1, 2);
  elf.Put(elf.SectionField(1, "name"), 1, 4);
  elf.Put(elf.SectionField(1, "type"), 3 /* STRTAB */, 4);
  elf.Put(elf.SectionField(1, "offset"), elf.namesOffset, elf.OffsetWidth());
  elf.Put(elf.SectionField(1, "size"), names.size(), elf.OffsetWidth());
  elf.Put(elf.SectionField(2, "name"), 11, 4);
  elf.Put(elf.SectionField(2, "type"), payloadType, 4);
  elf.Put(elf.SectionField(2, "offset"), elf.payloadOffset, elf.OffsetWidth());
  elf.Put(elf.SectionField(2, "size"), payload.size(), elf.OffsetWidth());
  return elf;
}

// On failure `contents` keeps its former text, so a caller has to look at the result first.
bool Find(const std::vector<unsigned char>& file, std::string& contents) {
  size_t offset = 0, size = 0;
  if (!Win32StandInFindElfSection(file.data(), file.size(), kResourceSectionName, &offset, &size)) return false;
  contents.assign(reinterpret_cast<const char*>(file.data()) + offset, size);
  return true;
}

TEST(ElfSection, FoundInTheFixtureModuleWithTheBytesItWasBuiltWith) {
  const unsigned char expected[] = {FIXTURE_IMAGE_BYTES};
  const std::vector<unsigned char> file = ReadFile(FIXTURE_WITH_RESOURCES);
  ASSERT_FALSE(file.empty());
  std::string contents;
  ASSERT_TRUE(Find(file, contents));
  EXPECT_EQ(contents, std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));

  EXPECT_FALSE(Find(ReadFile(FIXTURE_PLAIN), contents)) << "a module without the section";
}

TEST(ElfSection, FoundInEveryClassAndByteOrder) {
  for (const bool is64 : {true, false}) {
    for (const bool bigEndian : {false, true}) {
      const ElfFile elf = MakeElf(is64, bigEndian, kResourceSectionName, "GMRS-payload");
      std::string contents;
      EXPECT_TRUE(Find(elf.bytes, contents)) << "is64 " << is64 << " big-endian " << bigEndian;
      EXPECT_EQ(contents, "GMRS-payload");
      // A longer name that merely starts with the wanted one is another section.
      const ElfFile longer = MakeElf(is64, bigEndian, std::string(kResourceSectionName) + "2", "x");
      EXPECT_FALSE(Find(longer.bytes, contents));
    }
  }
}

// Files of 0xFF00 sections and more keep the count (e_shnum 0) and the name
// table's index (e_shstrndx SHN_XINDEX) in section 0's size and link.
TEST(ElfSection, FoundWhenSectionZeroHoldsTheCountAndTheNameTable) {
  for (const bool is64 : {true, false}) {
    ElfFile elf = MakeElf(is64, false, kResourceSectionName, "GMRS-payload");
    elf.Put(is64 ? 0x3C : 0x30, 0, 2);
    elf.Put(is64 ? 0x3E : 0x32, 0xFFFF, 2);
    elf.Put(elf.SectionField(0, "size"), 3, elf.OffsetWidth());
    elf.Put(elf.SectionField(0, "link"), 1, 4);
    std::string contents;
    EXPECT_TRUE(Find(elf.bytes, contents)) << "is64 " << is64;
    EXPECT_EQ(contents, "GMRS-payload");
    elf.Put(elf.SectionField(0, "size"), 0xFFFFFF, elf.OffsetWidth());  // more than the file holds
    EXPECT_FALSE(Find(elf.bytes, contents)) << "is64 " << is64;
  }
}

TEST(ElfSection, DamagedFilesFindNothing) {
  // The changes capture nothing, so a plain function pointer can hold each of them.
  struct Damage {
    const char* what;
    void (*apply)(ElfFile&);
  };
  // The literal offsets 0x28, 0x3A, 0x3C and 0x3E fit the 64-bit header only. The wrapping cases
  // aim at sums that overflow: a table at 2^64 - 9 with 3 * 64 bytes of headers would seem to end
  // at 183, inside the file. Name table index 3 is the first one past the last section, and a
  // payload as long as the whole file runs over because it does not start at 0.
  const Damage damages[] = {
      {"bad magic", [](ElfFile& e) { e.bytes[1] = 'X'; }},
      {"unknown class", [](ElfFile& e) { e.bytes[4] = 3; }},
      {"unknown byte order", [](ElfFile& e) { e.bytes[5] = 0; }},
      {"section table past the end", [](ElfFile& e) { e.Put(0x28, e.bytes.size(), 8); }},
      {"section table offset wraps", [](ElfFile& e) { e.Put(0x28, ~uint64_t(0) - 8, 8); }},
      {"too many sections", [](ElfFile& e) { e.Put(0x3C, 0xFFFE, 2); }},
      {"entry size too small", [](ElfFile& e) { e.Put(0x3A, 16, 2); }},
      {"name table index out of range", [](ElfFile& e) { e.Put(0x3E, 3, 2); }},
      {"name table past the end", [](ElfFile& e) { e.Put(e.SectionField(1, "offset"), e.bytes.size() + 1, 8); }},
      {"name table size wraps", [](ElfFile& e) { e.Put(e.SectionField(1, "size"), ~uint64_t(0), 8); }},
      {"name offset past the name table", [](ElfFile& e) { e.Put(e.SectionField(2, "name"), 0xFFFFFFF0, 4); }},
      {"payload past the end", [](ElfFile& e) { e.Put(e.SectionField(2, "size"), e.bytes.size(), 8); }},
      {"payload offset wraps", [](ElfFile& e) { e.Put(e.SectionField(2, "offset"), ~uint64_t(0), 8); }},
      {"payload without bytes in the file", [](ElfFile& e) { e.Put(e.SectionField(2, "type"), 8 /* NOBITS */, 4); }},
      {"no section table", [](ElfFile& e) { e.Put(0x28, 0, 8); }},
  };
  for (const Damage& damage : damages) {
    // A fresh file for each case keeps one damage from hiding behind another.
    ElfFile elf = MakeElf(true, false, kResourceSectionName, "payload");
    damage.apply(elf);
    std::string contents;
    EXPECT_FALSE(Find(elf.bytes, contents)) << damage.what;
  }

  const ElfFile good = MakeElf(false, false, kResourceSectionName, "payload");
  // The section headers stand last in the file, so even a cut of one byte takes part of the
  // payload's header, and no shorter prefix can be a whole file.
  for (size_t cut = 0; cut < good.bytes.size(); ++cut) {
    std::vector<unsigned char> truncated(good.bytes.begin(), good.bytes.begin() + std::ptrdiff_t(cut));
    std::string contents;
    EXPECT_FALSE(Find(truncated, contents)) << "cut at " << cut;
  }
  // The size claims 64 bytes, so the null pointer has to be noticed before any byte of the header
  // is read.
  EXPECT_FALSE(Win32StandInFindElfSection(nullptr, 64, kResourceSectionName, nullptr, nullptr));
}

}  // namespace
