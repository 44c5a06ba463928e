# 64-bit Windows (PE32+) with MinGW-w64: cmake --preset mingw64
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(GLYPHMILL_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
