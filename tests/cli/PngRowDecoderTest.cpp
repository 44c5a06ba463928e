// PngRowDecoder against libspng: generated files of every colour type, bit
// depth, filter and IDAT split must give libspng's rows byte for byte, and
// damaged files must fail with a message (never crash, never succeed).
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "images/ImageFile.h"
#include "images/PngRowDecoder.h"
#include "tests/support/TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void PutChunk(Bytes& out, const char* type, const Bytes& data) {
  Put32(out, uint32_t(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

Bytes Deflate(const Bytes& raw, int level) {
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), level), Z_OK);
  out.resize(size);
  return out;
}

unsigned ChannelsOf(int colorType) {
  switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

struct Image {
  uint32_t width = 1, height = 1;
  int colorType = 0, bitDepth = 8;
  Bytes stream;  // the filtered rows, filter byte first, before compression
  int interlace = 0;
  size_t RowBytes() const { return (size_t(width) * ChannelsOf(colorType) * size_t(bitDepth) + 7) / 8; }
};

// Rows of smooth and noisy content (so deflate finds matches, also across
// rows, and literals), each row's filter byte from `filterOf(row)`. The
// bytes after the filter byte are arbitrary: any bytes are a valid filtered row.
template <typename FilterOf>
Image MakeImage(uint32_t width, uint32_t height, int colorType, int bitDepth, FilterOf filterOf, uint32_t seed) {
  Image image{width, height, colorType, bitDepth, {}};
  std::mt19937 random(seed);
  const size_t rowBytes = image.RowBytes();
  for (uint32_t y = 0; y < height; ++y) {
    image.stream.push_back(uint8_t(filterOf(y)));
    const bool noisy = (y % 3) == 1;
    for (size_t i = 0; i < rowBytes; ++i)
      image.stream.push_back(noisy ? uint8_t(random()) : uint8_t((i * 7 + y * 3) / 5 + (i % 5 == 0 ? y : 0)));
  }
  return image;
}

// An Adam7 interlaced image: the rows of its seven passes (a pass without
// columns or rows has none), each with its filter byte.
Image MakeInterlaced(uint32_t width, uint32_t height, int colorType, int bitDepth, uint32_t seed) {
  Image image{width, height, colorType, bitDepth, {}, 1};
  std::mt19937 random(seed);
  const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (const auto& pass : passes) {
    const uint32_t columns = width > pass[0] ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
    const uint32_t rows = height > pass[1] ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
    if (columns == 0) continue;
    const size_t rowBytes = (size_t(columns) * ChannelsOf(colorType) * size_t(bitDepth) + 7) / 8;
    for (uint32_t y = 0; y < rows; ++y) {
      image.stream.push_back(uint8_t(y % 5));
      for (size_t i = 0; i < rowBytes; ++i) image.stream.push_back(uint8_t(random()));
    }
  }
  return image;
}

struct Layout {
  int level = 6;
  size_t idatBytes = 0;   // 0: one IDAT chunk
  bool ancillary = true;  // a tEXt before and after the image data
  Bytes extraStream;      // appended after the zlib stream, inside IDAT
};

Bytes IhdrData(uint32_t width, uint32_t height, int bitDepth, int colorType, int interlace = 0) {
  Bytes ihdr;
  Put32(ihdr, width);
  Put32(ihdr, height);
  ihdr.insert(ihdr.end(), {uint8_t(bitDepth), uint8_t(colorType), 0, 0, uint8_t(interlace)});
  return ihdr;
}

Bytes Encode(const Image& image, const Layout& layout = {}) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  PutChunk(png, "IHDR", IhdrData(image.width, image.height, image.bitDepth, image.colorType, image.interlace));
  if (layout.ancillary) PutChunk(png, "tEXt", {'a', 0, 'b'});
  if (image.colorType == 3) {
    Bytes palette;
    for (int i = 0; i < (1 << image.bitDepth); ++i) palette.insert(palette.end(), {uint8_t(i), uint8_t(255 - i), 7});
    PutChunk(png, "PLTE", palette);
    PutChunk(png, "tRNS", {0, 128, 255});
  }
  Bytes zlib = Deflate(image.stream, layout.level);
  zlib.insert(zlib.end(), layout.extraStream.begin(), layout.extraStream.end());
  const size_t piece = layout.idatBytes ? layout.idatBytes : zlib.size();
  for (size_t at = 0; at < zlib.size(); at += piece)
    PutChunk(png, "IDAT", Bytes(zlib.begin() + long(at), zlib.begin() + long(std::min(zlib.size(), at + piece))));
  if (layout.ancillary) PutChunk(png, "tEXt", {'c', 0, 'd'});
  PutChunk(png, "IEND", {});
  return png;
}

