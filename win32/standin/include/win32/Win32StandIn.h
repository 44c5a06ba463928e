// Extras of the Win32 stand-in that Windows has no name for: the UI provider
// a host installs, the resource image that a module carries, and fault hooks
// for tests. Only non-Windows builds have these. This is the stand-in's
// public header, the one of its headers that other parts may include.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/Win32Api.h"

#if defined(_WIN32)
#error "the Win32 stand-in is for non-Windows builds"
#endif

// ---- UI provider ----------------------------------------------------------
//
// MessageBoxA and GetSaveFileNameA go to the provider that the host process
// installs. A module carries its own private copy of the stand-in, so the
// provider is found by name in the process's global symbol scope: the host
// exports a variable `GlyphmillUiProviderSlot` (a Win32UiProvider*, default
// visibility; executables link with ENABLE_EXPORTS) and every copy of the
// stand-in looks it up with dlsym(RTLD_DEFAULT, ...) at each call.
//
// Without a provider a message box writes its text (converted from
// Windows-1252 to UTF-8) to standard error and answers IDOK, and a save dialog
// fails (returns 0).
struct Win32UiProvider {
  uint32_t version;  // kWin32UiProviderVersion
  void* context;     // handed back to every callback
  // Texts arrive as the module passed them (Windows-1252). Returns IDOK etc.
  int (*messageBox)(void* context, HWND owner, const char* text, const char* caption, UINT type);
  // Same contract as GetSaveFileNameA: non-zero when the user confirmed and
  // lpstrFile / lpstrFileTitle were filled within nMaxFile / nMaxFileTitle.
  BOOL (*getSaveFileName)(void* context, OPENFILENAMEA* ofn);
};

enum : uint32_t { kWin32UiProviderVersion = 1 };

#define GLYPHMILL_UI_PROVIDER_SLOT "GlyphmillUiProviderSlot"

// The provider currently visible to this copy of the stand-in, or null.
Win32UiProvider* Win32StandInFindUiProvider();

// Windows-1252 text to UTF-8, for showing texts in a UTF-8 terminal.
void Win32StandInAnsiToUtf8(const char* ansi, char* out, size_t outSize);

// ---- Files ------------------------------------------------------------------
//
// OpenFile, DeleteFileA, CreateFileA (GENERIC_WRITE without sharing, as
// CREATE_ALWAYS, CREATE_NEW or OPEN_EXISTING), GetFileType, CloseHandle,
// MoveFileExA (MOVEFILE_REPLACE_EXISTING at most), _lwrite and _lclose work
// on POSIX descriptors (an HFILE is one, never 0; OpenFile fails with 13 for
// a path its record cannot hold, the others with 206 for a path of MAX_PATH
// characters or more). Share modes are emulated with flock(): OF_SHARE_EXCLUSIVE
// (and the deny modes) hold an exclusive lock for the handle's life, other
// opens a shared one; a conflicting open or delete fails with 32 before it
// changes anything. As on Windows, a read-only file (no write permission
// bits) and a folder are neither deleted, opened for writing nor replaced
// (5), and a file that any handle holds open is not replaced (5). Only
// regular files are touched at all: a device, fifo, socket or symbolic link
// at the path fails with 5 and stays as it is.

// ---- Resources ------------------------------------------------------------
//
// A module built for a non-Windows platform carries its resources in one
// image, placed in the ELF section kResourceSectionName. The image is:
//
//   header:  char magic[4] = "GMRS"; uint32 version = 1; uint32 count
//   entries: count times ResourceImageEntry (24 bytes each), sorted by
//            (type, id, language)
//   data:    the entries' bytes, each at its offset from the image start
//
// All integers are little-endian. A type or name given as a number is stored
// as that number; a type given as a string (PIPL, AETE) is stored as its
// four characters in a 32-bit code (character order, MSB first) with the
// top bit of kResourceTypeIsName set in typeFlags. String-table entries have
// type RT_STRING_ID and the string's own id, and hold the text in the ANSI
// code page without a terminating NUL (Windows keeps them in blocks of 16;
// the stand-in keeps them one by one).
#define kResourceSectionName ".glyphmill_rsrc"

struct ResourceImageHeader {
  char magic[4];
  uint32_t version;
  uint32_t count;
};

enum : uint32_t { kResourceTypeIsName = 1u };

struct ResourceImageEntry {
  uint32_t typeFlags;  // kResourceTypeIsName when `type` is a four-character name
  uint32_t type;       // RT_STRING_ID, or the name's code, e.g. 'PIPL'
  uint32_t id;
  uint32_t language;  // 1033
  uint32_t offset;    // from the image start
  uint32_t size;
};
static_assert(sizeof(ResourceImageHeader) == 12, "resource image header");
static_assert(sizeof(ResourceImageEntry) == 24, "resource image entry");

// Makes the resources of `image` known for `instance`: LoadStringA and
// FindResourceA on that instance then read from it. The image must stay valid
// while the instance is registered. A module registers its own image when it
// is loaded; LoadLibraryA registers the image it finds in the file it loads.
void Win32StandInRegisterResources(HINSTANCE instance, const void* image, size_t size);
void Win32StandInUnregisterResources(HINSTANCE instance);

// Checks an image and finds one entry. `type` is RT_STRING_ID or a name code
// (with isName). Returns false for a malformed image or a missing entry.
bool Win32StandInFindResource(const void* image, size_t size, bool isName, uint32_t type, uint32_t id,
                              const unsigned char** data, uint32_t* dataSize);

// Finds the section `name` in an ELF file held in memory (ELF32 or ELF64,
// either byte order), as LoadLibraryA does on the file it loads. False for a
// malformed file or a missing section; a section of type NOBITS has no bytes
// in the file and is not found.
bool Win32StandInFindElfSection(const void* file, size_t fileSize, const char* name, size_t* offset, size_t* size);

// Why the last LoadLibraryA on this thread failed (the loader's message), or
// "" after a success.
const char* Win32StandInLastLoadError();

// ---- Fault hooks, for tests -------------------------------------------------
//
// Counters count down on each call of the named kind; the call on which a
// counter reaches zero fails (and the counter is then disarmed). 0 disarms.
struct Win32StandInFaults {
  int failGlobalAllocAt;  // GlobalAlloc returns null
  int failGlobalLockAt;   // GlobalLock returns null
  int failWriteAt;        // _lwrite returns HFILE_ERROR having written nothing
  int shortWriteAt;       // _lwrite writes half and reports that count
  int failCloseAt;        // _lclose returns HFILE_ERROR (the file is still closed)
  int failOpenAt;         // OpenFile returns HFILE_ERROR with nErrCode 5 (DeleteFileA,
                          // CreateFileA and MoveFileExA count here too and fail with code 5)
};

// The faults of this copy of the stand-in. Tests that link the core library
// statically reach it directly.
Win32StandInFaults& Win32StandInFaultHooks();
// Live global memory blocks, for leak checks.
size_t Win32StandInLiveGlobalBlocks();
