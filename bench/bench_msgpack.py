"""Pack and unpack speed of codec_tarn.msgpack_ext against msgpack and ormsgpack.

Run from anywhere: ``.venv/bin/python bench/bench_msgpack.py``. Every library is
measured in the same run on the same documents; a ratio is the rival's time
divided by ours, so a ratio >= 1.0 means codec_tarn is at least as fast.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_common import load_documents, measure_side_by_side, optional_import, print_table  # noqa: E402

from codec_tarn import msgpack_ext  # noqa: E402

msgpack = optional_import("msgpack")
ormsgpack = optional_import("ormsgpack")


def main() -> int:
    rivals = [name for name, mod in (("msgpack", msgpack), ("ormsgpack", ormsgpack)) if mod is not None]
    header = ["document", "op", "size", "codec_tarn ms"]
    for name in rivals:
        header += [f"{name} ms", f"ratio vs {name}"]
    rows = []
    worst = float("inf")
    for name, obj in load_documents():
        packed = msgpack_ext.pack(obj)
        if msgpack is not None and msgpack.packb(obj, use_bin_type=True) != packed:
            print(f"warning: {name}: our bytes differ from msgpack's")
        assert msgpack_ext.unpack(packed) == obj, f"{name}: round trip changed the document"

        ops = {
            "pack": {"codec_tarn": lambda: msgpack_ext.pack(obj)},
            "unpack": {"codec_tarn": lambda: msgpack_ext.unpack(packed)},
        }
        if msgpack is not None:
            ops["pack"]["msgpack"] = lambda: msgpack.packb(obj, use_bin_type=True)
            ops["unpack"]["msgpack"] = lambda: msgpack.unpackb(packed, raw=False)
        if ormsgpack is not None:
            ops["pack"]["ormsgpack"] = lambda: ormsgpack.packb(obj)
            ops["unpack"]["ormsgpack"] = lambda: ormsgpack.unpackb(packed)

        for op, candidates in ops.items():
            times = measure_side_by_side(candidates)
            ours = times["codec_tarn"]
            row = [name, op, f"{len(packed):,} B", f"{ours * 1e3:.3f}"]
            for rival in rivals:
                ratio = times[rival] / ours
                row += [f"{times[rival] * 1e3:.3f}", f"{ratio:.2f}"]
                if rival == "msgpack":
                    worst = min(worst, ratio)
            rows.append(row)

    print_table(header, rows)
    if msgpack is not None:
        verdict = "met" if worst >= 1.0 else "MISSED"
        print(f"\nworst ratio vs msgpack: {worst:.2f} (target >= 1.0: {verdict})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
