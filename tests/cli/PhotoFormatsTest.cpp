// WebP, AVIF, HEIC and JPEG XL through the real program, from the small
// files in images/ (made by images/make-images.sh with the formats' own
// encoders; their pixels are Pattern(7, 5, planes)). A lossless file must
// give the text the same pixels give as PNG; a damaged or cut one is refused
// with a message and leaves no text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <jxl/encode.h>
#include <libheif/heif.h>
#include <webp/encode.h>

#include "RunProgram.h"
#include "TestImages.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

const fs::path kImages = GLYPHMILL_TEST_IMAGES;

class PhotoFormats : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunGlyphmill(args, dir.Path(), input);
  }
  std::string Text(const std::string& name) { return ReadFile(dir / name); }
  static std::string Image(const std::string& name) { return ReadFile(kImages / name); }

  TempFolder dir;
};

// Alpha 0 in every third column from the first, as make-images.sh writes it.
Pixels WithAlpha(const Pixels& rgb) {
  Pixels out{rgb.columns, rgb.rows, 4, {}};
  for (int y = 0; y < rgb.rows; ++y)
    for (int x = 0; x < rgb.columns; ++x) {
      for (int c = 0; c < 3; ++c) out.samples.push_back(rgb.At(x, y, c));
      out.samples.push_back(x % 3 == 0 ? 0 : 255);
    }
  return out;
}

// The stored pixels as an image of that EXIF orientation is meant to be seen.
Pixels Upright(const Pixels& stored, int orientation) {
  const bool swap = orientation >= 5;
  Pixels up{swap ? stored.rows : stored.columns, swap ? stored.columns : stored.rows, stored.planes, {}};
  up.samples.resize(stored.samples.size());
  for (int y = 0; y < up.rows; ++y)
    for (int x = 0; x < up.columns; ++x) {
      int sx = x, sy = y;
      if (orientation == 6) {  // to be turned clockwise
        sx = y;
        sy = stored.rows - 1 - x;
      } else if (orientation == 8) {  // to be turned anticlockwise
        sx = stored.columns - 1 - y;
        sy = x;
      }
      for (int c = 0; c < stored.planes; ++c)
        up.samples[size_t((y * up.columns + x) * up.planes + c)] = stored.At(sx, sy, c);
    }
  return up;
}

// The first frame of images/animated.webp: the pattern at 2, 2 on a clear
// 9 x 7 canvas.
Pixels AnimatedFirstFrame() {
  const Pixels frame = Pattern(7, 5, 3);
  Pixels canvas{9, 7, 4, std::vector<uint16_t>(9 * 7 * 4, 0)};
  for (int y = 0; y < frame.rows; ++y)
    for (int x = 0; x < frame.columns; ++x) {
      uint16_t* pixel = &canvas.samples[size_t(((y + 2) * canvas.columns + x + 2) * 4)];
      for (int c = 0; c < 3; ++c) pixel[c] = frame.At(x, y, c);
      pixel[3] = 255;
    }
  return canvas;
}

PngKind KindOf(const Pixels& p) {
  switch (p.planes) {
    case 1: return PngKind::Gray;
    case 2: return PngKind::GrayAlpha;
    case 4: return PngKind::Rgba;
    default: return PngKind::Rgb;
  }
}

struct LosslessCase {
  std::string file;
  std::vector<std::string> args;
  std::function<Pixels()> pixels;  // what the file holds, upright
};

std::ostream& operator<<(std::ostream& os, const LosslessCase& c) { return os << c.file; }

class Lossless : public PhotoFormats, public ::testing::WithParamInterface<LosslessCase> {};

// The text of the file equals the text of its pixels written as PNG, with
// the same options (alpha flattened onto white, or kept with -a).
TEST_P(Lossless, GivesTheTextOfTheSamePixelsAsPng) {
  const LosslessCase& c = GetParam();
  const Pixels pixels = c.pixels();
  ASSERT_TRUE(WritePng(dir / "same.png", pixels, KindOf(pixels)));
  fs::copy_file(kImages / c.file, dir / c.file);
  std::vector<std::string> args = {"-q", c.file, "-o", "image.txt"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  args[1] = "same.png";
  args[3] = "png.txt";
  r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Text("image.txt"), Text("png.txt"));
  const bool flattened = pixels.planes == 4 && c.args != std::vector<std::string>{"-a"};
  if (!flattened) {
    EXPECT_EQ(Text("image.txt"), ReferenceText(pixels));
  }
}