struct Decoded {
  std::vector<Bytes> rows;
  std::string error;  // empty when every row and the end of the file were read
};

Decoded DecodeWithSpng(const Bytes& png) {
  Decoded result;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  size_t imageBytes = 0;
  int rc = spng_get_ihdr(ctx, &ihdr);
  if (rc == 0) rc = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &imageBytes);
  if (rc == 0) rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
  Bytes row(rc == 0 ? imageBytes / ihdr.height : 0);
  while (rc == 0) {
    rc = spng_decode_row(ctx, row.data(), row.size());
    if (rc == 0 || rc == SPNG_EOI) result.rows.push_back(row);
  }
  if (rc != SPNG_EOI) result.error = spng_strerror(rc);
  spng_ctx_free(ctx);
  return result;
}

Decoded DecodeWithIsal(const Bytes& png, const glyphmill::cli::PngRowOptions& options) {
  Decoded result;
  Bytes copy = png.empty() ? Bytes{0} : png;
  FILE* file = fmemopen(copy.data(), png.size() ? png.size() : 1, "rb");
  if (png.empty()) std::fgetc(file);
  {
    glyphmill::cli::PngRowDecoder decoder(options);
    if (decoder.Open(file, result.error)) {
      Bytes row(decoder.RowBytes());
      while (decoder.NextRow() < decoder.Header().height && decoder.ReadRow(row.data(), result.error))
        result.rows.push_back(row);
      if (result.error.empty()) decoder.Finish(result.error);
    }
  }
  std::fclose(file);
  return result;
}

// The smallest ring: the inflater waits for the reader at every other row.
constexpr glyphmill::cli::PngRowOptions kInflateAhead{true, 2};

// The decoder inflating in line, and inflating ahead: the same rows and the
// same error. Ahead, a failure of the stream (a bad checksum found at its
// end) may come after rows that inflating in line, a buffer of many rows at
// a time, never delivered; those rows are then the reference's.
Decoded DecodeWithIsal(const Bytes& png, const std::string& what = {}) {
  const Decoded inLine = DecodeWithIsal(png, glyphmill::cli::PngRowOptions{});
  const Decoded ahead = DecodeWithIsal(png, kInflateAhead);
  EXPECT_EQ(ahead.error, inLine.error) << what;
  EXPECT_GE(ahead.rows.size(), inLine.rows.size()) << what;
  if (inLine.error.empty()) {
    EXPECT_EQ(ahead.rows.size(), inLine.rows.size()) << what;
  }
  for (size_t y = 0; y < inLine.rows.size() && y < ahead.rows.size(); ++y)
    EXPECT_EQ(ahead.rows[y], inLine.rows[y]) << what << ", row " << y;
  return inLine;
}

void ExpectSameRows(const Bytes& png, const std::string& what) {
  const Decoded reference = DecodeWithSpng(png);
  ASSERT_EQ(reference.error, "") << what;
  const Decoded decoded = DecodeWithIsal(png, what);
  EXPECT_EQ(decoded.error, "") << what;
  ASSERT_EQ(decoded.rows.size(), reference.rows.size()) << what;
  for (size_t y = 0; y < reference.rows.size(); ++y)
    ASSERT_EQ(decoded.rows[y], reference.rows[y]) << what << ", row " << y;
}

struct Kind {
  int colorType, bitDepth;
};
constexpr Kind kKinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

TEST(PngRowDecoderTest, EveryKindAndWidthGivesLibspngRows) {
  for (const Kind& kind : kKinds) {
    for (uint32_t width = 1; width <= 70; ++width) {
      // Every filter on its own over a few rows, then all five mixed.
      for (int filter = 0; filter <= 5; ++filter) {
        auto filterOf = [filter](uint32_t y) { return filter < 5 ? filter : int(y * 7 % 5); };
        const Image image = MakeImage(width, 5, kind.colorType, kind.bitDepth, filterOf, width * 31 + uint32_t(filter));
        ExpectSameRows(Encode(image), "type " + std::to_string(kind.colorType) + " depth " +
                                          std::to_string(kind.bitDepth) + " width " + std::to_string(width) +
                                          " filter " + std::to_string(filter));
      }
    }
  }
}

