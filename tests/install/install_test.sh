#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a user gets:
# the files in their places, `glyphmill --version`, and an export of the
# sample through the installed command and module equal to the build's.
#
#   install_test.sh CMAKE BUILD BUILT_COMMAND IMAGE MAN_PAGE(0|1) FINDS_MODULE(0|1)
set -uo pipefail
cmake="$1" build="$2" built_command="$3" image="$4" man_page="$5" finds_module="$6"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

files=(bin/glyphmill lib/glyphmill/Glyphmill.8be
       share/doc/glyphmill/README.md share/doc/glyphmill/CHANGELOG.md share/doc/glyphmill/LICENSE
       share/doc/glyphmill/THIRD-PARTY-NOTICES.md
       share/doc/glyphmill/docs/glyphmill.md share/doc/glyphmill/docs/lighthouse-text.png)
[[ $man_page -eq 1 ]] && files+=(share/man/man1/glyphmill.1)
for file in "${files[@]}"; do
  [[ -f "$prefix/$file" ]] || fail "$file is not installed"
done
[[ -x "$prefix/bin/glyphmill" ]] || fail "bin/glyphmill is not executable"

installed="$prefix/bin/glyphmill"
version="$("$installed" --version 2>&1)" || fail "glyphmill --version ended with $?: $version"
# The command's version as the build's, and under it the installed module's.
[[ "${version%%$'\n'*}" == "$("$built_command" --version 2>&1 | head -n 1)" ]] ||
  fail "glyphmill --version says '$version'"
if [[ $finds_module -eq 1 ]]; then
  [[ "$version" == *$'\nmodule: Version '*$'\nmodule file: '*"lib/glyphmill/Glyphmill.8be"* ]] ||
    fail "glyphmill --version found no installed module: '$version'"
fi

# The build's own text of the sample, with the build's module beside it.
"$built_command" "$image" -q -o "$scratch/built.txt" || fail "the built command could not export $image"

# The installed command and module, the module named.
if "$installed" "$image" -q -o "$scratch/named.txt" --plugin "$prefix/lib/glyphmill/Glyphmill.8be"; then
  cmp -s "$scratch/built.txt" "$scratch/named.txt" || fail "the installed module's text differs from the build's"
else
  fail "the installed command could not export with the installed module"
fi

# The installed command finding the installed module by itself.
if [[ $finds_module -eq 1 ]]; then
  if "$installed" "$image" -q -o "$scratch/found.txt"; then
    cmp -s "$scratch/built.txt" "$scratch/found.txt" || fail "the text with the module found differs from the build's"
  else
    fail "the installed command did not find the installed module"
  fi
else
  echo "not checked: the installed command finding its module without --plugin" \
       "(GLYPHMILL_INSTALLED_COMMAND_FINDS_MODULE in tests/install/CMakeLists.txt)"
fi
exit $failed
