#!/usr/bin/env python3
"""Run every codec_tarn benchmark in one process and write the README table and chart.

Usage: ``.venv/bin/python bench/run_all.py [--rounds N] [--target SECONDS] [--out DIR] [--parts PART ...]``

Runs bench_msgpack, bench_nix and bench_toml on the same documents and
bench_typed's typed rows (``--parts`` picks some of them), prints each script's
own tables, then writes (default folder bench/results/):

- ``README-table.md``: one row per codec/operation/document, one column per
  rival, each cell the ratio rival time / codec_tarn time (above 1.00:
  codec_tarn is faster), with the date, machine, load and versions it was
  measured with;
- ``ratios.png``: the same ratios as grouped bars, one panel per codec/operation.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import math
import os
import platform
import re
import textwrap
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bench_msgpack  # noqa: E402
import bench_nix  # noqa: E402
import bench_toml  # noqa: E402
import bench_typed  # noqa: E402
from bench_common import OURS, Result, add_timing_arguments, format_ms, load_documents, unique  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parent.parent
RESULTS_DIR = REPO_ROOT / "bench" / "results"

# Distribution names of the libraries whose versions the table reports.
LIBRARIES = ["codec_tarn", "msgpack", "ormsgpack", "msgspec", "orjson", "tomli-w", "tomli", "rtoml", "pytomlpp", "toml"]

# The parts of the run, by the name --parts takes.
PARTS = {"msgpack": bench_msgpack, "nix": bench_nix, "toml": bench_toml, "typed": bench_typed}


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def cpu_count() -> int:
    """What `nproc` prints: the CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def load_average() -> str:
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


def versions() -> list[str]:
    found = []
    for name in LIBRARIES:
        try:
            found.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    # The runtime is built into nix_ext at the version the build pins.
    pinned = re.search(r'set\(VELM_TREE_SITTER_VERSION "([^"]+)"\)',
                       (REPO_ROOT / "cmake" / "tree_sitter_runtime.cmake").read_text())
    if pinned:
        found.append(f"tree-sitter runtime {pinned.group(1)}")
    return found


DOCUMENT_NOTES = (
    f"Each cell: rival time / {OURS} time for the same call on the same document, measured in one run "
    "(above 1.00: codec_tarn is faster). "
    f"`{OURS} ms` is our time per call. "
    "nix loads is compared with json/orjson reading the JSON text of the same data; nix dumps with "
    "json/orjson writing with indent 2. `tree-sitter parse` is the bare syntax-tree parse of the same "
    "Nix text, which our `loads` does not need. "
    "msgpack unpack is also compared with pickle.loads of the same object; msgpack and nix run on the "
    "generated documents of bench/generate_documents.py too (small-message shows the cost of one call). "
    "toml documents drop None values and wrap a top-level list in a table; "
    "\"fails\" means the rival raised that exception on the document. "
    "msgpack unpack typed is `unpack(data, type=T)` of bench/bench_typed.py's twitter-like document into "
    "dataclasses (plain, then slots) against msgspec decoding the same bytes into the same dataclasses "
    "(`msgspec`) and into msgspec Structs of the same shape (`msgspec Structs`)."
)


def measurement_context(rounds: int, target: float, load_before: str, load_after: str) -> str:
    """When, where and with what a run was measured, for the table and the chart."""
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (f"Measured {date} on {cpu_model()}, nproc {cpu_count()}, "
            f"load average {load_before} at start and {load_after} at end; "
            f"Python {platform.python_version()}; {', '.join(versions())}; "
            f"best of {rounds} interleaved rounds of about {target:g} s per candidate.")


def markdown_table(results: list[Result], context: str, notes: str = DOCUMENT_NOTES) -> str:
    rivals = unique(r.rival for r in results)
    header = ["codec", "operation", "document", f"{OURS} ms", *rivals]
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join([":---"] * 3 + ["---:"] * (len(header) - 3)) + "|"]
    # Rows grouped like the chart's panels: codec, then operation, then document.
    panels = unique((r.codec, r.operation) for r in results)
    keys = sorted(unique((r.codec, r.operation, r.document) for r in results), key=lambda k: panels.index(k[:2]))
    for codec, operation, document in keys:
        cells = {r.rival: r for r in results if (r.codec, r.operation, r.document) == (codec, operation, document)}
        ours = next(iter(cells.values())).our_time
        row = [codec, operation, document, format_ms(ours)]
        for rival in rivals:
            r = cells.get(rival)
            if r is None:
                row.append("")
            elif r.ratio is None:
                row.append(f"fails ({r.note})")
            else:
                row.append(f"{r.ratio:.2f}")
        lines.append("| " + " | ".join(row) + " |")
    notes_lines = ["", notes, "", context]
    return "\n".join(lines + notes_lines) + "\n"


