#!/usr/bin/env bash
# Installs the Debian packages this project needs, when any are missing.
#
#   scripts/setup.sh          packages of scripts/debian-packages.txt
#   scripts/setup.sh --wine   also those of scripts/debian-packages-wine.txt
#                             (MinGW-w64, Wine with wine32:i386, Xvfb)
#
# Lists hold one package a line; '#' starts a comment. Nothing is done when
# every package is present, so the script is cheap to run every time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$here/debian-packages.txt")
verbose=0
for arg in "$@"; do
  case "$arg" in
    --wine) lists+=("$here/debian-packages-wine.txt") ;;
    --verbose) verbose=1 ;;
    -h|--help) sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "setup.sh: unknown option '$arg' (try --help)" >&2; exit 2 ;;
  esac
done

say() { echo "setup.sh: $*" >&2; }

wanted=()
for list in "${lists[@]}"; do
  [[ -f "$list" ]] || { say "package list $list is missing"; exit 1; }
  while IFS= read -r line || [[ -n "$line" ]]; do
    line="${line%%#*}"
    line="$(echo "$line" | tr -d '[:space:]')"
    [[ -n "$line" ]] && wanted+=("$line")
  done <"$list"
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  say "this is not a Debian system; install these packages by hand: ${wanted[*]}"
  exit 1
fi

installed() { [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" == ii* ]]; }

need_i386=0
missing=()
for pkg in "${wanted[@]}"; do
  [[ "$pkg" == *:i386 ]] && need_i386=1
  installed "$pkg" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ "$(id -u)" -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || { say "root is needed to install: ${missing[*]}"; exit 1; }
  sudo_cmd=(sudo)
fi

if [[ $need_i386 -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "adding the i386 architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi

say "installing ${missing[*]}"
apt_quiet=(-qq)
[[ $verbose -eq 1 ]] && apt_quiet=()
export DEBIAN_FRONTEND=noninteractive
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { "${sudo_cmd[@]}" apt-get "${apt_quiet[@]}" -o DPkg::Lock::Timeout=300 update &&
       "${sudo_cmd[@]}" apt-get "${apt_quiet[@]}" -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  say "installing failed"
  exit 1
fi
[[ $verbose -eq 1 ]] && cat "$log" >&2

still=()
for pkg in "${missing[@]}"; do installed "$pkg" || still+=("$pkg"); done
if [[ ${#still[@]} -ne 0 ]]; then
  say "still missing after the install: ${still[*]}"
  exit 1
fi