TEST(PngRowDecoderTest, LargeRowsLevelsAndIdatSplitsGiveLibspngRows) {
  struct Case {
    uint32_t width, height;
    int colorType, bitDepth, level;
    size_t idatBytes;
  };
  const Case cases[] = {
      {4000, 12, 2, 8, 6, 0},     {4000, 12, 2, 8, 1, 8192},  {20000, 30, 0, 8, 9, 0},  // rows past the buffer
      {9000, 40, 6, 8, 0, 65536}, {3001, 20, 6, 16, 6, 1000}, {32767, 9, 4, 16, 6, 0}, {70, 200, 2, 8, 6, 1},
      {33, 64, 0, 8, 9, 7},       {257, 50, 3, 8, 1, 4096},   {16000, 3, 0, 1, 6, 3},
  };
  for (const Case& c : cases) {
    const Image image = MakeImage(
        c.width, c.height, c.colorType, c.bitDepth, [](uint32_t y) { return int(y % 5); }, c.width);
    Layout layout;
    layout.level = c.level;
    layout.idatBytes = c.idatBytes;
    ExpectSameRows(Encode(image, layout), std::to_string(c.width) + "x" + std::to_string(c.height) + " level " +
                                              std::to_string(c.level) + " IDAT " + std::to_string(c.idatBytes));
  }
}

// Each SIMD form of the Paeth filter against the plain one, on every pixel
// width it has, rows of many lengths (the last pixels go byte by byte) and
// bytes of every value, so each of the three choices and their ties come up.
TEST(PngRowDecoderTest, EveryPaethFormGivesThePlainOnesRows) {
  using glyphmill::cli::PngFilterPath;
  std::mt19937 random(7);
  for (PngFilterPath path : {PngFilterPath::Sse2, PngFilterPath::Sse41}) {
    for (unsigned bpp : {2u, 3u, 4u, 6u, 8u}) {
      Bytes probe(2 * bpp, 0);
      if (!glyphmill::cli::UndoPngFilter(path, bpp, 4, probe.data() + bpp, probe.data(), probe.data() + bpp, bpp)) {
        std::printf("no form %d for %u bytes a pixel on this processor\n", int(path), bpp);
        continue;
      }
      for (size_t bytes = 1; bytes <= 200; bytes += bytes < 40 ? 1 : 37) {
        for (int content = 0; content < 3; ++content) {
          // Noise, few levels (ties), smooth ramps.
          auto next = [&](size_t i) {
            return content == 0 ? uint8_t(random()) : content == 1 ? uint8_t(random() % 3 * 127) : uint8_t(i * 3);
          };
          Bytes above(bpp + bytes), filtered(bytes), plain(bpp + bytes, 0), simd(bpp + bytes, 0);
          for (size_t i = 0; i < bytes; ++i) {
            above[bpp + i] = next(i);
            filtered[i] = next(i + 1);
          }
          ASSERT_TRUE(glyphmill::cli::UndoPngFilter(PngFilterPath::Scalar, bpp, 4, plain.data() + bpp, filtered.data(),
                                                    above.data() + bpp, bytes));
          ASSERT_TRUE(glyphmill::cli::UndoPngFilter(path, bpp, 4, simd.data() + bpp, filtered.data(),
                                                    above.data() + bpp, bytes));
          ASSERT_EQ(simd, plain) << "form " << int(path) << ", " << bpp << " bytes a pixel, " << bytes << " bytes";
        }
      }
    }
  }
}

