/*
 * Opens a file, hands it with its measured size to the subclass's Decode, then serves rows from
 * the pixels Decode left in memory, the file already closed.
 */
#include "WholeImageReader.h"

#include <cerrno>
#include <cstring>

namespace glyphmill::cli {

bool WholeImageReader::Open(const std::string& path, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  bool ok = false;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    std::rewind(file);
    // A failed ftell gives -1, which reaches Decode as size 0.
    ok = Decode(file, size > 0 ? uint64_t(size) : 0, error);
  } else {
    error = std::string("cannot be read: ") + std::strerror(errno);
  }
  std::fclose(file);
  return ok;
}

bool WholeImageReader::ReadFileRow(int32_t row, uint8_t* out) {
  const size_t columns = size_t(layout_.columns);
  const size_t planes = size_t(Planes());
  // Rows lie packed without padding: with 100 columns and 4 stored planes, row 2 starts at byte
  // 800.
  const uint8_t* in = pixels_ + size_t(row) * columns * storedPlanes_;
  if (storedPlanes_ == planes) {
    std::memcpy(out, in, columns * planes);
    return true;
  }
  // Planes stb_image made up (the opaque alpha of a three-channel PSD) are left out.
  for (size_t x = 0; x < columns; ++x) std::memcpy(out + x * planes, in + x * storedPlanes_, planes);
  return true;
}

uint64_t WholeImageReader::BytesLeft(FILE* file, uint64_t size) {
  const long at = std::ftell(file);
  // A failed ftell or a position past `size` gives 0, so the unsigned subtraction cannot wrap.
  return at >= 0 && uint64_t(at) <= size ? size - uint64_t(at) : 0;
}

}  // namespace glyphmill::cli
