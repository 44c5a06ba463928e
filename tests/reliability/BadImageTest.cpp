// A corpus of bad images through the glyphmill command: truncated files,
// corrupt headers, sizes that lie about the bytes behind them, zero sizes,
// 16-bit files that end early, and odd plane counts. Each must end with a
// clear message naming the file and a non-zero status (or, for a file that
// is merely unusual, a complete text), never a crash, no partial text, and
// every other file, a named target among them, untouched.
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"
#include "tests/support/RunProgram.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

using test_support::RunResult;

RunResult Glyphmill(const std::vector<std::string>& args, const fs::path& cwd) {
  return test_support::RunProgram(GLYPHMILL_PROGRAM, args, cwd.string());
}

// ---- Writers of small files, right or deliberately wrong ----------------------------

void LE16(std::string& out, uint32_t v) { out += char(v & 0xFF), out += char((v >> 8) & 0xFF); }
void LE32(std::string& out, uint32_t v) { LE16(out, v & 0xFFFF), LE16(out, v >> 16); }
void BE16(std::string& out, uint32_t v) { out += char((v >> 8) & 0xFF), out += char(v & 0xFF); }
void BE32(std::string& out, uint32_t v) { BE16(out, v >> 16), BE16(out, v & 0xFFFF); }

std::string Pattern(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = char(i * 37 + i / 7);
  return out;
}

std::string Bmp(int32_t width, int32_t height, size_t dataBytes) {
  std::string out = "BM";
  LE32(out, uint32_t(54 + dataBytes));
  LE32(out, 0);
  LE32(out, 54);
  LE32(out, 40);
  LE32(out, uint32_t(width));
  LE32(out, uint32_t(height));
  LE16(out, 1);
  LE16(out, 24);
  for (int i = 0; i < 6; ++i) LE32(out, 0);
  return out + Pattern(dataBytes);
}

std::string Gif(uint16_t width, uint16_t height) {
  std::string out = "GIF87a";
  LE16(out, width);
  LE16(out, height);
  out += std::string("\x80\x00\x00", 3) + std::string("\x00\x00\x00\xff\xff\xff", 6);  // two colours
  out += ',';
  LE16(out, 0), LE16(out, 0), LE16(out, width), LE16(out, height);
  out += std::string("\x00\x02\x02\x44\x01\x00;", 7);  // a tiny LZW stream for a huge frame
  return out;
}

std::string Psd(uint32_t width, uint32_t height, uint16_t channels, size_t dataBytes) {
  std::string out = "8BPS";
  BE16(out, 1);
  out += std::string(6, '\0');
  BE16(out, channels);
  BE32(out, height);
  BE32(out, width);
  BE16(out, 8);
  BE16(out, 3);  // RGB
  BE32(out, 0), BE32(out, 0), BE32(out, 0);
  BE16(out, 0);  // raw
  return out + Pattern(dataBytes);
}

std::string Tga(uint16_t width, uint16_t height, size_t dataBytes) {
  std::string out(12, '\0');
  out[2] = 2;  // true colour
  LE16(out, width);
  LE16(out, height);
  out += char(24), out += char(0);
  return out + Pattern(dataBytes);
}

// An uncompressed little-endian TIFF of one strip.
std::string Tiff(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits, uint16_t photometric,
                 size_t dataBytes) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const uint32_t entries = 10;
  const uint32_t ifdSize = 2 + entries * 12 + 4;
  const uint32_t bitsAt = 8 + ifdSize;
  const uint32_t dataAt = bitsAt + 2u * samples;
  const uint64_t stripBytes = uint64_t(width) * height * samples * (bits / 8);
  const std::vector<Entry> ifd = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, samples, samples <= 2 ? uint32_t(bits | (samples == 2 ? bits << 16 : 0)) : bitsAt},
      {259, 3, 1, 1},
      {262, 3, 1, photometric},
      {273, 4, 1, dataAt},
      {277, 3, 1, samples},
      {278, 4, 1, height},
      {279, 4, 1, uint32_t(std::min<uint64_t>(stripBytes, 0xFFFFFFFFu))},
      {284, 3, 1, 1},
  };
  std::string out = "II*";
  out += '\0';
  LE32(out, 8);
  LE16(out, entries);
  for (const Entry& e : ifd) {
    LE16(out, e.tag), LE16(out, e.type), LE32(out, e.count);
    if (e.type == 3 && e.count == 1)
      LE16(out, e.value), LE16(out, 0);
    else
      LE32(out, e.value);
  }
  LE32(out, 0);
  for (uint16_t i = 0; i < samples; ++i) LE16(out, bits);
  return out + Pattern(dataBytes);
}

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string out;
  BE32(out, uint32_t(data.size()));
  const std::string body = type + data;
  out += body;
  BE32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return out;
}

