// Files of a few hundred bytes, made here by small generators, whose headers
// ask for gigabytes, whose damage once passed as a picture, or whose header
// rules differ from netpbm's; and action files that --play must not read.
// Each runs the real program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <jpeglib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "RunProgram.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

// The program runs with its memory bounded, so that a file that still asks
// for gigabytes fails its test (an allocation refused, or the sanitizer's
// report) instead of taking the machine's memory.
class Crafted : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // ASan reserves terabytes of shadow, so no address-space limit: its own
    // limit on one allocation stands in.
    const char* old = std::getenv("ASAN_OPTIONS");
    savedAsanOptions_ = old ? old : "";
    hadAsanOptions_ = old != nullptr;
    setenv("ASAN_OPTIONS", (savedAsanOptions_ + ":max_allocation_size_mb=1536:allocator_may_return_null=1").c_str(), 1);
#else
    getrlimit(RLIMIT_AS, &savedLimit_);
    rlimit bounded = savedLimit_;
    bounded.rlim_cur = std::min<rlim_t>(savedLimit_.rlim_max, rlim_t(3) << 30);
    setrlimit(RLIMIT_AS, &bounded);
#endif
  }
  void TearDown() override {
#if defined(__SANITIZE_ADDRESS__)
    if (hadAsanOptions_)
      setenv("ASAN_OPTIONS", savedAsanOptions_.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
#else
    setrlimit(RLIMIT_AS, &savedLimit_);
#endif
  }

  RunResult Run(const std::vector<std::string>& args) { return RunGlyphmill(args, dir.Path()); }
  bool Exists(const std::string& name) { return fs::exists(dir / name); }
  void Write(const std::string& name, const std::string& bytes) { WriteFileBytes(dir / name, bytes); }

  TempFolder dir;

 private:
#if defined(__SANITIZE_ADDRESS__)
  std::string savedAsanOptions_;
  bool hadAsanOptions_ = false;
#else
  rlimit savedLimit_{};
#endif
};

// ---- Generators --------------------------------------------------------------