// Every form of the Paeth filter on every left, above and above-left value,
// for a 4-byte and an 8-byte step of the SIMD forms (the lanes do the same
// for every pixel width). A row of 512 pixels has above-left and above
// alternate between a value c and 0..255, so it holds every pair with c;
// the filtered bytes are chosen to make each pixel's left the value wanted
// (over 256 rows, every value at every place). Each byte of a pixel is a row
// of its own.
TEST(PngRowDecoderTest, EveryPaethFormPredictsEveryNeighbourTriple) {
  using glyphmill::cli::PngFilterPath;
  auto paeth = [](int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  const struct {
    PngFilterPath path;
    unsigned bpp;
  } forms[] = {{PngFilterPath::Scalar, 1},
               {PngFilterPath::Sse2, 3},
               {PngFilterPath::Sse2, 8},
               {PngFilterPath::Sse41, 3},
               {PngFilterPath::Sse41, 8}};
  constexpr size_t kPixels = 512;
  for (const auto& form : forms) {
    const unsigned bpp = form.bpp;
    Bytes above(bpp * (kPixels + 1), 0), filtered(bpp * kPixels), row(bpp * (kPixels + 1), 0), expected(bpp * kPixels);
    if (!glyphmill::cli::UndoPngFilter(form.path, bpp, 4, row.data() + bpp, filtered.data(), above.data() + bpp,
                                       bpp * kPixels))
      continue;
    int wrong = 0;
    for (uint32_t job = 0; job < 65536 && wrong < 5; job += bpp) {
      for (unsigned lane = 0; lane < bpp; ++lane) {
        const uint32_t c = ((job + lane) >> 8) & 0xff, k = (job + lane) & 0xff;
        int left = 0, aboveLeft = 0;
        for (size_t i = 0; i < kPixels; ++i) {
          const int up = i % 2 == 0 ? int(c) : int(i / 2);
          above[bpp * (i + 1) + lane] = uint8_t(up);
          const int wantedNext = int(((i + 1) * 7 + k) & 0xff);
          const int predicted = paeth(left, up, aboveLeft);
          filtered[bpp * i + lane] = uint8_t(wantedNext - predicted);
          expected[bpp * i + lane] = uint8_t(wantedNext);
          left = wantedNext;
          aboveLeft = up;
        }
      }
      glyphmill::cli::UndoPngFilter(form.path, bpp, 4, row.data() + bpp, filtered.data(), above.data() + bpp,
                                    bpp * kPixels);
      if (!std::equal(expected.begin(), expected.end(), row.begin() + bpp)) {
        ++wrong;
        ADD_FAILURE() << "form " << int(form.path) << ", " << bpp << " bytes a pixel: rows " << job << " on";
      }
    }
  }
}

// Inflating ahead with rings of a few rows: the rows of a stream cut after
// any row come before the failure, at the first row that is missing, as
// inflating in line reports it; a decoder left after a few rows (the reader
// starting over) or finished early stops its inflater.
TEST(PngRowDecoderTest, InflatingAheadFailsAtTheFirstMissingRowAndStopsEarly) {
  const Image image = MakeImage(
      37, 60, 2, 8, [](uint32_t y) { return int(y % 5); }, 3);
  const size_t stride = image.RowBytes() + 1;
  for (uint32_t ringRows : {2u, 3u, 7u, 64u}) {
    const glyphmill::cli::PngRowOptions ahead{true, ringRows};
    for (size_t rows : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(30), size_t(59)}) {
      Image cut = image;
      cut.stream.resize(rows * stride + (rows % 2) * 5);  // and part of the next row
      const std::string what = std::to_string(rows) + " rows in a ring of " + std::to_string(ringRows);
      const Decoded decoded = DecodeWithIsal(Encode(cut), ahead);
      EXPECT_EQ(decoded.rows.size(), rows) << what;
      EXPECT_EQ(decoded.error, "the image data ends early") << what;
      EXPECT_EQ(DecodeWithIsal(Encode(cut), glyphmill::cli::PngRowOptions{}).rows.size(), rows) << what;
    }
    Bytes png = Encode(image);
    FILE* file = fmemopen(png.data(), png.size(), "rb");
    std::string error;
    {
      glyphmill::cli::PngRowDecoder decoder(ahead);
      ASSERT_TRUE(decoder.Open(file, error)) << error;
      Bytes row(decoder.RowBytes());
      for (int y = 0; y < 3; ++y) ASSERT_TRUE(decoder.ReadRow(row.data(), error)) << error;
      EXPECT_FALSE(decoder.Finish(error));
      EXPECT_EQ(error, "rows remain to be read");
    }
    std::rewind(file);
    {
      glyphmill::cli::PngRowDecoder decoder(ahead);
      ASSERT_TRUE(decoder.Open(file, error)) << error;
      Bytes row(decoder.RowBytes());
      ASSERT_TRUE(decoder.ReadRow(row.data(), error)) << error;
    }  // left with the inflater waiting for room
    std::fclose(file);
  }
}