// A grayscale PNG of 16-bit samples.
std::string Png16(uint32_t width, uint32_t height) {
  std::string header;
  BE32(header, width), BE32(header, height);
  header += std::string("\x10\x00\x00\x00\x00", 5);
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) raw += '\0' + Pattern(width * 2);
  std::string packed(compressBound(uLong(raw.size())), '\0');
  uLongf packedSize = uLongf(packed.size());
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
           uLong(raw.size()));
  packed.resize(packedSize);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", packed) +
         PngChunk("IEND", "");
}

std::string Cut(const std::string& bytes, double kept) { return bytes.substr(0, size_t(double(bytes.size()) * kept)); }

// ---- The corpus ---------------------------------------------------------------------------

enum class Outcome {
  Refused,  // a message and a non-zero status
  Either,   // refused, or a complete text of well-formed lines
};

struct BadImage {
  std::string name;
  std::string bytes;
  Outcome outcome;
};

void PrintTo(const BadImage& image, std::ostream* out) { *out << image.name; }

std::vector<BadImage> Corpus() {
  return {
      // Sizes that the bytes behind them cannot hold, within the 32767 limit.
      {"lying-size.bmp", Bmp(30000, 30000, 100), Outcome::Refused},
      {"lying-size.psd", Psd(30000, 30000, 3, 64), Outcome::Refused},
      {"lying-size.tif", Tiff(30000, 30000, 3, 8, 2, 64), Outcome::Refused},
      {"lying-size.tga", Tga(30000, 30000, 64), Outcome::Refused},
      {"lying-size.pgm", "P5\n30000 30000\n255\n" + Pattern(64), Outcome::Refused},
      // 35 bytes that claim 2000 x 2000 pixels (once exported as 12 MB of
      // the background colour).
      {"lying-size.gif", Gif(2000, 2000), Outcome::Refused},
      // Headers that make no sense.
      {"most-negative-height.bmp", Bmp(4, int32_t(0x80000000u), 48), Outcome::Refused},
      {"zero-width.bmp", Bmp(0, 4, 0), Outcome::Refused},
      {"zero-size.gif", Gif(0, 0), Outcome::Refused},
      {"zero-size.tif", Tiff(0, 0, 1, 8, 1, 0), Outcome::Refused},
      {"zero-size.psd", Psd(0, 0, 3, 0), Outcome::Refused},
      // No channels at all (once exported as a black RGB image).
      {"zero-channels.psd", Psd(4, 3, 0, 36), Outcome::Refused},
      {"header-only.png", Cut(Png16(64, 48), 0.1), Outcome::Refused},
      // 16-bit files that end early.
      {"truncated-16-bit.png", Cut(Png16(64, 48), 0.6), Outcome::Refused},
      {"truncated-16-bit.tif", Cut(Tiff(64, 48, 1, 16, 1, 64 * 48 * 2), 0.5), Outcome::Refused},
      {"truncated-16-bit.pgm", Cut("P5\n64 48\n65535\n" + Pattern(64 * 48 * 2), 0.5), Outcome::Refused},
      {"16-bit-five-samples.tif", Tiff(8, 4, 5, 16, 2, 8 * 4 * 5 * 2), Outcome::Either},
      // Odd plane counts.
      {"two-samples.tif", Tiff(8, 4, 2, 8, 1, 8 * 4 * 2), Outcome::Either},
      {"five-samples.tif", Tiff(8, 4, 5, 8, 2, 8 * 4 * 5), Outcome::Either},
      {"seven-channels.psd", Psd(4, 3, 7, 4 * 3 * 7), Outcome::Either},
      {"five-planes.pam", "P7\nWIDTH 4\nHEIGHT 3\nDEPTH 5\nMAXVAL 255\nENDHDR\n" + Pattern(60), Outcome::Either},
  };
}

