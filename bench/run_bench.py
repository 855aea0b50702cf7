#!/usr/bin/env python3
"""Times trovask-cli against the tools a user would otherwise reach for, side
by side in one run, and checks the ratios against the project's goals.

W1 (one 1 GiB file): trovask-cli, cp of the file, iconv over the file.
W2 (20,000 files): trovask-cli, cp -r of the tree, a per-file shell pipeline
(cp -n to a backup, iconv into a temporary file, mv over the file).
W3 (100,000 small files): trovask-cli, cp -r of the tree.
Lines: the line-engine benchmark program against memcpy.

Every trovask-cli run gets a fresh copy of the pristine corpus on the same
file system (copied, synced, not timed). Runs are warm: the pristine corpus
is read into the page cache first and each command is run once untimed.
Times are wall clock; peak memory is GNU time's maximum resident set size.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_corpus  # noqa: E402

GNU_TIME = "/usr/bin/time"
ICONV_NOTE = "iconv -c: drops the bytes it cannot convert (the Windows-1251 lines), exit 1 allowed"
PIPELINE_NOTE = "per file: cp -n f f.bak; iconv -c into f.tmp; mv f.tmp f (no fsync)"
PIPELINE = r"""
find "$1" -type f -name '*.txt' -print0 |
while IFS= read -r -d '' f; do
  cp -n -- "$f" "$f.bak"
  iconv -c -f UTF-8 -t CP1251 "$f" > "$f.tmp"
  mv -f -- "$f.tmp" "$f"
done
"""
SUMMARY = re.compile(r"(\d+) из (\d+)")

# (workload, numerator, denominator, limit, kind): kind "max" means the
# ratio numerator/denominator must not exceed the limit, "min" that it must
# reach it.
TIME_GOALS = [
    ("W1", "trovask", "cp", 3.0, "max"),
    ("W1", "iconv", "trovask", 5.0, "min"),
    ("W2", "trovask", "cp -r", 3.0, "max"),
    ("W2", "pipeline", "trovask", 10.0, "min"),
    ("W3", "trovask", "cp -r", 4.0, "max"),
]
# Ratios shown without a goal: what durability costs on this disk.
INFO_RATIOS = [(w, "trovask", "cp+fsync") for w in ("W1", "W2", "W3")]
DURABLE_COPY_NOTE = "the copy, then fsync of every file it made (what a durable copy costs)"
DURABLE_COPY = r"""
if [ -d "$1" ]; then
  cp -r -- "$1" "$2" && find "$2" -type f -exec sync -- {} +
else
  cp -- "$1" "$2" && sync -- "$2"
