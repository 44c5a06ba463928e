// Resources: the image parser, the per-instance registry, LoadStringA,
// FindResourceA and friends, and LoadLibraryA, which registers the image it
// finds in the section kResourceSectionName of the file it loads.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "win32/standin/ElfSections.h"
#include "win32/standin/StandInInternal.h"

using win32_standin::SetLastErrorCode;

namespace {

constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorResourceDataNotFound = 1812;
constexpr DWORD kErrorResourceTypeNotFound = 1813;
constexpr DWORD kErrorResourceNameNotFound = 1814;

constexpr size_t kHeaderSize = sizeof(ResourceImageHeader);
constexpr size_t kEntrySize = sizeof(ResourceImageEntry);

// Assembles the value byte by byte, so `bytes` needs no alignment and the host's byte order does
// not matter: 34 12 00 00 (hex) reads as 0x1234. The caller makes sure that four bytes are there.
uint32_t ReadLe32(const unsigned char* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// One parsed entry. `data` points into the image and is not a copy, so a record is valid only as
// long as the image's memory is.
struct ResourceRecord {
  bool isName;
  uint32_t type;
  uint32_t id;
  uint32_t language;
  const unsigned char* data;
  uint32_t size;
};

// All entries of a well-formed image; false (and no entries) for a malformed one.
bool ParseImage(const void* image, size_t size, std::vector<ResourceRecord>& records) {
  records.clear();
  if (image == nullptr || size < kHeaderSize) return false;
  const auto* bytes = static_cast<const unsigned char*>(image);
  if (std::memcmp(bytes, "GMRS", 4) != 0 || ReadLe32(bytes + 4) != 1) return false;
  const uint32_t count = ReadLe32(bytes + 8);
  // Dividing the room left, instead of multiplying `count`, cannot overflow. With room for two
  // entries a count of 3 is refused, which also bounds the reserve() below by the real size of the
  // image.
  if (count > (size - kHeaderSize) / kEntrySize) return false;
  records.reserve(count);
  for (uint32_t index = 0; index < count; ++index) {
    const unsigned char* entry = bytes + kHeaderSize + size_t(index) * kEntrySize;
    const uint32_t offset = ReadLe32(entry + 16);
    const uint32_t length = ReadLe32(entry + 20);
    // The offset is tested first so that `size - offset` cannot wrap around. With size 100 and
    // offset 90, a length of 10 passes and 20 is refused; an empty entry may sit right at the end
    // of the image. One bad entry rejects the whole image.
    if (offset > size || length > size - offset) {
      records.clear();
      return false;
    }
    records.push_back({(ReadLe32(entry) & kResourceTypeIsName) != 0, ReadLe32(entry + 4), ReadLe32(entry + 8),
                       ReadLe32(entry + 12), bytes + offset, length});
  }
  return true;
}

// The first match in image order wins. The language is not compared, so of several entries that
// differ only in language the earliest is found.
const ResourceRecord* FindRecord(const std::vector<ResourceRecord>& records, bool isName, uint32_t type, uint32_t id) {
  for (const ResourceRecord& record : records)
    if (record.isName == isName && record.type == type && record.id == id) return &record;
  return nullptr;
}

// `image` points either into `owned` or at memory the registering caller keeps alive. `records` is
// filled once, by Register(), and must not change afterwards: growing the vector would move the
// records and break the HRSRC values handed out.
struct Registration {
  std::vector<unsigned char> owned;  // the copy LoadLibraryA keeps; empty otherwise
  const void* image = nullptr;
  size_t size = 0;
  std::vector<ResourceRecord> records;  // HRSRC values point at these
};

struct LoadedLibrary {
  void* dl = nullptr;
  // Successful LoadLibraryA calls not yet undone by FreeLibrary; at zero the entry is erased.
  int loads = 0;
};

// The one mutex guards both maps. It is not recursive, so code holding it must not call anything
// that may come back to register or unregister resources.
struct ResourceRegistry {
  std::mutex mutex;
  std::map<HINSTANCE, std::unique_ptr<Registration>> registrations;
  std::map<HMODULE, LoadedLibrary> libraries;
};

// Built in static storage and never destroyed, so that a module unregistering
// its resources while it is unloaded still finds it.
ResourceRegistry& Registry() {
  alignas(ResourceRegistry) static unsigned char storage[sizeof(ResourceRegistry)];
  static ResourceRegistry* registry = new (storage) ResourceRegistry;
  return *registry;
}

// The caller holds the registry's mutex. A malformed image is registered too, with no records, so
// lookups in it fail as not found. An earlier registration of the same instance is destroyed, and
// its HRSRC values with it.
void Register(ResourceRegistry& registry, HINSTANCE instance, std::unique_ptr<Registration> registration) {
  ParseImage(registration->image, registration->size, registration->records);
  registry.registrations[instance] = std::move(registration);
}

// Plain characters: a thread-local with a destructor would keep a module
// copy of the stand-in from being unloaded.
thread_local char lastLoadError[512];

void SetLoadError(const char* reason) {
  // strncpy() adds no terminator when the text fills the space, hence the line after it; a longer
  // reason is cut to 511 characters.
  std::strncpy(lastLoadError, reason, sizeof(lastLoadError) - 1);
  lastLoadError[sizeof(lastLoadError) - 1] = '\0';
}

// A resource type or name as given to FindResourceA: an integer, "#123", or
// (types only) a four-character name such as "PIPL", matched in upper case.
bool ParseResourceKey(LPCSTR key, bool allowName, bool& isName, uint32_t& value) {
  isName = false;
  // This test comes first because an integer key is no address and must not be read as a string.
  if (IS_INTRESOURCE(key)) {
    value = uint32_t(uintptr_t(key));
    return true;
  }
  if (key[0] == '#') {
    uint32_t number = 0;
    size_t digits = 0;
    for (const char* c = key + 1; *c != '\0'; ++c, ++digits) {
      // At most five digits, leading zeros included, so `number` cannot overflow before the range
      // check: "#65535" is accepted, while "#65536" and "#000001" are refused.
      if (*c < '0' || *c > '9' || digits >= 5) return false;
      number = number * 10 + uint32_t(*c - '0');
    }
    if (digits == 0 || number > 0xFFFF) return false;
    value = number;
    return true;
  }
  if (!allowName || std::strlen(key) != 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // The first character ends up in the highest byte: "pipl" is raised to "PIPL" and gives
    // 0x5049504C.
    value = (value << 8) | uint8_t(c);
  }
  isName = true;
  return true;
}

// The record `info` names among `module`'s resources, or null with
// ERROR_INVALID_HANDLE set. The caller holds the registry's mutex.
const ResourceRecord* RecordOf(ResourceRegistry& registry, HMODULE module, HRSRC info) {
  auto found = registry.registrations.find(module);
  if (found != registry.registrations.end()) {
    const auto* record = reinterpret_cast<const ResourceRecord*>(info);
    // `info` is only compared with the addresses of this module's records and not dereferenced
    // before one matches, so a handle from another module is refused.
    for (const ResourceRecord& candidate : found->second->records)
      if (&candidate == record) return record;
  }
  SetLastErrorCode(ERROR_INVALID_HANDLE);
  return nullptr;
}

// The library LoadLibraryA loaded as `module`, or null with
// ERROR_INVALID_HANDLE set. The caller holds the registry's mutex.
LoadedLibrary* LibraryOf(ResourceRegistry& registry, HMODULE module) {
  auto loaded = registry.libraries.find(module);
  if (module == nullptr || loaded == registry.libraries.end()) {
    SetLastErrorCode(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &loaded->second;
}

}  // namespace

// Works on the image alone, without the registry or its mutex, and parses it again on each call.
// `*data` points into `image`; either output may be null, and both stay untouched on failure.
bool Win32StandInFindResource(const void* image, size_t size, bool isName, uint32_t type, uint32_t id,
                              const unsigned char** data, uint32_t* dataSize) {
  std::vector<ResourceRecord> records;
  if (!ParseImage(image, size, records)) return false;
  const ResourceRecord* record = FindRecord(records, isName, type, id);
  if (record == nullptr) return false;
  if (data != nullptr) *data = record->data;
  if (dataSize != nullptr) *dataSize = record->size;
  return true;
}

// The image is not copied: it must stay in place and unchanged until the instance is unregistered
// or registered anew.
void Win32StandInRegisterResources(HINSTANCE instance, const void* image, size_t size) {
  auto registration = std::make_unique<Registration>();
  registration->image = image;
  registration->size = size;
  ResourceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  Register(registry, instance, std::move(registration));
}

void Win32StandInUnregisterResources(HINSTANCE instance) {
  ResourceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.registrations.erase(instance);
}

// The text belongs to the calling thread. It is empty once dlopen() has succeeded in LoadLibraryA,
// and the next failed load on the thread overwrites it.
const char* Win32StandInLastLoadError() { return lastLoadError; }

extern "C" int GM_WINAPI LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
  if (buffer == nullptr || bufferMax <= 0) {
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  ResourceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto found = registry.registrations.find(instance);
  if (found == registry.registrations.end()) {
    SetLastErrorCode(kErrorResourceDataNotFound);
    return 0;
  }
  const ResourceRecord* record = FindRecord(found->second->records, false, RT_STRING_ID, id);
  if (record == nullptr) {
    SetLastErrorCode(kErrorResourceNameNotFound);
    return 0;
  }
  // One byte is kept for the terminator: with `bufferMax` 5, an 8-byte string is cut to 4 bytes
  // and 4 is returned.
  const size_t copied = record->size < size_t(bufferMax - 1) ? record->size : size_t(bufferMax - 1);
  std::memcpy(buffer, record->data, copied);
  buffer[copied] = '\0';
  return int(copied);
}

extern "C" HRSRC GM_WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  bool typeIsName = false, nameIsName = false;
  uint32_t typeValue = 0, id = 0;
  if (type == nullptr || !ParseResourceKey(type, true, typeIsName, typeValue)) {
    SetLastErrorCode(kErrorResourceTypeNotFound);
    return nullptr;
  }
  if (name == nullptr || !ParseResourceKey(name, false, nameIsName, id)) {
    SetLastErrorCode(kErrorResourceNameNotFound);
    return nullptr;
  }
  ResourceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto found = registry.registrations.find(module);
  // A malformed image and an instance that was never registered look the same here. Having records
  // but no match gives the name error below, even when no entry has the type.
  if (found == registry.registrations.end() || found->second->records.empty()) {
    SetLastErrorCode(kErrorResourceDataNotFound);
    return nullptr;
  }
  const ResourceRecord* record = FindRecord(found->second->records, typeIsName, typeValue, id);
  if (record == nullptr) {
    SetLastErrorCode(kErrorResourceNameNotFound);
    return nullptr;
  }
  // The handle is the record's own address, so it ends with the registration.
  return reinterpret_cast<HRSRC>(const_cast<ResourceRecord*>(record));
}

extern "C" HGLOBAL GM_WINAPI LoadResource(HMODULE module, HRSRC info) {
  ResourceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const ResourceRecord* record = RecordOf(registry, module, info);
  if (record == nullptr) return nullptr;
  // No copy is made, so there is nothing to free; the address lasts as long as the image.
  return const_cast<unsigned char*>(record->data);
}

// As on Windows, a loaded resource's handle is its address.
extern "C" LPVOID GM_WINAPI LockResource(HGLOBAL data) { return data; }

extern "C" DWORD GM_WINAPI SizeofResource(HMODULE module, HRSRC info) {
  ResourceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const ResourceRecord* record = RecordOf(registry, module, info);
  if (record == nullptr) return 0;
  return record->size;
}

extern "C" HMODULE GM_WINAPI LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || fileName[0] == '\0') {
    SetLoadError("no module file named");
    SetLastErrorCode(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL keeps
  // the module's symbols from resolving those of libraries loaded later.
  void* dl = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    const char* reason = dlerror();
    SetLoadError(reason != nullptr ? reason : "the module could not be loaded");
    SetLastErrorCode(kErrorModNotFound);
    return nullptr;
  }
  lastLoadError[0] = '\0';
  // As on Windows, the module handle is the load address (the same value the
  // module sees as its own instance); the file path is the one the loader used.
  link_map* map = nullptr;
  const bool mapped = dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr;
  // The handle is the map key, so it must be the same for each load of one module. Where the load
  // address is 0, the dlopen() handle serves instead.
  HMODULE module = mapped && map->l_addr != 0 ? reinterpret_cast<HMODULE>(map->l_addr) : static_cast<HMODULE>(dl);
  const std::string filePath = mapped && map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : fileName;

  ResourceRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto loaded = registry.libraries.find(module);
    if (loaded != registry.libraries.end()) {
      // The dlopen() above raised the loader's own count too, so both counts stay in step and the
      // records already handed out are kept.
      ++loaded->second.loads;
      return module;
    }
  }
  auto registration = std::make_unique<Registration>();
  // Read without the mutex, so other threads are not held up by file access. The result is not
  // checked: a module without the section still loads.
  win32_standin::ReadElfSectionFromFile(filePath.c_str(), kResourceSectionName, registration->owned);
  registration->image = registration->owned.data();
  registration->size = registration->owned.size();
  std::lock_guard<std::mutex> guard(registry.mutex);
  LoadedLibrary& library = registry.libraries[module];
  library.dl = dl;
  // Another thread may have added the same module while the mutex was free. Only the first
  // registers; a later one just counts, and its copy of the section is dropped.
  if (++library.loads == 1) Register(registry, module, std::move(registration));
  return module;
}

