// The USER32 and KERNEL32 calls the Wine tests use to find and drive windows,
// declared by us on top of win32/Win32Api.h. Windows builds only.
#pragma once

#include "win32/Win32Api.h"

#if !defined(_WIN32)
#error "the window driver is for Windows builds"
#endif

typedef BOOL(GM_WINAPI* WNDENUMPROC)(HWND window, LPARAM context);
typedef DWORD(GM_WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define WM_GETTEXT 0x000Du
#define WM_CLOSE 0x0010u
#define WM_COMMAND 0x0111u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_ERR (-1)
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u

// Controls of the old-style save dialog, and the text of a message box.
// The old-style dialog has the edit edt1; the Explorer-style one, which Wine
// shows, has the combo box cmb13 with an edit inside.
#define kSaveDialogFileBox 0x480    // edt1
#define kSaveDialogFileCombo 0x47C  // cmb13
#define kSaveDialogFilterBox 0x470  // cmb1
#define kMessageBoxText 0xFFFF

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

extern "C" {

// USER32
GM_WINIMPORT BOOL GM_WINAPI EnumWindows(WNDENUMPROC callback, LPARAM context);
GM_WINIMPORT int GM_WINAPI GetClassNameA(HWND window, LPSTR name, int nameMax);
GM_WINIMPORT int GM_WINAPI GetWindowTextA(HWND window, LPSTR text, int textMax);
GM_WINIMPORT BOOL GM_WINAPI SetWindowTextA(HWND window, LPCSTR text);
GM_WINIMPORT BOOL GM_WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
GM_WINIMPORT LRESULT GM_WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
GM_WINIMPORT HWND GM_WINAPI GetDlgItem(HWND dialog, int id);
GM_WINIMPORT DWORD GM_WINAPI GetWindowThreadProcessId(HWND window, DWORD* processId);
GM_WINIMPORT BOOL GM_WINAPI IsWindowVisible(HWND window);
GM_WINIMPORT BOOL GM_WINAPI EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM context);
GM_WINIMPORT int GM_WINAPI GetDlgCtrlID(HWND window);
GM_WINIMPORT HWND GM_WINAPI FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR title);

// KERNEL32
GM_WINIMPORT HANDLE GM_WINAPI CreateThread(void* security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                                           LPVOID parameter, DWORD flags, DWORD* threadId);
GM_WINIMPORT DWORD GM_WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
GM_WINIMPORT BOOL GM_WINAPI CloseHandle(HANDLE object);
GM_WINIMPORT void GM_WINAPI Sleep(DWORD milliseconds);
GM_WINIMPORT DWORD GM_WINAPI GetTickCount(void);
GM_WINIMPORT DWORD GM_WINAPI GetCurrentProcessId(void);
GM_WINIMPORT DWORD GM_WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
GM_WINIMPORT DWORD GM_WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
GM_WINIMPORT __attribute__((noreturn)) void GM_WINAPI ExitProcess(UINT exitCode);
GM_WINIMPORT DWORD GM_WINAPI GetTempPathA(DWORD size, LPSTR buffer);
GM_WINIMPORT BOOL GM_WINAPI SetFileAttributesA(LPCSTR fileName, DWORD attributes);
GM_WINIMPORT DWORD GM_WINAPI GetFileAttributesA(LPCSTR fileName);
GM_WINIMPORT HMODULE GM_WINAPI GetModuleHandleA(LPCSTR moduleName);

}  // extern "C"
