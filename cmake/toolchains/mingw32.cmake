# 32-bit Windows (PE32) with MinGW-w64: cmake --preset mingw32
set(CMAKE_SYSTEM_PROCESSOR i686)
set(GLYPHMILL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
