// The composite image of RGB PSD files (version 1), decoded whole when the
// file is opened. The header is read here first; stb_image then decodes the
// composite, but for that of 16-bit run-length files, whose runs it unpacks
// as 8-bit samples: that one is read here too.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "StbReader.h"

namespace glyphmill::cli {
namespace {

// What the reader needs of a PSD file's header, read up to the image data.
struct PsdHeader {
  uint32_t channels = 0;
  uint32_t rows = 0;
  uint32_t columns = 0;
  uint32_t depth = 0;
  uint32_t compression = 0;  // 0 raw, 1 run-length (PackBits)
};

// Reads the fixed header, skips the colour mode data, image resources and
// layer sections by their lengths, and reads the compression of the image
// data, leaving `file` at the data. stb_image reads the composite of RGB
// PSD files only, and fills planes the file lacks with black: a file
// without channels, or with fewer than three, would come out black or tinted.
bool ReadPsdHeader(CountingFile& file, PsdHeader& psd, std::string& error) {
  unsigned char head[26];
  if (std::fread(head, 1, sizeof head, file.file) != sizeof head) {
    error = "is truncated: the PSD header ends early";
    return false;
  }
  const uint32_t version = BigEndian16(head + 4);
  if (version != 1) {
    error = version == 2 ? "is a large-document (PSB) file; glyphmill reads only PSD files of version 1"
                         : "is not a readable PSD file: its version is " + std::to_string(version) + ", not 1";
    return false;
  }
  psd.channels = BigEndian16(head + 12);
  psd.rows = BigEndian32(head + 14);
  psd.columns = BigEndian32(head + 18);
  psd.depth = BigEndian16(head + 22);
  const uint32_t mode = BigEndian16(head + 24);
  if (mode != 3) {
    static const char* const kModes[] = {"Bitmap", "Grayscale", "Indexed",      "RGB",     "CMYK",
                                         "mode 5", "mode 6",    "Multichannel", "Duotone", "Lab"};
    const std::string name = mode < 10 ? kModes[mode] : "mode " + std::to_string(mode);
    error = "is a PSD file in " + name + " mode; glyphmill reads only RGB PSD files";
    return false;
  }
  if (psd.channels == 0) {
    error = "is a PSD file without channels: it holds no image";
    return false;
  }
  if (psd.channels < 3) {
    error = "is an RGB PSD file with only " + std::to_string(psd.channels) +
            (psd.channels == 1 ? " channel" : " channels") + "; red, green and blue need three";
    return false;
  }
  uint64_t at = sizeof head;
  for (const char* section : {"colour mode data", "image resources", "layer and mask information"}) {
    unsigned char length[4];
    if (std::fread(length, 1, 4, file.file) != 4) {
      error = "is truncated: the PSD file ends before its image data";
      return false;
    }
    at += 4;
    const uint64_t bytes = BigEndian32(length);
    if (bytes > file.size - at) {
      error = std::string("is damaged: its ") + section + " (" + std::to_string(bytes) +
              " bytes) runs past the end of the file";
      return false;
    }
    at += bytes;
    if (std::fseek(file.file, long(at), SEEK_SET) != 0) {
      error = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
  }
  unsigned char compression[2];
  if (std::fread(compression, 1, 2, file.file) != 2) {
    error = "is truncated: the PSD file ends before its image data";
    return false;
  }
  psd.compression = BigEndian16(compression);
  return true;
}

// Unpacks one PackBits row of `in` into exactly `out.size()` bytes; false
// when the row's bytes do not make exactly that.
bool UnpackBitsRow(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  size_t from = 0, to = 0;
  while (from < in.size()) {
    const uint8_t header = in[from++];
    if (header == 128) continue;  // no-op
    if (header < 128) {
      const size_t n = size_t(header) + 1;
      if (n > in.size() - from || n > out.size() - to) return false;
      std::memcpy(out.data() + to, in.data() + from, n);
      from += n;
      to += n;
    } else {
      const size_t n = 257 - size_t(header);
      if (from == in.size() || n > out.size() - to) return false;
      std::memset(out.data() + to, in[from++], n);
      to += n;
    }
  }
  return to == out.size();
}

class PsdReader final : public StbReader {
 protected:
  bool Decode(FILE* f, uint64_t size, std::string& error) override {
    CountingFile file{f, size};
    layout_.format = "PSD";
    PsdHeader psd;
    if (!ReadPsdHeader(file, psd, error)) return false;
    // stb_image unpacks the runs of 16-bit files as 8-bit samples.
    if (psd.depth == 16 && psd.compression == 1) return DecodeRunLength16BitPsd(file, psd, error);
    Restart(file);
    KnownSamples known;
    known.sixteenBit = psd.depth == 16;
    known.fourthPlaneIsAlpha = psd.channels >= 4;
    return DecodeWithStb(file, StbFormat::Psd, known, error);
  }

 private:
  // The composite of a 16-bit run-length PSD: after the compression, a
  // 2-byte count for each row of each channel, then the channels one after
  // the other, each row packed on its own. The first four channels make
  // four planes (red, green, blue, alpha; an opaque alpha for three
  // channels), as stb_image gives the other PSD files.
  bool DecodeRunLength16BitPsd(CountingFile& file, const PsdHeader& psd, std::string& error) {
    if (!CheckDeclaredSize(psd.columns, psd.rows, DecodedBytesPerPixel(StbFormat::Psd, 4, true), file.size,
                           MaxPixelsPerByte(StbFormat::Psd), error))
      return false;
    const size_t rows = psd.rows, columns = psd.columns;
    std::vector<uint8_t> counts;
    if (size_t(psd.channels) * rows * 2 <= BytesLeft(file.file, file.size))
      counts.resize(size_t(psd.channels) * rows * 2);
    if (counts.empty() || std::fread(counts.data(), 1, counts.size(), file.file) != counts.size()) {
      error = "is truncated: the PSD file ends in its row lengths";
      return false;
    }
    std::vector<uint16_t> planes(rows * columns * 4, 65535);
    std::vector<uint8_t> packed, row(columns * 2);
    for (size_t channel = 0; channel < std::min<size_t>(psd.channels, 4); ++channel) {
      for (size_t y = 0; y < rows; ++y) {
        packed.resize(BigEndian16(&counts[(channel * rows + y) * 2]));
        if (std::fread(packed.data(), 1, packed.size(), file.file) != packed.size()) {
          Release();
          error = "is truncated: the image data ends early";
          return false;
        }
        if (!UnpackBitsRow(packed, row)) {
          Release();
          error = "is damaged: the run-length data of channel " + std::to_string(channel + 1) + ", row " +
                  std::to_string(y + 1) + " does not make a row of " + std::to_string(columns) + " samples";
          return false;
        }
        uint16_t* out = &planes[y * columns * 4 + channel];
        for (size_t x = 0; x < columns; ++x) out[x * 4] = uint16_t(BigEndian16(&row[x * 2]));
      }
    }
    // The composite of a file with alpha is matted with white; the matte is
    // taken out as stb_image does for the other PSD files.
    if (psd.channels >= 4) {
      for (size_t i = 0; i < planes.size(); i += 4) {
        const uint16_t alpha = planes[i + 3];
        if (alpha == 0 || alpha == 65535) continue;
        const float ra = 65535.0f / alpha;
        const float matte = 65535.0f * (1 - ra);
        for (size_t c = 0; c < 3; ++c) planes[i + c] = uint16_t(std::clamp(planes[i + c] * ra + matte, 0.0f, 65535.0f));
      }
    }
    reduced_.resize(planes.size());
    for (size_t i = 0; i < planes.size(); ++i) reduced_[i] = ReduceTo8Bits(planes[i]);
    pixels_ = reduced_.data();
    layout_.columns = int32_t(columns);
    layout_.rows = int32_t(rows);
    layout_.bitsPerSample = 16;
    layout_.model = ColorModel::RGB;
    layout_.colorPlanes = 3;
    layout_.hasAlpha = psd.channels >= 4;
    storedPlanes_ = 4;
    return true;
  }
};

}  // namespace

std::unique_ptr<ImageReader> OpenPsdFile(const std::string& path, std::string& error) {
  return OpenWith<PsdReader>(path, error);
}

}  // namespace glyphmill::cli
