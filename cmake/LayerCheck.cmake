# glyphmill_check_layers(NAME TARGET... FORBID PREFIX... [ALLOW PATH...])
#
# After the targets are built, asks the compiler which headers every source
# of them uses (cmake/CheckLayers.py, from compile_commands.json) and fails
# the build when one lies under a FORBID prefix (paths relative to the
# repository root) and is not one of the ALLOW paths. The check runs again
# whenever a target is rebuilt, so a forbidden include fails the build that
# brings it in.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

function(glyphmill_check_layers name)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "FORBID;ALLOW")
  set(targets ${layer_UNPARSED_ARGUMENTS})
  set(stamp ${PROJECT_BINARY_DIR}/layer-check/${name}.stamp)
  set(arguments)
  set(files)
  foreach(target IN LISTS targets)
    list(APPEND arguments --target "${target}" "$<TARGET_PROPERTY:${target},SOURCE_DIR>"
                          "$<JOIN:$<TARGET_PROPERTY:${target},SOURCES>,|>")
    list(APPEND files "$<TARGET_FILE:${target}>")
  endforeach()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.py
            --rule ${name} --source-root ${PROJECT_SOURCE_DIR}
            --compile-commands ${PROJECT_BINARY_DIR}/compile_commands.json
            --forbid ${layer_FORBID} --allow ${layer_ALLOW} ${arguments} --stamp ${stamp}
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.py
    COMMENT "Checking the layers of the ${name}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(glyphmill_${name}_layer_check ALL DEPENDS ${stamp})
  # The file dependencies above order the check after the targets only in
  # Ninja; Makefile builds need the target-level dependency as well.
  add_dependencies(glyphmill_${name}_layer_check ${targets})
endfunction()
