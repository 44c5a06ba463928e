# The man page glyphmill.1, made at build time from docs/glyphmill.md by
# pandoc (with docs/man-page.lua) into the build folder's man/. It is not
# kept in the repository: docs/glyphmill.md is the one text, and a page made
# from it on every build cannot fall behind it. Without pandoc, or without
# the command, there is no page (and none to install).
#
# Sets GLYPHMILL_MAN_PAGE to the page's path, or to nothing.
set(GLYPHMILL_MAN_PAGE "")
if(NOT TARGET glyphmill)
  return()
endif()
find_program(GLYPHMILL_PANDOC pandoc)
if(NOT GLYPHMILL_PANDOC)
  message(STATUS "man page: no pandoc, so glyphmill.1 is not made (Debian: apt-get install pandoc)")
  return()
endif()

set(GLYPHMILL_MAN_PAGE ${PROJECT_BINARY_DIR}/man/glyphmill.1)
# No date in the page, so it is the same byte for byte on every build.
add_custom_command(
  OUTPUT ${GLYPHMILL_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${GLYPHMILL_PANDOC} --standalone --from=markdown --to=man --shift-heading-level-by=-1
          --lua-filter=${PROJECT_SOURCE_DIR}/docs/man-page.lua
          "--metadata=footer:Glyphmill ${PROJECT_VERSION}" "--metadata=header:User Commands"
          --output=${GLYPHMILL_MAN_PAGE} ${PROJECT_SOURCE_DIR}/docs/glyphmill.md
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/glyphmill.md ${PROJECT_SOURCE_DIR}/docs/man-page.lua
  COMMENT "Making the man page glyphmill.1 from docs/glyphmill.md"
  VERBATIM)
add_custom_target(glyphmill_man_page ALL DEPENDS ${GLYPHMILL_MAN_PAGE})
