#include "images/ImageFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "ReaderSupport.h"

namespace glyphmill::cli {

bool ImageReader::ReadRow(int32_t row, uint8_t* out) {
  if (row < 0 || row >= layout_.rows) {
    error_ = "row " + std::to_string(row) + " is outside the image";
    return false;
  }
  try {
    return ReadFileRow(row, out);
  } catch (const std::exception& e) {
    error_ = "row " + std::to_string(row) + " " + ExceptionReason(e);
  } catch (...) {
    error_ = "row " + std::to_string(row) + " cannot be read";
  }
  return false;
}

namespace {

enum class FileFormat { Unknown, Png, Jpeg, Tiff, Bmp, Gif, Psd, Pnm, Tga, Webp, Avif, Heic, Jxl, Svg };

// An ISO media file's ftyp box names its brands: the major one first, then
// the compatible ones. AV1 brands make AVIF; HEVC brands, or the image brands
// alone, HEIC.
FileFormat DetectHeif(const unsigned char* b, size_t n) {
  if (n < 16 || std::memcmp(b + 4, "ftyp", 4) != 0) return FileFormat::Unknown;
  const size_t boxSize = size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | size_t(b[3]);
  const size_t end = std::min(n, boxSize);
  auto brand = [&](size_t at, const char* name) { return std::memcmp(b + at, name, 4) == 0; };
  static const char* const kAvif[] = {"avif", "avis"};
  static const char* const kHeic[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"};
  bool image = false;
  // The major brand at 8, a minor version, the compatible brands from 16.
  for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
    for (const char* name : kAvif)
      if (brand(at, name)) return FileFormat::Avif;
    for (const char* name : kHeic)
      if (brand(at, name)) return FileFormat::Heic;
    if (brand(at, "mif1") || brand(at, "msf1")) image = true;
  }
  return image ? FileFormat::Heic : FileFormat::Unknown;
}

// An SVG document starts with its <svg> element, after an optional byte
// order mark, XML declaration, processing instructions, comments, a
// doctype (with its internal subset) and white space, all within `b`.
bool IsSvg(const unsigned char* b, size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(b), n);
  size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  const auto skip = [&](std::string_view close) {
    const size_t end = text.find(close, at);
    at = end == std::string_view::npos ? n : end + close.size();
  };
  while (at < n) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (text.compare(at, 2, "<?") == 0) {
      skip("?>");
    } else if (text.compare(at, 4, "<!--") == 0) {
      skip("-->");
    } else if (text.compare(at, 9, "<!DOCTYPE") == 0) {
      const size_t subset = text.find('[', at), end = text.find('>', at);
      if (subset != std::string_view::npos && subset < end) {
        at = subset;
        skip("]");
      }
      skip(">");
    } else {
      if (text.compare(at, 4, "<svg") != 0 || at + 4 >= n) return false;
      const char next = text[at + 4];
      return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '>' || next == '/';
    }
  }
  return false;
}

FileFormat DetectFormat(const unsigned char* b, size_t n, const std::string& path) {
  auto starts = [&](const char* magic, size_t len) { return n >= len && std::memcmp(b, magic, len) == 0; };
  // TIFF's signatures hold a NUL byte: arrays of their own length.
  static const char kTiffSignatures[4][4] = {
      {'I', 'I', '*', 0}, {'M', 'M', 0, '*'}, {'I', 'I', '+', 0}, {'M', 'M', 0, '+'}};
  if (starts("\x89PNG\r\n\x1a\n", 8)) return FileFormat::Png;
  if (starts("\xFF\xD8\xFF", 3)) return FileFormat::Jpeg;
  for (const char* signature : kTiffSignatures)
    if (starts(signature, 4)) return FileFormat::Tiff;
  if (starts("BM", 2)) return FileFormat::Bmp;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return FileFormat::Gif;
  if (starts("8BPS", 4)) return FileFormat::Psd;
  if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return FileFormat::Pnm;
  if (n >= 12 && starts("RIFF", 4) && std::memcmp(b + 8, "WEBP", 4) == 0) return FileFormat::Webp;
  if (starts("\xFF\x0A", 2)) return FileFormat::Jxl;  // a bare codestream
  static const char kJxlContainer[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', '\r', '\n', '\x87', '\n'};
  if (starts(kJxlContainer, 12)) return FileFormat::Jxl;
  if (FileFormat heif = DetectHeif(b, n); heif != FileFormat::Unknown) return heif;
  if (IsSvg(b, n)) return FileFormat::Svg;
  // TGA has no signature; its extension says it, as it says a gzipped SVG's.
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".tga" || ext == ".icb" || ext == ".vda" || ext == ".vst") return FileFormat::Tga;
  if (ext == ".svgz" && starts("\x1F\x8B", 2)) return FileFormat::Svg;
  return FileFormat::Unknown;
}

using Opener = std::unique_ptr<ImageReader> (*)(const std::string& path, std::string& error);

#if defined(GLYPHMILL_HAVE_LIBHEIF)
std::unique_ptr<ImageReader> OpenAvifFile(const std::string& path, std::string& error) {
  return OpenHeifFile(path, true, error);
}
std::unique_ptr<ImageReader> OpenHeicFile(const std::string& path, std::string& error) {
  return OpenHeifFile(path, false, error);
}
#endif

// How this build reads each format: a reader, or why it has none.
struct FormatReader {
  FileFormat format;
  Opener open;
  const char* refusal;  // without a reader
};