fi
"""
PEAK_GOALS = [("W1", "trovask", 32.0)]  # MiB
LINE_ENGINE_GOAL = ("BM_FileRecoder", 0.25)  # share of memcpy's bytes per second


class Measure:
    def __init__(self, workload, name, note=""):
        self.workload, self.name, self.note = workload, name, note
        self.seconds, self.peak_kib = [], []

    def add(self, seconds, peak_kib):
        self.seconds.append(seconds)
        self.peak_kib.append(peak_kib)

    @property
    def median(self):
        return statistics.median(self.seconds)


def run_timed(argv, accept=(0,), capture=False):
    """Runs argv under GNU time; returns (wall seconds, peak KiB, stdout)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        done = subprocess.run([GNU_TIME, "-f", "%M", "-o", report.name, *argv],
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if done.returncode not in accept:
            sys.exit(f"{' '.join(argv)} failed with exit code {done.returncode}:\n{done.stderr}")
        peak = int(report.read().strip().splitlines()[-1])
    return seconds, peak, done.stdout or ""


def quiet(*argv):
    subprocess.run(argv, check=True)


def remove(path):
    if os.path.lexists(path):
        quiet("rm", "-rf", "--", path)


def settle():
    """Puts written data on disk so the next timed command does not pay for it."""
    quiet("sync")


def warm(folder):
    for root, _, files in os.walk(folder):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                while f.read(16 << 20):
                    pass


def fresh_copy(source, target):
    remove(target)
    if os.path.isdir(source):
        quiet("cp", "-r", "--", source, target)
    else:
        quiet("cp", "--", source, target)
    settle()


class Workload:
    def __init__(self, args, name):
        self.name = name
        self.root = os.path.join(args.corpus, name)
        self.tree = os.path.join(self.root, "tree")
        with open(os.path.join(self.root, make_corpus.STAMP), encoding="utf-8") as f:
            self.stamp = json.load(f)
        self.files = self.stamp["files"]
        self.work = os.path.join(args.work, name)
        os.makedirs(self.work, exist_ok=True)
        self.cli = args.cli

    def single_file(self):
        (name,) = os.listdir(self.tree)
        return os.path.join(self.tree, name)

    def run_trovask(self, measure):
        target = os.path.join(self.work, "trovask")
        fresh_copy(self.tree, target)
        seconds, peak, out = run_timed([self.cli, "--codepage", "1251", target], capture=True)
        found = SUMMARY.search(out)
        if not found or int(found.group(2)) != self.files or int(found.group(1)) == 0:
            sys.exit(f"{self.name}: unexpected summary from trovask-cli: {out.strip()!r} "
                     f"(expected files recoded out of {self.files})")
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_copy(self, measure):
        source = self.single_file() if self.name == "W1" else self.tree
        target = os.path.join(self.work, "copy")
        remove(target)
        argv = ["cp", "--", source, target] if self.name == "W1" else ["cp", "-r", "--", source, target]
        seconds, peak, _ = run_timed(argv)
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_durable_copy(self, measure):
        source = self.single_file() if self.name == "W1" else self.tree
        target = os.path.join(self.work, "durable")
        remove(target)
        seconds, peak, _ = run_timed(["bash", "-c", DURABLE_COPY, "durable", source, target])
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_iconv(self, measure):
        target = os.path.join(self.work, "iconv.txt")
        seconds, peak, _ = run_timed(
            ["iconv", "-c", "-f", "UTF-8", "-t", "CP1251", "-o", target, self.single_file()],
            accept=(0, 1))
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_pipeline(self, measure):
        target = os.path.join(self.work, "pipeline")
        fresh_copy(self.tree, target)
        seconds, peak, _ = run_timed(["bash", "-c", PIPELINE, "pipeline", target])
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()


def bench_workload(args, name):
    load = Workload(args, name)
    print(f"{name}: {load.files} files, {load.stamp['written_bytes'] / 1e6:.0f} MB; warming the page cache",
          file=sys.stderr, flush=True)
    warm(load.tree)
    tools = [("trovask", load.run_trovask, args.reps, f"trovask-cli --codepage 1251"),
             ("cp" if name == "W1" else "cp -r", load.run_copy, args.reps,
              "cp FILE" if name == "W1" else "cp -r TREE"),
             ("cp+fsync", load.run_durable_copy, args.reps, DURABLE_COPY_NOTE)]
    if name == "W1":
        tools.append(("iconv", load.run_iconv, args.reps, ICONV_NOTE))
    if name == "W2" and args.pipeline_reps > 0:
        tools.append(("pipeline", load.run_pipeline, args.pipeline_reps, PIPELINE_NOTE))
    measures = {tool: Measure(name, tool, note) for tool, _, _, note in tools}
    for tool, run, _, _ in tools:
        if tool != "pipeline":
            for _ in range(args.warmup):
                run(None)
    # Interleaved, so a slow spell of the machine hits every tool alike.
    for rep in range(max(reps for _, _, reps, _ in tools)):
        for tool, run, reps, _ in tools:
            if rep < reps:
                run(measures[tool])
                print(f"  {name} {tool} #{rep + 1}: {measures[tool].seconds[-1]:.3f} s", file=sys.stderr,
                      flush=True)
    remove(load.work)
    return measures


def bench_lines(args):
    """Bytes per second of each line-engine benchmark, over W1's text when it exists."""
    env = dict(os.environ)
    w1 = os.path.join(args.corpus, "W1", "tree")
    args.lines_corpus = "generated mix"
    if os.path.isdir(w1) and len(os.listdir(w1)) == 1:
        env["TROVASK_BENCH_CORPUS"] = os.path.join(w1, os.listdir(w1)[0])
        args.lines_corpus = "first 64 MiB of W1"
    with tempfile.NamedTemporaryFile("r", suffix=".json") as report:
        subprocess.run([args.bench_lines, f"--benchmark_repetitions={args.reps}",
                        f"--benchmark_out={report.name}", "--benchmark_out_format=json",
                        "--benchmark_display_aggregates_only=true"], check=True, stdout=sys.stderr,
                       env=env)
        runs = json.load(report)["benchmarks"]
    rates = {}
    for entry in runs:
        if entry.get("run_type", "iteration") == "iteration":
            rates.setdefault(entry["run_name"], []).append(entry["bytes_per_second"])
    return rates


def fmt(value, digits=3):
    return "-" if value is None else f"{value:.{digits}f}"


def build_rows(measures, rates, lines_corpus=""):
    """Result rows: key, value, min, max, unit, reps, peak MiB, goal, verdict, note."""
    rows = []
    for (workload, tool), m in measures.items():
        rows.append([f"{workload} {tool}", m.median, min(m.seconds), max(m.seconds), "s", len(m.seconds),
                     max(m.peak_kib) / 1024, "", "", m.note])
    for workload, num, den, limit, kind in TIME_GOALS:
        a, b = measures.get((workload, num)), measures.get((workload, den))
        if not a or not b:
            continue
        ratio = a.median / b.median
        ok = ratio <= limit if kind == "max" else ratio >= limit
        goal = f"{'<=' if kind == 'max' else '>='} {limit:g}"
        rows.append([f"{workload} {num}/{den}", ratio, min(a.seconds) / max(b.seconds),
                     max(a.seconds) / min(b.seconds), "ratio", "", "", goal, "pass" if ok else "FAIL",
                     "medians; spread from the extremes"])
    for workload, num, den in INFO_RATIOS:
        a, b = measures.get((workload, num)), measures.get((workload, den))
        if a and b:
            rows.append([f"{workload} {num}/{den}", a.median / b.median, min(a.seconds) / max(b.seconds),
                         max(a.seconds) / min(b.seconds), "ratio", "", "", "", "", "no goal"])
    for workload, tool, limit in PEAK_GOALS:
        m = measures.get((workload, tool))
        if m:
            peak = max(m.peak_kib) / 1024
            rows.append([f"{workload} {tool} peak memory", peak, min(m.peak_kib) / 1024, peak, "MiB",
                         len(m.peak_kib), peak, f"<= {limit:g}", "pass" if peak <= limit else "FAIL",
                         "maximum resident set size"])
    if rates:
        for run_name, values in rates.items():
            rows.append([f"lines {run_name}", statistics.median(values) / 1e9, min(values) / 1e9,
                         max(values) / 1e9, "GB/s", len(values), "", "", "", f"bytes per second, {lines_corpus}"])
        engine, share = LINE_ENGINE_GOAL
        if engine in rates and "BM_Memcpy" in rates:
            ratio = statistics.median(rates[engine]) / statistics.median(rates["BM_Memcpy"])
            rows.append([f"lines {engine}/BM_Memcpy", ratio, "", "", "ratio", "", "", f">= {share:g}",
                         "pass" if ratio >= share else "FAIL", "share of memcpy's bytes per second"])
    return rows


HEADER = ["key", "value", "min", "max", "unit", "reps", "peak_mib", "goal", "verdict", "note"]


def cell(value):
    if isinstance(value, float):
        return f"{value:.4g}" if abs(value) < 1000 else f"{value:.0f}"
    return str(value)


def write_tsv(path, rows, context):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write("# " + "  ".join(f"{k}={v}" for k, v in context.items()) + "\n")
        out.write("\t".join(HEADER) + "\n")
        for row in rows:
            out.write("\t".join(cell(v) for v in row) + "\n")


def read_tsv(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    for fields in lines[1:]:
        try:
            values[fields[0]] = float(fields[1])
        except (IndexError, ValueError):
            pass
    return values


def print_table(rows, previous):
    print(f"{'measure':34} {'median':>9} {'min–max':>19} {'unit':5} {'peak MiB':>8}  goal      "
          + ("  before  change" if previous else ""))
    for key, value, lo, hi, unit, _, peak, goal, verdict, _ in rows:
        spread = f"{cell(lo)}–{cell(hi)}" if lo != "" else ""
        line = (f"{key:34} {cell(value):>9} {spread:>19} {unit:5} "
                f"{(cell(peak) if peak != '' else ''):>8}  {goal:6} {verdict:4}")
        if previous and key in previous and previous[key]:
            line += f"  {cell(previous[key]):>6}  {100 * (value / previous[key] - 1):+5.1f}%"
        print(line)


def git_commit(folder):
    """The commit checked out, with "+changes" when tracked files differ from it."""
    try:
        def git(*argv):
            return subprocess.run(["git", "-C", folder, *argv], check=True, capture_output=True,
                                  text=True).stdout.strip()
        return git("rev-parse", "--short", "HEAD") + ("+changes" if git("status", "--porcelain",
                                                                        "--untracked-files=no") else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def snapshot(program, folder):
    """A private copy of program, so that a rebuild during the run changes nothing measured."""
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, copy)
    return copy


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "release"),
                        help="build folder holding trovask-cli and trovask_bench_lines")
    parser.add_argument("--cli", help="trovask-cli to time (default: in the build folder)")
    parser.add_argument("--bench-lines", help="line-engine benchmark (default: in the build folder)")
    parser.add_argument("--corpus", default=os.path.join(here, "out"), help="corpus folder")
    parser.add_argument("--work", help="folder for the copies (default: CORPUS/work, same file system)")
    parser.add_argument("--seed", type=int, default=1251, help="corpus seed")
    parser.add_argument("--reps", type=int, default=5, help="timed repetitions")
    parser.add_argument("--pipeline-reps", type=int, default=2, help="repetitions of the slow pipeline")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs of each command first")
    parser.add_argument("--only", default="W1,W2,W3,lines", help="comma-separated parts to run")
    parser.add_argument("--results", default=os.path.join(here, "results", "latest.tsv"),
                        help="where the results go (TSV)")
    parser.add_argument("--compare", help="earlier results file to compare with")
    parser.add_argument("--strict", action="store_true", help="exit with 1 when a goal is missed")
    args = parser.parse_args()
    args.cli = os.path.abspath(args.cli or os.path.join(args.build, "trovask-cli"))
    args.bench_lines = os.path.abspath(args.bench_lines or os.path.join(args.build, "trovask_bench_lines"))
    args.corpus = os.path.abspath(args.corpus)
    args.work = os.path.abspath(args.work or os.path.join(args.corpus, "work"))
    parts = [p for p in args.only.split(",") if p]
    previous = read_tsv(args.compare) if args.compare else None

    started = time.time()
    commit = git_commit(here)  # what the programs were built from, as far as the tree tells
    bin_folder = os.path.join(args.work, "bin")
    args.cli = snapshot(args.cli, bin_folder)
    if "lines" in parts:
        args.bench_lines = snapshot(args.bench_lines, bin_folder)
    measures, rates = {}, {}
    for name in [p for p in parts if p in make_corpus.WORKLOADS]:
        make_corpus.build(os.path.join(args.corpus, name), name, args.seed)
        for tool, m in bench_workload(args, name).items():
            measures[(name, tool)] = m
    if "lines" in parts:
        print("lines: line-engine benchmark", file=sys.stderr, flush=True)
        rates = bench_lines(args)
    remove(args.work)

    context = {
        "commit": commit,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%MZ"),
        "cpus": os.cpu_count(),
        "kernel": platform.release(),
        "filesystem": subprocess.run(["stat", "-f", "-c", "%T", args.corpus], capture_output=True,
                                     text=True).stdout.strip(),
        "cache": "warm",
        "reps": args.reps,
        "pipeline_reps": args.pipeline_reps,
        "seed": args.seed,
        "minutes": f"{(time.time() - started) / 60:.1f}",
    }
    rows = build_rows(measures, rates, getattr(args, "lines_corpus", ""))
    print("# " + "  ".join(f"{k}={v}" for k, v in context.items()))
    print_table(rows, previous)
    write_tsv(args.results, rows, context)
    print(f"results written to {os.path.relpath(args.results)}", file=sys.stderr)
    return 1 if args.strict and any(row[8] == "FAIL" for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
