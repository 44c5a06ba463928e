// Writes rgba-10bit-5792.avif: a flat 5792 x 5792 AVIF of 10-bit 4:4:4
// samples with a 10-bit alpha plane, the largest of its kind within the
// decode limit (about 1 KB, since it is flat). Its AV1 data is made with
// libaom and its boxes are written here, as libheif's own AV1 encoder in
// Debian 12 fails on 10-bit input. The image is committed; build and run
// this only to change it:
//
//   g++ -O2 tests/cli/images/make-edge-avif.cpp -o make-edge-avif -laom
//   ./make-edge-avif 5792 5792 tests/cli/images/rgba-10bit-5792.avif
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One frame of flat samples, 10 bits, 4:4:4 (profile 1) or monochrome
// (profile 0), as AV1 OBUs without the temporal delimiter.
std::string Encode(unsigned width, unsigned height, bool monochrome) {
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_ALL_INTRA);
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_bit_depth = AOM_BITS_10;
  cfg.g_input_bit_depth = 10;
  cfg.g_profile = monochrome ? 0 : 1;
  cfg.monochrome = monochrome;
  cfg.g_limit = 1;
  aom_codec_ctx_t codec;
  if (aom_codec_enc_init(&codec, iface, &cfg, AOM_CODEC_USE_HIGHBITDEPTH) != AOM_CODEC_OK) std::exit(1);
  aom_codec_control(&codec, AOME_SET_CPUUSED, 9);
  aom_image_t* image = aom_img_alloc(nullptr, AOM_IMG_FMT_I44416, width, height, 16);
  image->bit_depth = 10;
  image->monochrome = monochrome;
  for (int plane = 0; plane < 3; ++plane)
    for (unsigned y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(image->planes[plane] + size_t(y) * size_t(image->stride[plane]));
      for (unsigned x = 0; x < width; ++x) row[x] = uint16_t(plane == 0 ? (monochrome ? 700 : 300) : 512);
    }
  std::string out;
  for (aom_image_t* frame : {image, static_cast<aom_image_t*>(nullptr)}) {
    if (aom_codec_encode(&codec, frame, 0, 1, 0) != AOM_CODEC_OK) std::exit(1);
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&codec, &iter))
      if (packet->kind == AOM_CODEC_CX_FRAME_PKT)
        out.append(static_cast<const char*>(packet->data.frame.buf), packet->data.frame.sz);
  }
  aom_img_free(image);
  aom_codec_destroy(&codec);
  if (!out.empty() && ((out[0] >> 3) & 15) == 2) out.erase(0, 2);  // OBU_TEMPORAL_DELIMITER
  return out;
}

std::string Big16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string Big32(uint32_t v) { return Big16(v >> 16) + Big16(v & 0xFFFF); }
std::string Box(const std::string& type, const std::string& body) {
  return Big32(uint32_t(8 + body.size())) + type + body;
}
std::string FullBox(const std::string& type, int version, const std::string& body) {
  return Box(type, std::string(1, char(version)) + std::string(3, '\0') + body);
}
std::string Av1Config(bool monochrome) {
  const char profileAndLevel = char((monochrome ? 0 : 1) << 5 | 31);
  const char depthAndChroma = char(0x40 | (monochrome ? 0x1C : 0));  // high_bitdepth, monochrome, 4:0:0
  return Box("av1C", std::string{char(0x81), profileAndLevel, depthAndChroma, '\0'});
}

std::string Avif(unsigned width, unsigned height) {
  const std::string color = Encode(width, height, false), alpha = Encode(width, height, true);
  const std::string ftyp = Box("ftyp", std::string("avif") + Big32(0) + "avifmif1miaf");
  const auto meta = [&](uint32_t data) {
    const std::string iloc = FullBox("iloc", 0,
                                     std::string{char(0x44), '\0'} + Big16(2) + Big16(1) + Big16(0) + Big16(1) +
                                         Big32(data) + Big32(uint32_t(color.size())) + Big16(2) + Big16(0) + Big16(1) +
                                         Big32(data + uint32_t(color.size())) + Big32(uint32_t(alpha.size())));
    const std::string iinf = FullBox("iinf", 0,
                                     Big16(2) + FullBox("infe", 2, Big16(1) + Big16(0) + "av01" + "Color" + '\0') +
                                         FullBox("infe", 2, Big16(2) + Big16(0) + "av01" + "Alpha" + '\0'));
    const std::string ipco =
        Box("ipco", FullBox("ispe", 0, Big32(width) + Big32(height)) + FullBox("pixi", 0, std::string{3, 10, 10, 10}) +
                        Av1Config(false) + FullBox("pixi", 0, std::string{1, 10}) + Av1Config(true) +
                        FullBox("auxC", 0, std::string("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha") + '\0'));
    // Item 1: ispe, pixi, av1C (essential); item 2: ispe, pixi, av1C, auxC.
    const std::string ipma = FullBox(
        "ipma", 0,
        Big32(2) + Big16(1) + std::string{3, 1, 2, char(0x83)} + Big16(2) + std::string{4, 1, 4, char(0x85), 6});
    return FullBox("meta", 0,
                   FullBox("hdlr", 0, Big32(0) + "pict" + std::string(13, '\0')) + FullBox("pitm", 0, Big16(1)) + iloc +
                       iinf + FullBox("iref", 0, Box("auxl", Big16(2) + Big16(1) + Big16(1))) +
                       Box("iprp", ipco + ipma));
  };
  const uint32_t data = uint32_t(ftyp.size() + meta(0).size() + 8);
  return ftyp + meta(data) + Box("mdat", color + alpha);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string file = Avif(unsigned(std::atoi(argv[1])), unsigned(std::atoi(argv[2])));
  FILE* out = std::fopen(argv[3], "wb");
  if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) return 1;
  return 0;
}
