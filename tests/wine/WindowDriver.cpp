/*
 * Answers a modal dialog from a second thread while the test's own thread is blocked inside the
 * call that shows it. The constructor starts the thread, which polls the top-level windows until
 * one matches, copies its texts into seen_ and posts the button press. Finish raises stop_ and
 * waits for the thread before it reads seen_, so that field needs no lock. When no dialog turns up
 * in time, the process's windows are listed on standard error and the whole process ends, because
 * the blocked call cannot be interrupted from here.
 */
#include "tests/wine/WindowDriver.h"

#include <cstdio>
#include <vector>

namespace winetest {
namespace {

// Also works for controls, since they belong to this process. A null window gives an empty string,
// and text beyond 4095 characters is cut.
std::string WindowText(HWND window) {
  if (window == nullptr) return {};
  std::vector<char> text(4096, '\0');
  int length = GetWindowTextA(window, text.data(), int(text.size()));
  return std::string(text.data(), length > 0 ? size_t(length) : 0);
}

std::string ClassName(HWND window) {
  char name[256] = {};
  int length = GetClassNameA(window, name, int(sizeof(name)));
  return std::string(name, length > 0 ? size_t(length) : 0);
}

// No combo box, no selection or a failed length query gives an empty string. The reported length
// leaves out the NUL, hence the extra byte.
std::string SelectedComboText(HWND combo) {
  if (combo == nullptr) return {};
  LRESULT index = SendMessageA(combo, CB_GETCURSEL, 0, 0);
  if (index == CB_ERR) return {};
  LRESULT length = SendMessageA(combo, CB_GETLBTEXTLEN, WPARAM(index), 0);
  if (length == CB_ERR || length < 0) return {};
  std::vector<char> text(size_t(length) + 1, '\0');
  SendMessageA(combo, CB_GETLBTEXT, WPARAM(index), LPARAM(text.data()));
  return std::string(text.data());
}

// The edit control that holds the save dialog's file name, in either style.
HWND FileNameEdit(HWND dialog) {
  if (HWND edit = GetDlgItem(dialog, kSaveDialogFileBox)) return edit;
  HWND combo = GetDlgItem(dialog, kSaveDialogFileCombo);
  // ComboBoxEx32 > ComboBox > Edit, or ComboBox > Edit
  for (int depth = 0; combo != nullptr && depth < 3; ++depth) {
    // In the deepest case the passes see ComboBoxEx32, then ComboBox, then Edit, so three are
    // enough. A missing child ends the walk with null.
    if (ClassName(combo) == "Edit") return combo;
    HWND inner = FindWindowExA(combo, nullptr, "ComboBox", nullptr);
    if (inner == nullptr) inner = FindWindowExA(combo, nullptr, "Edit", nullptr);
    combo = inner;
  }
  return nullptr;
}

// Travels through EnumWindows as the LPARAM: processId and kind go in, found comes out.
struct Search {
  DWORD processId;
  DialogKind kind;
  HWND found;
};

// A visible dialog window (class "#32770") of this process; a save dialog is
// the one with a file box.
BOOL GM_WINAPI MatchDialog(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  const BOOL keepLooking = 1, stop = 0;
  if (owner != search->processId || !IsWindowVisible(window) || ClassName(window) != "#32770") return keepLooking;
  bool hasFileBox = FileNameEdit(window) != nullptr;
  // This works in both directions: a window with a file box is passed over when a message box is
  // wanted, and one without it when a save dialog is. Both have the same window class, so the
  // class cannot separate them.
  if (hasFileBox != (search->kind == DialogKind::SaveDialog)) return keepLooking;
  search->found = window;
  return stop;
}

BOOL GM_WINAPI PrintChild(HWND window, LPARAM) {
  std::fprintf(stderr, "    control 0x%x class \"%s\" text \"%s\"\n", unsigned(GetDlgCtrlID(window)),
               ClassName(window).c_str(), WindowText(window).c_str());
  return 1;
}

// Lists this process's top-level windows, to explain a timeout.
BOOL GM_WINAPI PrintWindow(HWND window, LPARAM) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == GetCurrentProcessId()) {
    std::fprintf(stderr, "  window class \"%s\" title \"%s\"%s%s\n", ClassName(window).c_str(),
                 WindowText(window).c_str(), IsWindowVisible(window) ? "" : " (hidden)",
                 FileNameEdit(window) != nullptr ? " with a file box" : "");
    if (IsWindowVisible(window)) EnumChildWindows(window, &PrintChild, 0);
  }
  return 1;
}

}  // namespace

