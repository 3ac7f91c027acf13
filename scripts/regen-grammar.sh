#!/usr/bin/env bash
# Regenerate grammar/src/ (parser.c and its headers) from grammar/grammar.js
# and run the grammar's corpus tests. The generated files are committed, so
# ordinary builds never need the CLI; run this after editing grammar.js.
#
# ABI 14, which the runtime we build (0.25) loads, as do older ones.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TS_VERSION='~0.25'

find_cli() {
    if command -v tree-sitter >/dev/null 2>&1; then
        command -v tree-sitter
    elif [[ -x "${CARGO_HOME:-$HOME/.cargo}/bin/tree-sitter" ]]; then
        echo "${CARGO_HOME:-$HOME/.cargo}/bin/tree-sitter"
    fi
}

TS="$(find_cli)"
if [[ -z "$TS" ]] || ! "$TS" --version | grep -q '^tree-sitter 0\.25\.'; then
    command -v cargo >/dev/null 2>&1 || {
        echo "regen-grammar: cargo is needed to install tree-sitter-cli" >&2
        exit 1
    }
    command -v node >/dev/null 2>&1 || {
        echo "regen-grammar: node is needed to evaluate grammar.js" >&2
        exit 1
    }
    cargo install tree-sitter-cli --version "$TS_VERSION" --locked
    TS="${CARGO_HOME:-$HOME/.cargo}/bin/tree-sitter"
fi

cd "$ROOT/grammar"
"$TS" generate --abi 14
"$TS" test

# The reader depends on these numbers; fail loudly if a grammar edit moved one.
expected=(
    'sym_identifier = 6,'
    'sym_integer = 12,'
    'sym_float = 13,'
    'sym_comment = 17,'
    'sym_attrset = 19,'
    'sym_binding = 20,'
    'sym_list = 22,'
    'sym_string = 23,'
    'sym_boolean = 24,'
)
status=0
if ! grep -qx '#define LANGUAGE_VERSION 14' src/parser.c; then
    echo "regen-grammar: generated parser is not ABI 14" >&2
    status=1
fi
for line in "${expected[@]}"; do
    if ! grep -qF "  $line" src/parser.c; then
        echo "regen-grammar: generated parser lacks '$line'" >&2
        status=1
    fi
done
exit "$status"