// A small file with two IDAT chunks and ancillary chunks on both sides.
Bytes SmallPng(Layout layout = {}) {
  if (layout.idatBytes == 0) layout.idatBytes = 40;
  return Encode(MakeImage(
                    9, 7, 2, 8, [](uint32_t y) { return int(y % 5); }, 1),
                layout);
}

// The offsets of the chunks of a file: each chunk's length field.
std::vector<size_t> ChunkOffsets(const Bytes& png) {
  std::vector<size_t> offsets;
  for (size_t at = 8; at + 12 <= png.size();) {
    offsets.push_back(at);
    at += 12 + (uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3]);
  }
  return offsets;
}

// Recomputes a chunk's CRC after its data was changed.
void FixCrc(Bytes& png, size_t chunk) {
  const uint32_t length =
      uint32_t(png[chunk]) << 24 | uint32_t(png[chunk + 1]) << 16 | uint32_t(png[chunk + 2]) << 8 | png[chunk + 3];
  const uint32_t crc = uint32_t(crc32(0, png.data() + chunk + 4, length + 4));
  for (int i = 0; i < 4; ++i) png[chunk + 8 + length + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
}

void ExpectFails(const Bytes& png, const std::string& what) {
  const Decoded decoded = DecodeWithIsal(png, what);
  EXPECT_NE(decoded.error, "") << what;
}

TEST(PngRowDecoderTest, EveryTruncationFails) {
  const Bytes png = SmallPng();
  ASSERT_EQ(DecodeWithIsal(png).error, "");
  for (size_t size = 0; size < png.size(); ++size)
    ExpectFails(Bytes(png.begin(), png.begin() + long(size)), "cut to " + std::to_string(size) + " bytes");
}

TEST(PngRowDecoderTest, EveryBadCrcFails) {
  const Bytes png = SmallPng();
  for (size_t chunk : ChunkOffsets(png)) {
    Bytes bad = png;
    const uint32_t length = uint32_t(bad[chunk + 3]) | uint32_t(bad[chunk + 2]) << 8;
    bad[chunk + 8 + length + 3] ^= 1;
    ExpectFails(bad, "bad CRC in the chunk at " + std::to_string(chunk));
  }
}

TEST(PngRowDecoderTest, DamagedImageDataFails) {
  const Image image = MakeImage(
      9, 7, 2, 8, [](uint32_t y) { return int(y % 5); }, 1);
  auto withStream = [&](Bytes stream, Layout layout = {}) {
    Image changed = image;
    changed.stream = std::move(stream);
    return Encode(changed, layout);
  };
  const size_t stride = image.RowBytes() + 1;

  Bytes shortStream(image.stream.begin(), image.stream.end() - long(stride));
  ExpectFails(withStream(shortStream), "a row short");
  ExpectFails(withStream(Bytes(image.stream.begin(), image.stream.end() - 1)), "a byte short");
  Bytes longStream = image.stream;
  longStream.push_back(0);
  ExpectFails(withStream(longStream), "a byte too many");
  for (size_t extra : {1, 2, 12}) {
    for (size_t idatBytes : {0, 1, 7}) {
      Layout trailing;
      trailing.extraStream.assign(extra, 0);
      trailing.idatBytes = idatBytes;
      ExpectFails(withStream(image.stream, trailing),
                  std::to_string(extra) + " bytes after the zlib stream in IDAT of " + std::to_string(idatBytes));
    }
  }
  Bytes badFilter = image.stream;
  badFilter[stride * 3] = 5;
  ExpectFails(withStream(badFilter), "filter type 5");

  // The Adler-32 (the zlib stream's last four bytes), and the zlib header.
  Bytes png = withStream(image.stream);
  std::vector<size_t> chunks = ChunkOffsets(png);
  const size_t idat = chunks[2];
  const uint32_t idatLength = uint32_t(png[idat + 2]) << 8 | png[idat + 3];
  Bytes badAdler = png;
  badAdler[idat + 8 + idatLength - 1] ^= 0x10;
  FixCrc(badAdler, idat);
  ExpectFails(badAdler, "bad Adler-32");
  Bytes badHeader = png;
  badHeader[idat + 9] ^= 1;  // FCHECK no longer makes the header a multiple of 31
  FixCrc(badHeader, idat);
  ExpectFails(badHeader, "bad zlib header");
  Bytes deflateData = png;
  deflateData[idat + 8 + 2] |= 0x06;  // the first block of the reserved type 3
  FixCrc(deflateData, idat);
  ExpectFails(deflateData, "damaged deflate data");
}

TEST(PngRowDecoderTest, BadStructureFails) {
  const Bytes png = SmallPng();
  const std::vector<size_t> chunks = ChunkOffsets(png);  // IHDR tEXt IDAT IDAT ... tEXt IEND
  const size_t firstIdat = chunks[2], lastText = chunks[chunks.size() - 2], iend = chunks.back();
  auto spliced = [&](size_t at, const Bytes& chunk) {
    Bytes out(png.begin(), png.begin() + long(at));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + long(at), png.end());
    return out;
  };
  auto chunk = [](const char* type, const Bytes& data) {
    Bytes out;
    PutChunk(out, type, data);
    return out;
  };
  Bytes badSignature = png;
  badSignature[1] = 'Q';
  ExpectFails(badSignature, "bad signature");
  ExpectFails(spliced(chunks[0], chunk("tEXt", {'a', 0})), "IHDR not first");
  ExpectFails(spliced(firstIdat, chunk("CRIT", {1})), "unknown critical chunk before the image data");
  ExpectFails(spliced(lastText, chunk("CRIT", {1})), "unknown critical chunk after the image data");
  ExpectFails(spliced(chunks[3], chunk("tEXt", {'a', 0})), "IDAT chunks apart");
  ExpectFails(spliced(lastText, chunk("IDAT", {0})), "an IDAT chunk after the run");
  ExpectFails(spliced(firstIdat, chunk("IHDR", IhdrData(9, 7, 8, 2))), "a second IHDR");
  ExpectFails(spliced(firstIdat, chunk("IEND", {})), "IEND before the image data");
  ExpectFails(spliced(firstIdat, chunk("PLTE", {1, 2})), "a palette of 2 bytes");
  ExpectFails(Bytes(png.begin(), png.begin() + long(iend)), "no IEND");
  Bytes longIend = png;
  longIend.resize(iend);
  PutChunk(longIend, "IEND", {0});
  ExpectFails(longIend, "IEND with data");
  Bytes hugeLength = png;
  hugeLength[chunks[1]] = 0x80;  // the tEXt chunk's length past 2^31 - 1
  ExpectFails(hugeLength, "a chunk length past 2^31 - 1");

  // Empty IDAT chunks anywhere in the run are fine.
  const Bytes emptyIdats = spliced(chunks[3], chunk("IDAT", {}));
  EXPECT_EQ(DecodeWithIsal(spliced(firstIdat, chunk("IDAT", {}))).error, "");
  EXPECT_EQ(DecodeWithIsal(emptyIdats).error, "");
  EXPECT_EQ(DecodeWithIsal(spliced(lastText, chunk("IDAT", {}))).error, "");
}

