# Windows builds (MinGW-w64): GoogleTest compiled from Debian's sources, and,
# when cross-compiling, Wine as the emulator that runs the test programs.
# Included from the top-level CMakeLists.txt before any target is made.

# ---- Debian's header-only libraries ------------------------------------------------
# CLI11, nlohmann-json and stb are plain headers that suit MinGW as well, but
# /usr/include as a whole must stay out of a cross build (its C library
# headers are Linux ones). A root folder of our own holds links to just these.
if(CMAKE_CROSSCOMPILING)
  set(GLYPHMILL_HEADER_ROOT ${PROJECT_BINARY_DIR}/header-only-root)
  foreach(item include/CLI include/nlohmann include/stb share/cmake/nlohmann_json share/pkgconfig/nlohmann_json.pc)
    if(EXISTS /usr/${item} AND NOT EXISTS ${GLYPHMILL_HEADER_ROOT}/${item})
      get_filename_component(parent ${GLYPHMILL_HEADER_ROOT}/${item} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK /usr/${item} ${GLYPHMILL_HEADER_ROOT}/${item} SYMBOLIC)
    endif()
  endforeach()
  list(APPEND CMAKE_FIND_ROOT_PATH ${GLYPHMILL_HEADER_ROOT})
endif()

# ---- GoogleTest from /usr/src/googletest --------------------------------------
# Debian ships GoogleTest's sources but no MinGW build of it. It is built with
# its own flags: the project's warning options are not applied to it.
set(GLYPHMILL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")
if(GLYPHMILL_TESTS AND NOT TARGET gtest)
  if(NOT EXISTS ${GLYPHMILL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${GLYPHMILL_GOOGLETEST_SOURCE}: "
                        "install Debian's googletest package (scripts/setup.sh --wine)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  get_directory_property(glyphmill_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${GLYPHMILL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${glyphmill_saved_options}")
  # The names find_package(GTest) gives on Linux.
  foreach(alias_and_target gtest:gtest gtest_main:gtest_main gmock:gmock gmock_main:gmock_main
                           GTest:gtest Main:gtest_main)
    string(REPLACE ":" ";" pair ${alias_and_target})
    list(GET pair 0 alias_name)
    list(GET pair 1 target_name)
    if(NOT TARGET GTest::${alias_name})
      add_library(GTest::${alias_name} ALIAS ${target_name})
    endif()
  endforeach()
endif()

# ---- Wine -------------------------------------------------------------------------
# Every test program runs through <build>/wine-run.sh, which uses a Wine prefix
# of this build folder (<build>/wineprefix) and keeps Wine quiet.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(GLYPHMILL_WINEARCH win64)
    find_program(GLYPHMILL_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
    find_program(GLYPHMILL_WINE_LOADER NAMES wine64 wine)
  else()
    set(GLYPHMILL_WINEARCH win32)
    find_program(GLYPHMILL_WINE_LOADER NAMES wine)
  endif()
  find_program(GLYPHMILL_WINESERVER NAMES wineserver PATHS /usr/lib/wine)
  if(NOT GLYPHMILL_WINE_LOADER OR NOT GLYPHMILL_WINESERVER)
    message(WARNING "Wine not found: the Windows tests are built but cannot run here "
                    "(scripts/setup.sh --wine installs Wine)")
    set(GLYPHMILL_WINE_LOADER wine)
    set(GLYPHMILL_WINESERVER wineserver)
  endif()
  set(GLYPHMILL_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run.sh
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE
                 @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run.sh)
  # List the tests when ctest runs, not while building: the build then needs
  # no Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
