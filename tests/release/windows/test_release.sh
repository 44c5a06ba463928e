#!/usr/bin/env bash
# Installs the Windows release as its users would, under Wine, and checks it:
#
#   tests/release/windows/test_release.sh DIST_DIR BUILD32 BUILD64 NATIVE_GLYPHMILL
#
# DIST_DIR holds what scripts/release-windows.sh wrote; BUILD32 and BUILD64
# are the mingw32 and mingw64 preset trees (their wine_module_tests.exe and
# generated resources); NATIVE_GLYPHMILL is the Linux command, whose text the
# Windows command must give byte for byte. Everything runs in a private
# 64-bit Wine prefix made for the run (the 32-bit module in it as a 32-bit
# editor on 64-bit Windows would load it). With DISPLAY set (scripts/test.sh
# starts Xvfb) the module tests include the save dialog.
#
#   the version: the installer's and glyphmill.exe's VERSIONINFO, the
#     registry entry, all project(VERSION); each module's resources the three
#     generated ones, byte for byte, and no VERSIONINFO among them
#   the zips: their entries; glyphmill.exe, unpacked and started from another
#     folder, exports a PNG as the Linux command does, to a file and to
#     standard output, and its --version names the same module line
#   the installer: an older version installed, then held open (refused, the
#     old file kept whole), upgraded in place (the folder's other plug-in
#     kept), the Wine module tests passing on the installed modules of both
#     bitnesses, bitness from the folder, the command installed, a bad switch
#     and a folder that cannot be written refused, and the uninstaller
#     removing exactly what was installed; with DISPLAY, the installer's
#     windows driven by drive_setup.c: the bitness page, Retry on a module
#     in use, the message for a folder that cannot be written
set -euo pipefail