TEST(PngRowDecoderTest, BadHeadersFail) {
  struct Case {
    uint32_t width, height;
    int bitDepth, colorType, interlace;
  };
  const Case cases[] = {
      {0, 7, 8, 2, 0},
      {9, 0, 8, 2, 0},
      {0x80000000u, 7, 8, 2, 0},
      {9, 0x80000000u, 8, 2, 0},
      {9, 7, 3, 0, 0},
      {9, 7, 4, 2, 0},
      {9, 7, 16, 3, 0},
      {9, 7, 8, 5, 0},
      {9, 7, 8, 2, 2},
      {9, 7, 8, 2, 1},             // interlaced: for libspng
      {0x7fffffffu, 1, 16, 6, 0},  // rows of 16 GiB
  };
  for (const Case& c : cases) {
    Bytes png = SmallPng();
    const Bytes ihdr = IhdrData(c.width, c.height, c.bitDepth, c.colorType, c.interlace);
    std::copy(ihdr.begin(), ihdr.end(), png.begin() + 16);
    FixCrc(png, 8);
    ExpectFails(png, std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " + std::to_string(c.bitDepth) +
                         " type " + std::to_string(c.colorType));
  }
  // A header far bigger than its data fails at the rows, with small buffers.
  Bytes tall = SmallPng();
  const Bytes ihdr = IhdrData(30000, 0x7fffffffu, 8, 2);
  std::copy(ihdr.begin(), ihdr.end(), tall.begin() + 16);
  FixCrc(tall, 8);
  ExpectFails(tall, "2^31 - 1 rows in a small file");
}

