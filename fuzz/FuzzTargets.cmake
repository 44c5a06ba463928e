# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and
# by the replay programs that CTest runs (tests/reliability/CMakeLists.txt).
#
# Each entry: name, source under fuzz/targets/, the libraries it links. A
# target whose libraries are missing from this build is left out.
set(GLYPHMILL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(GLYPHMILL_FUZZ_TARGETS
  "pstring|PStringFuzz.cpp|glyphmill_core"
  "output_path|OutputPathFuzz.cpp|glyphmill_core,gmhost"
  "property_list|PropertyListFuzz.cpp|gmhost_resources"
  "terminology|TerminologyFuzz.cpp|gmhost_resources"
  "resource_image|ResourceImageFuzz.cpp|gmhost_resources,glyphmill_win32"
  "plugin_main|PluginMainFuzz.cpp|glyphmill_core,gmhost"
  "image_readers|ImageReadersFuzz.cpp|glyphmill_cli_core,glyphmill_core,gmhost"
  "png_rows|PngRowsFuzz.cpp|glyphmill_png_rows,PkgConfig::GM_SPNG")

# Calls `callback` (a function name) with: name, executable target, source,
# libraries; for every target this build can make. `suffix` names the
# executables (fuzz_<name><suffix>).
function(glyphmill_fuzz_targets suffix callback)
  foreach(entry IN LISTS GLYPHMILL_FUZZ_TARGETS)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 source)
    list(GET fields 2 libraries)
    string(REPLACE "," ";" libraries "${libraries}")
    set(complete TRUE)
    foreach(library IN LISTS libraries)
      if(NOT TARGET ${library})
        set(complete FALSE)
      endif()
    endforeach()
    if(NOT complete)
      message(STATUS "fuzz target ${name}: left out, this build lacks one of ${libraries}")
      continue()
    endif()
    set(executable fuzz_${name}${suffix})
    add_executable(${executable} ${GLYPHMILL_FUZZ_DIR}/targets/${source})
    target_include_directories(${executable} PRIVATE ${GLYPHMILL_FUZZ_DIR})
    target_link_libraries(${executable} PRIVATE ${libraries})
    # The scripted UI provider is found among the executable's symbols.
    set_target_properties(${executable} PROPERTIES ENABLE_EXPORTS ON)
    cmake_language(CALL ${callback} ${name} ${executable})
  endforeach()
endfunction()