if [[ $# -ne 4 ]]; then
  sed -n '2,28p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
dist="$(cd "$1" && pwd)"
build32="$(cd "$2" && pwd)"
build64="$(cd "$3" && pwd)"
native="$4"
version="$(sed -n 's/^project(Glyphmill VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
setup="$dist/Glyphmill-$version-setup.exe"
sample="$root/samples/lighthouse.png"
for file in "$setup" "$dist/Glyphmill-$version-win32.zip" "$dist/Glyphmill-$version-win64.zip" \
            "$build32/tests/wine/wine_module_tests.exe" "$build64/tests/wine/wine_module_tests.exe" "$native"; do
  [[ -f "$file" ]] || { echo "test_release.sh: $file is missing" >&2; exit 2; }
done

scratch="$(mktemp -d)"
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all
# No debugger waiting on a crashed program: a crash fails its test at once.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
started=$SECONDS
ok() { printf '  ok   %s\n' "$*"; }
bad() { printf '  FAIL %s\n' "$*"; failures=$((failures + 1)); }
expect() { # expect DESCRIPTION COMMAND...: passes when the command succeeds
  local what="$1"
  shift
  if "$@" >"$scratch/last.log" 2>&1; then ok "$what"; else bad "$what"; sed 's/^/       /' "$scratch/last.log" | tail -20; fi
}
same_file() { cmp -s "$1" "$2"; }
pe_bits() {
  python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import pe_check
print(64 if pe_check.PE(open(sys.argv[2], 'rb').read()).magic == 0x20B else 32)" "$root/tests/pe-check" "$1"
}
is_bits() { [[ "$(pe_bits "$2")" == "$1" ]]; }
version_of() { python3 "$here/versioninfo.py" "$1"; }
has_version() { # has_version FILE: VERSIONINFO numbers and strings are the project's
  local info
  info="$(version_of "$1")" || return 1
  echo "$info"
  grep -qx "fixed $version.0 $version.0" <<<"$info" && grep -qx "ProductVersion=$version" <<<"$info" &&
    grep -qx "FileVersion=$version" <<<"$info" && grep -qx "CompanyName=Korvane" <<<"$info"
}
# module_is FILE BITS BUILD: that bitness, and pe_check.py's checks against
# the resources BUILD generated (PIPL, AETE, the string table and nothing else).
module_is() {
  is_bits "$2" "$1" && python3 "$root/tests/pe-check/pe_check.py" "$1" "$3/resources/generated" "$root/resources/Resources.toml"
}
command_is() { is_bits "$2" "$1" && has_version "$1"; }
wine_run() { timeout 300 wine "$@" </dev/null; }
# The registry value NAME of the uninstall entry, or nothing. A 64-bit
# Windows keeps the entry in its native view (the installer asks for it).
uninstall_value() {
  wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Glyphmill' /reg:64 /v "$1" 2>/dev/null |
    tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
registry_is() { [[ "$(uninstall_value "$1")" == "$2" ]]; }
no_entry() {
  ! wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Glyphmill' /reg:64 >/dev/null 2>&1 &&
    ! wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Glyphmill' /reg:32 >/dev/null 2>&1
}
# install_status STATUS PROGRAM ARGS...: runs a program of drive C: as a user
# types it in a Command Prompt (so /D= takes the rest of the line, spaces
# and all); passes when its exit status is STATUS.
install_status() {
  local status="$1"
  shift
  local got=0
  wine_run cmd /c "$*" || got=$?
  echo "exit status $got"
  [[ $got -eq $status ]]
}
run_status() { # the same, the program started directly
  local status="$1" got=0
  shift
  wine_run "$@" || got=$?
  echo "exit status $got"
  [[ $got -eq $status ]]
}
windows_path() { winepath -w "$1" 2>/dev/null; }

# ---- A private prefix -----------------------------------------------------------------
echo "== Wine prefix (64-bit)  [$((SECONDS - started))s]"
if ! timeout 600 wineboot -i </dev/null >"$scratch/boot.log" 2>&1; then
  cat "$scratch/boot.log" >&2
  echo "test_release.sh: Wine did not start" >&2
  exit 1
fi
wineserver -k </dev/null >/dev/null 2>&1 || true
timeout 120 wineserver -w </dev/null >/dev/null 2>&1 || true
# A server that stays up, its streams detached, for the many short runs below.
wineserver -p </dev/null >/dev/null 2>&1 || true
c="$WINEPREFIX/drive_c"

# ---- The version ------------------------------------------------------------------------
echo "== versions and resources  [$((SECONDS - started))s]"
expect "the installer's VERSIONINFO is $version" has_version "$setup"
native_text="$scratch/native.txt"
"$native" "$sample" -o "$native_text" >/dev/null
"$native" --version >"$scratch/native-version.txt"
for bits in 32 64; do
  zip="$dist/Glyphmill-$version-win$bits.zip"
  unpacked="$scratch/zip$bits"
  mkdir -p "$unpacked"
  python3 -m zipfile -e "$zip" "$unpacked"
  folder="$unpacked/Glyphmill-$version-win$bits"
  expect "win$bits.zip holds exactly the module, the command, the licence, the notices and INSTALL.txt" \
    diff <(python3 -m zipfile -l "$zip" | awk 'NR > 1 { print $1 }' | sort) \
         <(printf "Glyphmill-$version-win$bits/%s\n" Glyphmill.8be INSTALL.txt LICENSE.txt THIRD-PARTY-NOTICES.txt glyphmill.exe | sort)
  build_var="build$bits"
  expect "win$bits.zip: Glyphmill.8be is $bits-bit with exactly its three generated resources, byte for byte" \
    module_is "$folder/Glyphmill.8be" "$bits" "${!build_var}"
  expect "win$bits.zip: glyphmill.exe is $bits-bit and its VERSIONINFO is $version" \
    command_is "$folder/glyphmill.exe" "$bits"
  expect "win$bits.zip: INSTALL.txt names the version and says what the command reads and lacks" \
    bash -c 'grep -q "Glyphmill $0 for Windows, $1-bit" "$2" && grep -q stb_image "$2" && grep -q -- "--fit" "$2"' \
    "$version" "$bits" "$folder/INSTALL.txt"

  # Started from another folder, it finds the module beside it.
  mkdir -p "$scratch/elsewhere"
  rm -f "$scratch/out$bits.txt"
  (cd "$scratch/elsewhere" && wine_run "$(windows_path "$folder/glyphmill.exe")" "$(windows_path "$sample")" \
     -o "$(windows_path "$scratch/out$bits.txt")" >"$scratch/zip-export$bits.log" 2>&1) || true
  expect "win$bits.zip: glyphmill.exe, started from another folder, exports the PNG as the Linux command does" \
    same_file "$scratch/out$bits.txt" "$native_text"
  # Standard output gets the same bytes: no CR before each line feed.
  (cd "$scratch/elsewhere" && wine_run "$(windows_path "$folder/glyphmill.exe")" "$(windows_path "$sample")" -o - \
     >"$scratch/piped$bits.txt" 2>"$scratch/zip-piped$bits.log") || true
  expect "win$bits.zip: glyphmill.exe -o - writes the Linux command's text byte for byte" \
    same_file "$scratch/piped$bits.txt" "$native_text"
  # The module's version line, read from its string table as the Linux command reads it.
  (wine_run "$(windows_path "$folder/glyphmill.exe")" --version >"$scratch/version$bits.txt" 2>&1) || true
  expect "win$bits.zip: glyphmill.exe --version names the module's version line as the Linux command does" \
    bash -c 'line="$(grep "^module: " "$1" | tr -d "\r")" && [[ -n "$line" && "$line" == "$(grep "^module: " "$2")" ]]' \
    _ "$scratch/version$bits.txt" "$scratch/native-version.txt"
done

# ---- The installer ----------------------------------------------------------------------
echo "== installer  [$((SECONDS - started))s]"
zip32="$scratch/zip32/Glyphmill-$version-win32"
zip64="$scratch/zip64/Glyphmill-$version-win64"
# An older version of the installer, whose "modules" are plain text, so an
# upgrade shows in the bytes.
printf 'the module of Glyphmill 0.0.1\n' >"$scratch/old-module"
makensis -V1 -DVERSION=0.0.1 "-DOUTFILE=$scratch/old-setup.exe" \
  "-DMODULE32=$scratch/old-module" "-DMODULE64=$scratch/old-module" \
  "-DCOMMAND32=$scratch/old-module" "-DCOMMAND64=$scratch/old-module" \
  "-DLICENSE_FILE=$zip32/LICENSE.txt" "-DNOTICES_FILE=$zip32/THIRD-PARTY-NOTICES.txt" \
  "$root/packaging/windows/glyphmill.nsi" >"$scratch/makensis.log" 2>&1 || { cat "$scratch/makensis.log" >&2; exit 1; }
cp "$scratch/old-setup.exe" "$c/old-setup.exe"
cp "$setup" "$c/setup.exe"

# The editors' plug-ins folders, each with another plug-in in it.
plugins32='C:\Program Files (x86)\Editor\Plug-ins'
plugins64='C:\Editor64\Plug-ins'
dir32="$c/Program Files (x86)/Editor/Plug-ins"
dir64="$c/Editor64/Plug-ins"
program="$c/Program Files/Glyphmill"
mkdir -p "$dir32" "$dir64"
printf 'another plug-in\n' >"$dir32/Other.8be"
printf 'another plug-in\n' >"$dir64/Other.8be"
snapshot() { (cd "$c" && find . -type f ! -path './users/*' ! -path './windows/*' -print0 | sort -z | xargs -0 sha256sum); }
snapshot >"$scratch/before.txt"

expect "an older version (0.0.1) installs silently (/S /BITS=32 /D=)" \
  install_status 0 'C:\old-setup.exe' /S /BITS=32 /COMMAND "/D=$plugins32"
expect "its registry entry says 0.0.1" registry_is DisplayVersion 0.0.1

# The module held open, as by a running editor: refused, the old file whole.
hold="$scratch/hold_open.exe"
i686-w64-mingw32-gcc -O2 -o "$hold" "$here/hold_open.c"
ready="$scratch/held" release="$scratch/release"
wine_run "$hold" "$plugins32\\Glyphmill.8be" "$(windows_path "$ready")" "$(windows_path "$release")" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do [[ -e "$ready" ]] && break; sleep 0.1; done
expect "the module is held open" test -e "$ready"
expect "installing over a module in use stops (exit status 2)" install_status 2 'C:\setup.exe' /S "/D=$plugins32"
touch "$release"
wait "$holder" || true
expect "the module in use is left as it was, and no temporary file beside it" \
  bash -c 'cmp -s "$1" "$2" && [[ -z "$(find "$3" -name "*setup-tmp*")" ]]' _ "$scratch/old-module" "$dir32/Glyphmill.8be" "$dir32"
expect "the registry entry still says 0.0.1" registry_is DisplayVersion 0.0.1

expect "a bitness other than 32 or 64 is refused (exit status 2)" install_status 2 'C:\setup.exe' /S /BITS=16 "/D=$plugins32"
expect "a folder that cannot be written is refused (exit status 2)" install_status 2 'C:\setup.exe' /S /BITS=32 '/D=Z:\proc\1'

# The same in the installer's windows, on the virtual display: the bitness
# page preselects 32-bit for a folder under Program Files (x86) and says why;
# the module in use is named, and Retry installs once it is free; a folder
# that cannot be written is named, and the installer can be left.
if [[ -n "${DISPLAY:-}" ]]; then
  driver="$scratch/drive_setup.exe"
  i686-w64-mingw32-gcc -O2 -o "$driver" "$here/drive_setup.c"
  rm -f "$ready" "$release"
  wine_run "$hold" "$plugins32\\Glyphmill.8be" "$(windows_path "$ready")" "$(windows_path "$release")" >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 100); do [[ -e "$ready" ]] && break; sleep 0.1; done
  wine_run "$driver" "$(windows_path "$scratch/ui.log")" "$(windows_path "$release")" >/dev/null 2>&1 &
  drive=$!
  expect "in the installer's windows, version $version installs over the old one (exit status 0)" \
    install_status 0 'C:\setup.exe' "/D=$plugins32"
  wait "$drive" || bad "the window driver did not see the installer to its end"
  touch "$release"
  wait "$holder" || true
  expect "the bitness page says the module must match the editor and preselects 32-bit for Program Files (x86)" \
    bash -c 'grep -q "must match the editor, not Windows" "$1" && grep -q "^(x) 32-bit editor" "$1" && grep -q "^( ) 64-bit editor" "$1"' \
    _ "$scratch/ui.log"
  expect "the module in use is named in a message box (Retry, Cancel)" \
    grep -q "^box: .*Plug-ins\\\\Glyphmill.8be is in use" "$scratch/ui.log"
  expect "after Retry the new module is in place" same_file "$dir32/Glyphmill.8be" "$zip32/Glyphmill.8be"
  expect "and the registry entry says $version" registry_is DisplayVersion "$version"

  wine_run "$driver" "$(windows_path "$scratch/ui-unwritable.log")" "$(windows_path "$release")" >/dev/null 2>&1 &
  drive=$!
  expect "in the installer's windows, a folder that cannot be written is refused, and Cancel leaves (exit status 1)" \
    install_status 1 'C:\setup.exe' '/D=Z:\proc\1'
  wait "$drive" || bad "the window driver did not see the installer to its end"
  expect "the message box names the folder that cannot be written" \
    grep -q '^box: The folder Z:.proc.1 cannot be written' "$scratch/ui-unwritable.log"
  expect "the registry entry still says $version" registry_is DisplayVersion "$version"
  expect "the older version once more, for the silent upgrade below" \
    install_status 0 'C:\old-setup.exe' /S /BITS=32 /COMMAND "/D=$plugins32"
else
  echo "   (no DISPLAY: the installer's windows are not tested)"
fi

# The upgrade: no /BITS=, so the folder under Program Files (x86) chooses 32.
expect "version $version installs over it silently (/S /COMMAND /D=)" install_status 0 'C:\setup.exe' /S /COMMAND "/D=$plugins32"
expect "the 32-bit module replaced the old one in place" same_file "$dir32/Glyphmill.8be" "$zip32/Glyphmill.8be"
expect "the folder's other plug-in is untouched" bash -c 'grep -qx "another plug-in" "$1"' _ "$dir32/Other.8be"
for value in "DisplayName=Glyphmill" "DisplayVersion=$version" "Publisher=Korvane" "InstallLocation=$plugins32" \
             "UninstallString=\"C:\\Program Files\\Glyphmill\\uninstall.exe\""; do
  expect "Add/Remove Programs entry: $value" registry_is "${value%%=*}" "${value#*=}"
done
expect "Add/Remove Programs entry: EstimatedSize in KiB" \
  bash -c '(( $1 > 300 ))' _ "$(( $(uninstall_value EstimatedSize) ))"
expect "the command and a module of its bitness are in the program folder" \
  bash -c 'cmp -s "$1/glyphmill.exe" "$2/glyphmill.exe" && cmp -s "$1/Glyphmill.8be" "$2/Glyphmill.8be"' _ "$program" "$zip32"
rm -f "$scratch/installed.txt"
(cd "$scratch/elsewhere" && wine_run 'C:\Program Files\Glyphmill\glyphmill.exe' "$(windows_path "$sample")" \
   -o "$(windows_path "$scratch/installed.txt")" >/dev/null 2>&1) || true
expect "the installed command exports the PNG as the Linux command does" same_file "$scratch/installed.txt" "$native_text"
echo "   (the Wine module tests on the installed 32-bit module)"
expect "the Wine module tests pass on $plugins32\\Glyphmill.8be" \
  env GLYPHMILL_TEST_MODULE="$plugins32\\Glyphmill.8be" timeout 900 wine "$build32/tests/wine/wine_module_tests.exe"

# A 64-bit editor's folder elsewhere: 64-bit Windows chooses the 64-bit module.
expect "installing into $plugins64 (no /BITS=) succeeds" install_status 0 'C:\setup.exe' /S "/D=$plugins64"
expect "it holds the 64-bit module" same_file "$dir64/Glyphmill.8be" "$zip64/Glyphmill.8be"
expect "the registry entry now names that folder" registry_is InstallLocation "$plugins64"
expect "the 32-bit editor's module stays" same_file "$dir32/Glyphmill.8be" "$zip32/Glyphmill.8be"
# Run again with only /S, it installs where it did last, with the same bitness.
cp "$scratch/old-module" "$dir64/Glyphmill.8be"
expect "a silent reinstall without /D= or /BITS= succeeds" install_status 0 'C:\setup.exe' /S
expect "it put the 64-bit module into the last install's folder" same_file "$dir64/Glyphmill.8be" "$zip64/Glyphmill.8be"
echo "   (the Wine module tests on the installed 64-bit module)"
expect "the Wine module tests pass on $plugins64\\Glyphmill.8be" \
  env GLYPHMILL_TEST_MODULE="$plugins64\\Glyphmill.8be" timeout 900 wine "$build64/tests/wine/wine_module_tests.exe"

# The uninstaller copies itself away and returns at once; it is done when
# it has removed itself.
expect "the uninstaller runs silently" run_status 0 'C:\Program Files\Glyphmill\uninstall.exe' /S
for _ in $(seq 300); do [[ -e "$program/uninstall.exe" ]] || break; sleep 0.1; done
sleep 1
snapshot >"$scratch/after.txt"
expect "uninstalling removed exactly what was installed (the other plug-ins and their folders stay)" \
  diff "$scratch/before.txt" "$scratch/after.txt"
expect "the program folder is gone" test ! -e "$program"
expect "the Add/Remove Programs entry is gone" no_entry

echo "== $failures failure(s)  [$((SECONDS - started))s]"
[[ $failures -eq 0 ]]
