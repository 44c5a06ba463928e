# glyphmill_check_layers(NAME TARGET... FORBID PREFIX... [ALLOW PATH...])
#
# After the targets are built, asks the compiler which headers every source
# of them uses (cmake/CheckLayers.py, from compile_commands.json) and fails
# the build when one lies under a FORBID prefix (paths relative to the
# repository root) and is not one of the ALLOW paths. The check runs again
# whenever a target is rebuilt or the rule changes, so a forbidden include
# fails the build that brings it in. The rule itself is written to
# layer-check/NAME.json in the build folder, where the layer check's own
# tests (tests/layer-check) read it.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)

function(glyphmill_check_layers name)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "FORBID;ALLOW")
  set(targets ${layer_UNPARSED_ARGUMENTS})
  set(stamp ${PROJECT_BINARY_DIR}/layer-check/${name}.stamp)
  set(rule_file ${PROJECT_BINARY_DIR}/layer-check/${name}.json)
  foreach(kind FORBID ALLOW)
    set(quoted)
    foreach(path IN LISTS layer_${kind})
      list(APPEND quoted "\"${path}\"")
    endforeach()
    list(JOIN quoted ", " ${kind}_json)
  endforeach()
  # Rewritten only when the rule changes, so the check is not run again for nothing.
  file(CONFIGURE OUTPUT ${rule_file}
       CONTENT "{\"rule\": \"${name}\", \"forbid\": [${FORBID_json}], \"allow\": [${ALLOW_json}]}\n" @ONLY)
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
            --rule-file ${rule_file} --source-root ${PROJECT_SOURCE_DIR}
            --compile-commands ${PROJECT_BINARY_DIR}/compile_commands.json
            ${arguments} --stamp ${stamp}
    DEPENDS ${files} ${rule_file} ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.py
    COMMENT "Checking the layers of the ${name}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(glyphmill_${name}_layer_check ALL DEPENDS ${stamp})
  # The file dependencies above order the check after the targets only in
  # Ninja; Makefile builds need the target-level dependency as well.
  add_dependencies(glyphmill_${name}_layer_check ${targets})
endfunction()

# glyphmill_compiled_targets_under(OUT FOLDER...): the targets of ours with
# compiled sources and a file of their own (not object libraries) defined in
# the given source folders (absolute paths) or below them.
function(glyphmill_compiled_targets_under out)
  set(found)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    set(wanted OFF)
    foreach(prefix IN LISTS ARGN)
      string(FIND "${folder}/" "${prefix}/" position)
      if(position EQUAL 0)
        set(wanted ON)
      endif()
    endforeach()
    if(NOT wanted)
      continue()
    endif()
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
