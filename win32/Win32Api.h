// The few Win32 types and calls that Glyphmill uses, declared by us.
//
// On Windows these names bind to the system DLLs (KERNEL32, USER32, COMDLG32)
// and the C runtime through the MinGW import libraries. Elsewhere the Win32
// stand-in library (win32/standin) implements them with the Windows behaviour
// the module relies on. The module's code is the same for both.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define GM_WINAPI __stdcall
#define GM_WINIMPORT __declspec(dllimport)
#else
#define GM_WINAPI
#define GM_WINIMPORT
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef size_t SIZE_T;
typedef intptr_t LPARAM;
typedef uintptr_t WPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;
typedef void* HANDLE;
typedef void* HGLOBAL;
typedef struct GmHINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct GmHWND__* HWND;
typedef struct GmHRSRC__* HRSRC;
typedef int HFILE;

#define HFILE_ERROR (-1)

// Global memory
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// OpenFile
#define OFS_MAXPATHNAME 128
#define OF_READ 0x0000u
#define OF_WRITE 0x0001u
#define OF_READWRITE 0x0002u
#define OF_SHARE_EXCLUSIVE 0x0010u
#define OF_DELETE 0x0200u
#define OF_CREATE 0x1000u
#define OF_EXIST 0x4000u

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_INVALID_DATA 13
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_WRITE_FAULT 29
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_NAME 123
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206

struct OFSTRUCT {
  BYTE cBytes;
  BYTE fFixedDisk;
  WORD nErrCode;
  WORD Reserved1;
  WORD Reserved2;
  char szPathName[OFS_MAXPATHNAME];
};

// CreateFileA, GetFileType, MoveFileExA
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Message boxes
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2

// The save dialog
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_EXPLORER 0x00080000u
#define OFN_LONGNAMES 0x00200000u

typedef uintptr_t UINT_PTR;
typedef UINT_PTR(GM_WINAPI* LPOFNHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCSTR lpstrFilter;
  LPSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPSTR lpstrFile;
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCSTR lpTemplateName;
  // Later record versions add pvReserved, dwReserved and FlagsEx; the module
  // uses the original version, whose size is the offset just past lpTemplateName.
};

// Size of the original record version, the one the module hands the dialog.
constexpr DWORD kOpenFileNameOriginalSize = DWORD(offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(LPCSTR));
#if defined(_WIN32) && !defined(_WIN64)
static_assert(kOpenFileNameOriginalSize == 76, "original OPENFILENAMEA is 76 bytes on Win32");
#endif
#if defined(_WIN64)
static_assert(kOpenFileNameOriginalSize == 136, "original OPENFILENAMEA is 136 bytes on x64");
#endif

// Resources
#define MAKEINTRESOURCEA(i) ((LPSTR)(uintptr_t)(WORD)(i))
#define IS_INTRESOURCE(p) ((((uintptr_t)(p)) >> 16) == 0)
#define RT_STRING_ID 6
#define RT_STRING MAKEINTRESOURCEA(RT_STRING_ID)
#define LANG_ENGLISH_US 1033

// DLL entry reasons
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

extern "C" {

// KERNEL32: global memory
GM_WINIMPORT HGLOBAL GM_WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);
GM_WINIMPORT LPVOID GM_WINAPI GlobalLock(HGLOBAL mem);
GM_WINIMPORT BOOL GM_WINAPI GlobalUnlock(HGLOBAL mem);
GM_WINIMPORT HGLOBAL GM_WINAPI GlobalFree(HGLOBAL mem);
GM_WINIMPORT SIZE_T GM_WINAPI GlobalSize(HGLOBAL mem);
GM_WINIMPORT HGLOBAL GM_WINAPI GlobalHandle(LPCVOID mem);

// KERNEL32: files
GM_WINIMPORT HFILE GM_WINAPI OpenFile(LPCSTR fileName, OFSTRUCT* reopen, UINT style);
GM_WINIMPORT UINT GM_WINAPI _lwrite(HFILE file, LPCSTR buffer, UINT bytes);
GM_WINIMPORT HFILE GM_WINAPI _lclose(HFILE file);
GM_WINIMPORT DWORD GM_WINAPI GetLastError(void);
// The security attributes are never given, so they are declared as a plain
// pointer.
GM_WINIMPORT BOOL GM_WINAPI DeleteFileA(LPCSTR fileName);
GM_WINIMPORT HANDLE GM_WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD share, void* security, DWORD creation,
                                          DWORD flags, HANDLE templateFile);
GM_WINIMPORT DWORD GM_WINAPI GetFileType(HANDLE file);
GM_WINIMPORT BOOL GM_WINAPI CloseHandle(HANDLE object);
GM_WINIMPORT BOOL GM_WINAPI MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);
GM_WINIMPORT DWORD GM_WINAPI GetCurrentProcessId(void);

// KERNEL32: modules and resources
GM_WINIMPORT HMODULE GM_WINAPI LoadLibraryA(LPCSTR fileName);
GM_WINIMPORT BOOL GM_WINAPI FreeLibrary(HMODULE module);
GM_WINIMPORT void* GM_WINAPI GetProcAddress(HMODULE module, LPCSTR name);
GM_WINIMPORT HRSRC GM_WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
GM_WINIMPORT HGLOBAL GM_WINAPI LoadResource(HMODULE module, HRSRC info);
GM_WINIMPORT LPVOID GM_WINAPI LockResource(HGLOBAL data);
GM_WINIMPORT DWORD GM_WINAPI SizeofResource(HMODULE module, HRSRC info);

// USER32
GM_WINIMPORT int GM_WINAPI LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
GM_WINIMPORT int GM_WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// COMDLG32
GM_WINIMPORT BOOL GM_WINAPI GetSaveFileNameA(OPENFILENAMEA* ofn);

// C runtime (cdecl); on Windows imported from msvcrt, as its headers say.
GM_WINIMPORT void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext);
GM_WINIMPORT char* _ltoa(long value, char* buffer, int radix);

}  // extern "C"

#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256