const LosslessCase kLossless[] = {
    {"rgb-lossless.webp", {}, [] { return Pattern(7, 5, 3); }},
    {"rgba-lossless.webp", {}, [] { return WithAlpha(Pattern(7, 5, 3)); }},
    {"rgba-lossless.webp", {"-a"}, [] { return WithAlpha(Pattern(7, 5, 3)); }},
    // An EXIF orientation 6 turns it clockwise.
    {"exif6.webp", {}, [] { return Upright(Pattern(7, 5, 3), 6); }},
    {"exif6.webp", {"--no-orient"}, [] { return Pattern(7, 5, 3); }},
    {"animated.webp", {}, AnimatedFirstFrame},
    {"animated.webp", {"-a"}, AnimatedFirstFrame},
    {"rgb-lossless.avif", {}, [] { return Pattern(7, 5, 3); }},
    // 10-bit samples back to 8 bits, rounded.
    {"rgb-10bit.avif", {}, [] { return Pattern(7, 5, 3); }},
    {"rgba-lossless.avif", {"-a"}, [] { return WithAlpha(Pattern(7, 5, 3)); }},
    // Its irot turns it a quarter anticlockwise, once: the EXIF orientation 6
    // it also holds is not applied again, nor undone by --no-orient.
    {"irot.avif", {}, [] { return Upright(Pattern(7, 5, 3), 8); }},
    {"irot.avif", {"--no-orient"}, [] { return Upright(Pattern(7, 5, 3), 8); }},
    // Older libheif gives a monochrome image as RGB: gray mode either way.
    {"gray-lossless.heic", {"-m", "gray"}, [] { return Pattern(7, 5, 1); }},
    {"rgb-lossless.jxl", {}, [] { return Pattern(7, 5, 3); }},
    {"rgb-container.jxl", {}, [] { return Pattern(7, 5, 3); }},
    {"gray-lossless.jxl", {}, [] { return Pattern(7, 5, 1); }},
    {"rgba-lossless.jxl", {}, [] { return WithAlpha(Pattern(7, 5, 3)); }},
    {"rgba-lossless.jxl", {"-a"}, [] { return WithAlpha(Pattern(7, 5, 3)); }},
    // 16-bit samples (v * 257 + x % 3) to 8 bits, rounded.
    {"rgb16-lossless.jxl", {}, [] { return Pattern(7, 5, 3); }},
};

