// JPEG through libjpeg-turbo, one scanline at a time. A YCbCr file read as
// gray yields its luma channel, which libjpeg decodes without upsampling or
// converting the chroma. CMYK files written
// with Adobe's marker hold inverted samples (255 no ink), which is the
// host's CMYK form already; other CMYK files are inverted here.
//
// libjpeg reports fatal errors through longjmp, so the functions that call
// it keep no objects with destructors on their frames. Corrupt-data warnings
// that mean lost rows (a truncated file, a broken entropy stream) count as
// errors: the decoder would otherwise fill what is missing with gray.
//
// A progressive (or otherwise multi-scan) file is decoded through a buffer
// of every block's coefficients, the whole image's: its size is checked
// against kMaxDecodedBytes when the file is opened, and libjpeg's memory
// manager is held to the same limit for whatever else it allocates.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "ReaderSupport.h"

namespace glyphmill::cli {
namespace {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool failed;
  // The iMCU row (a row of MCUs: max_v_samp_factor block rows of the file)
  // being decoded when data was found lost; read only when the rows fail.
  long lostInIMcuRow;
};

long IMcuRowBeingDecoded(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return -1;
  return long(reinterpret_cast<const jpeg_decompress_struct*>(cinfo)->input_iMCU_row);
}

extern "C" void JpegErrorExit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE) {
    // Past max_memory_to_use libjpeg would go to a backing store, which
    // this build has none of, or it ran out of memory.
    std::snprintf(errors->message, sizeof errors->message,
                  "decoding it needs more memory than the %llu MiB glyphmill takes to decode an image",
                  static_cast<unsigned long long>(kMaxDecodedBytes >> 20));
  } else {
    (*cinfo->err->format_message)(cinfo, errors->message);
  }
  errors->failed = true;
  errors->lostInIMcuRow = IMcuRowBeingDecoded(cinfo);
  std::longjmp(errors->jump, 1);
}

extern "C" void JpegEmitMessage(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  const bool dataLost =
      code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC || code == JWRN_HUFF_BAD_CODE;
  if (level < 0 && dataLost && !errors->failed) {
    (*cinfo->err->format_message)(cinfo, errors->message);
    errors->failed = true;
    // Rows are decoded an iMCU row at a time, whatever the output's scale;
    // the one being decoded holds the lost data.
    errors->lostInIMcuRow = IMcuRowBeingDecoded(cinfo);
  }
}

// The orientation in the file's EXIF segment; 1 when there is none.
int JpegExifOrientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6) continue;
    if (std::memcmp(marker->data, "Exif\0\0", 6) != 0) continue;
    return ExifOrientation(marker->data + 6, marker->data_length - 6);
  }
  return 1;
}

class JpegReader final : public ImageReader {
 public:
  ~JpegReader() override { Close(); }

  bool Open(const std::string& path, std::string& error) {
    path_ = path;
    if (!Start()) {
      error = "is not a readable JPEG file: " + std::string(errors_.message);
      return false;
    }
    layout_.format = "JPEG";
    layout_.orientation = JpegExifOrientation(cinfo_);
    layout_.rows = int32_t(cinfo_.image_height);
    layout_.columns = int32_t(cinfo_.image_width);
    layout_.bitsPerSample = 8;
    if (!CheckCoefficientBuffer(error)) return false;
    // libjpeg's rows of work: each component's MCU rows with their context
    // above and below, upsampled and colour-converted, a few times over.
    heldBytes_ += uint64_t(cinfo_.image_width) * uint64_t(cinfo_.num_components) * uint64_t(cinfo_.max_v_samp_factor) *
                  DCTSIZE * 4;
    switch (cinfo_.out_color_space) {
      case JCS_GRAYSCALE:
        layout_.model = ColorModel::Gray;
        layout_.colorPlanes = 1;
        break;
      case JCS_CMYK:
        layout_.model = ColorModel::CMYK;
        layout_.colorPlanes = 4;
        break;
      default:
        layout_.model = ColorModel::RGB;
        layout_.colorPlanes = 3;
        break;
    }
    return true;
  }

