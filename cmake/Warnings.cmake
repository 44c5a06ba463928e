# Warnings as targets that each of our targets links, not global flags:
# code of others built here (GoogleTest for the Windows tests) keeps its own.
#
#   glyphmill_warnings         -Wall -Wextra -Wshadow, and -Werror when
#                              GLYPHMILL_WERROR is on (the test command sets it)
#   glyphmill_strict_warnings  also -Wconversion -Wsign-conversion: the module,
#                              the Win32 stand-in, the host library, the image
#                              readers, the command and the GIMP plug-in,
#                              which handle the host's and the files' sizes
#                              and pointers
option(GLYPHMILL_WERROR "Treat warnings as errors" OFF)

add_library(glyphmill_warnings INTERFACE)
target_compile_options(glyphmill_warnings INTERFACE -Wall -Wextra -Wshadow $<$<BOOL:${GLYPHMILL_WERROR}>:-Werror>)
add_library(glyphmill_strict_warnings INTERFACE)
target_compile_options(glyphmill_strict_warnings INTERFACE -Wconversion -Wsign-conversion)
target_link_libraries(glyphmill_strict_warnings INTERFACE glyphmill_warnings)

# Links glyphmill_warnings to every compiled target defined under `folder`
# (and its subfolders) that has no warning target yet.
function(glyphmill_apply_warnings folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links MATCHES "glyphmill_(strict_)?warnings")
      target_link_libraries(${target} PRIVATE glyphmill_warnings)
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS folders)
    if(NOT sub MATCHES "googletest")
      glyphmill_apply_warnings(${sub})
    endif()
  endforeach()
endfunction()
