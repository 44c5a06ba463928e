// The thin loadable module: the DLL entry point around the core library.
#include "plugin/Handlers.h"

#if defined(_WIN32)

extern "C" BOOL GM_WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  return GlyphmillDllMain(instance, reason, reserved);
}

#else

#include <dlfcn.h>

#include "resources/ResourceImage.h"
#include "win32/Win32StandIn.h"

namespace {

// A plain dlopen() runs this, as Windows runs DllMain on process attach: the
// module's instance is its load address, and its resources are registered
// under it so that LoadStringA finds them.
__attribute__((constructor)) void AttachModule() {
  Dl_info info{};
  HINSTANCE instance = nullptr;
  if (dladdr(reinterpret_cast<void*>(&AttachModule), &info) != 0) instance = static_cast<HINSTANCE>(info.dli_fbase);
  Win32StandInRegisterResources(instance, kGlyphmillResourceImage, kGlyphmillResourceImageSize);
  GlyphmillDllMain(instance, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void DetachModule() {
  GlyphmillDllMain(moduleInstance, DLL_PROCESS_DETACH, nullptr);
  Win32StandInUnregisterResources(moduleInstance);
}

}  // namespace

#endif