// stb_image reads PNG, JPEG and GIF where their own libraries are missing.
constexpr FormatReader kFormatReaders[] = {
#if defined(GLYPHMILL_HAVE_SPNG)
    {FileFormat::Png, OpenPngFile, nullptr},
#else
    {FileFormat::Png, OpenStbFile, nullptr},
#endif
#if defined(GLYPHMILL_HAVE_LIBJPEG)
    {FileFormat::Jpeg, OpenJpegFile, nullptr},
#else
    {FileFormat::Jpeg, OpenStbFile, nullptr},
#endif
#if defined(GLYPHMILL_HAVE_LIBTIFF)
    {FileFormat::Tiff, OpenTiffFile, nullptr},
#else
    {FileFormat::Tiff, nullptr, "is a TIFF file, and this build of glyphmill has no TIFF reader"},
#endif
    {FileFormat::Pnm, OpenPnmFile, nullptr},
#if defined(GLYPHMILL_HAVE_GIFLIB)
    {FileFormat::Gif, OpenGifFile, nullptr},
#else
    {FileFormat::Gif, OpenStbFile, nullptr},
#endif
    {FileFormat::Psd, OpenPsdFile, nullptr},   {FileFormat::Bmp, OpenStbFile, nullptr},
    {FileFormat::Tga, OpenStbFile, nullptr},
#if defined(GLYPHMILL_HAVE_LIBWEBP)
    {FileFormat::Webp, OpenWebpFile, nullptr},
#else
    {FileFormat::Webp, nullptr, "is a WebP file, and this build of glyphmill has no WebP reader"},
#endif
#if defined(GLYPHMILL_HAVE_LIBHEIF)
    {FileFormat::Avif, OpenAvifFile, nullptr}, {FileFormat::Heic, OpenHeicFile, nullptr},
#else
    {FileFormat::Avif, nullptr, "is an AVIF file, and this build of glyphmill has no AVIF reader"},
    {FileFormat::Heic, nullptr, "is a HEIC file, and this build of glyphmill has no HEIC reader"},
#endif
#if defined(GLYPHMILL_HAVE_LIBJXL)
    {FileFormat::Jxl, OpenJxlFile, nullptr},
#else
    {FileFormat::Jxl, nullptr, "is a JPEG XL file, and this build of glyphmill has no JPEG XL reader"},
#endif
#if defined(GLYPHMILL_HAVE_LIBRSVG)
    {FileFormat::Svg, OpenSvgFile, nullptr},
#else
    {FileFormat::Svg, nullptr, "is an SVG file, and this build of glyphmill has no SVG reader"},
#endif
};

// The formats as the command names them, in the order it lists them.
struct FormatName {
  FileFormat format;
  const char* name;
};
constexpr FormatName kFormatNames[] = {
    {FileFormat::Png, "PNG"},   {FileFormat::Jpeg, "JPEG"}, {FileFormat::Tiff, "TIFF"}, {FileFormat::Bmp, "BMP"},
    {FileFormat::Gif, "GIF"},   {FileFormat::Tga, "TGA"},   {FileFormat::Psd, "PSD"},   {FileFormat::Pnm, "PNM"},
    {FileFormat::Webp, "WebP"}, {FileFormat::Avif, "AVIF"}, {FileFormat::Heic, "HEIC"}, {FileFormat::Jxl, "JPEG XL"},
    {FileFormat::Svg, "SVG"},
};

bool HasReader(FileFormat format) {
  for (const FormatReader& reader : kFormatReaders) {
    if (reader.format == format) return reader.open != nullptr;
  }
  return false;
}

// The reader of the format that `head`, the file's first bytes, shows.
std::unique_ptr<ImageReader> OpenAs(const unsigned char* head, size_t got, const std::string& path,
                                    std::string& error) {
  const FileFormat format = DetectFormat(head, got, path);
  if (format == FileFormat::Pnm && head[1] != '5' && head[1] != '6') {
    error = "is a PNM file of a kind glyphmill cannot read (only P5 graymaps and P6 pixmaps)";
    return nullptr;
  }
  for (const FormatReader& reader : kFormatReaders) {
    if (reader.format != format) continue;
    if (reader.open) return reader.open(path, error);
    error = reader.refusal;
    return nullptr;
  }
  error = "is not an image glyphmill can read (" + ReadableFormats() + ")";
  return nullptr;
}

// A regular file that exists: no folder, device or pipe.
bool CheckRegularFile(const std::string& path, std::string& error) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    error = "no such file";
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    error = "is a folder, not an image";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    error = "is not a regular file (a device or a pipe), so it cannot be read as an image";
    return false;
  }
  return true;
}

}  // namespace

std::string ReadableFormats() {
  std::string list;
  for (const FormatName& name : kFormatNames) {
    if (!HasReader(name.format)) continue;
    if (!list.empty()) list += ", ";
    list += name.name;
  }
  return list;
}

std::unique_ptr<ImageReader> OpenImageFile(const std::string& path, std::string& error) {
  if (!CheckRegularFile(path, error)) return nullptr;
  // Enough for an ftyp box's first brands, and for what may come before an
  // SVG document's <svg> (an XML declaration, a doctype, a comment).
  unsigned char head[4096] = {};
  size_t got = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  } else {
    error = std::string("cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  if (got == 0) {
    error = "is empty";
    return nullptr;
  }
  std::unique_ptr<ImageReader> reader = OpenAs(head, got, path, error);
  if (!reader) return nullptr;

  // The streaming readers leave these checks to here; the others made them
  // before decoding.
  const ImageLayout& layout = reader->Layout();
  if (!CheckDeclaredSize(layout.columns, layout.rows, 0, 0, 0, error)) return nullptr;
  // The rows an export holds at once, whatever the format: the reader's, two
  // decoded ahead, and the document's in its own mode.
  if (!DecodeMemory()
           .Add({uint64_t(layout.columns), uint64_t(reader->Planes()), 4})
           .Check("has rows of " + std::to_string(reader->Planes()) + " planes, whose buffers", error))
    return nullptr;
  return reader;
}

}  // namespace glyphmill::cli
