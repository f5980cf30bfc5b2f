#!/usr/bin/env bash
# The main command: installs what is missing, configures and builds the default preset, then runs the host
# program, which plays a WAV file through the driver to the simulated handset and writes what the handset
# received as a WAV file. Arguments go to the host program (see --help); without any it plays the bundled
# sim/data/default.wav and writes hvphone-out.wav in the current folder.
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target hvphone-host -j "$(nproc)" >/dev/null
cd "$here"
exec "$root/build/default/sim/hvphone-host" "$@"
