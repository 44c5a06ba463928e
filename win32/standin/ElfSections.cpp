// Finding a named section in an ELF file (32- or 64-bit, either byte order),
// for the resources of a module file loaded with LoadLibraryA. Every offset
// and size is checked against the file before it is used.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "win32/standin/ElfSections.h"

namespace win32_standin {
namespace {

// Reads `count` bytes at `offset`; false when they are not all in the file.
using ByteReader = std::function<bool(uint64_t offset, void* out, size_t count)>;

// Taken from the identification bytes at the start of the file: the class decides where fields
// stand and how wide they are, the data encoding their byte order.
struct ElfLayout {
  bool is64 = false;
  bool bigEndian = false;
};

// Takes the most significant byte first, whichever end it stands at. Little-endian bytes 34 12 are
// read from index 1 down to 0, giving 0x12 and then 0x1234.
uint64_t Decode(const unsigned char* bytes, size_t width, bool bigEndian) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t index = bigEndian ? i : width - 1 - i;
    value = (value << 8) | bytes[index];
  }
  return value;
}

// A width above 8 is refused before the read, so the local buffer cannot overflow. On failure
// `value` keeps what it had.
bool ReadUnsigned(const ByteReader& read, const ElfLayout& layout, uint64_t offset, size_t width, uint64_t& value) {
  unsigned char bytes[8] = {};
  if (width > sizeof(bytes) || !read(offset, bytes, width)) return false;
  value = Decode(bytes, width, layout.bigEndian);
  return true;
}

// Fields are widened to 64 bits, so the search is the same code for both classes.
struct SectionHeader {
  uint64_t nameOffset = 0;
  uint64_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t link = 0;
};

// In the 64-bit form the skipped flags and address take 8 bytes each instead of 4, which moves the
// later fields from 16, 20 and 24 to 24, 32 and 40. On failure `header` may be partly filled.
bool ReadSectionHeader(const ByteReader& read, const ElfLayout& layout, uint64_t at, SectionHeader& header) {
  if (layout.is64) {
    return ReadUnsigned(read, layout, at + 0, 4, header.nameOffset) &&
           ReadUnsigned(read, layout, at + 4, 4, header.type) &&
           ReadUnsigned(read, layout, at + 24, 8, header.offset) &&
           ReadUnsigned(read, layout, at + 32, 8, header.size) && ReadUnsigned(read, layout, at + 40, 4, header.link);
  }
  return ReadUnsigned(read, layout, at + 0, 4, header.nameOffset) &&
         ReadUnsigned(read, layout, at + 4, 4, header.type) && ReadUnsigned(read, layout, at + 16, 4, header.offset) &&
         ReadUnsigned(read, layout, at + 20, 4, header.size) && ReadUnsigned(read, layout, at + 24, 4, header.link);
}

