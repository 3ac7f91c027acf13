#!/usr/bin/env bash
# The package's main job, set-up included: convert the shipped Nix example to
# TOML and MessagePack with the codec-tarn converter and show the results.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >&2

bin="$root/.venv/bin"
example="$root/examples/project.nix"
out="$root/build/demo"
mkdir -p "$out"

"$bin/codec-tarn" convert "$example" "$out/project.toml"
"$bin/codec-tarn" convert "$example" "$out/project.msgpack"
"$bin/codec-tarn" convert "$out/project.msgpack" "$out/roundtrip.nix"

echo "== $example -> $out/project.toml"
cat "$out/project.toml"
echo
echo "== $example -> $out/project.msgpack ($(wc -c < "$out/project.msgpack") bytes)"
"$bin/python" - "$out/project.msgpack" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
for i in range(0, len(data), 24):
    chunk = data[i:i + 24]
    text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
    print(f"{i:05x}  {chunk.hex(' '):<72}  {text}")
PY
echo
echo "== back from MessagePack to Nix: $out/roundtrip.nix"
cat "$out/roundtrip.nix"
