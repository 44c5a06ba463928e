/*
 * Makes sample arrays in memory, writes them out in the image formats the tests read, and builds
 * the text an export of them should give. Samples lie row by row with their planes interleaved,
 * and the writers index them that way whatever layout the file needs. PNG, JPEG and TIFF go
 * through their libraries, BMP and TGA through stb_image_write, and PNM, GIF and PSD are put
 * together as byte strings. libpng and libjpeg report errors by a jump back into the writer, which
 * frees its state and returns false.
 */
#include "TestImages.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <jpeglib.h>
#include <png.h>
#include <stb_image_write.h>
#include <tiffio.h>

#include "tests/support/DensityRuns.h"

namespace cli_test {

// A zero character means the runs have no entry for this sample. Throwing stops the test there,
// instead of putting a NUL into the reference text and failing later in a comparison.
char RampCharacter(uint8_t sample) {
  const char character = test_support::DensityCharacter(sample);
  if (character == '\0') throw std::logic_error("the density runs do not cover 256 samples");
  return character;
}

Pixels Pattern(int columns, int rows, int planes, bool sixteen) {
  Pixels p{columns, rows, planes, {}};
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x)
      for (int c = 0; c < planes; ++c) {
        // The three factors are odd, so stepping along a row, a column or the planes repeats a
        // value only after 256 steps, and swapped rows or planes show up. Column 2, row 1, plane 1
        // gives 74 + 101 + 59 = 234.
        const uint16_t v = uint16_t((x * 37 + y * 101 + c * 59) % 256);
        // Multiplying by 257 puts the same value in both bytes, and x % 3 then makes the low byte
        // differ: 234 in column 2 becomes 0xEAEA + 2 = 0xEAEC. That tells a swap of the two bytes
        // from a correct read.
        p.samples.push_back(sixteen ? uint16_t(v * 257 + (x % 3)) : v);
      }
  return p;
}

// Gives one character per plane of each pixel and a newline per row, so 1024 gray columns make
// lines of 1025 bytes. The cast keeps the low byte, so the samples should be 8-bit ones.
std::string ReferenceText(const Pixels& pixels) {
  std::string text;
  for (int y = 0; y < pixels.rows; ++y) {
    for (int x = 0; x < pixels.columns; ++x)
      for (int c = 0; c < pixels.planes; ++c) text += RampCharacter(uint8_t(pixels.At(x, y, c)));
    text += '\n';
  }
  return text;
}

// ---- PNG (libpng) ----

