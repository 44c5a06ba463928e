// MessageBoxA and GetSaveFileNameA: handed to the host's UI provider, or a
// plain fallback on standard error when the process has none.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "win32/standin/StandInInternal.h"

namespace {

// Unicode code points of Windows-1252 0x80..0x9F. The five unassigned bytes
// map to the C1 controls of the same value, as Windows converts them.
constexpr uint16_t kCodePoints80To9F[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

size_t EncodeUtf8(uint32_t codePoint, char* out) {
  if (codePoint < 0x80) {
    out[0] = char(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = char(0xC0 | (codePoint >> 6));
    out[1] = char(0x80 | (codePoint & 0x3F));
    return 2;
  }
  out[0] = char(0xE0 | (codePoint >> 12));
  out[1] = char(0x80 | ((codePoint >> 6) & 0x3F));
  out[2] = char(0x80 | (codePoint & 0x3F));
  return 3;
}

std::string ToUtf8(const char* ansi) {
  std::string text;
  if (ansi == nullptr) return text;
  for (const char* c = ansi; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    const uint32_t codePoint = byte >= 0x80 && byte <= 0x9F ? kCodePoints80To9F[byte - 0x80] : byte;
    char encoded[3];
    text.append(encoded, EncodeUtf8(codePoint, encoded));
  }
  return text;
}

}  // namespace

Win32UiProvider* Win32StandInFindUiProvider() {
  // The host exports the slot; each call looks again, so a provider that the
  // host installs or removes later is seen.
  void* symbol = dlsym(RTLD_DEFAULT, GLYPHMILL_UI_PROVIDER_SLOT);
  if (symbol == nullptr) return nullptr;
  Win32UiProvider* provider = *static_cast<Win32UiProvider**>(symbol);
  if (provider == nullptr || provider->version != kWin32UiProviderVersion) return nullptr;
  return provider;
}

void Win32StandInAnsiToUtf8(const char* ansi, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return;
  size_t used = 0;
  if (ansi != nullptr) {
    for (const char* c = ansi; *c != '\0'; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      const uint32_t codePoint = byte >= 0x80 && byte <= 0x9F ? kCodePoints80To9F[byte - 0x80] : byte;
      char encoded[3];
      const size_t length = EncodeUtf8(codePoint, encoded);
      if (length > outSize - 1 - used) break;  // never split a character
      for (size_t i = 0; i < length; ++i) out[used++] = encoded[i];
    }
  }
  out[used] = '\0';
}

extern "C" int GM_WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  Win32UiProvider* provider = Win32StandInFindUiProvider();
  if (provider != nullptr && provider->messageBox != nullptr)
    return provider->messageBox(provider->context, owner, text, caption, type);
  std::string shown;
  if (caption != nullptr && caption[0] != '\0') shown += ToUtf8(caption) + "\n";
  shown += ToUtf8(text) + "\n";
  std::fputs(shown.c_str(), stderr);
  std::fflush(stderr);
  return IDOK;
}

extern "C" BOOL GM_WINAPI GetSaveFileNameA(OPENFILENAMEA* ofn) {
  if (ofn == nullptr) return 0;
  Win32UiProvider* provider = Win32StandInFindUiProvider();
  if (provider == nullptr || provider->getSaveFileName == nullptr) return 0;
  return provider->getSaveFileName(provider->context, ofn);
}