INSTANTIATE_TEST_SUITE_P(Files, Lossless, ::testing::ValuesIn(kLossless), [](const auto& testCase) {
  std::string name = testCase.param.file + (testCase.param.args.empty() ? "" : "_" + testCase.param.args[0]);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// Lossy files: the size and the mode, not the samples.
TEST_F(PhotoFormats, LossyFilesGiveOneLineOfThreePlanesPerRow) {
  for (const std::string file : {"rgb-lossy.webp", "rgb-lossy.heic", "rgb-lossy.jxl", "rgb-float-lossy.jxl"}) {
    SCOPED_TRACE(file);
    RunResult r = Run({"-q", "-", "-o", "-"}, Image(file));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line(7 * 3, '.');
    std::string shape;
    for (char ch : r.out) shape += ch == '\n' ? '\n' : '.';
    EXPECT_EQ(shape, line + "\n" + line + "\n" + line + "\n" + line + "\n" + line + "\n");
  }
}

// Every format is told by its bytes, so each reads from a pipe too.
TEST_F(PhotoFormats, EachFormatReadsFromStandardInput) {
  for (const std::string file : {"rgb-lossless.webp", "animated.webp", "rgb-lossless.avif", "gray-lossless.heic",
                                 "rgb-lossless.jxl", "rgb-container.jxl"}) {
    SCOPED_TRACE(file);
    fs::copy_file(kImages / file, dir / file, fs::copy_options::overwrite_existing);
    RunResult r = Run({"-q", file, "-o", "file.txt", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"-q", "-", "-o", "-"}, Image(file));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Text("file.txt"));
  }
}

// An AVIF whose image size property (ispe) says 32767 x 32767 is refused
// before libheif decodes it.
TEST_F(PhotoFormats, AHeifSizeBeyondTheDecodeLimitIsRefusedBeforeDecoding) {
  std::string bytes = Image("rgb-lossless.avif");
  const size_t ispe = bytes.find("ispe");
  ASSERT_NE(ispe, std::string::npos);
  bytes.replace(ispe + 8, 8, std::string("\0\0\x7F\xFF\0\0\x7F\xFF", 8));
  WriteFileBytes(dir / "huge.avif", bytes);
  RunResult r = Run({"huge.avif"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("huge.avif: is an AVIF file of 32767 x 32767 pixels"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("at most 1024 MiB"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "huge.txt"));
}

// libheif's decoding of deep samples holds up to four images of four planes
// at once: a 10-bit 4:4:4 RGBA AVIF near the limit passed the estimate and
// peaked about 60 MiB over it. images/rgba-10bit-5792.avif is the largest
// of its kind the limit takes: read within it (the program's own memory
// aside); one a row and a column larger is refused before decoding.
TEST_F(PhotoFormats, ADeepAvifAtTheDecodeLimitIsReadWithinIt) {
  std::string bytes = Image("rgba-10bit-5792.avif");
  const size_t ispe = bytes.find("ispe");
  ASSERT_NE(ispe, std::string::npos);
  bytes.replace(ispe + 8, 8, std::string("\0\0\x16\xA1\0\0\x16\xA1", 8));  // 5793 x 5793
  WriteFileBytes(dir / "wider.avif", bytes);
  RunResult r = Run({"wider.avif"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("wider.avif: is an AVIF file of 5793 x 5793 pixels, whose buffers would take 1025 MiB"),
            std::string::npos)
      << r.err;
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the peak of a program under AddressSanitizer says nothing of its own";
#else
  const RunResult small = Run({"-q", "-", "-o", "small.txt"}, Image("rgb-10bit.avif"));
  ASSERT_EQ(small.status, 0) << small.err;
  fs::copy_file(kImages / "rgba-10bit-5792.avif", dir / "edge.avif");
  r = Run({"-q", "-m", "gray", "edge.avif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir / "edge.txt"), 5792u * 5793u);
  EXPECT_LE(r.peakKiB - small.peakKiB, 1024 * 1024)
      << "peak " << r.peakKiB << " KiB, the program alone " << small.peakKiB << " KiB";
#endif
}

// ---- Memory pressure ---------------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__)
// A 2000 x 1500 RGB gradient in `format` (".jxl", ".webp", ".avif", ".heic"),
// made with the format's own encoder; empty when it refused.
std::string Gradient(const std::string& format) {
  const int width = 2000, height = 1500;
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 / 3000);
  if (format == ".webp") {
    uint8_t* out = nullptr;
    const size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
  }
  if (format == ".jxl") {
    JxlEncoder* encoder = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = width;
    info.ysize = height;
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
    const JxlPixelFormat pixelFormat{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    std::string bytes(1 << 24, '\0');
    uint8_t* next = reinterpret_cast<uint8_t*>(bytes.data());
    size_t left = bytes.size();
    const bool made =
        JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS &&
        JxlEncoderSetColorEncoding(encoder, &color) == JXL_ENC_SUCCESS &&
        JxlEncoderAddImageFrame(settings, &pixelFormat, rgb.data(), rgb.size()) == JXL_ENC_SUCCESS &&
        (JxlEncoderCloseInput(encoder), JxlEncoderProcessOutput(encoder, &next, &left)) == JXL_ENC_SUCCESS;
    JxlEncoderDestroy(encoder);
    bytes.resize(made ? bytes.size() - left : 0);
    return bytes;
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  std::string bytes;
  if (heif_context_get_encoder_for_format(context, format == ".avif" ? heif_compression_AV1 : heif_compression_HEVC,
                                          &encoder)
              .code == heif_error_Ok &&
      heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code ==
          heif_error_Ok &&
      heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code == heif_error_Ok) {
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
      std::memcpy(plane + size_t(y) * size_t(stride), rgb.data() + size_t(y) * width * 3, size_t(width) * 3);
    heif_encoder_set_lossy_quality(encoder, 50);
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* out) {
      static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
    };
    if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok)
      heif_context_write(context, &writer, &bytes);
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(context);
  return bytes;
}
#endif

// Under an address-space limit from 30 to 200 MB every format is exported or
// refused, status 1 with a message naming memory, the old text kept: libjxl
// ended the process with SIGILL (status 132), libheif said "Decoder plugin
// generated an error", and a library that could not be mapped was "not
// installed".
TEST_F(PhotoFormats, UnderAnAddressSpaceLimitEachFormatIsExportedOrRefusedForMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#else
  const std::string program = GLYPHMILL_PROGRAM;
  for (const std::string format : {".jxl", ".avif", ".heic", ".webp"}) {
    const std::string bytes = Gradient(format);
    ASSERT_FALSE(bytes.empty()) << format;
    WriteFileBytes(dir / ("image" + format), bytes);
    int exported = 0, refused = 0;
    for (int megabytes = 30; megabytes <= 200; megabytes += 10) {
      SCOPED_TRACE(format + " under " + std::to_string(megabytes) + " MB");
      WriteFileBytes(dir / "old.txt", "old text");
      const RunResult r = test_support::RunProgram(
          "/usr/bin/prlimit",
          {"--as=" + std::to_string(megabytes * 1000000), program, "-q", "image" + format, "-o", "old.txt", "--force"},
          dir.Path());
      if (r.status == 0) {
        ++exported;
        EXPECT_EQ(fs::file_size(dir / "old.txt"), 2000u * 3u * 1500u + 1500u);
        continue;
      }
      ++refused;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
      EXPECT_EQ(Text("old.txt"), "old text");
    }
    // The steps reach both sides.
    EXPECT_GT(exported, 0) << format;
    EXPECT_GT(refused, 0) << format;
  }
#endif
}

// A lossless gray JPEG XL of 16-bit samples, made with libjxl's encoder;
// `orientation` is its JxlOrientation (1 to 8). Empty when libjxl refused.
std::string Gray16Jxl(const std::vector<uint16_t>& samples, int columns, int rows, int orientation) {
  JxlEncoder* encoder = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = uint32_t(columns);
  info.ysize = uint32_t(rows);
  info.bits_per_sample = 16;
  info.num_color_channels = 1;
  info.uses_original_profile = JXL_TRUE;
  info.orientation = JxlOrientation(orientation);
  JxlColorEncoding color;
  JxlColorEncodingSetToSRGB(&color, JXL_TRUE);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
  const JxlPixelFormat format{1, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
  std::string bytes(1 << 16, '\0');
  uint8_t* next = reinterpret_cast<uint8_t*>(bytes.data());
  size_t left = bytes.size();
  bool made =
      JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS &&
      JxlEncoderSetColorEncoding(encoder, &color) == JXL_ENC_SUCCESS &&
      JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS &&
      JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size() * sizeof(uint16_t)) == JXL_ENC_SUCCESS;
  if (made) {
    JxlEncoderCloseInput(encoder);
    made = JxlEncoderProcessOutput(encoder, &next, &left) == JXL_ENC_SUCCESS;
  }
  JxlEncoderDestroy(encoder);
  if (!made) return "";
  bytes.resize(bytes.size() - left);
  return bytes;
}

// 16-bit samples become 8 bits rounded, not cut: v * 257 + 129 is
// v + 0.502 in 8 bits, so v + 1. libjxl turns an image of orientation 6
// upright itself, once.
TEST_F(PhotoFormats, JpegXlSamplesAreRoundedAndItsOrientationIsApplied) {
  const Pixels pattern = Pattern(7, 5, 1);
  std::vector<uint16_t> samples;
  Pixels rounded = pattern;
  for (uint16_t& v : rounded.samples) {
    v = uint16_t(v % 255);
    samples.push_back(uint16_t(v * 257 + 129));
    v = uint16_t(v + 1);
  }
  for (int orientation : {1, 6}) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const std::string jxl = Gray16Jxl(samples, pattern.columns, pattern.rows, orientation);
    ASSERT_FALSE(jxl.empty());
    RunResult r = Run({"-q", "-", "-o", "-"}, jxl);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReferenceText(Upright(rounded, orientation)));
  }
}

struct DamagedCase {
  std::string file;
  size_t damageAt;   // where 8 bytes are spoiled; 0: the middle of the file
  std::string says;  // part of the message for the damaged file
};

std::ostream& operator<<(std::ostream& os, const DamagedCase& c) { return os << c.file; }

class Damaged : public PhotoFormats, public ::testing::WithParamInterface<DamagedCase> {};

// Cut to two thirds, or with 8 bytes spoiled: refused with the file's name
// and a reason, status 1, no text.
TEST_P(Damaged, AndTruncatedFilesAreRefusedWithoutText) {
  const DamagedCase& c = GetParam();
  const std::string bytes = Image(c.file);
  std::string damaged = bytes;
  const size_t at = c.damageAt != 0 ? c.damageAt : bytes.size() / 2;
  ASSERT_LE(at + 8, bytes.size());
  for (size_t i = at; i < at + 8; ++i) damaged[i] = char(damaged[i] ^ 0x5A);
  const std::string extension = fs::path(c.file).extension().string();
  const struct {
    std::string name, bytes, says;
  } variants[] = {{"cut" + extension, bytes.substr(0, bytes.size() * 2 / 3), ""},
                  {"damaged" + extension, damaged, c.says}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    WriteFileBytes(dir / v.name, v.bytes);
    RunResult r = Run({v.name});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("glyphmill: " + v.name + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(v.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.err;
    EXPECT_FALSE(fs::exists(dir / (fs::path(v.name).stem().string() + ".txt")));
  }
}

const DamagedCase kDamaged[] = {
    {"rgb-lossless.webp", 0, "the bitstream is damaged"},
    {"rgba-lossless.webp", 0, ""},
    {"animated.webp", 0, ""},
    {"rgb-lossless.avif", 0, "not a readable AVIF file"},
    // In the HEVC data: libheif's decoder finds it.
    {"gray-lossless.heic", 300, "not a readable HEIC file"},
    {"rgb-lossless.jxl", 0, "corrupt JPEG XL file"},
    {"rgb-container.jxl", 0, "corrupt JPEG XL file"},
};

INSTANTIATE_TEST_SUITE_P(Files, Damaged, ::testing::ValuesIn(kDamaged), [](const auto& testCase) {
  std::string name = testCase.param.file;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// ---- WebP files cut after their image, or without an announced chunk ---------

std::string Little32(uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// A WebP file's chunks, type and payload, in order.
using RiffChunks = std::vector<std::pair<std::string, std::string>>;

RiffChunks SplitWebp(const std::string& file) {
  RiffChunks chunks;
  for (size_t at = 12; at + 8 <= file.size();) {
    const size_t size = size_t(uint8_t(file[at + 4])) | size_t(uint8_t(file[at + 5])) << 8 |
                        size_t(uint8_t(file[at + 6])) << 16 | size_t(uint8_t(file[at + 7])) << 24;
    chunks.emplace_back(file.substr(at, 4), file.substr(at + 8, size));
    at += 8 + size + (size & 1);
  }
  return chunks;
}

std::string JoinWebp(const RiffChunks& chunks) {
  std::string body = "WEBP";
  for (const auto& [type, payload] : chunks)
    body += type + Little32(uint32_t(payload.size())) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
  return "RIFF" + Little32(uint32_t(body.size())) + body;
}

RiffChunks Without(RiffChunks chunks, const std::string& type) {
  chunks.erase(std::remove_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.first == type; }),
               chunks.end());
  return chunks;
}

// The chunks with `flags` added to the VP8X header's (the first chunk).
RiffChunks Flagged(RiffChunks chunks, uint8_t flags) {
  chunks.front().second[0] = char(uint8_t(chunks.front().second[0]) | flags);
  return chunks;
}

// A file shorter than its RIFF header says, or without a chunk its VP8X
// header announces, is refused: a phone photo cut in its EXIF chunk came out
// sideways with status 0. Whole files with such chunks, or with bytes after
// the RIFF's end, are read.
TEST_F(PhotoFormats, AWebpCutAfterItsImageOrWithoutAnAnnouncedChunkIsRefused) {
  const std::string exif6 = Image("exif6.webp");
  const RiffChunks stillChunks = SplitWebp(exif6);
  const RiffChunks animatedChunks = SplitWebp(Image("animated.webp"));
  ASSERT_EQ(stillChunks.size(), 3u);     // VP8X, VP8L, EXIF
  ASSERT_EQ(animatedChunks.size(), 4u);  // VP8X, ANIM, ANMF, ANMF
  const std::string vp8xAfterVp8l = exif6.substr(0, exif6.find("EXIF"));
  // A 7 x 5 lossy still, its VP8X header announcing alpha.
  RiffChunks lossy = SplitWebp(Image("rgb-lossy.webp"));
  lossy.insert(lossy.begin(), {"VP8X", std::string("\x10\0\0\0\x06\0\0\x04\0\0", 10)});
  RiffChunks exifTooLong = stillChunks;
  exifTooLong.back().second += std::string(8, '\0');
  std::string exifRunsPast = JoinWebp(exifTooLong);
  exifRunsPast.resize(exifRunsPast.size() - 8);
  exifRunsPast.replace(4, 4, Little32(uint32_t(exifRunsPast.size() - 8)));
  struct Case {
    std::string name, bytes, says;
  };
  const Case refused[] = {
      {"cut_in_exif", exif6.substr(0, exif6.size() - 6),
       "is truncated: the file ends inside its EXIF chunk (98 of the 104 bytes its RIFF header gives)"},
      {"cut_before_exif", vp8xAfterVp8l,
       "is truncated: the file ends before the EXIF chunk its VP8X header announces (70 of the 104 bytes"},
      {"cut_in_second_frame", Image("animated.webp").substr(0, 140), "the file ends inside its ANMF chunk"},
      {"exif_past_riff_end", exifRunsPast, "is a corrupt WebP file: its EXIF chunk runs past the 104 bytes"},
      {"no_exif", JoinWebp(Without(stillChunks, "EXIF")),
       "is a corrupt WebP file: its VP8X header announces an EXIF chunk, which the file does not have"},
      {"no_xmp", JoinWebp(Flagged(stillChunks, 0x04)), "announces an XMP chunk"},
      {"no_iccp", JoinWebp(Flagged(stillChunks, 0x20)), "announces an ICCP chunk"},
      {"no_anim", JoinWebp(Without(animatedChunks, "ANIM")), "announces an ANIM chunk"},
      {"no_alph", JoinWebp(lossy), "announces an ALPH chunk"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / (c.name + ".webp"), c.bytes);
    RunResult r = Run({c.name + ".webp"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("glyphmill: " + c.name + ".webp: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / (c.name + ".txt")));
  }
  RiffChunks withXmp = Flagged(stillChunks, 0x04);
  withXmp.emplace_back("XMP ", "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  const Case read[] = {
      {"with_xmp", JoinWebp(withXmp), ""},
      {"bytes_after_riff_end", exif6 + std::string(16, '\0'), ""},
  };
  for (const Case& c : read) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / (c.name + ".webp"), c.bytes);
    RunResult r = Run({"-q", c.name + ".webp", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReferenceText(Upright(Pattern(7, 5, 3), 6)));
  }
}

}  // namespace