bool WritePng(const std::string& path, const Pixels& pixels, PngKind kind, int bitDepth,
              const std::vector<uint8_t>& paletteRgb) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row;
  // With null error handlers libpng jumps back here when a call below fails. The struct and the
  // file are released before the caller gets false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  int colorType = PNG_COLOR_TYPE_GRAY;
  switch (kind) {
    case PngKind::Gray: colorType = PNG_COLOR_TYPE_GRAY; break;
    case PngKind::GrayAlpha: colorType = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PngKind::Rgb: colorType = PNG_COLOR_TYPE_RGB; break;
    case PngKind::Rgba: colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case PngKind::Palette: colorType = PNG_COLOR_TYPE_PALETTE; break;
  }
  png_set_IHDR(png, info, png_uint_32(pixels.columns), png_uint_32(pixels.rows), bitDepth, colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (kind == PngKind::Palette) {
    // Takes whole triples; one or two bytes left over at the end are ignored. Six bytes give two
    // palette entries.
    for (size_t i = 0; i + 2 < paletteRgb.size(); i += 3)
      palette.push_back({paletteRgb[i], paletteRgb[i + 1], paletteRgb[i + 2]});
    // The palette has to be set before png_write_info, which writes the header chunks that precede
    // the image data.
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
  }
  png_write_info(png, info);
  const size_t samplesPerRow = size_t(pixels.columns * pixels.planes);
  for (int y = 0; y < pixels.rows; ++y) {
    // Two bytes a sample is room enough for every depth. The row is cleared each time because the
    // branch for depths under 8 ORs its bits in, and would otherwise mix with the row before.
    row.assign(samplesPerRow * 2 + 8, 0);
    for (size_t i = 0; i < samplesPerRow; ++i) {
      const uint16_t v = pixels.samples[size_t(y) * samplesPerRow + i];
      if (bitDepth == 16) {
        // PNG stores 16-bit samples high byte first, whatever the machine's own order.
        row[2 * i] = png_byte(v >> 8);
        row[2 * i + 1] = png_byte(v & 0xFF);
      } else if (bitDepth == 8) {
        row[i] = png_byte(v);
      } else {
        const size_t bit = i * size_t(bitDepth);
        // The leftmost pixel takes the highest bits. At depth 2, sample 1 starts at bit 2 and is
        // shifted by 8 - 2 - 2 = 4, so a value of 3 sets 0x30. A value too large for the depth
        // would spill into its neighbour.
        row[bit / 8] = png_byte(row[bit / 8] | (v << (8 - bitDepth - int(bit % 8))));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return true;
}

// ---- JPEG (libjpeg) ----

namespace {
// The manager must stay the first member: libjpeg keeps a pointer to it, and JpegTestErrorExit
// casts that pointer back to the whole struct to reach the jump buffer.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
// libjpeg does not expect error_exit to return, and its default one ends the process. The jump
// lets the test carry on with a failed result.
extern "C" void JpegTestErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1);
}
}  // namespace

namespace {

// The row buffer is made by the caller: no local of this frame, which
// setjmp returns to, is changed after setjmp.
bool WriteJpegRows(const std::string& path, const Pixels& pixels, bool adobeCmyk, std::vector<JSAMPLE>& row) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Zeroed so that a jump out of jpeg_create_compress leaves jpeg_destroy_compress with null
  // pointers and nothing to free.
  jpeg_compress_struct c{};
  JpegFailure failure{};
  c.err = jpeg_std_error(&failure.manager);
  // Set after jpeg_std_error, which fills in all the handlers and would overwrite this one.
  failure.manager.error_exit = JpegTestErrorExit;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = JDIMENSION(pixels.columns);
  c.image_height = JDIMENSION(pixels.rows);
  c.input_components = pixels.planes;
  c.in_color_space = pixels.planes == 1 ? JCS_GRAYSCALE : pixels.planes == 3 ? JCS_RGB : JCS_CMYK;
  // Derives the file's colour space from in_color_space, so that must be set first. It also resets
  // the Adobe marker and the quality, which is why both are chosen afterwards.
  jpeg_set_defaults(&c);
  if (pixels.planes == 4) c.write_Adobe_marker = adobeCmyk ? TRUE : FALSE;
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < pixels.rows; ++y) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = JSAMPLE(pixels.samples[size_t(y) * row.size() + i]);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&c, &pointer, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
  return true;
}

}  // namespace

bool WriteJpeg(const std::string& path, const Pixels& pixels, bool adobeCmyk) {
  std::vector<JSAMPLE> row(size_t(pixels.columns * pixels.planes));
  return WriteJpegRows(path, pixels, adobeCmyk, row);
}

// Decodes with libjpeg directly, to the file's default output colours or, with luma, to a single
// gray plane. A missing or broken file gives an empty Pixels.
Pixels DecodeJpeg(const std::string& path, bool luma) {
  Pixels p;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return p;
  jpeg_decompress_struct d{};
  JpegFailure failure{};
  d.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = JpegTestErrorExit;
  std::vector<JSAMPLE> row;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    // A new value instead of p, which may already hold the rows decoded before the error.
    return Pixels{};
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  // Must stand between jpeg_read_header, which sets the default output colours, and
  // jpeg_start_decompress, which fixes them. The output then has one component, and the size of
  // the row follows from that.
  if (luma) d.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&d);
  p.columns = int(d.output_width);
  p.rows = int(d.output_height);
  p.planes = d.output_components;
  row.resize(size_t(p.columns * p.planes));
  while (d.output_scanline < d.output_height) {
    JSAMPROW pointer = row.data();
    jpeg_read_scanlines(&d, &pointer, 1);
    p.samples.insert(p.samples.end(), row.begin(), row.end());
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return p;
}

// ---- TIFF (libtiff) ----