def draw_chart(results: list[Result], path: Path, context: str, title: str = "codec_tarn speed against rival libraries",
               ncols: int = 2) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib import ticker

    panels = unique((r.codec, r.operation) for r in results)
    all_rivals = unique(r.rival for r in results)
    palette = plt.get_cmap("tab10")
    colours = {rival: palette(i % 10) for i, rival in enumerate(all_rivals)}

    nrows = math.ceil((len(panels) + 1) / ncols)  # one extra cell holds the legend of terms
    most = max(len(unique(r.document for r in results if (r.codec, r.operation) == p)) for p in panels)
    fig, axes = plt.subplots(nrows, ncols, figsize=(max(15.0, 0.55 * most * ncols), 6.2 * nrows), squeeze=False)
    ratios = [r.ratio for r in results if r.ratio is not None]
    low = min(min(ratios), 1.0) / 1.6
    high = max(max(ratios), 1.0) * 3.0  # room for the rotated value labels

    for ax, (codec, operation) in zip(axes.flat, panels):
        group = [r for r in results if (r.codec, r.operation) == (codec, operation)]
        documents = unique(r.document for r in group)
        rivals = unique(r.rival for r in group)
        width = 0.8 / len(rivals)
        labelled: set[str] = set()
        for i, rival in enumerate(rivals):
            for j, document in enumerate(documents):
                r = next((r for r in group if r.rival == rival and r.document == document), None)
                x = j - 0.4 + width * (i + 0.5)
                if r is None:
                    continue
                if r.ratio is None:
                    ax.text(x, low * 1.15, f"{rival} fails ({r.note})", rotation=90, ha="center", va="bottom",
                            fontsize=8)
                    continue
                ax.bar(x, r.ratio, width * 0.92, color=colours[rival], label=None if rival in labelled else rival)
                labelled.add(rival)
                ax.text(x, r.ratio * 1.05, f"{r.ratio:.2f}", rotation=90, ha="center", va="bottom", fontsize=8,
                        bbox={"facecolor": "white", "edgecolor": "none", "alpha": 0.7, "pad": 0.5})
        ax.axhline(1.0, color="black", linestyle="--", linewidth=1)
        ax.set_yscale("log")
        ax.set_ylim(low, high)
        ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.set_xticks(range(len(documents)))
        # Slanted, each label ends under its own group of bars and none overlaps the next.
        ax.set_xticklabels(documents, fontsize=9, rotation=35, ha="right", rotation_mode="anchor")
        ax.set_xlim(-0.6, len(documents) - 0.4)
        ax.set_title(f"{codec} {operation}", fontsize=13, fontweight="bold")
        ax.set_ylabel("rival time / codec_tarn time (log)")
        ax.grid(axis="y", which="major", alpha=0.3)
        ax.legend(fontsize=9, loc="upper center", bbox_to_anchor=(0.5, -0.22), ncols=len(rivals), frameon=False)

    spare = list(axes.flat)[len(panels):]
    for ax in spare:
        ax.axis("off")
    if spare:
        spare[0].text(0.0, 0.95, "How to read: each bar is one rival's time divided by codec_tarn's\n"
                      "time for the same call on the same document, measured in one run.\n"
                      "Above the dashed line (1.0) codec_tarn is faster.\n"
                      "tree-sitter parse is the bare syntax-tree parse of the same\n"
                      "Nix text, which nix loads does not need.\n\n" + textwrap.fill(context, 75),
                      va="top", ha="left", fontsize=10, wrap=True, transform=spare[0].transAxes)
    fig.suptitle(title, fontsize=15, fontweight="bold")
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_timing_arguments(parser)
    parser.add_argument("--out", type=Path, default=RESULTS_DIR, help="folder for README-table.md and ratios.png")
    parser.add_argument("--parts", nargs="+", choices=list(PARTS), default=list(PARTS),
                        help="the benchmarks to run (default: all)")
    args = parser.parse_args()

    load_before = load_average()
    started = time.perf_counter()
    print(f"load average at start (1, 5, 15 min): {load_before}")
    documents = load_documents() if set(args.parts) - {"typed"} else []
    results: list[Result] = []
    for module in (PARTS[name] for name in args.parts):
        part = module.run(documents, rounds=args.rounds, target=args.target)
        print(f"\n=== {module.__name__} ===")
        module.report(part)
        results += part
    load_after = load_average()
    elapsed = time.perf_counter() - started
    print(f"\nload average at end (1, 5, 15 min): {load_after}; benchmarks took {elapsed:.0f} s")

    context = measurement_context(args.rounds, args.target, load_before, load_after)

    args.out.mkdir(parents=True, exist_ok=True)
    table = args.out / "README-table.md"
    table.write_text(markdown_table(results, context), encoding="utf-8")
    chart = args.out / "ratios.png"
    draw_chart(results, chart, context)
    print(f"wrote {table} and {chart}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