DialogDriver::DialogDriver(DialogKind kind, DialogAnswer answer, DWORD timeoutMs)
    : kind_(kind), answer_(std::move(answer)), timeoutMs_(timeoutMs) {
  // The thread gets a bare pointer to this object. It starts in the constructor's body, when all
  // members are initialised, and the object must stay in place until Finish.
  thread_ = CreateThread(nullptr, 0, &DialogDriver::ThreadMain, this, 0, nullptr);
  if (thread_ == nullptr) {
    std::fprintf(stderr, "DialogDriver: CreateThread failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
    // Without a watcher the next dialog would wait for a person, so the process ends at once.
    ExitProcess(98);
  }
}

// Covers a test that leaves early through a failed ASSERT: the thread never outlives the object it
// uses.
DialogDriver::~DialogDriver() { Finish(); }

SeenDialog DialogDriver::Finish() {
  // A second call skips the wait and returns the same result. stop_ ends the search only; a dialog
  // already found is still read and answered before the wait is over.
  if (thread_ != nullptr) {
    stop_ = true;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  return seen_;
}

DWORD GM_WINAPI DialogDriver::ThreadMain(LPVOID self) {
  static_cast<DialogDriver*>(self)->Watch();
  return 0;
}

void DialogDriver::Watch() {
  const DWORD started = GetTickCount();
  Search search{GetCurrentProcessId(), kind_, nullptr};
  while (!stop_) {
    search.found = nullptr;
    EnumWindows(&MatchDialog, LPARAM(&search));
    if (search.found != nullptr) break;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
    // gives 0x20, which is 32 ms.
    if (GetTickCount() - started > timeoutMs_) {
      std::fprintf(stderr, "DialogDriver: no %s appeared within %lu ms; ending the test process\n",
                   kind_ == DialogKind::SaveDialog ? "save dialog" : "message box",
                   static_cast<unsigned long>(timeoutMs_));
      EnumWindows(&PrintWindow, 0);
      std::fflush(stderr);
      ExitProcess(99);
    }
    Sleep(20);
  }
  if (search.found == nullptr) return;  // the call returned without a dialog

  HWND dialog = search.found;
  Sleep(100);  // let the dialog finish filling its controls
  std::fprintf(stderr, "DialogDriver: found the %s after %lu ms\n",
               kind_ == DialogKind::SaveDialog ? "save dialog" : "message box",
               static_cast<unsigned long>(GetTickCount() - started));
  seen_.found = true;
  seen_.title = WindowText(dialog);
  if (kind_ == DialogKind::MessageBox) {
    seen_.text = WindowText(GetDlgItem(dialog, kMessageBoxText));
    // Posting returns at once, so the watcher does not wait for the dialog to close. All reading
    // has to come before this line, since the window may be gone after it.
    PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    return;
  }
  HWND fileBox = FileNameEdit(dialog);
  seen_.fileBox = WindowText(fileBox);
  seen_.filter = SelectedComboText(GetDlgItem(dialog, kSaveDialogFilterBox));
  // This call returns after the control has taken the text, so the name is in place before the
  // press posted below is handled.
  if (!answer_.cancel && !answer_.typed.empty()) SetWindowTextA(fileBox, answer_.typed.c_str());
  PostMessageA(dialog, WM_COMMAND, answer_.cancel ? IDCANCEL : IDOK, 0);
}

bool HasDisplay() {
  char value[256] = {};
  // An unset or empty variable gives 0. A value too long for the buffer gives the size it needs,
  // which also counts as a display.
  return GetEnvironmentVariableA("DISPLAY", value, sizeof(value)) > 0;
}

}  // namespace winetest
