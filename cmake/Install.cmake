# What `cmake --install BUILD [--prefix PREFIX]` puts under the prefix:
#
#   bin/glyphmill                       the command
#   lib/glyphmill/Glyphmill.8be         the module it loads
#   lib/gimp/2.0/plug-ins/file-glyphmill  the GIMP plug-in (when built), which
#                                       finds the module as ../../../glyphmill/
#   share/man/man1/glyphmill.1          the man page (cmake/ManPage.cmake)
#   share/doc/glyphmill/                README.md, CHANGELOG.md, LICENSE,
#                                       THIRD-PARTY-NOTICES.md and docs/
#
# The module's folder is lib/glyphmill under every prefix, not the
# multiarch library folder GNUInstallDirs gives for /usr
# (lib/x86_64-linux-gnu): the command finds it as ../lib/glyphmill/ from its
# own folder, so the two must stand at the same distance whatever the prefix.
include(GNUInstallDirs)
set(GLYPHMILL_INSTALL_MODULE_DIR lib/glyphmill)
set(GLYPHMILL_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/glyphmill)

if(TARGET glyphmill)
  install(TARGETS glyphmill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS glyphmill_module LIBRARY DESTINATION ${GLYPHMILL_INSTALL_MODULE_DIR})
# GIMP's own plug-in folder when the prefix is /usr; the module stays out of
# it, since GIMP runs every executable it finds there.
if(TARGET file-glyphmill)
  install(TARGETS file-glyphmill RUNTIME DESTINATION lib/gimp/2.0/plug-ins)
endif()
if(GLYPHMILL_MAN_PAGE)
  install(FILES ${GLYPHMILL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# The README's links into docs/ keep working beside the installed copy.
install(FILES README.md CHANGELOG.md LICENSE THIRD-PARTY-NOTICES.md DESTINATION ${GLYPHMILL_INSTALL_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${GLYPHMILL_INSTALL_DOC_DIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

# Everything `cmake --install` installs, as one target: the main job builds
# it, so that an install from its tree finds every file.
add_custom_target(glyphmill_installables)
foreach(target glyphmill glyphmill_module file-glyphmill glyphmill_man_page)
  if(TARGET ${target})
    add_dependencies(glyphmill_installables ${target})
  endif()
endforeach()
