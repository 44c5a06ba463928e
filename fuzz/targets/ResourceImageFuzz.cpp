// A module file's resources as a host reads them before running any code:
// the resource image ("GMRS"), the whole check of an export module, the
// Win32 stand-in's own lookups (FindResource on an image, ELF sections), and
// the file reader (ELF or PE) on the same bytes through a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gmhost/ModuleResources.h"
#include "host/PIExport.h"
#include "win32/Win32StandIn.h"

namespace {

void CheckModule(const std::optional<gmhost::ModuleResources>& resources) {
  if (!resources) return;
  std::string error;
  const auto module = gmhost::CheckExportModule(*resources, error);
  if (!module && error.empty()) {
    std::fprintf(stderr, "ResourceImageFuzz: a module was refused without a message\n");
    std::abort();
  }
  (void)resources->FindNamed(FourCC('P', 'I', 'P', 'L'), 16000);
  (void)resources->AllNamed(FourCC('A', 'E', 'T', 'E'));
}

// The bytes as a file that ReadModuleResources can open by path.
int MemoryFile(const std::vector<uint8_t>& bytes) {
  const int fd = memfd_create("module", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) {
      close(fd);
      return -1;
    }
    done += size_t(written);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  std::string error;
  CheckModule(gmhost::ParseResourceImage(bytes.data(), bytes.size(), error));

  const unsigned char* found = nullptr;
  uint32_t foundSize = 0;
  const struct {
    bool isName;
    uint32_t type, id;
  } lookups[] = {{true, FourCC('P', 'I', 'P', 'L'), 16000},
                 {true, FourCC('A', 'E', 'T', 'E'), 16000},
                 {false, 6, 16000},
                 {false, 6, 16992}};
  for (const auto& lookup : lookups) {
    if (Win32StandInFindResource(bytes.data(), bytes.size(), lookup.isName, lookup.type, lookup.id, &found,
                                 &foundSize)) {
      if (found < bytes.data() || found + foundSize > bytes.data() + bytes.size()) {
        std::fprintf(stderr, "ResourceImageFuzz: a resource lies outside the image\n");
        std::abort();
      }
    }
  }
  size_t offset = 0, sectionSize = 0;
  if (Win32StandInFindElfSection(bytes.data(), bytes.size(), kResourceSectionName, &offset, &sectionSize)) {
    if (offset > size || sectionSize > size - offset) {
      std::fprintf(stderr, "ResourceImageFuzz: a section lies outside the file\n");
      std::abort();
    }
  }

  const int fd = MemoryFile(bytes);
  if (fd >= 0) {
    std::string fileError;
    CheckModule(gmhost::ReadModuleResources("/proc/self/fd/" + std::to_string(fd), fileError));
    close(fd);
  }
  return 0;
}