std::string Little16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string Little32(uint32_t v) { return Little16(v & 0xFFFF) + Little16(v >> 16); }
std::string Big32(uint32_t v) {
  return {char((v >> 24) & 0xFF), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

enum : uint16_t { kShort = 3, kLong = 4 };
enum : uint16_t {
  kWidth = 256,
  kLength = 257,
  kBits = 258,
  kCompression = 259,
  kPhotometric = 262,
  kStripOffsets = 273,
  kSamples = 277,
  kRowsPerStrip = 278,
  kStripBytes = 279,
  kPlanar = 284,
  kTileWidth = 322,
  kTileLength = 323,
  kTileOffsets = 324,
  kTileBytes = 325,
  kExtraSamples = 338,
};
struct Tag {
  uint16_t tag, type;
  std::vector<uint32_t> values;
};

// A little-endian TIFF: `data` from offset 8, then the directory (tags in
// increasing order), then the values that do not fit in an entry. Strip and
// tile offsets count from the start of `data`.
std::string Tiff(std::vector<Tag> tags, const std::string& data) {
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  const std::string padded = data.size() % 2 ? data + '\0' : data;
  const uint32_t directory = uint32_t(8 + padded.size());
  uint32_t external = directory + 2 + 12 * uint32_t(tags.size()) + 4;
  std::string entries, values;
  for (Tag& t : tags) {
    if (t.tag == kStripOffsets || t.tag == kTileOffsets)
      for (uint32_t& v : t.values) v += 8;
    std::string bytes;
    for (uint32_t v : t.values) bytes += t.type == kShort ? Little16(v) : Little32(v);
    entries += Little16(t.tag) + Little16(t.type) + Little32(uint32_t(t.values.size()));
    if (bytes.size() <= 4) {
      entries += bytes + std::string(4 - bytes.size(), '\0');
    } else {
      entries += Little32(external + uint32_t(values.size()));
      values += bytes;
    }
  }
  return std::string("II*\0", 4) + Little32(directory) + padded + Little16(uint16_t(tags.size())) + entries +
         Little32(0) + values;
}

std::string Compressed(const std::string& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
  out.resize(size);
  return out;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return Big32(uint32_t(data.size())) + body +
         Big32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

std::string Png(uint32_t width, uint32_t height, int bitDepth, int colorType, int interlace,
                const std::string& stream) {
  const std::string ihdr =
      Big32(width) + Big32(height) + char(bitDepth) + char(colorType) + '\0' + '\0' + char(interlace);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", Compressed(stream)) +
         PngChunk("IEND", "");
}

// A progressive 16 x 16 JPEG whose frame header then says `side` x `side`.
std::string ProgressiveJpeg(uint16_t side) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = 16;
  cinfo.image_height = 16;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(16 * 3, 100);
  for (int y = 0; y < 16; ++y) {
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  const size_t sof = bytes.find("\xFF\xC2");  // the progressive frame header
  if (sof == std::string::npos) return {};
  for (size_t at : {sof + 5, sof + 7}) bytes[at] = char(side >> 8), bytes[at + 1] = char(side & 0xFF);
  return bytes;
}

// ---- Headers that ask for more than the decode limit ---------------------------

#if defined(GLYPHMILL_TEST_PHOTO_FORMATS)
// A lossless WebP whose header says 16383 x 16383 with alpha.
std::string LosslessWebp16383() {
  const std::string vp8l = "\x2f" + Little32(16382u | 16382u << 14 | 1u << 28) + std::string(59, '\0');
  return "RIFF" + Little32(uint32_t(4 + 8 + vp8l.size())) + "WEBP" + "VP8L" + Little32(uint32_t(vp8l.size())) + vp8l;
}

// A bare JPEG XL codestream whose size header says 32767 x 32767 (its
// fields written least significant bit first), default metadata.
std::string JxlCodestream32767() {
  std::vector<bool> bits;
  const auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bits.push_back(((v >> i) & 1u) != 0);
  };
  put(0, 1);  // not a multiple of 8
  put(2, 2);  // height - 1, in 18 bits
  put(32766, 18);
  put(0, 3);  // no ratio; width - 1, in 18 bits
  put(2, 2);
  put(32766, 18);
  put(1, 1);  // all default metadata
  std::string bytes = "\xFF\x0A";
  for (size_t i = 0; i < bits.size(); i += 8) {
    unsigned byte = 0;
    for (size_t j = 0; j < 8 && i + j < bits.size(); ++j) byte |= unsigned(bits[i + j]) << j;
    bytes += char(byte);
  }
  return bytes + std::string(64, '\0');
}
#endif

struct Bomb {
  std::string name;
  std::function<std::string()> make;
  std::string says;  // besides the limit, what the message names
};
std::ostream& operator<<(std::ostream& os, const Bomb& c) { return os << c.name; }

const std::vector<Tag> kGray16x16 = {{kWidth, kLong, {16}},
                                     {kLength, kLong, {16}},
                                     {kBits, kShort, {8}},
                                     {kCompression, kShort, {1}},
                                     {kPhotometric, kShort, {1}}};

std::vector<Tag> With(std::vector<Tag> tags, const std::vector<Tag>& more) {
  for (const Tag& t : more) {
    auto same = std::find_if(tags.begin(), tags.end(), [&](const Tag& o) { return o.tag == t.tag; });
    if (same != tags.end())
      *same = t;
    else
      tags.push_back(t);
  }
  return tags;
}

const Bomb kBombs[] = {
    // Once "terminate called after throwing std::bad_alloc" (status 134).
    {"tile_length_2_31.tif",
     [] {
       return Tiff(With(kGray16x16, {{kTileWidth, kLong, {16}},
                                     {kTileLength, kLong, {0x80000000u}},
                                     {kTileOffsets, kLong, {0}},
                                     {kTileBytes, kLong, {256}}}),
                   std::string(256, '\x40'));
     },
     "tiles"},
    // Each plane's one strip is the whole plane: 8 GiB of 16-bit samples.
    {"strip_per_plane.tif",
     [] {
       return Tiff({{kWidth, kLong, {32767}},
                    {kLength, kLong, {32767}},
                    {kBits, kShort, {16, 16, 16, 16}},
                    {kCompression, kShort, {8}},
                    {kPhotometric, kShort, {2}},
                    {kSamples, kShort, {4}},
                    {kRowsPerStrip, kLong, {32767}},
                    {kPlanar, kShort, {2}},
                    {kExtraSamples, kShort, {2}},
                    {kStripOffsets, kLong, {0, 0, 0, 0}},
                    {kStripBytes, kLong, {16, 16, 16, 16}}},
                   Compressed(std::string(64, '\0')));
     },
     "strips"},
    {"one_65536_tile.tif",
     [] {
       return Tiff(With(kGray16x16, {{kWidth, kLong, {32767}},
                                     {kLength, kLong, {32767}},
                                     {kCompression, kShort, {8}},
                                     {kTileWidth, kLong, {65536}},
                                     {kTileLength, kLong, {65536}},
                                     {kTileOffsets, kLong, {0}},
                                     {kTileBytes, kLong, {16}}}),
                   Compressed(std::string(64, '\0')));
     },
     "tiles"},
    // YCbCr without JPEG goes through libtiff's RGBA reader, whole.
    {"ycbcr_rgba_reader.tif",
     [] {
       return Tiff({{kWidth, kLong, {32767}},
                    {kLength, kLong, {32767}},
                    {kBits, kShort, {8, 8, 8}},
                    {kCompression, kShort, {8}},
                    {kPhotometric, kShort, {6}},
                    {kSamples, kShort, {3}},
                    {kRowsPerStrip, kLong, {32767}},
                    {kStripOffsets, kLong, {0}},
                    {kStripBytes, kLong, {16}}},
                   Compressed(std::string(64, '\0')));
     },
     "RGBA reader"},
    // One row of 32767 pixels of 65535 samples (libtiff takes all but the
    // first for extra samples): 2 GiB for the row alone.
    {"65535_samples_a_pixel.tif",
     [] {
       return Tiff({{kWidth, kLong, {32767}},
                    {kLength, kLong, {1}},
                    {kBits, kShort, {8}},
                    {kCompression, kShort, {8}},
                    {kPhotometric, kShort, {1}},
                    {kSamples, kShort, {65535}},
                    {kRowsPerStrip, kLong, {1}},
                    {kStripOffsets, kLong, {0}},
                    {kStripBytes, kLong, {16}}},
                   Compressed(std::string(64, '\0')));
     },
     "rows"},
    {"interlaced_rgba16_32767.png", [] { return Png(32767, 32767, 16, 6, 1, std::string(64, '\0')); }, "interlaced"},
    {"progressive_32767.jpg", [] { return ProgressiveJpeg(32767); }, "coefficients"},
#if defined(GLYPHMILL_TEST_PHOTO_FORMATS)
    // The RGBA rows and the decoder's ARGB pixels: 2 GiB.
    {"lossless_16383.webp", LosslessWebp16383, "WebP file of 16383 x 16383 pixels, whose buffers"},
    {"codestream_32767.jxl", JxlCodestream32767, "JPEG XL file of 32767 x 32767 pixels, whose buffers"},
#endif
};

class DecodeLimit : public Crafted, public ::testing::WithParamInterface<Bomb> {};

// Refused before anything is decoded, with the limit named, status 1, no
// text; and the next image of the command line is still exported.
TEST_P(DecodeLimit, RefusesTheFileAndExportsTheNextImage) {
  const Bomb& c = GetParam();
  const std::string bytes = c.make();
  ASSERT_FALSE(bytes.empty());
  EXPECT_LT(bytes.size(), 1000u);
  Write(c.name, bytes);
  const Pixels next = Pattern(3, 2, 1);
  ASSERT_TRUE(WritePnm(dir / "next.pgm", next));
  RunResult r = Run({c.name, "next.pgm"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(c.name + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("at most 1024 MiB"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(fs::path(c.name).stem().string() + ".txt"));
  EXPECT_EQ(ReadFile(dir / "next.txt"), ReferenceText(next));
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeLimit, ::testing::ValuesIn(kBombs), [](const auto& testCase) {
  std::string name = testCase.param.name;
  for (char& ch : name)
    if (ch == '.') ch = '_';
  return name;
});

// The same paths within the limit: an interlaced PNG (2 x 2 gray: its
// pixels in passes 1, 6 and 7) and a progressive JPEG are read whole.
TEST_F(Crafted, InterlacedPngAndProgressiveJpegWithinTheLimitAreRead) {
  Write("i.png", Png(2, 2, 8, 0, 1, std::string("\0\x10\0\x80\0\xC0\xF0", 7)));
  RunResult r = Run({"-q", "i.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "i.txt"), ReferenceText(Pixels{2, 2, 1, {0x10, 0x80, 0xC0, 0xF0}}));

  Write("p.jpg", ProgressiveJpeg(16));
  r = Run({"-q", "p.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "p.txt"), ReferenceText(DecodeJpeg(dir / "p.jpg")));
}

// A baseline gray 16 x 16 JPEG whose EXIF orientation is 6 and whose frame
// header then says `side` x `side`: its data ends in the first rows.
std::string TurnedGrayJpeg(uint16_t side) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = 16;
  cinfo.image_height = 16;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // EXIF with IFD0's orientation 6 alone, little-endian.
  const std::string exif = std::string("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 32);
  jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), unsigned(exif.size()));
  std::vector<JSAMPLE> row(16, 100);
  for (int y = 0; y < 16; ++y) {
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  const size_t sof = bytes.find("\xFF\xC0");  // the baseline frame header
  if (sof == std::string::npos) return {};
  for (size_t at : {sof + 5, sof + 7}) bytes[at] = char(side >> 8), bytes[at + 1] = char(side & 0xFF);
  return bytes;
}

// Turning an image holds it whole while the stages beneath it (a resizing,
// the decoder) hold theirs: a 30000² JPEG turned by its orientation and
// resized to 32767² peaked at 1047 MiB. The limit counts them together: the
// largest size is refused before anything is decoded, and one just within
// it stays within it (its data ends in the first rows, after every buffer
// is made), the program's own memory aside.
TEST_F(Crafted, TurningAResizedImageCountsEveryStageAgainstTheLimit) {
  Write("turned.jpg", TurnedGrayJpeg(30000));
  Write("small.jpg", TurnedGrayJpeg(16));
  RunResult r = Run({"turned.jpg", "--size", "32767x32767"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("turned.jpg: is an image stored turned (orientation 6), whose pixels and buffers would take"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("at most 1024 MiB"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists("turned.txt"));
#if !defined(__SANITIZE_ADDRESS__)
  const RunResult small = Run({"-q", "small.jpg", "--size", "20x20"});
  ASSERT_EQ(small.status, 0) << small.err;
  r = Run({"turned.jpg", "--size", "32000x32000"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("at most 1024 MiB"), std::string::npos) << r.err;
  EXPECT_LE(r.peakKiB - small.peakKiB, 1024 * 1024)
      << "peak " << r.peakKiB << " KiB, the program alone " << small.peakKiB << " KiB";
  EXPECT_GT(r.peakKiB - small.peakKiB, 900 * 1024) << "the turned image was not held";
#endif
}

// ---- TIFF through libtiff's RGBA reader: damage stops it ----------------------

// A 32 x 32 bilevel image in four 16 x 16 tiles (tiled 1-bit samples go
// through the RGBA reader); `lastTile` is where the fourth tile's bytes are.
std::string TiledBilevel(uint32_t lastTile) {
  std::string data;
  for (int tile = 0; tile < 4; ++tile) data += std::string(32, char(tile % 2 ? 0xFF : 0x0F));
  return Tiff({{kWidth, kLong, {32}},
               {kLength, kLong, {32}},
               {kBits, kShort, {1}},
               {kCompression, kShort, {1}},
               {kPhotometric, kShort, {1}},
               {kTileWidth, kLong, {16}},
               {kTileLength, kLong, {16}},
               {kTileOffsets, kLong, {0, 32, 64, lastTile}},
               {kTileBytes, kLong, {32, 32, 32, 32}}},
              data);
}

// A 16 x 16 YCbCr image (2 x 2 subsampling: 6 bytes a 2 x 2 block) in two
// strips of 8 rows; the file holds `secondStrip` of the second's 192 bytes.
std::string YCbCrStrips(size_t secondStrip) {
  std::string data;
  for (int block = 0; block < 64; ++block) data += std::string("\x50\x60\x70\x80\x80\x80", 6);
  data.resize(192 + secondStrip);
  return Tiff({{kWidth, kLong, {16}},
               {kLength, kLong, {16}},
               {kBits, kShort, {8, 8, 8}},
               {kCompression, kShort, {1}},
               {kPhotometric, kShort, {6}},
               {kSamples, kShort, {3}},
               {kRowsPerStrip, kLong, {8}},
               {kStripOffsets, kLong, {0, 192}},
               {kStripBytes, kLong, {192, 192}}},
              data);
}

TEST_F(Crafted, TheRgbaReaderStopsAtAMissingOrShortStripOrTile) {
  struct Case {
    std::string name, bytes;
    bool whole;
  };
  const Case cases[] = {
      {"tiles.tif", TiledBilevel(96), true},
      {"tile_past_the_end.tif", TiledBilevel(100000), false},
      {"strips.tif", YCbCrStrips(192), true},
      {"short_strip.tif", YCbCrStrips(50), false},
  };
  for (const Case& c : cases) {
    Write(c.name, c.bytes);
    RunResult r = Run({"-q", c.name});
    const std::string text = fs::path(c.name).stem().string() + ".txt";
    if (c.whole) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_TRUE(Exists(text)) << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(c.name + ": "), std::string::npos) << r.err;
      EXPECT_FALSE(Exists(text)) << c.name;
    }
  }
}

// ---- PNM headers as netpbm reads them ----------------------------------------

// netpbm's rule (pm_getuint and pm_getc): before each number any whitespace
// or none; "#" to the next LF or CR is a comment and reads as that line end;
// a number ends at its first byte that is not a digit, which it takes with
// it, so after the maxval exactly one byte (a comment's line end, too) comes
// before the samples. Where netpbm is installed, its reading of the same
// bytes is compared as well.
struct PnmCase {
  std::string name, bytes;
  std::vector<uint16_t> samples;  // empty: refused
};

// The samples of the first image netpbm reads from `path`, or none when it
// refuses it (later images of a stream, made of trailing bytes, are ignored).
std::optional<std::vector<uint16_t>> NetpbmSamples(const std::string& path) {
  if (std::system("command -v pnmtoplainpnm >/dev/null 2>&1") != 0) return std::nullopt;
  std::vector<uint16_t> samples;
  FILE* pipe = popen(("pnmtoplainpnm '" + path + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  char magic[3] = {};
  unsigned width = 0, height = 0, maxval = 0;
  if (std::fscanf(pipe, "%2s %u %u %u", magic, &width, &height, &maxval) == 4) {
    const unsigned count = width * height * (std::string(magic) == "P3" ? 3 : 1);
    unsigned v = 0;
    for (unsigned i = 0; i < count && std::fscanf(pipe, "%u", &v) == 1; ++i) samples.push_back(uint16_t(v));
    if (samples.size() != count) samples.clear();
  }
  pclose(pipe);
  return samples;
}

TEST_F(Crafted, PnmHeadersAreReadAsNetpbmReadsThem) {
  const PnmCase cases[] = {
      {"comment_ends_the_maxval.pgm", "P5\n3 1\n255#c\nABC", {65, 66, 67}},
      {"the_next_line_end_is_a_sample.pgm", "P5\n1 1\n255#c\n\n\x80", {10}},
      {"comment_after_a_cr.pgm", "P5\n3 1\n255#c\rABC", {65, 66, 67}},
      {"comment_ends_a_number.pgm", "P5\n2#c\n1 1\n255\nAB", {}},  // width 2, height 1, maxval 1, then "255\nAB"
      {"comment_between_numbers.pgm", "P5 #a\n3#b\n#c\n1\n#d\n255 ABC", {65, 66, 67}},
      {"vertical_tab_and_form_feed.pgm", "P5\n3\v1\f255\rABC", {65, 66, 67}},
      {"no_space_after_the_magic.pgm", "P53 1\n255\nABC", {65, 66, 67}},
      {"any_byte_after_the_maxval.pgm", "P5\n3 1\n255xABC", {65, 66, 67}},
      {"rgb.ppm", "P6\n1 1\n255#c\n\x01\x02\x03", {1, 2, 3}},
      {"ends_in_a_comment.pgm", "P5\n3 1\n255#c", {}},
      {"letter_for_the_height.pgm", "P5\n3 x\n255\nABC", {}},
  };
  for (const PnmCase& c : cases) {
    Write(c.name, c.bytes);
    RunResult r = Run({"-q", c.name});
    const std::string text = fs::path(c.name).stem().string() + ".txt";
    if (c.samples.empty()) {
      EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
      EXPECT_FALSE(Exists(text)) << c.name;
    } else {
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
      const int planes = fs::path(c.name).extension() == ".ppm" ? 3 : 1;
      const Pixels expected{int(c.samples.size()) / planes, 1, planes, c.samples};
      EXPECT_EQ(ReadFile(dir / text), ReferenceText(expected)) << c.name;
    }
    if (const auto netpbm = NetpbmSamples(dir / c.name)) {
      EXPECT_EQ(*netpbm, c.samples) << c.name << ": netpbm reads it otherwise";
    }
  }
}

// ---- Action files ----------------------------------------------------------

std::string Action(const std::string& inItem) {
  return "{ \"glyphmill-action\": 1, \"command\": \"Glyphmill...\", \"descriptor\": [ " + inItem + " ] }\n";
}

TEST_F(Crafted, PlayReadsOnlyRegularFilesOfAtMostOneMebibyte) {
  ASSERT_TRUE(WritePnm(dir / "a.pgm", Pattern(3, 2, 1)));
  const std::string good = Action("{ \"key\": \"In  \", \"type\": \"alis\", \"text\": \"a.txt\" }");
  Write("big.json", good + std::string((1 << 20) - good.size() + 1, ' '));
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // A writer on the FIFO that hands over a whole action and closes, so that
  // a reader that opens the FIFO gets the action rather than waiting forever.
  const int writer = open((dir / "fifo.json").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, good.data(), good.size()), ssize_t(good.size()));
  std::thread closer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(writer);
  });
  struct Case {
    std::string path, says;
  };
  const Case cases[] = {
      {"fifo.json", "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {"folder.json", "is not a regular file"},
      {"big.json", "is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    RunResult r = Run({"a.pgm", "--play", c.path});
    EXPECT_EQ(r.status, 2) << c.path << ": " << r.err;
    EXPECT_NE(r.err.find(c.path + ": " + c.says), std::string::npos) << r.err;
    EXPECT_FALSE(Exists("a.txt")) << c.path;
  }
  closer.join();
  // Just within the limit, the same action is read.
  Write("big.json", good + std::string((1 << 20) - good.size(), ' '));
  RunResult r = Run({"-q", "a.pgm", "--play", "big.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists("a.txt"));
}

TEST_F(Crafted, AnActionWhosePathIsEmptyOrNotTextIsRefusedAsAnEmptyDashO) {
  ASSERT_TRUE(WritePnm(dir / "a.pgm", Pattern(3, 2, 1)));
  EXPECT_EQ(Run({"a.pgm", "-o", ""}).status, 2);
  const std::pair<std::string, std::string> cases[] = {
      {"empty", "{ \"key\": \"In  \", \"type\": \"alis\", \"text\": \"\" }"},
      {"only NULs", "{ \"key\": \"In  \", \"type\": \"alis\", \"hex\": \"0000\" }"},
      {"control bytes", "{ \"key\": \"In  \", \"type\": \"alis\", \"hex\": \"0102030000\" }"},
      {"not UTF-8", "{ \"key\": \"In  \", \"type\": \"alis\", \"hex\": \"ff2e74787400\" }"},
      {"a number", "{ \"key\": \"In  \", \"type\": \"long\", \"value\": 7 }"},
  };
  for (const auto& [what, item] : cases) {
    Write("act.json", Action(item));
    const auto before = Snapshot(dir.Path());
    RunResult r = Run({"a.pgm", "--play", "act.json"});
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_NE(r.err.find("--play act.json: the action's 'In  ' path is"), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(Snapshot(dir.Path()), before) << what;
    EXPECT_FALSE(Exists(".txt")) << what;
  }
}

// --play takes what glyphmill records, a ".txt" file or an existing folder
// ending in "/", and refuses any other path before anything is written: the
// module would replace its extension and write a file nobody named (the
// image's own path gave photo.txt beside it, /dev/null gave /dev/null.txt).
TEST_F(Crafted, AnActionWritesOnlyATxtFileOrIntoAnExistingFolder) {
  ASSERT_TRUE(WritePnm(dir / "a.pgm", Pattern(3, 2, 1)));
  fs::create_directory(dir / "out");
  WriteFileBytes(dir / "a.txt", "a's own text");
  const bool devNullTextWasThere = fs::exists("/dev/null.txt");
  const auto record = [&](const std::string& path) {
    Write("act.json", Action("{ \"key\": \"In  \", \"type\": \"alis\", \"text\": \"" + path + "\" }"));
  };
  const std::pair<std::string, std::string> refused[] = {
      {dir.Folder() + "a.pgm", "does not end in \".txt\" (the module would write " + dir.Folder() + "a.txt)"},
      {"art", "does not end in \".txt\""},
      {"art.csv", "does not end in \".txt\""},
      {"art.TXT", "does not end in \".txt\""},
      {"/dev/null", "does not end in \".txt\" (the module would write /dev/null.txt)"},
      {"missing/", "names a folder, but the folder missing/ does not exist"},
      {"a.pgm/", "names a folder, but a.pgm is not a folder"},
      {"out/" + std::string(251, 'x') + ".txt", "is longer than the 254 characters"},
  };
  for (const auto& [path, says] : refused) {
    record(path);
    const auto before = Snapshot(dir.Path());
    RunResult r = Run({"a.pgm", "--play", "act.json"});
    EXPECT_EQ(r.status, 2) << path << ": " << r.err;
    EXPECT_NE(r.err.find("--play act.json: the action's 'In  ' path " + path + " " + says), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir.Path()), before) << path;
  }
  EXPECT_EQ(fs::exists("/dev/null.txt"), devNullTextWasThere);
  record("art.txt");
  RunResult r = Run({"-q", "a.pgm", "--play", "act.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "art.txt"), ReferenceText(Pattern(3, 2, 1)));
  record("out/");
  r = Run({"-q", "a.pgm", "--play", "act.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out/a.txt"), ReferenceText(Pattern(3, 2, 1)));
  EXPECT_EQ(ReadFile(dir / "a.txt"), "a's own text");
}

// A field of the wrong type in a hand-edited action is a usage error that
// names the field, as any other fault of the file is, never an unexpected
// error of the program.
TEST_F(Crafted, AnActionFieldOfTheWrongTypeIsAUsageErrorNamingIt) {
  ASSERT_TRUE(WritePnm(dir / "a.pgm", Pattern(3, 2, 1)));
  const std::string text = "{ \"key\": \"In  \", \"type\": \"alis\", \"text\": \"a.txt\", ";
  const std::pair<std::string, std::string> cases[] = {
      {text + "\"nul-bytes\": \"x\" }", "\"nul-bytes\" is not a whole number"},
      {text + "\"nul-bytes\": null }", "\"nul-bytes\" is not a whole number"},
      {text + "\"nul-bytes\": [1] }", "\"nul-bytes\" is not a whole number"},
      {text + "\"nul-bytes\": -1 }", "\"nul-bytes\" is not a whole number"},
      {"{ \"key\": \"In  \", \"type\": \"alis\", \"text\": 7 }", "\"text\" is not a string"},
      {"{ \"key\": \"In  \", \"type\": \"alis\", \"hex\": null }", "\"hex\" is not a string"},
      {"{ \"key\": \"Wdth\", \"type\": \"long\", \"value\": 5000000000 }", "does not fit a 32-bit integer"},
      {"{ \"key\": \"Wdth\", \"type\": \"long\", \"value\": \"7\" }", "\"value\" is not a whole number"},
  };
  for (const auto& [item, says] : cases) {
    Write("act.json", Action(item));
    RunResult r = Run({"a.pgm", "--play", "act.json"});
    EXPECT_EQ(r.status, 2) << item << ": " << r.err;
    EXPECT_NE(r.err.find("act.json: has the item '"), std::string::npos) << item << ": " << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << item << ": " << r.err;
    EXPECT_FALSE(Exists("a.txt")) << item;
  }
}

}  // namespace
