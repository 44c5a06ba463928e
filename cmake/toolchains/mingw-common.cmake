# Shared part of the MinGW-w64 cross toolchains; the per-architecture files
# set GLYPHMILL_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model gives the full C++ thread library; everything is
# linked statically so nothing but system DLLs is needed at run time.
find_program(GLYPHMILL_MINGW_CXX NAMES ${GLYPHMILL_MINGW_TRIPLE}-g++-posix ${GLYPHMILL_MINGW_TRIPLE}-g++ REQUIRED)
find_program(GLYPHMILL_MINGW_CC NAMES ${GLYPHMILL_MINGW_TRIPLE}-gcc-posix ${GLYPHMILL_MINGW_TRIPLE}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${GLYPHMILL_MINGW_CC})
set(CMAKE_CXX_COMPILER ${GLYPHMILL_MINGW_CXX})
set(CMAKE_RC_COMPILER ${GLYPHMILL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GLYPHMILL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Headers, libraries and packages come from the MinGW root alone (the build
# adds a root of its own for Debian's header-only libraries).
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# pkg-config must not hand the cross build the Linux libraries' .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${GLYPHMILL_MINGW_TRIPLE}/lib/pkgconfig:/usr/${GLYPHMILL_MINGW_TRIPLE}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