// The command's PNG reader on the decoder: rows in the layout's form (the
// palette's tRNS as alpha here), any order, and a file damaged after its last
// row failing that row rather than passing as before.
TEST(PngRowDecoderTest, PngReaderServesRowsAndFailsTheLastRowOfADamagedEnd) {
  test_support::ScratchFolder folder;
  const Image image = MakeImage(
      5, 4, 3, 8, [](uint32_t y) { return int(y % 5); }, 2);
  Image indices = image;  // indices 0..7 only: within the palette and tRNS
  for (uint8_t& byte : indices.stream) byte &= 7;
  const Bytes png = Encode(indices);
  const Decoded reference = DecodeWithSpng(png);
  ASSERT_EQ(reference.error, "");

  auto write = [&](const std::string& name, const Bytes& bytes) {
    test_support::WriteFileBytes(folder / name, std::string(bytes.begin(), bytes.end()));
    return folder / name;
  };
  std::string error;
  auto reader = glyphmill::cli::OpenImageFile(write("good.png", png), error);
  ASSERT_TRUE(reader) << error;
  ASSERT_EQ(reader->Planes(), 2);
  const uint8_t alpha[3] = {0, 128, 255};
  std::vector<uint8_t> row(5 * 2);
  for (int32_t y : {0, 1, 2, 3, 1, 3, 0}) {
    ASSERT_TRUE(reader->ReadRow(y, row.data())) << y << ": " << reader->Error();
    for (size_t x = 0; x < 5; ++x) {
      const uint8_t index = reference.rows[size_t(y)][x];
      EXPECT_EQ(row[2 * x], index);
      EXPECT_EQ(row[2 * x + 1], index < 3 ? alpha[index] : 255);
    }
  }

  // RGB without tRNS: the rows go straight to the caller's buffer.
  const Bytes rgb = SmallPng();
  const Decoded rgbReference = DecodeWithSpng(rgb);
  reader = glyphmill::cli::OpenImageFile(write("rgb.png", rgb), error);
  ASSERT_TRUE(reader) << error;
  std::vector<uint8_t> rgbRow(9 * 3);
  for (int32_t y : {0, 2, 2, 6, 1}) {
    ASSERT_TRUE(reader->ReadRow(y, rgbRow.data())) << y << ": " << reader->Error();
    EXPECT_EQ(rgbRow, rgbReference.rows[size_t(y)]) << y;
  }

  const size_t iend = ChunkOffsets(png).back();
  Layout trailing;
  trailing.extraStream = {0};
  for (const auto& [name, bytes] :
       {std::pair<std::string, Bytes>{"no-iend.png", Bytes(png.begin(), png.begin() + long(iend))},
        {"trailing.png", Encode(indices, trailing)}}) {
    reader = glyphmill::cli::OpenImageFile(write(name, bytes), error);
    ASSERT_TRUE(reader) << name << ": " << error;
    for (int32_t y = 0; y < 3; ++y) EXPECT_TRUE(reader->ReadRow(y, row.data())) << name;
    EXPECT_FALSE(reader->ReadRow(3, row.data())) << name;
    EXPECT_NE(reader->Error().find("after its last row"), std::string::npos) << name << ": " << reader->Error();
  }
}

// A stream with more bytes than the image holds every row: libspng reads
// them all, and so does the decoder; the surplus is damage that only the end
// of the file shows, so Finish refuses it, and the command with it.
TEST(PngRowDecoderTest, AStreamLongerThanTheImageGivesEveryRowAndFailsAtTheEnd) {
  for (size_t extra : {1, 3, 5000}) {
    Image image = MakeImage(
        9, 7, 2, 8, [](uint32_t y) { return int(y % 5); }, 1);
    image.stream.insert(image.stream.end(), extra, 0);
    const Bytes png = Encode(image);
    const Decoded reference = DecodeWithSpng(png);
    ASSERT_EQ(reference.rows.size(), 7u) << extra << ": " << reference.error;
    const Decoded decoded = DecodeWithIsal(png);
    ASSERT_EQ(decoded.rows.size(), 7u) << extra << ": " << decoded.error;
    for (size_t y = 0; y < 7; ++y) EXPECT_EQ(decoded.rows[y], reference.rows[y]) << extra << ", row " << y;
    EXPECT_EQ(decoded.error, "the image data is longer than the image") << extra;
  }
}