bool WriteTiff(const std::string& path, const Pixels& pixels, TiffKind kind, int bitDepth,
               const std::vector<uint16_t>& colormap, int orientation) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  const int planes = pixels.planes;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(pixels.columns));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(pixels.rows));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bitDepth));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(planes));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, kind == TiffKind::RgbSeparate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Zero leaves the tag out of the file altogether, which is different from writing orientation 1.
  if (orientation != 0) TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
  TIFFSetField(t, TIFFTAG_COMPRESSION, kind == TiffKind::Rgb ? COMPRESSION_LZW : COMPRESSION_NONE);
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  switch (kind) {
    case TiffKind::MinIsBlack:
    case TiffKind::Bilevel: photometric = PHOTOMETRIC_MINISBLACK; break;
    case TiffKind::MinIsWhite: photometric = PHOTOMETRIC_MINISWHITE; break;
    case TiffKind::Rgb:
    case TiffKind::RgbSeparate:
    case TiffKind::RgbTiled:
    case TiffKind::RgbAlpha: photometric = PHOTOMETRIC_RGB; break;
    case TiffKind::Cmyk: photometric = PHOTOMETRIC_SEPARATED; break;
    case TiffKind::CieLab: photometric = PHOTOMETRIC_CIELAB; break;
    case TiffKind::Palette: photometric = PHOTOMETRIC_PALETTE; break;
  }
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  if (kind == TiffKind::Cmyk) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  if (kind == TiffKind::RgbAlpha) {
    uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  std::vector<uint16_t> red, green, blue;
  if (kind == TiffKind::Palette) {
    // The colormap holds all reds, then all greens, then all blues, so it needs 3 x 2^bitDepth
    // entries. At 4 bits the greens start at 16 and the blues at 32.
    const size_t n = size_t(1) << bitDepth;
    red.assign(colormap.begin(), colormap.begin() + long(n));
    green.assign(colormap.begin() + long(n), colormap.begin() + long(2 * n));
    blue.assign(colormap.begin() + long(2 * n), colormap.begin() + long(3 * n));
    TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  const size_t bytesPerSample = size_t(bitDepth >= 8 ? bitDepth / 8 : 1);
  // Stores one sample, with index counted in samples from the start of the buffer. Packed depths
  // are ORed in from the high bits down, so callers clear the buffer before filling it.
  auto put = [&](std::vector<uint8_t>& buffer, size_t index, uint16_t v) {
    if (bitDepth == 16) {
      // libtiff takes 16-bit samples in the machine's byte order and sees to the file's order
      // itself, so no bytes are swapped here as they are for PNG.
      std::memcpy(buffer.data() + index * 2, &v, 2);
    } else if (bitDepth == 8) {
      buffer[index] = uint8_t(v);
    } else {
      const size_t bit = index * size_t(bitDepth);
      buffer[bit / 8] = uint8_t(buffer[bit / 8] | (v << (8 - bitDepth - int(bit % 8))));
    }
  };
  bool ok = true;
  if (kind == TiffKind::RgbTiled) {
    const uint32_t tile = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    std::vector<uint8_t> buffer(tile * tile * size_t(planes) * bytesPerSample);
    for (uint32_t ty = 0; ty < uint32_t(pixels.rows); ty += tile)
      for (uint32_t tx = 0; tx < uint32_t(pixels.columns); tx += tile) {
        std::fill(buffer.begin(), buffer.end(), 0);
        // A tile is written at its full 16 x 16 even where the image ends inside it. With 20
        // columns the tile at 16 gets four real columns, and the others keep the zeros from the
        // fill.
        for (uint32_t y = 0; y < tile && ty + y < uint32_t(pixels.rows); ++y)
          for (uint32_t x = 0; x < tile && tx + x < uint32_t(pixels.columns); ++x)
            for (int c = 0; c < planes; ++c)
              put(buffer, (y * tile + x) * size_t(planes) + size_t(c), pixels.At(int(tx + x), int(ty + y), c));
        ok = ok && TIFFWriteTile(t, buffer.data(), tx, ty, 0, 0) >= 0;
      }
  } else {
    // Two rows a strip spreads even small images over several strips: five rows make three, the
    // last one short.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(2));
    if (kind == TiffKind::RgbSeparate) {
      std::vector<uint8_t> buffer(size_t(pixels.columns) * bytesPerSample);
      // Planes are stored apart, so the whole of one plane is written before the next begins, and
      // each scanline holds a single component.
      for (int c = 0; c < planes; ++c)
        for (int y = 0; y < pixels.rows; ++y) {
          std::fill(buffer.begin(), buffer.end(), 0);
          for (int x = 0; x < pixels.columns; ++x) put(buffer, size_t(x), pixels.At(x, y, c));
          ok = ok && TIFFWriteScanline(t, buffer.data(), uint32_t(y), uint16_t(c)) >= 0;
        }
    } else {
      std::vector<uint8_t> buffer(size_t(pixels.columns * planes) * bytesPerSample + 1);
      for (int y = 0; y < pixels.rows; ++y) {
        std::fill(buffer.begin(), buffer.end(), 0);
        for (int x = 0; x < pixels.columns; ++x)
          for (int c = 0; c < planes; ++c) put(buffer, size_t(x * planes + c), pixels.At(x, y, c));
        ok = ok && TIFFWriteScanline(t, buffer.data(), uint32_t(y), 0) >= 0;
      }
    }
  }
  TIFFClose(t);
  return ok;
}

// ---- BMP, TGA (stb_image_write) ----

namespace {
// stb_image_write takes one byte per sample, interleaved as in Pixels. Only the low byte survives,
// so this suits 8-bit samples.
std::vector<uint8_t> Bytes(const Pixels& pixels) {
  std::vector<uint8_t> out;
  for (uint16_t v : pixels.samples) out.push_back(uint8_t(v));
  return out;
}
}  // namespace

bool WriteBmp(const std::string& path, const Pixels& pixels) {
  const std::vector<uint8_t> data = Bytes(pixels);
  return stbi_write_bmp(path.c_str(), pixels.columns, pixels.rows, pixels.planes, data.data()) != 0;
}

bool WriteTga(const std::string& path, const Pixels& pixels) {
  const std::vector<uint8_t> data = Bytes(pixels);
  return stbi_write_tga(path.c_str(), pixels.columns, pixels.rows, pixels.planes, data.data()) != 0;
}

// ---- PNM, GIF, PSD (by hand: the formats are small) ----

bool WritePnm(const std::string& path, const Pixels& pixels, uint32_t maxval, const std::string& header) {
  // A header passed in replaces the generated one entirely, so it must bring its own magic, size
  // and maxval. The maxval argument still decides below whether a sample takes one byte or two.
  std::string out = !header.empty() ? header
                                    : (pixels.planes == 1 ? "P5\n" : "P6\n") + std::to_string(pixels.columns) + " " +
                                          std::to_string(pixels.rows) + "\n" + std::to_string(maxval) + "\n";
  for (uint16_t v : pixels.samples) {
    if (maxval > 255) out += char(v >> 8);
    out += char(v & 0xFF);
  }
  WriteFileBytes(path, out);
  return true;
}

namespace {

void Le16(std::string& out, int v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}

void AppendColourTable(std::string& out, const std::vector<uint8_t>& paletteRgb) {
  // Pads with black to 256 entries, because the flag bytes written in WriteGif announce tables of
  // that size however short the palette is.
  for (size_t i = 0; i < 768; ++i) out += char(i < paletteRgb.size() ? paletteRgb[i] : 0);
}

// One frame's image data: nine-bit codes without using the table (a clear
// code every 250 pixels keeps the code width at nine bits), in sub-blocks.
void AppendFrameData(std::string& out, const std::vector<uint16_t>& indices) {
  out += char(8);  // LZW minimum code size
  std::vector<uint8_t> packed;
  uint32_t bitBuffer = 0;
  int bitCount = 0;
  auto emit = [&](uint32_t code) {
    // Codes are packed from the low bit up. The clear code 256 yields the byte 0x00 and leaves a
    // single 1 bit; index 5 then joins it as 1 | 5 << 1 = 0x0B, the next byte, with two bits left
    // over.
    bitBuffer |= code << bitCount;
    bitCount += 9;
    while (bitCount >= 8) {
      packed.push_back(uint8_t(bitBuffer & 0xFF));
      bitBuffer >>= 8;
      bitCount -= 8;
    }
  };
  int sinceClear = 0;
  emit(256);
  for (uint16_t v : indices) {
    // A decoder adds a table entry for each code after the first one following a clear. 250 pixels
    // fill entries 258 to 506, short of 512, where it would start reading ten-bit codes.
    if (sinceClear == 250) {
      emit(256);
      sinceClear = 0;
    }
    emit(v);
    ++sinceClear;
  }
  emit(257);
  if (bitCount > 0) packed.push_back(uint8_t(bitBuffer & 0xFF));
  // A sub-block's length is one byte, so 600 packed bytes go out as 255, 255 and 90. The zero
  // length after the loop ends the data.
  for (size_t i = 0; i < packed.size(); i += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - i);
    out += char(n);
    out.append(reinterpret_cast<const char*>(packed.data() + i), n);
  }
  out += '\0';
}

}  // namespace

