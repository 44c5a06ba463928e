// The image readers through the host: any bytes as an image file (with the
// ".tga" name now and then, since TGA has no signature), opened by the
// command's reader, then exported through the host library and the module
// without dialog into a scratch folder.
//
// A file that cannot be read must be refused with a message. A file whose
// header claims a size must serve rows of that size, or fail a row with a
// message, which the host turns into a failed band: the export then reports
// a code and leaves no file; a complete export leaves exactly one line per
// row.
//
// Every file the readers accept is read the way the command reads it: the
// document decodes its rows ahead on its own thread (PrefetchedImage). Files
// of up to kExportedSamples are exported through the host and the module;
// larger ones (the text would take long to write) have their rows read
// through the same document, in order up to kReadSamples and then the last
// row out of order, so that every buffer a reader sizes from its header is
// allocated. scripts/fuzz.sh runs this target under a memory limit just above
// the readers' decode limit (-malloc_limit_mb, -rss_limit_mb): an allocation
// the limit did not bound is a finding.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DocumentImage.h"
#include "images/ImageFile.h"
#include "ModeConversion.h"
#include "gmhost/Host.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ImageReadersFuzz: %s\n", what.c_str());
  std::abort();
}

const fs::path& Scratch() {
  static const fs::path folder = [] {
    char pattern[] = "/tmp/glyphmill-fuzz-images-XXXXXX";
    if (mkdtemp(pattern) == nullptr) Fail("no scratch folder");
    return fs::path(pattern);
  }();
  return folder;
}

// Exports of at most this many samples run through the host.
constexpr int64_t kExportedSamples = int64_t(1) << 20;
// Larger documents have this many samples of rows read in order.
constexpr int64_t kReadSamples = int64_t(1) << 24;

// Reads the rows of a document too large to export, as the host would.
void ReadRows(glyphmill::cli::DocumentImage& document) {
  const int32_t rows = document.Rows();
  const size_t rowBytes = size_t(document.Columns()) * size_t(document.Planes());
  std::vector<uint8_t> row(rowBytes);
  int64_t samples = 0;
  for (int32_t y = 0; y < rows; ++y) {
    if (!document.ReadRow(y, row.data())) {
      if (document.Error().empty()) Fail("a row failed without a message");
      return;
    }
    samples += int64_t(rowBytes);
    if (samples >= kReadSamples && y + 1 < rows) {
      if (!document.ReadRow(rows - 1, row.data()) && document.Error().empty()) Fail("a row failed without a message");
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool asTga = (data[0] & 0x80) != 0;
  const fs::path image = Scratch() / (asTga ? "input.tga" : "input.img");
  {
    std::ofstream file(image, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  std::string error;
  std::unique_ptr<glyphmill::cli::ImageReader> reader = glyphmill::cli::OpenImageFile(image.string(), error);
  // Upright, as the command serves it (every second input keeps the stored order).
  if (reader && (data[0] & 2) == 0) reader = glyphmill::cli::UprightImage(std::move(reader), error);
  if (!reader) {
    if (error.empty()) Fail("refused without a message");
    return 0;
  }
  const glyphmill::cli::ImageLayout layout = reader->Layout();
  if (layout.rows < 0 || layout.columns < 0) Fail("negative size");
  // The readers open files up to their own limit; a document past the
  // host's is refused before it is decoded, as the command refuses it when
  // no resizing brings it within.
  if (reader->Rows() > glyphmill::cli::kMaxFileSide || reader->Columns() > glyphmill::cli::kMaxFileSide)
    Fail("a size past the readers' limit was accepted");
  if (!glyphmill::cli::FitsDocument(reader->Columns(), reader->Rows(), error)) {
    if (error.empty()) Fail("refused without a message");
    return 0;
  }
  const int64_t samples = int64_t(reader->Rows()) * reader->Columns() * reader->Planes();

  const int16_t mode = glyphmill::cli::DefaultMode(layout.model);
  auto document = std::make_shared<glyphmill::cli::DocumentImage>(std::move(reader), mode, (data[0] & 1) != 0,
                                                                  /*decodeAhead=*/true);
  if (samples > kExportedSamples) {
    ReadRows(*document);
    return 0;
  }
  gmhost::Host host(&PluginMain);
  host.SetLogging(false);
  const fs::path documentPath = Scratch() / "photo.psd";
  const fs::path output = Scratch() / "photo.txt";
  std::error_code ignored;
  fs::remove(output, ignored);
  host.SetDocument(mode, document, documentPath.string());
  host.SetPlayback(nullptr, plugInDialogDontDisplay);  // no dialog: the path is the document's
  const int16_t result = host.RunExport(4);

  const bool exists = fs::exists(output, ignored);
  if (result != 0) {
    if (exists) Fail("a failed export left its file");
    return 0;
  }
  if (mode == plugInModeBitmap) return 0;
  if (!exists) Fail("a successful export left no file");
  const uint64_t line = uint64_t(document->Columns()) * uint64_t(document->Planes()) + 1;
  if (fs::file_size(output, ignored) != uint64_t(document->Rows()) * line) Fail("the text has the wrong size");
  return 0;
}
