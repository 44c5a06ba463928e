// Plays the user at the real Windows dialogs: a watcher thread finds the
// module's dialog window in this process, reads it, and answers it.
#pragma once

#include <atomic>
#include <string>

#include "tests/wine/WinUser.h"

namespace winetest {

struct SeenDialog {
  bool found = false;
  std::string title;    // the window's caption
  std::string text;     // a message box's text
  std::string fileBox;  // a save dialog's file name box as it opened
  std::string filter;   // a save dialog's selected file type (combo box 0x470)
};

enum class DialogKind { MessageBox, SaveDialog };

// What the watcher does with the dialog it finds.
struct DialogAnswer {
  bool cancel = false;  // press Cancel (a message box is always closed with OK)
  std::string typed;    // save dialog: type this into the file box first (empty: keep it)
};

// Starts watching at construction. Call Finish() once the call that shows the
// dialog has returned. A dialog that has not appeared within `timeoutMs` while
// the call is still blocked ends the process with a message, so that no test
// waits on a person.
class DialogDriver {
 public:
  DialogDriver(DialogKind kind, DialogAnswer answer, DWORD timeoutMs = 60000);
  ~DialogDriver();
  DialogDriver(const DialogDriver&) = delete;
  DialogDriver& operator=(const DialogDriver&) = delete;

  // Stops watching and returns what was seen (found is false when no dialog
  // appeared).
  SeenDialog Finish();

 private:
  static DWORD GM_WINAPI ThreadMain(LPVOID self);
  void Watch();

  DialogKind kind_;
  DialogAnswer answer_;
  DWORD timeoutMs_;
  SeenDialog seen_;
  std::atomic<bool> stop_{false};
  HANDLE thread_ = nullptr;
};

// Whether Wine has a display (Xvfb) for the save dialog.
bool HasDisplay();

}  // namespace winetest
