#!/usr/bin/env bash
# The package's main job: set up, build, install, and show it working.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >&2
"$root/.venv/bin/python" -c 'import codec_tarn; print(f"codec_tarn {codec_tarn.__version__}")'