extern "C" BOOL GM_WINAPI FreeLibrary(HMODULE module) {
  void* dl = nullptr;
  {
    ResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    LoadedLibrary* library = LibraryOf(registry, module);
    if (library == nullptr) return 0;
    // Copied out so that dlclose() runs after the mutex is released: unloading may run module code
    // that unregisters its resources, which would deadlock on a mutex still held.
    dl = library->dl;
    if (--library->loads == 0) {
      registry.libraries.erase(module);
      registry.registrations.erase(module);
    }
  }
  // Every LoadLibraryA made one dlopen(); each FreeLibrary undoes one.
  return dlclose(dl) == 0 ? 1 : 0;
}

extern "C" void* GM_WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  void* dl = nullptr;
  {
    ResourceRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    const LoadedLibrary* library = LibraryOf(registry, module);
    if (library == nullptr) return nullptr;
    dl = library->dl;
  }
  if (name == nullptr || IS_INTRESOURCE(name)) {  // no exports by ordinal here
    SetLastErrorCode(kErrorProcNotFound);
    return nullptr;
  }
  // Looked up outside the mutex, so the caller must not free the module meanwhile. The last error
  // is left alone on success.
  void* address = dlsym(dl, name);
  if (address == nullptr) SetLastErrorCode(kErrorProcNotFound);
  return address;
}