bool WriteGif(const std::string& path, const Pixels& indices, const std::vector<uint8_t>& paletteRgb) {
  GifFile gif;
  gif.columns = indices.columns;
  gif.rows = indices.rows;
  gif.palette = paletteRgb;
  // One frame at the origin with no palette of its own, so it uses the global one; -1 leaves out
  // the transparency block.
  gif.frames.push_back(GifFrame{0, 0, indices, false, {}, -1});
  return WriteGif(path, gif);
}

bool WriteGif(const std::string& path, const GifFile& gif) {
  std::string out = "GIF89a";
  Le16(out, gif.columns);
  Le16(out, gif.rows);
  out += char(gif.palette.empty() ? 0x77 : 0xF7);  // global colour table of 256 entries, or none
  out += char(gif.background);
  out += '\0';
  if (!gif.palette.empty()) AppendColourTable(out, gif.palette);
  for (const GifFrame& frame : gif.frames) {
    if (frame.transparent >= 0) {
      // The length is given because the literal contains zero bytes, at which a plain conversion
      // would stop.
      out += std::string("\x21\xF9\x04\x01\x00\x00", 6);  // graphic control: a transparent colour
      out += char(frame.transparent);
      out += '\0';
    }
    out += ',';
    Le16(out, frame.left);
    Le16(out, frame.top);
    Le16(out, frame.indices.columns);
    Le16(out, frame.indices.rows);
    out += char((frame.interlaced ? 0x40 : 0) | (frame.palette.empty() ? 0 : 0x87));
    if (!frame.palette.empty()) AppendColourTable(out, frame.palette);
    // Rows in the order the file stores them. Interlacing takes four passes that together visit
    // every row once: ten rows go out as 0 8, 4, 2 6, 1 3 5 7 9.
    std::vector<uint16_t> order;
    const int columns = frame.indices.columns;
    auto addRow = [&](int y) {
      order.insert(order.end(), frame.indices.samples.begin() + y * columns,
                   frame.indices.samples.begin() + (y + 1) * columns);
    };
    if (frame.interlaced) {
      for (int y = 0; y < frame.indices.rows; y += 8) addRow(y);
      for (int y = 4; y < frame.indices.rows; y += 8) addRow(y);
      for (int y = 2; y < frame.indices.rows; y += 4) addRow(y);
      for (int y = 1; y < frame.indices.rows; y += 2) addRow(y);
    } else {
      for (int y = 0; y < frame.indices.rows; ++y) addRow(y);
    }
    AppendFrameData(out, order);
  }
  out += ';';
  WriteFileBytes(path, out);
  return true;
}