  bool ReadAsGray() override {
    if (layout_.model == ColorModel::Gray) return true;
    if (!open_ || started_ || nextRow_ != 0 || cinfo_.jpeg_color_space != JCS_YCbCr) return false;
    lumaOnly_ = true;
    cinfo_.out_color_space = JCS_GRAYSCALE;
    layout_.model = ColorModel::Gray;
    layout_.colorPlanes = 1;
    return true;
  }

  // libjpeg-turbo's DCT scaling: the smallest M/8 (M from 1 to 7) whose
  // output is still at least the size asked for. It decodes fewer
  // coefficients and skips most of the inverse transform.
  bool DecodeReduced(int32_t minColumns, int32_t minRows) override {
    if (!open_ || started_ || nextRow_ != 0) return false;
    for (unsigned scale = 1; scale < 8; ++scale) {
      unsigned columns = 0, rows = 0;
      if (!OutputSizeAt(scale, columns, rows)) break;
      if (int64_t(columns) >= minColumns && int64_t(rows) >= minRows) {
        scaleNum_ = scale;
        layout_.columns = int32_t(columns);
        layout_.rows = int32_t(rows);
        return true;
      }
    }
    cinfo_.scale_num = scaleNum_;
    cinfo_.scale_denom = 8;
    return false;
  }

  uint64_t HeldBytes() const override { return heldBytes_; }

 protected:
  bool ReadFileRow(int32_t row, uint8_t* out) override {
    if (row < nextRow_ || !open_) {
      if (!Start()) {
        error_ = std::string("the file cannot be read again: ") + errors_.message;
        return false;
      }
    }
    if (!started_ && !StartDecompress()) {
      error_ = std::string("the image data cannot be decoded: ") + errors_.message;
      return false;
    }
    while (nextRow_ <= row) {
      if (!ReadScanline()) {
        error_ = FailedRows() + " cannot be decoded: " + errors_.message;
        return false;
      }
      ++nextRow_;
    }
    const size_t samples = size_t(layout_.columns) * size_t(layout_.colorPlanes);
    if (layout_.model == ColorModel::CMYK && !cinfo_.saw_Adobe_marker) {
      for (size_t i = 0; i < samples; ++i) out[i] = uint8_t(255 - scanline_[i]);
    } else {
      std::memcpy(out, scanline_.data(), samples);
    }
    if (nextRow_ == layout_.rows) Finish();
    return true;
  }

 private:
  // A file of several scans keeps every component's coefficients, 64
  // two-byte values a block, in blocks rounded up to whole MCUs: what
  // jpeg_start_decompress will ask for.
  bool CheckCoefficientBuffer(std::string& error) {
    if (!jpeg_has_multiple_scans(&cinfo_)) return true;
    DecodeMemory memory;
    for (int c = 0; c < cinfo_.num_components; ++c) {
      const jpeg_component_info& component = cinfo_.comp_info[c];
      auto roundUp = [](uint64_t value, uint64_t multiple) {
        return multiple > 0 ? (value + multiple - 1) / multiple * multiple : value;
      };
      memory.Add({roundUp(component.width_in_blocks, uint64_t(component.h_samp_factor)),
                  roundUp(component.height_in_blocks, uint64_t(component.v_samp_factor)), DCTSIZE2, sizeof(JCOEF)});
    }
    const std::string size = std::to_string(cinfo_.image_width) + " x " + std::to_string(cinfo_.image_height);
    heldBytes_ = memory.Bytes();
    return memory.Check("is a JPEG file of several scans (progressive) of " + size + " pixels, whose coefficients",
                        error);
  }

