// The scripted UI: records the module's message boxes and save dialogs and
// answers them from a script.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "gmhost/Host.h"

#if !defined(_WIN32)
#include "win32/Win32StandIn.h"

// The slot every copy of the Win32 stand-in looks up by name in the process.
extern "C" {
__attribute__((visibility("default"))) Win32UiProvider* GlyphmillUiProviderSlot = nullptr;
}
#endif

namespace gmhost {

namespace {

constexpr size_t kFilterLimit = 64 * 1024;  // a filter list without its double NUL is read no further

std::string CString(const char* text) { return text ? std::string(text) : std::string(); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Returns a reference to the static pointer, so that Install and Uninstall can assign through it;
// null while no script is installed.
UiScript*& InstalledScript() {
  static UiScript* script = nullptr;
  return script;
}

#if !defined(_WIN32)
// A null text or caption is recorded as a flag beside an empty string, which keeps it distinct
// from "". The call is logged before the hook runs, so the hook already finds it in
// `messageBoxes`. Without a hook the answer is IDOK.
int ProviderMessageBox(void* context, HWND owner, const char* text, const char* caption, UINT type) {
  auto* script = static_cast<UiScript*>(context);
  MessageBoxCall call;
  call.owner = reinterpret_cast<intptr_t>(owner);
  call.textNull = text == nullptr;
  call.text = CString(text);
  call.captionNull = caption == nullptr;
  call.caption = CString(caption);
  call.style = type;
  try {
    script->messageBoxes.push_back(call);
    return script->messageBoxHook ? script->messageBoxHook(call) : IDOK;
  } catch (...) {
    return 0;  // the box could not be shown
  }
}

// The snapshot comes first, while the module's fields are still as it passed them. A hook takes
// precedence and leaves the queued answers unused; with neither hook nor answer the dialog counts
// as cancelled.
BOOL ProviderGetSaveFileName(void* context, OPENFILENAMEA* ofn) {
  auto* script = static_cast<UiScript*>(context);
  if (ofn == nullptr) return 0;
  try {
    script->saveDialogs.push_back(SnapshotSaveDialog(*ofn));
    if (script->dialogHook) return script->dialogHook(ofn);
    if (script->answers.empty()) return 0;
    // Copied and removed before it is applied, so an answer is used up even when
    // ApplySaveDialogAnswer refuses it.
    SaveDialogAnswer answer = script->answers.front();
    script->answers.erase(script->answers.begin());
    return ApplySaveDialogAnswer(ofn, answer);
  } catch (...) {
    return 0;
  }
}

Win32UiProvider& Provider() {
  static Win32UiProvider provider{kWin32UiProviderVersion, nullptr, &ProviderMessageBox, &ProviderGetSaveFileName};
  return provider;
}
#endif

}  // namespace

// Every call returns the same static script and does not reset it: records and answers stay until
// Reset or Uninstall. The context is set before the slot is filled, so a provider found there
// already has its script.
UiScript& UiScript::Install() {
  static UiScript script;
  InstalledScript() = &script;
#if !defined(_WIN32)
  Provider().context = &script;
  GlyphmillUiProviderSlot = &Provider();
#endif
  return script;
}

// Clears the records as well, so read them before calling this.
void UiScript::Uninstall() {
#if !defined(_WIN32)
  GlyphmillUiProviderSlot = nullptr;
#endif
  if (UiScript* script = InstalledScript()) script->Reset();
  InstalledScript() = nullptr;
}

void UiScript::Reset() {
  messageBoxes.clear();
  saveDialogs.clear();
  answers.clear();
  dialogHook = nullptr;
  messageBoxHook = nullptr;
}

// Copies the texts instead of keeping pointers, because the buffers are the caller's and the
// answer overwrites the file box.
SaveDialogCall SnapshotSaveDialog(const OPENFILENAMEA& ofn) {
  SaveDialogCall call;
  call.structSize = ofn.lStructSize;
  call.owner = reinterpret_cast<intptr_t>(ofn.hwndOwner);
  call.instance = reinterpret_cast<intptr_t>(ofn.hInstance);
  call.filterNull = ofn.lpstrFilter == nullptr;
  if (ofn.lpstrFilter != nullptr) {
    size_t end = 0;
    while (end + 1 < kFilterLimit && !(ofn.lpstrFilter[end] == 0 && ofn.lpstrFilter[end + 1] == 0)) ++end;
    // Keeps both closing NULs: for "Text", NUL, "*.txt", NUL, NUL the scan stops at 10 and 12
    // bytes are copied. If the limit ends the scan, only the bytes before `end` are taken.
    call.filter.assign(ofn.lpstrFilter, end + 2 <= kFilterLimit ? end + 2 : end);
  }
  call.customFilterNull = ofn.lpstrCustomFilter == nullptr;
  call.nMaxCustFilter = ofn.nMaxCustFilter;
  call.nFilterIndex = ofn.nFilterIndex;
  call.fileNull = ofn.lpstrFile == nullptr;
  call.nMaxFile = ofn.nMaxFile;
  if (ofn.lpstrFile != nullptr) {
    // The search stays within `nMaxFile`, as the box may lack a NUL; then all its bytes are
    // recorded and `fileBoxTerminated` is false.
    const void* nul = ofn.nMaxFile > 0 ? std::memchr(ofn.lpstrFile, 0, ofn.nMaxFile) : nullptr;
    call.fileBoxTerminated = nul != nullptr;
    size_t length = nul ? size_t(static_cast<const char*>(nul) - ofn.lpstrFile) : size_t(ofn.nMaxFile);
    call.fileBox.assign(ofn.lpstrFile, length);
  }
  call.fileTitleBuffer = ofn.lpstrFileTitle != nullptr;
  call.nMaxFileTitle = ofn.nMaxFileTitle;
  call.initialDirNull = ofn.lpstrInitialDir == nullptr;
  call.initialDir = CString(ofn.lpstrInitialDir);
  call.titleNull = ofn.lpstrTitle == nullptr;
  call.title = CString(ofn.lpstrTitle);
  call.flags = ofn.Flags;
  call.nFileOffset = ofn.nFileOffset;
  call.nFileExtension = ofn.nFileExtension;
  call.defExtNull = ofn.lpstrDefExt == nullptr;
  call.defExt = CString(ofn.lpstrDefExt);
  call.custData = ofn.lCustData;
  call.hookNull = ofn.lpfnHook == nullptr;
  call.templateNull = ofn.lpTemplateName == nullptr;
  return call;
}

// Returns 1 for OK and 0 for a cancelled or refused dialog. The buffers and offsets change only on
// success, except that a too small file buffer receives the needed size.
int ApplySaveDialogAnswer(OPENFILENAMEA* ofn, const SaveDialogAnswer& answer) {
  if (ofn == nullptr || answer.cancel || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) return 0;

  std::string name = answer.typed;
  // An empty `typed` accepts the name the module proposed in the file box.
  if (name.empty()) {
    const void* nul = std::memchr(ofn->lpstrFile, 0, ofn->nMaxFile);
    name.assign(ofn->lpstrFile, nul ? size_t(static_cast<const char*>(nul) - ofn->lpstrFile) : size_t(ofn->nMaxFile));
  }
  if (name.empty()) return 0;  // OK does nothing while the box is empty

  const bool hasDrive = name.size() >= 2 && name[1] == ':';
  const size_t lastSeparator = name.find_last_of("/\\");
  size_t fileStart = lastSeparator != std::string::npos ? lastSeparator + 1 : (hasDrive ? 2 : 0);
  std::string fileName = name.substr(fileStart);
  if (fileName.empty()) return 0;  // a folder names no file

  // With default extension "txt", "out" becomes "out.txt", while "out." and "out.dat" stay as they
  // are. Both strings must grow together, since the file offset is computed from their lengths.
  if (fileName.find('.') == std::string::npos && ofn->lpstrDefExt != nullptr && ofn->lpstrDefExt[0] != 0) {
    const std::string extension = std::string(".") + ofn->lpstrDefExt;
    name += extension;
    fileName += extension;
  }

  std::string path;
  // A name with a drive, even "C:out.txt", is taken as it stands and not joined to the initial
  // folder.
  if (hasDrive || IsSeparator(name[0])) {
    path = name;
  } else {
    std::string folder = CString(ofn->lpstrInitialDir);
    if (folder.empty()) {
      std::error_code ec;
      folder = std::filesystem::current_path(ec).string();
    }
    if (!folder.empty() && !IsSeparator(folder.back())) {
      // Follows the folder's own style: a backslash only when it holds backslashes and no slash.
      const bool backslashes = folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos;
      folder += backslashes ? '\\' : '/';
    }
    path = folder + name;
  }

  // The closing NUL counts: a path of 259 characters needs an `nMaxFile` of at least 260.
  if (path.size() + 1 > ofn->nMaxFile) {
    // As Windows does: the first two bytes receive the size the buffer needs.
    if (ofn->nMaxFile >= 2) {
      const WORD needed = WORD(path.size() + 1 > 0xFFFF ? 0xFFFF : path.size() + 1);
      std::memcpy(ofn->lpstrFile, &needed, sizeof needed);
    }
    return 0;
  }
  // Tested before either copy, so a title that does not fit leaves the file box untouched.
  if (ofn->lpstrFileTitle != nullptr && fileName.size() + 1 > ofn->nMaxFileTitle) return 0;

  std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  if (ofn->lpstrFileTitle != nullptr) std::memcpy(ofn->lpstrFileTitle, fileName.c_str(), fileName.size() + 1);

  const size_t fileOffset = path.size() - fileName.size();
  const size_t dot = fileName.rfind('.');
  size_t extensionOffset = path.size();  // no extension: the offset of the closing NUL
  // For "/tmp/a.txt" the file offset is 10 - 5 = 5 and the extension offset 5 + 1 + 1 = 7. A name
  // ending in a dot gets 0.
  if (dot != std::string::npos) extensionOffset = dot + 1 == fileName.size() ? 0 : fileOffset + dot + 1;
  ofn->nFileOffset = WORD(fileOffset);
  ofn->nFileExtension = WORD(extensionOffset);
  return 1;
}

}  // namespace gmhost