namespace {

// PackBits: runs of three or more equal bytes as repeat packets, the rest as
// literal packets, each at most 128 bytes.
std::string PackBits(const std::string& row) {
  std::string out;
  size_t i = 0;
  auto runAt = [&](size_t at) {
    size_t n = 1;
    while (at + n < row.size() && row[at + n] == row[at] && n < 128) ++n;
    return n;
  };
  while (i < row.size()) {
    const size_t run = runAt(i);
    if (run >= 3) {
      // The count byte of a repeat is 257 minus the run, so 3 becomes 254 and 128 becomes 129,
      // clear of the literal counts 0 to 127.
      out += char(257 - run);
      out += row[i];
      i += run;
      continue;
    }
    // Grows the literal until a run of three begins. The run at i is shorter than three here, so
    // at least one byte is taken and the outer loop advances. AABBB becomes 1 A A, then 254 B.
    size_t n = 0;
    while (i + n < row.size() && n < 128 && runAt(i + n) < 3) ++n;
    out += char(n - 1);
    out += row.substr(i, n);
    i += n;
  }
  return out;
}

}  // namespace

bool WritePsd(const std::string& path, const Pixels& pixels, int depth, bool runLength) {
  std::string out = "8BPS";
  // Takes its target because it fills both the file and the separate table of row lengths. PSD
  // numbers are high byte first, the reverse of Le16.
  auto be16 = [](std::string& to, int v) {
    to += char((v >> 8) & 0xFF);
    to += char(v & 0xFF);
  };
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xFF);
  };
  be16(out, 1);
  out.append(6, '\0');
  be16(out, pixels.planes);
  be32(uint32_t(pixels.rows));
  be32(uint32_t(pixels.columns));
  be16(out, depth);
  be16(out, 3);                  // RGB
  be32(0);                       // colour mode data
  be32(0);                       // image resources
  be32(0);                       // layers and masks
  be16(out, runLength ? 1 : 0);  // one plane after the other
  // The lengths of all rows in all planes precede the first row's data, so the two are gathered
  // apart and joined at the end. Three planes of four rows make twelve counts, 24 bytes.
  // Uncompressed files leave the counts out.
  std::string counts, data;
  for (int c = 0; c < pixels.planes; ++c)
    for (int y = 0; y < pixels.rows; ++y) {
      std::string row;
      for (int x = 0; x < pixels.columns; ++x) {
        if (depth == 16) row += char(pixels.At(x, y, c) >> 8);
        row += char(pixels.At(x, y, c) & 0xFF);
      }
      // Rows are packed one at a time, so no run crosses a row's end and each count covers exactly
      // one row.
      if (runLength) row = PackBits(row);
      be16(counts, int(row.size()));
      data += row;
    }
  out += (runLength ? counts : "") + data;
  WriteFileBytes(path, out);
  return true;
}

}  // namespace cli_test