// Subtracts instead of adding, because offset + size could wrap around. In a file of 100 bytes,
// offset 90 passes with size 10 and fails with 11.
bool FitsIn(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// Walks from the identification bytes to the section table, then to the name table, then compares
// names entry by entry. The outputs are set only on success.
bool FindSection(const ByteReader& read, uint64_t fileSize, const char* name, uint64_t& sectionOffset,
                 uint64_t& sectionSize) {
  if (name == nullptr) return false;
  unsigned char ident[EI_NIDENT] = {};
  if (!read(0, ident, sizeof(ident)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  ElfLayout layout;
  if (ident[EI_CLASS] == ELFCLASS64)
    layout.is64 = true;
  else if (ident[EI_CLASS] != ELFCLASS32)
    return false;
  if (ident[EI_DATA] == ELFDATA2MSB)
    layout.bigEndian = true;
  else if (ident[EI_DATA] != ELFDATA2LSB)
    return false;

  uint64_t tableOffset = 0, entrySize = 0, count = 0, namesIndex = 0;
  const bool headerRead =
      layout.is64
          ? ReadUnsigned(read, layout, 0x28, 8, tableOffset) && ReadUnsigned(read, layout, 0x3A, 2, entrySize) &&
                ReadUnsigned(read, layout, 0x3C, 2, count) && ReadUnsigned(read, layout, 0x3E, 2, namesIndex)
          : ReadUnsigned(read, layout, 0x20, 4, tableOffset) && ReadUnsigned(read, layout, 0x2E, 2, entrySize) &&
                ReadUnsigned(read, layout, 0x30, 2, count) && ReadUnsigned(read, layout, 0x32, 2, namesIndex);
  if (!headerRead || tableOffset == 0) return false;
  // Larger entries are accepted, since the table is stepped by entrySize. Smaller ones would make
  // header reads run into the next entry, and a zero would break the division below.
  if (entrySize < (layout.is64 ? 64u : 40u)) return false;

  // Many sections: the true count and name-table index stand in section 0.
  if (count == 0 || namesIndex == SHN_XINDEX) {
    SectionHeader first;
    if (!ReadSectionHeader(read, layout, tableOffset, first)) return false;
    if (count == 0) count = first.size;
    if (namesIndex == SHN_XINDEX) namesIndex = first.link;
  }
  // Dividing avoids an overflow in count * entrySize, as a count from section 0 can be any 64-bit
  // value. With 640 bytes after tableOffset and entries of 64, a count of 10 passes and 11 fails.
  if (tableOffset > fileSize || count > (fileSize - tableOffset) / entrySize) return false;
  // Also ends the search when the count is still 0.
  if (namesIndex >= count) return false;

  SectionHeader names;
  if (!ReadSectionHeader(read, layout, tableOffset + namesIndex * entrySize, names)) return false;
  // A SHT_NOBITS section occupies no bytes in the file, so there would be no names to read.
  if (names.type == SHT_NOBITS || !FitsIn(names.offset, names.size, fileSize)) return false;

  // Comparing the NUL too makes the match exact: ".text" does not match ".text.hot".
  const size_t wantedLength = std::strlen(name) + 1;  // with its NUL
  std::vector<char> candidate(wantedLength);
  for (uint64_t index = 0; index < count; ++index) {
    SectionHeader section;
    if (!ReadSectionHeader(read, layout, tableOffset + index * entrySize, section)) return false;
    // A name starting too near the table's end cannot be the wanted one, so the entry is skipped
    // and the search goes on.
    if (!FitsIn(section.nameOffset, wantedLength, names.size)) continue;
    if (!read(names.offset + section.nameOffset, candidate.data(), wantedLength)) return false;
    if (std::memcmp(candidate.data(), name, wantedLength) != 0) continue;
    // The first section with the name decides; a later one of the same name is not tried.
    if (section.type == SHT_NOBITS || !FitsIn(section.offset, section.size, fileSize)) return false;
    sectionOffset = section.offset;
    sectionSize = section.size;
    return true;
  }
  return false;
}

}  // namespace

// `contents` is empty after every failure, but also after success with an empty section, so
// callers must test the result.
bool ReadElfSectionFromFile(const char* path, const char* name, std::vector<unsigned char>& contents) {
  contents.clear();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  const uint64_t fileSize = uint64_t(info.st_size);
  // pread may deliver fewer bytes than asked, hence the loop. A result of 0 means the file ended
  // early, and the read fails.
  const auto readFile = [fd, fileSize](uint64_t offset, void* out, size_t count) {
    if (!FitsIn(offset, count, fileSize)) return false;
    auto* bytes = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < count) {
      const ssize_t got = pread(fd, bytes + done, count - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  };
  // The header, the section table and the section names are read a few
  // bytes at a time: they are served from the last block read (the table
  // and the names stand together at the end of a linker's output), so that
  // the search costs a few reads and not one per field.
  constexpr uint64_t kBlockSize = 16384;
  std::vector<unsigned char> block;
  uint64_t blockStart = 0;
  const ByteReader read = [&](uint64_t offset, void* out, size_t count) {
    if (!FitsIn(offset, count, fileSize)) return false;
    if (block.empty() || offset < blockStart || offset - blockStart + count > block.size()) {
      const uint64_t start = offset / kBlockSize * kBlockSize;
      // A request across a block border bypasses the block: 8 bytes at 16380 would need 16388
      // bytes from start 0.
      if (offset - start + count > kBlockSize) return readFile(offset, out, count);
      block.resize(size_t(std::min(kBlockSize, fileSize - start)));
      blockStart = start;
      if (!readFile(start, block.data(), block.size())) {
        // An empty block forces a fresh read next time, so partly read bytes are never served.
        block.clear();
        return false;
      }
    }
    std::memcpy(out, block.data() + (offset - blockStart), count);
    return true;
  };
  uint64_t offset = 0, size = 0;
  bool found = FindSection(read, fileSize, name, offset, size);
  if (found) {
    // FindSection has checked the size against the file, so a corrupt header cannot demand more
    // memory than the file's length.
    contents.resize(size_t(size));
    found = size == 0 || readFile(offset, contents.data(), size_t(size));
    if (!found) contents.clear();
  }
  close(fd);
  return found;
}

}  // namespace win32_standin

// Reports where the section stands without copying it. Either output pointer may be null, and
// neither target is written on failure.
bool Win32StandInFindElfSection(const void* file, size_t fileSize, const char* name, size_t* offset, size_t* size) {
  if (file == nullptr) return false;
  const auto* bytes = static_cast<const unsigned char*>(file);
  const win32_standin::ByteReader read = [bytes, fileSize](uint64_t at, void* out, size_t count) {
    if (!win32_standin::FitsIn(at, count, fileSize)) return false;
    std::memcpy(out, bytes + at, count);
    return true;
  };
  uint64_t sectionOffset = 0, sectionSize = 0;
  if (!win32_standin::FindSection(read, fileSize, name, sectionOffset, sectionSize)) return false;
  if (offset != nullptr) *offset = size_t(sectionOffset);
  if (size != nullptr) *size = size_t(sectionSize);
  return true;
}
