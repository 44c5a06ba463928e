/* Holds a file open for writing with no sharing, as a program that uses it
 * would, until another file appears (or two minutes pass):
 *
 *   hold_open.exe FILE READY RELEASE
 *
 * READY is created once FILE is held; the hold ends when RELEASE exists.
 * Exits 1 when FILE cannot be opened. Built by the release tests with
 * MinGW; the few KERNEL32 calls are declared here. */

typedef void* HANDLE;
typedef unsigned long DWORD;

#define GENERIC_READ 0x80000000ul
#define GENERIC_WRITE 0x40000000ul
#define CREATE_ALWAYS 2ul
#define OPEN_EXISTING 3ul
#define FILE_ATTRIBUTE_NORMAL 0x80ul
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFul
#define INVALID_HANDLE_VALUE ((HANDLE)(__PTRDIFF_TYPE__)-1)

__declspec(dllimport) HANDLE __stdcall CreateFileA(const char* name, DWORD access, DWORD share, void* security,
                                                   DWORD disposition, DWORD flags, HANDLE templateFile);
__declspec(dllimport) int __stdcall CloseHandle(HANDLE handle);
__declspec(dllimport) DWORD __stdcall GetFileAttributesA(const char* name);
__declspec(dllimport) void __stdcall Sleep(DWORD milliseconds);

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  HANDLE held = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; waited < 1200 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited) Sleep(100);
  CloseHandle(held);
  return 0;
}