class BadImages : public ::testing::TestWithParam<BadImage> {
 protected:
  ScratchFolder scratch;
};

TEST_P(BadImages, GiveAClearMessageNoCrashNoPartialFileAndTouchNothingElse) {
  const BadImage& image = GetParam();
  WriteFileBytes(scratch.Path() / image.name, image.bytes);
  WriteFileBytes(scratch.Path() / "unrelated.txt", "untouched");
  const std::string stem = fs::path(image.name).stem().string();
  const auto before = FolderContents(scratch.Path());

  const RunResult run = Glyphmill({image.name}, scratch.Path());
  ASSERT_LT(run.status, 128) << "killed by signal " << run.status - 128 << "\n" << run.err;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
  auto after = FolderContents(scratch.Path());
  const std::string text = (scratch.Path() / (stem + ".txt")).string();

  // What the command made of it, for the report: --gtest_output=xml shows it.
  RecordProperty("glyphmill", run.status == 0 ? "exported" : run.err);
  if (run.status != 0) {
    EXPECT_NE(run.err.find(image.name), std::string::npos) << "the message does not name the file: " << run.err;
    EXPECT_GT(run.err.size(), image.name.size() + 4) << run.err;
    EXPECT_EQ(after, before) << "a failed export changed the folder";
    return;
  }
  ASSERT_EQ(image.outcome, Outcome::Either) << "a bad image was exported:\n" << run.err;
  ASSERT_EQ(after.count(text), 1u);
  // A complete text: lines of one length, each ending in a line feed.
  const std::string& lines = after[text];
  ASSERT_FALSE(lines.empty());
  const size_t first = lines.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(lines.size() % (first + 1), 0u);
  for (size_t at = first; at < lines.size(); at += first + 1) EXPECT_EQ(lines[at], '\n');
  after.erase(text);
  EXPECT_EQ(after, before) << "the export changed another file";
}

// A target the user named is the only file an export may replace, and a bad
// image that is refused before the export leaves even that one alone.
using RefusedImages = BadImages;

TEST_P(RefusedImages, LeaveANamedTargetWithoutPartialText) {
  const BadImage& image = GetParam();
  WriteFileBytes(scratch.Path() / image.name, image.bytes);
  WriteFileBytes(scratch.Path() / "target.txt", "the user's text");
  const auto before = FolderContents(scratch.Path());
  const RunResult run = Glyphmill({"-o", "target.txt", image.name}, scratch.Path());
  ASSERT_LT(run.status, 128) << run.err;
  EXPECT_NE(run.status, 0);
  const auto after = FolderContents(scratch.Path());
  for (const auto& [path, bytes] : before) {
    if (path.find("target.txt") == std::string::npos) {
      EXPECT_EQ(after.at(path), bytes) << path;
    }
  }
  // The target is either untouched or, when the export had begun, removed
  // with the partial text; it never holds part of an image.
  if (after.count((scratch.Path() / "target.txt").string()) != 0) {
    EXPECT_EQ(after.at((scratch.Path() / "target.txt").string()), "the user's text");
  }
}

std::string CaseName(const ::testing::TestParamInfo<BadImage>& testCase) {
  std::string name = testCase.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

std::vector<BadImage> Refused(std::vector<BadImage> images) {
  std::vector<BadImage> refused;
  for (BadImage& image : images)
    if (image.outcome == Outcome::Refused) refused.push_back(std::move(image));
  return refused;
}

INSTANTIATE_TEST_SUITE_P(Corpus, BadImages, ::testing::ValuesIn(Corpus()), CaseName);
INSTANTIATE_TEST_SUITE_P(Corpus, RefusedImages, ::testing::ValuesIn(Refused(Corpus())), CaseName);

}  // namespace
}  // namespace reliability
