#!/usr/bin/env bash
# The main job on the bundled sample: installs what is missing, builds the
# module, the glyphmill command, the GIMP plug-in and the man page optimised
# (everything `cmake --install` installs; the release preset, in
# build-release/; the tests keep their own presets), and exports
# samples/lighthouse.png to build/sample/lighthouse.txt through the module,
# then shows its first lines.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target glyphmill_installables
mkdir -p build/sample
./build-release/glyphmill --force samples/lighthouse.png -o build/sample/
head -n 40 build/sample/lighthouse.txt