  // The decoded size at scale/8, as jpeg_calc_output_dimensions finds it.
  bool OutputSizeAt(unsigned scale, unsigned& columns, unsigned& rows) {
    if (setjmp(errors_.jump)) return false;
    cinfo_.scale_num = scale;
    cinfo_.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo_);
    columns = cinfo_.output_width;
    rows = cinfo_.output_height;
    return !errors_.failed;
  }

  // Opens the file and reads the header; false with errors_.message.
  bool Start() {
    Close();
    std::memset(&errors_, 0, sizeof errors_);
    errors_.lostInIMcuRow = -1;
    file_ = std::fopen(path_.c_str(), "rb");
    if (!file_) {
      std::snprintf(errors_.message, sizeof errors_.message, "%s", std::strerror(errno));
      return false;
    }
    cinfo_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = JpegErrorExit;
    errors_.manager.emit_message = JpegEmitMessage;
    if (setjmp(errors_.jump)) {
      Close();
      return false;
    }
    jpeg_create_decompress(&cinfo_);
    open_ = true;
    cinfo_.mem->max_memory_to_use = long(kMaxDecodedBytes);
    jpeg_stdio_src(&cinfo_, file_);
    jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);  // EXIF, for its orientation
    jpeg_read_header(&cinfo_, TRUE);
    cinfo_.scale_num = scaleNum_;
    cinfo_.scale_denom = 8;
    if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK) {
      cinfo_.out_color_space = JCS_CMYK;
    } else if (cinfo_.jpeg_color_space == JCS_GRAYSCALE || lumaOnly_) {
      cinfo_.out_color_space = JCS_GRAYSCALE;
    } else {
      cinfo_.out_color_space = JCS_RGB;
    }
    nextRow_ = 0;
    return !errors_.failed;
  }

  bool StartDecompress() {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    scanline_.assign(size_t(cinfo_.output_width) * size_t(cinfo_.output_components), 0);
    started_ = true;
    return !errors_.failed && cinfo_.output_components == layout_.colorPlanes &&
           int64_t(cinfo_.output_width) == layout_.columns && int64_t(cinfo_.output_height) == layout_.rows;
  }

  bool ReadScanline() {
    if (setjmp(errors_.jump)) return false;
    JSAMPROW rowPointer = scanline_.data();
    if (jpeg_read_scanlines(&cinfo_, &rowPointer, 1) != 1) {
      std::snprintf(errors_.message, sizeof errors_.message, "the decoder gave no row");
      return false;
    }
    return !errors_.failed;
  }

  // The file's rows whose data was lost, "rows 848-863": those of the iMCU
  // row being decoded, the same at every scale (a row asked for may come
  // before it, when the upsampling of its colours looks a row of MCUs
  // ahead). Else the row asked for, as a file row at full scale.
  std::string FailedRows() const {
    const uint64_t height = uint64_t(cinfo_.image_height);
    const uint64_t iMcuRows = uint64_t(std::max(1, cinfo_.max_v_samp_factor)) * DCTSIZE;
    if (errors_.lostInIMcuRow >= 0 && uint64_t(errors_.lostInIMcuRow) * iMcuRows < height) {
      const uint64_t first = uint64_t(errors_.lostInIMcuRow) * iMcuRows;
      const uint64_t last = std::min(first + iMcuRows, height) - 1;
      return first == last ? "row " + std::to_string(first)
                           : "rows " + std::to_string(first) + "-" + std::to_string(last);
    }
    if (scaleNum_ == 8) return "row " + std::to_string(nextRow_);
    const uint64_t first = uint64_t(nextRow_) * height / uint64_t(layout_.rows);
    const uint64_t last = std::max(first, (uint64_t(nextRow_) + 1) * height / uint64_t(layout_.rows) - 1);
    return "rows " + std::to_string(first) + "-" + std::to_string(last);
  }

  void Finish() {
    // What follows the last row (a missing end marker, trailing bytes) does
    // not change the pixels already delivered.
    if (!setjmp(errors_.jump)) jpeg_abort_decompress(&cinfo_);
    Close();
  }

  void Close() {
    if (open_) jpeg_destroy_decompress(&cinfo_);
    open_ = false;
    started_ = false;
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  std::string path_;
  FILE* file_ = nullptr;
  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_{};
  bool open_ = false;
  bool started_ = false;
  bool lumaOnly_ = false;  // a YCbCr file read as gray: its Y channel
  unsigned scaleNum_ = 8;  // decoded at scaleNum_ / 8 of its size (DecodeReduced)
  int32_t nextRow_ = 0;
  std::vector<JSAMPLE> scanline_;
  uint64_t heldBytes_ = 0;  // the coefficients of a file of several scans, libjpeg's rows of work
};

}  // namespace

std::unique_ptr<ImageReader> OpenJpegFile(const std::string& path, std::string& error) {
  return OpenWith<JpegReader>(path, error);
}

}  // namespace glyphmill::cli
