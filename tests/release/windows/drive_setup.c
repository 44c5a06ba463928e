/* Clicks through the Glyphmill installer's windows as a user would, on a
 * (virtual) display, and writes what it saw:
 *
 *   drive_setup.exe LOG RELEASE
 *
 * Every page of the installer's main window goes to LOG once, as its
 * texts, one a line, radio buttons marked "(x)" when checked and "( )"
 * when not; then Next is pressed. Message boxes go to LOG as "box: TEXT"
 * and are answered:
 *   "... is in use ..."        RELEASE is created (the program holding the
 *                              file lets go), then Retry;
 *   "... cannot be written ..." OK, then Cancel on the main window (and
 *                              no more Next);
 *   "Are you sure ..."          Yes;
 *   anything else               Cancel.
 * Ends with 0 once the main window has gone, 1 after two minutes. Built by
 * the release tests with MinGW; the few USER32 and KERNEL32 calls are
 * declared here. */

typedef void* HANDLE;
typedef void* HWND;
typedef unsigned long DWORD;
typedef int BOOL;
typedef unsigned int UINT;
typedef __SIZE_TYPE__ WPARAM; /* pointer-sized, as Windows has them */
typedef __PTRDIFF_TYPE__ LPARAM;
typedef BOOL(__stdcall* WNDENUMPROC)(HWND, LPARAM);

#define GENERIC_WRITE 0x40000000ul
#define CREATE_ALWAYS 2ul
#define FILE_ATTRIBUTE_NORMAL 0x80ul
#define INVALID_HANDLE_VALUE ((HANDLE)(LPARAM)-1)
#define WM_COMMAND 0x0111u
#define BM_GETCHECK 0x00F0u
#define BS_TYPEMASK 0x0Fl
#define BS_RADIOBUTTON 0x04l
#define BS_AUTORADIOBUTTON 0x09l
#define GWL_STYLE (-16)
#define IDOK 1
#define IDCANCEL 2
#define IDRETRY 4
#define IDYES 6
#define kPageDialog 1018 /* the inner dialog of every page */

__declspec(dllimport) BOOL __stdcall EnumWindows(WNDENUMPROC callback, LPARAM context);
__declspec(dllimport) BOOL __stdcall EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM context);
__declspec(dllimport) int __stdcall GetClassNameA(HWND window, char* name, int size);
__declspec(dllimport) int __stdcall GetWindowTextA(HWND window, char* text, int size);
__declspec(dllimport) BOOL __stdcall IsWindowVisible(HWND window);
__declspec(dllimport) BOOL __stdcall IsWindowEnabled(HWND window);
__declspec(dllimport) HWND __stdcall GetDlgItem(HWND dialog, int id);
__declspec(dllimport) long __stdcall GetWindowLongA(HWND window, int index);
__declspec(dllimport) LPARAM __stdcall SendMessageA(HWND window, UINT message, WPARAM w, LPARAM l);
__declspec(dllimport) BOOL __stdcall PostMessageA(HWND window, UINT message, WPARAM w, LPARAM l);
__declspec(dllimport) HANDLE __stdcall CreateFileA(const char* name, DWORD access, DWORD share, void* security,
                                                   DWORD disposition, DWORD flags, HANDLE templateFile);
__declspec(dllimport) BOOL
    __stdcall WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE handle);
__declspec(dllimport) void __stdcall Sleep(DWORD milliseconds);

static HANDLE logFile;