Bytes WholeCheck(const Bytes& png, std::string& error) {
  Bytes copy = png;
  FILE* file = fmemopen(copy.data(), copy.size(), "rb");
  glyphmill::cli::PngRowDecoder checker;
  error.clear();
  if (!checker.CheckFile(file, error) && error.empty()) error = "failed without a message";
  std::fclose(file);
  return copy;
}

// Interlaced files are decoded by libspng, which stops reading once it has
// the last pass: CheckFile sees the rest, and each damage is refused.
TEST(PngRowDecoderTest, CheckFileRefusesDamageInInterlacedFiles) {
  const Image image = MakeInterlaced(11, 9, 2, 8, 5);
  Layout layout;
  layout.idatBytes = 60;
  const Bytes png = Encode(image, layout);
  ASSERT_EQ(DecodeWithSpng(png).error, "");
  std::string error;
  WholeCheck(png, error);
  EXPECT_EQ(error, "");
  const Image tiny = MakeInterlaced(1, 1, 0, 1, 2);  // only the first pass has pixels
  WholeCheck(Encode(tiny), error);
  EXPECT_EQ(error, "");

  const std::vector<size_t> chunks = ChunkOffsets(png);  // IHDR tEXt IDAT... tEXt IEND
  const size_t lastIdat = chunks[chunks.size() - 3];
  const uint32_t lastLength = uint32_t(png[lastIdat + 2]) << 8 | png[lastIdat + 3];
  auto withStream = [&](Bytes stream) {
    Image changed = image;
    changed.stream = std::move(stream);
    return Encode(changed, layout);
  };
  Bytes badCrc = png;
  badCrc[lastIdat + 8 + lastLength] ^= 1;
  Bytes badAdler = png;
  badAdler[lastIdat + 8 + lastLength - 2] ^= 0x40;
  FixCrc(badAdler, lastIdat);
  Bytes trailing = image.stream;
  trailing.push_back(0);
  Layout afterStream = layout;
  afterStream.extraStream = {0, 0};
  const std::pair<const char*, Bytes> cases[] = {
      {"a bad CRC in the last IDAT", badCrc},
      {"a bad Adler-32", badAdler},
      {"a byte short", withStream(Bytes(image.stream.begin(), image.stream.end() - 1))},
      {"a byte too many", withStream(trailing)},
      {"bytes after the zlib stream", Encode(image, afterStream)},
      {"no IEND", Bytes(png.begin(), png.begin() + long(chunks.back()))},
  };
  for (const auto& [what, bytes] : cases) {
    WholeCheck(bytes, error);
    EXPECT_NE(error, "") << what;
  }
}

// Through the command's reader: every byte of an interlaced file is under a
// CRC, a length or the signature, so no change of one byte may be read.
TEST(PngRowDecoderTest, NoSingleByteChangeOfAnInterlacedFileIsRead) {
  test_support::ScratchFolder folder;
  const Bytes png = Encode(MakeInterlaced(6, 5, 0, 8, 9), Layout{6, 0, false, {}});
  const std::string path = folder / "i.png";
  auto readsWhole = [&](const Bytes& bytes) {
    test_support::WriteFileBytes(path, std::string(bytes.begin(), bytes.end()));
    std::string error;
    auto reader = glyphmill::cli::OpenImageFile(path, error);
    if (!reader) return false;
    std::vector<uint8_t> row(size_t(reader->Columns()) * size_t(reader->Planes()));
    for (int32_t y = 0; y < reader->Rows(); ++y)
      if (!reader->ReadRow(y, row.data())) return false;
    return true;
  };
  ASSERT_TRUE(readsWhole(png));
  for (size_t at = 0; at < png.size(); ++at) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes changed = png;
      changed[at] ^= flip;
      EXPECT_FALSE(readsWhole(changed)) << "byte " << at << " of " << png.size() << " xor " << int(flip);
    }
  }
}

}  // namespace