static unsigned Length(const char* text) {
  unsigned n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

static void Log(const char* text) {
  DWORD written = 0;
  WriteFile(logFile, text, Length(text), &written, 0);
}

static BOOL Contains(const char* text, const char* part) {
  for (; *text != '\0'; ++text) {
    unsigned i = 0;
    while (part[i] != '\0' && text[i] == part[i]) ++i;
    if (part[i] == '\0') return 1;
  }
  return 0;
}

static BOOL Same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

/* The installer's top-level windows: its main window (it holds the page
 * dialog) and message boxes (dialogs without one). */
struct Found {
  HWND main;
  HWND box;
};

static BOOL __stdcall FindInstallerWindows(HWND window, LPARAM context) {
  struct Found* found = (struct Found*)context;
  char name[64], title[256];
  if (!IsWindowVisible(window) || GetClassNameA(window, name, sizeof name) == 0 || !Same(name, "#32770")) return 1;
  GetWindowTextA(window, title, sizeof title);
  if (!Contains(title, "Glyphmill")) return 1;
  if (GetDlgItem(window, kPageDialog) != 0) {
    found->main = window;
  } else {
    found->box = window;
  }
  return 1;
}

/* A page's texts, one a line, in the order of its controls. */
struct Page {
  char text[8192];
  unsigned used;
};

static void Append(struct Page* page, const char* text) {
  for (; *text != '\0' && page->used + 2 < sizeof page->text; ++text) page->text[page->used++] = *text;
  page->text[page->used] = '\0';
}

static BOOL __stdcall CollectText(HWND control, LPARAM context) {
  struct Page* page = (struct Page*)context;
  char text[2048];
  if (!IsWindowVisible(control) || GetWindowTextA(control, text, sizeof text) == 0) return 1;
  long type = GetWindowLongA(control, GWL_STYLE) & BS_TYPEMASK;
  char name[64];
  GetClassNameA(control, name, sizeof name);
  if (Same(name, "Button") && (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON)) {
    Append(page, SendMessageA(control, BM_GETCHECK, 0, 0) == 1 ? "(x) " : "( ) ");
    if (!IsWindowEnabled(control)) Append(page, "[disabled] ");
  }
  Append(page, text);
  Append(page, "\n");
  return 1;
}

static BOOL __stdcall CollectBoxText(HWND control, LPARAM context) {
  char name[64];
  if (GetClassNameA(control, name, sizeof name) != 0 && Same(name, "Static")) CollectText(control, context);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  logFile = CreateFileA(argv[1], GENERIC_WRITE, 1, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (logFile == INVALID_HANDLE_VALUE) return 2;
  static struct Page last, now;
  BOOL seenMain = 0, leaving = 0; /* leaving: Cancel, no more Next */
  int cancelledAt = -100;
  int goneFor = 0;
  HWND answered = 0; /* the box last answered, until it has closed */
  int answeredAt = 0;
  for (int tick = 0; tick < 1200; ++tick) {
    Sleep(100);
    struct Found found = {0, 0};
    EnumWindows(FindInstallerWindows, (LPARAM)&found);
    if (found.box != 0 && found.box == answered && tick - answeredAt < 50) continue;
    if (found.box != 0) {
      struct Page box;
      box.used = 0;
      box.text[0] = '\0';
      EnumChildWindows(found.box, CollectBoxText, (LPARAM)&box);
      if (box.used == 0) continue; /* still being drawn */
      Log("box: ");
      Log(box.text);
      if (Contains(box.text, "is in use")) {
        HANDLE release = CreateFileA(argv[2], GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
        if (release != INVALID_HANDLE_VALUE) CloseHandle(release);
        Sleep(1500);
        PostMessageA(found.box, WM_COMMAND, IDRETRY, 0);
      } else if (Contains(box.text, "cannot be written")) {
        PostMessageA(found.box, WM_COMMAND, IDOK, 0);
        leaving = 1;
      } else if (Contains(box.text, "Are you sure")) {
        PostMessageA(found.box, WM_COMMAND, IDYES, 0);
      } else {
        PostMessageA(found.box, WM_COMMAND, IDCANCEL, 0);
      }
      answered = found.box;
      answeredAt = tick;
      continue;
    }
    if (found.main == 0) {
      if (seenMain && ++goneFor >= 20) {
        CloseHandle(logFile);
        return 0;
      }
      continue;
    }
    seenMain = 1;
    goneFor = 0;
    now.used = 0;
    now.text[0] = '\0';
    EnumChildWindows(found.main, CollectText, (LPARAM)&now);
    if (!Same(now.text, last.text)) {
      Log("page:\n");
      Log(now.text);
      last = now;
      Sleep(300); /* let the page settle before the click */
      continue;
    }
    if (leaving) {
      if (tick - cancelledAt >= 30) {
        PostMessageA(found.main, WM_COMMAND, IDCANCEL, 0);
        cancelledAt = tick;
      }
    } else if (tick % 5 == 0) {
      HWND next = GetDlgItem(found.main, IDOK);
      if (next != 0 && IsWindowEnabled(next)) PostMessageA(found.main, WM_COMMAND, IDOK, 0);
    }
  }
  Log("timed out\n");
  CloseHandle(logFile);
  return 1;
}
