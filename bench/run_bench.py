#!/usr/bin/env python3
"""Times trovask-cli against the tools a user would otherwise reach for, side
by side in one run, and checks the ratios against the project's goals.

W1 (one 1 GiB file): trovask-cli, cp of the file, the durable copy (cp, then
sync FILE), iconv over the file; on the disk and on a tmpfs.
W1-late (1 GiB, the first line that passes the UTF-8 test near its end) and
W1-line (one line of 1 GiB): against the same references.
W2 (20,000 files): trovask-cli, cp -r of the tree, the durable copy, a
per-file shell pipeline (cp -n to a backup, iconv into a temporary file, mv
over the file).
W3 (100,000 small files): trovask-cli, cp -r of the tree, the durable copy.
NAME@2: the part NAME with every command, references too, on two CPUs
(taskset -c 0,1), so that the ratios compare.
Lines: the line-engine benchmark program against memcpy.

Every trovask-cli run gets a fresh copy of the pristine corpus on the same
file system (copied, synced, not timed). Runs are warm: the pristine corpus
is read into the page cache first and each command is run once untimed.
Times are wall clock; peak memory is GNU time's maximum resident set size.
The goals table (each goal on every CPU and on two, met or not) follows the
measures in the results file and is printed as Markdown.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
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

# The goals, each for every CPU of a machine of 8 or more and for two CPUs:
# (label, part, numerator, denominator, kind, limit, limit on two CPUs). kind
# "max": numerator/denominator must not exceed the limit; "min": must reach it.
# "{disk}" is the disk's file system type.
GOALS = [
    ("W1 1 GiB on tmpfs, vs cp there", "W1-tmpfs", "trovask", "cp", "max", 1.3, 1.7),
    ("W1 1 GiB on {disk}, vs cp + sync FILE (a durable copy)", "W1", "trovask", "cp+fsync", "max", 0.7, 0.7),
    ("W1 vs iconv -c (not durable), times faster", "W1", "iconv", "trovask", "min", 5.0, 5.0),
    ("W2 20,000 files on {disk}, vs cp -r", "W2", "trovask", "cp -r", "max", 1.0, 1.6),
    ("W3 100,000 files of 1 KB, vs cp -r", "W3", "trovask", "cp -r", "max", 1.0, 1.4),
]
# Shown beside the goals, without one of their own.
SIDE_ROWS = [
    ("W1 on {disk}, vs cp (not durable)", "W1", "trovask", "cp"),
    ("late-converting 1 GiB on {disk}, vs cp + sync FILE", "W1-late", "trovask", "cp+fsync"),
    ("late-converting 1 GiB, vs iconv -c, times faster", "W1-late", "iconv", "trovask"),
    ("one 1 GiB line on {disk}, vs cp + sync FILE", "W1-line", "trovask", "cp+fsync"),
]
# References that are slower than trovask-cli: their ratios are put the other way round.
SLOWER_REFERENCES = ("iconv", "pipeline")
PEAK_LIMIT = 32.0  # MiB, whatever the line length
LINE_ENGINE_GOAL = ("BM_FileRecoder", 0.35)  # share of memcpy's bytes per second
DURABLE_COPY_NOTE = "the copy, then sync FILE of every file it made (what a durable copy costs)"
DURABLE_COPY = r"""
if [ -d "$1" ]; then
  cp -r -- "$1" "$2" && find "$2" -type f -exec sync -- {} +
else
  cp -- "$1" "$2" && sync -- "$2"
fi
"""


class Measure:
    def __init__(self, part, name, note=""):
        self.part, self.name, self.note = part, name, note
        self.seconds, self.peak_kib = [], []

    def add(self, seconds, peak_kib):
        self.seconds.append(seconds)
        self.peak_kib.append(peak_kib)

    @property
    def median(self):
        return statistics.median(self.seconds)


def run_timed(argv, accept=(0,), capture=False, cores=None):
    """Runs argv under GNU time, on the given CPUs when cores is set; returns
    (wall seconds, peak KiB, stdout)."""
    if cores:
        argv = ["taskset", "-c", cores, *argv]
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


def file_system_type(path):
    found = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], capture_output=True, text=True)
    return found.stdout.strip() or "unknown"


class TmpfsArea:
    """A tmpfs of the bench's own: mounted inside its work folder when it may
    mount, else a folder it makes in /dev/shm when that has room; removed at
    the end either way."""

    SIZE = "4G"  # the pristine file, the copy, the backup and the new text
    NEEDED = 4 << 30

    def __init__(self, work):
        self.path, self.mounted, self.why, self.kind = None, False, "", ""
        target = os.path.join(work, "tmpfs")
        os.makedirs(target, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.SIZE},mode=0700", "tmpfs", target],
                              capture_output=True, text=True)
        if done.returncode == 0:
            self.path, self.mounted, self.kind = target, True, f"private tmpfs of {self.SIZE}"
            return
        os.rmdir(target)
        shm = "/dev/shm"
        if os.path.isdir(shm) and file_system_type(shm) == "tmpfs" and shutil.disk_usage(shm).free >= self.NEEDED:
            self.path, self.kind = tempfile.mkdtemp(prefix="trovask-bench-", dir=shm), "a folder in /dev/shm"
        else:
            self.why = f"cannot mount a tmpfs ({done.stderr.strip()}) and /dev/shm lacks {self.NEEDED >> 30} GiB"

    def close(self):
        if not self.path:
            return
        if self.mounted:
            quiet("umount", self.path)
            os.rmdir(self.path)
        else:
            remove(self.path)
        self.path = None


# A part runs one corpus in one place (its own disk or tmpfs), on every CPU
# or on two, against the references named. The names are what --only takes.
TWO_CORES = "0,1"
PARTS = {
    "W1": ("W1", "disk", None, ["trovask", "copy", "cp+fsync", "iconv"]),
    "W1-tmpfs": ("W1", "tmpfs", None, ["trovask", "copy"]),
    "W1-late": ("W1late", "disk", None, ["trovask", "copy", "cp+fsync", "iconv"]),
    "W1-line": ("W1line", "disk", None, ["trovask", "copy", "cp+fsync"]),
    "W2": ("W2", "disk", None, ["trovask", "copy", "cp+fsync", "pipeline"]),
    "W3": ("W3", "disk", None, ["trovask", "copy", "cp+fsync"]),
    "W1@2": ("W1", "disk", TWO_CORES, ["trovask", "cp+fsync", "iconv"]),
    "W1-tmpfs@2": ("W1", "tmpfs", TWO_CORES, ["trovask", "copy"]),
    "W2@2": ("W2", "disk", TWO_CORES, ["trovask", "copy"]),
    "W3@2": ("W3", "disk", TWO_CORES, ["trovask", "copy"]),
    "W1-line@2": ("W1line", "disk", TWO_CORES, ["trovask", "cp+fsync"]),
}
QUICK_PARTS = ["W1", "W1-tmpfs", "lines"]


class Workload:
    def __init__(self, args, part):
        self.part = part
        corpus, self.where, self.cores, self.tools = PARTS[part]
        self.name = corpus
        self.root = os.path.join(args.corpus, corpus)
        self.tree = os.path.join(self.root, "tree")
        with open(os.path.join(self.root, make_corpus.STAMP), encoding="utf-8") as f:
            self.stamp = json.load(f)
        self.files = self.stamp["files"]
        if self.where == "tmpfs":
            # The pristine text lives on the tmpfs too, so no run touches the disk.
            self.work = os.path.join(args.tmpfs.path, part)
            pristine = os.path.join(self.work, "pristine")
            os.makedirs(self.work)
            quiet("cp", "-r", "--", self.tree, pristine)
            self.tree = pristine
        else:
            self.work = os.path.join(args.work, part)
            os.makedirs(self.work, exist_ok=True)
        self.cli = args.cli

    @property
    def copy_name(self):
        return "cp" if self.files == 1 else "cp -r"

    def single_file(self):
        (name,) = os.listdir(self.tree)
        return os.path.join(self.tree, name)

    def source(self):
        return self.single_file() if self.files == 1 else self.tree

    def run_trovask(self, measure):
        target = os.path.join(self.work, "trovask")
        fresh_copy(self.tree, target)
        seconds, peak, out = run_timed([self.cli, "--codepage", "1251", target], capture=True,
                                       cores=self.cores)
        found = SUMMARY.search(out)
        if not found or int(found.group(2)) != self.files or int(found.group(1)) == 0:
            sys.exit(f"{self.part}: unexpected summary from trovask-cli: {out.strip()!r} "
                     f"(expected files recoded out of {self.files})")
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_copy(self, measure):
        target = os.path.join(self.work, "copy")
        remove(target)
        argv = ["cp", "--", self.source(), target] if self.files == 1 else ["cp", "-r", "--", self.tree, target]
        seconds, peak, _ = run_timed(argv, cores=self.cores)
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_durable_copy(self, measure):
        target = os.path.join(self.work, "durable")
        remove(target)
        seconds, peak, _ = run_timed(["bash", "-c", DURABLE_COPY, "durable", self.source(), target],
                                     cores=self.cores)
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_iconv(self, measure):
        target = os.path.join(self.work, "iconv.txt")
        seconds, peak, _ = run_timed(
            ["iconv", "-c", "-f", "UTF-8", "-t", "CP1251", "-o", target, self.single_file()],
            accept=(0, 1), cores=self.cores)
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_pipeline(self, measure):
        target = os.path.join(self.work, "pipeline")
        fresh_copy(self.tree, target)
        seconds, peak, _ = run_timed(["bash", "-c", PIPELINE, "pipeline", target], cores=self.cores)
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()


def bench_part(args, part):
    load = Workload(args, part)
    place = "tmpfs" if load.where == "tmpfs" else file_system_type(load.work)
    cores = f"CPUs {load.cores}" if load.cores else "every CPU"
    print(f"{part}: {load.files} files, {load.stamp['written_bytes'] / 1e6:.0f} MB on {place}, {cores}; "
          "warming the page cache", file=sys.stderr, flush=True)
    warm(load.tree)
    known = {
        "trovask": ("trovask", load.run_trovask, args.reps, "trovask-cli --codepage 1251"),
        "copy": (load.copy_name, load.run_copy, args.reps, "cp FILE" if load.files == 1 else "cp -r TREE"),
        "cp+fsync": ("cp+fsync", load.run_durable_copy, args.reps, DURABLE_COPY_NOTE),
        "iconv": ("iconv", load.run_iconv, args.reps, ICONV_NOTE),
        "pipeline": ("pipeline", load.run_pipeline, args.pipeline_reps, PIPELINE_NOTE),
    }
    tools = [known[t] for t in load.tools if known[t][2] > 0]
    note_suffix = (" (on tmpfs)" if load.where == "tmpfs" else "") + \
        (f" (under taskset -c {load.cores})" if load.cores else "")
    measures = {tool: Measure(part, tool, note + note_suffix) for tool, _, _, note in tools}
    for tool, run, _, _ in tools:
        if tool != "pipeline":
            for _ in range(args.warmup):
                run(None)
    # Interleaved, so a slow spell of the machine hits every tool alike.
    for rep in range(max(reps for _, _, reps, _ in tools)):
        for tool, run, reps, _ in tools:
            if rep < reps:
                run(measures[tool])
                print(f"  {part} {tool} #{rep + 1}: {measures[tool].seconds[-1]:.3f} s", file=sys.stderr,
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


def base_part(part):
    """The part a two-CPU part repeats, and whether it is one."""
    return (part[:-2], True) if part.endswith("@2") else (part, False)


def goal_for(part, num, den):
    base, two = base_part(part)
    for _, goal_part, goal_num, goal_den, kind, limit, limit_two in GOALS:
        if (goal_part, goal_num, goal_den) == (base, num, den):
            return kind, limit_two if two else limit
    return None


def meets(kind, limit, value):
    return value <= limit if kind == "max" else value >= limit


def goal_text(kind, limit):
    return f"{'<=' if kind == 'max' else '>='} {limit:g}"


def ratio_of(measures, part, num, den):
    a, b = measures.get((part, num)), measures.get((part, den))
    return a.median / b.median if a and b else None


def peak_of(measures, two):
    """The largest peak of trovask-cli over the parts on every CPU or on two, and its part."""
    peaks = [(max(m.peak_kib) / 1024, part) for (part, tool), m in measures.items()
             if tool == "trovask" and base_part(part)[1] == two]
    return max(peaks) if peaks else (None, "")


def line_share(rates):
    engine, _ = LINE_ENGINE_GOAL
    if engine in rates and "BM_Memcpy" in rates:
        return statistics.median(rates[engine]) / statistics.median(rates["BM_Memcpy"])
    return None


def build_rows(measures, rates, lines_corpus=""):
    """Result rows: key, value, min, max, unit, reps, peak MiB, goal, verdict, note."""
    rows = []
    for (part, tool), m in measures.items():
        rows.append([f"{part} {tool}", m.median, min(m.seconds), max(m.seconds), "s", len(m.seconds),
                     max(m.peak_kib) / 1024, "", "", m.note])
    parts = list(dict.fromkeys(part for part, _ in measures))
    for part in parts:
        tools = [tool for p, tool in measures if p == part]
        if "trovask" not in tools:
            continue
        for ref in tools:
            if ref == "trovask":
                continue
            num, den = (ref, "trovask") if ref in SLOWER_REFERENCES else ("trovask", ref)
            a, b = measures[(part, num)], measures[(part, den)]
            ratio = a.median / b.median
            goal = goal_for(part, num, den)
            rows.append([f"{part} {num}/{den}", ratio, min(a.seconds) / max(b.seconds),
                         max(a.seconds) / min(b.seconds), "ratio", "", "",
                         goal_text(*goal) if goal else "",
                         ("met" if meets(goal[0], goal[1], ratio) else "not met") if goal else "",
                         "medians; spread from the extremes"])
        m = measures[(part, "trovask")]
        peak = max(m.peak_kib) / 1024
        rows.append([f"{part} trovask peak memory", peak, min(m.peak_kib) / 1024, peak, "MiB",
                     len(m.peak_kib), peak, f"<= {PEAK_LIMIT:g}", "met" if peak <= PEAK_LIMIT else "not met",
                     "maximum resident set size"])
    if rates:
        for run_name, values in rates.items():
            rows.append([f"lines {run_name}", statistics.median(values) / 1e9, min(values) / 1e9,
                         max(values) / 1e9, "GB/s", len(values), "", "", "", f"bytes per second, {lines_corpus}"])
        share = line_share(rates)
        if share is not None:
            engine, limit = LINE_ENGINE_GOAL
            rows.append([f"lines {engine}/BM_Memcpy", share, "", "", "ratio", "", "", f">= {limit:g}",
                         "met" if share >= limit else "not met", "share of memcpy's bytes per second"])
    return rows


GOAL_HEADER = ["goal", "now", "goal_8plus_cpus", "met", "now_2_cpus", "goal_2_cpus", "met_2_cpus", "unit",
               "measured"]


def verdict(kind, limit, value):
    if value is None:
        return "not measured"
    return "met" if meets(kind, limit, value) else "not met"


def build_goal_rows(measures, rates, disk):
    """The goals table: each goal on every CPU and on two, with what was measured."""
    rows = []
    for label, part, num, den, kind, limit, limit_two in GOALS:
        now, two = ratio_of(measures, part, num, den), ratio_of(measures, part + "@2", num, den)
        rows.append([label.format(disk=disk), now, goal_text(kind, limit), verdict(kind, limit, now),
                     two, goal_text(kind, limit_two), verdict(kind, limit_two, two), "ratio",
                     f"{part} {num}/{den}"])
    share = line_share(rates)
    engine, limit = LINE_ENGINE_GOAL
    rows.append(["line engine on the mix, vs memcpy", share, goal_text("min", limit),
                 verdict("min", limit, share), None, "(one thread)", "", "share",
                 f"lines {engine}/BM_Memcpy"])
    (peak, where), (peak_two, where_two) = peak_of(measures, False), peak_of(measures, True)
    rows.append(["peak memory, whatever the line length", peak, goal_text("max", PEAK_LIMIT),
                 verdict("max", PEAK_LIMIT, peak), peak_two, goal_text("max", PEAK_LIMIT),
                 verdict("max", PEAK_LIMIT, peak_two), "MiB",
                 f"largest trovask peak ({where or '-'}; two CPUs: {where_two or '-'})"])
    for label, part, num, den in SIDE_ROWS:
        rows.append([label.format(disk=disk), ratio_of(measures, part, num, den), "", "",
                     ratio_of(measures, part + "@2", num, den), "", "", "ratio", f"{part} {num}/{den}"])
    return rows


HEADER = ["key", "value", "min", "max", "unit", "reps", "peak_mib", "goal", "verdict", "note"]


def cell(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.4g}" if abs(value) < 1000 else f"{value:.0f}"
    return str(value)


def write_tsv(path, rows, goal_rows, context):
    """The measures, then after an empty line the goals table."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write("# " + "  ".join(f"{k}={v}" for k, v in context.items()) + "\n")
        out.write("\t".join(HEADER) + "\n")
        for row in rows:
            out.write("\t".join(cell(v) for v in row) + "\n")
        out.write("\n")
        out.write("\t".join(GOAL_HEADER) + "\n")
        for row in goal_rows:
            out.write("\t".join(cell(v) for v in row) + "\n")


def read_tsv(path):
    """The measures of a results file, by key (the goals table after them is left out)."""
    values = {}
    with open(path, encoding="utf-8") as f:
        lines = []
        for line in f:
            if not line.strip():
                break
            if not line.startswith("#"):
                lines.append(line.rstrip("\n").split("\t"))
    for fields in lines[1:]:
        try:
            values[fields[0]] = float(fields[1])
        except (IndexError, ValueError):
            pass
    return values


def print_table(rows, previous):
    print(f"{'measure':34} {'median':>9} {'min–max':>19} {'unit':5} {'peak MiB':>8}  goal      "
          + ("  before  change" if previous else ""))
    for key, value, lo, hi, unit, _, peak, goal, verdict_, _ in rows:
        spread = f"{cell(lo)}–{cell(hi)}" if lo != "" else ""
        line = (f"{key:34} {cell(value):>9} {spread:>19} {unit:5} "
                f"{(cell(peak) if peak != '' else ''):>8}  {goal:7} {verdict_:7}")
        if previous and key in previous and previous[key]:
            line += f"  {cell(previous[key]):>6}  {100 * (value / previous[key] - 1):+5.1f}%"
        print(line)


def shown(value, unit):
    if value is None:
        return "–"
    if unit == "MiB":
        return f"{value:.1f} MiB"
    if unit == "share":
        return f"{100 * value:.3g} %"
    return f"{value:.2f}×"


def print_goals(goal_rows, cpus):
    """The goals table as Markdown, ready for the README."""
    print()
    print(f"| workload | now, {cpus} CPUs | goal, 8 or more | met | now, 2 CPUs | goal, 2 | met |")
    print("|---|---|---|---|---|---|---|")
    def shown_goal(goal, unit):
        if not goal or not goal[0] in "<>":
            return goal or "–"
        kind, limit = goal.split()
        return ("≤ " if kind == "<=" else "≥ ") + shown(float(limit), unit).replace(".0 MiB", " MiB")

    for label, now, goal, met, two, goal_two, met_two, unit, _ in goal_rows:
        print(f"| {label} | {shown(now, unit)} | {shown_goal(goal, unit)} | {met or '–'} | {shown(two, unit)} | "
              f"{shown_goal(goal_two, unit)} | {met_two or '–'} |")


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
    parser.add_argument("--reps", type=int, help="timed repetitions (default 3, with --quick 1)")
    parser.add_argument("--pipeline-reps", type=int, default=1,
                        help="repetitions of the slow shell pipeline in W2 (0 leaves it out)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs of each command first")
    parser.add_argument("--only", help="comma-separated parts to run, of " + ", ".join([*PARTS, "lines"])
                        + " (default: all; NAME@2 is NAME under taskset -c " + TWO_CORES + ")")
    parser.add_argument("--quick", action="store_true",
                        help=f"only {', '.join(QUICK_PARTS)}, one timed run each unless --reps says otherwise")
    parser.add_argument("--results", default=os.path.join(here, "results", "latest.tsv"),
                        help="where the results go (TSV)")
    parser.add_argument("--compare", help="earlier results file to compare with")
    parser.add_argument("--strict", action="store_true", help="exit with 1 when a goal is not met")
    args = parser.parse_args()
    if args.reps is None:
        args.reps = 1 if args.quick else 3
    parts = [p for p in (args.only.split(",") if args.only else QUICK_PARTS if args.quick
                         else [*PARTS, "lines"]) if p]
    unknown = [p for p in parts if p not in PARTS and p != "lines"]
    if unknown:
        parser.error(f"unknown part {', '.join(unknown)}; the parts are {', '.join([*PARTS, 'lines'])}")
    if args.reps < 1:
        parser.error("--reps must be 1 or more")
    if any(base_part(p)[1] for p in parts) and os.cpu_count() < 2:
        parser.error("the two-CPU parts need two CPUs")
    args.cli = os.path.abspath(args.cli or os.path.join(args.build, "trovask-cli"))
    args.bench_lines = os.path.abspath(args.bench_lines or os.path.join(args.build, "trovask_bench_lines"))
    args.corpus = os.path.abspath(args.corpus)
    args.work = os.path.abspath(args.work or os.path.join(args.corpus, "work"))
    previous = read_tsv(args.compare) if args.compare else None

    # A stop from outside still unmounts the tmpfs and removes the copies.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.time()
    commit = git_commit(here)  # what the programs were built from, as far as the tree tells
    bin_folder = os.path.join(args.work, "bin")
    args.cli = snapshot(args.cli, bin_folder)
    if "lines" in parts:
        args.bench_lines = snapshot(args.bench_lines, bin_folder)
    measures, rates = {}, {}
    args.tmpfs = None
    skipped = []
    try:
        if any(PARTS[p][1] == "tmpfs" for p in parts if p in PARTS):
            args.tmpfs = TmpfsArea(args.work)
            if not args.tmpfs.path:
                print(f"tmpfs parts left out: {args.tmpfs.why}", file=sys.stderr, flush=True)
        for part in [p for p in parts if p in PARTS]:
            if PARTS[part][1] == "tmpfs" and not args.tmpfs.path:
                skipped.append(part)
                continue
            corpus = PARTS[part][0]
            make_corpus.build(os.path.join(args.corpus, corpus), corpus, args.seed)
            for tool, m in bench_part(args, part).items():
                measures[(part, tool)] = m
        if "lines" in parts:
            print("lines: line-engine benchmark", file=sys.stderr, flush=True)
            rates = bench_lines(args)
    finally:
        if args.tmpfs:
            args.tmpfs.close()
        remove(args.work)

    disk = file_system_type(args.corpus)
    context = {
        "commit": commit,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%MZ"),
        "cpus": os.cpu_count(),
        "two_cpus": TWO_CORES,
        "kernel": platform.release(),
        "filesystem": disk,
        "tmpfs": args.tmpfs.kind if args.tmpfs and args.tmpfs.kind else "-",
        "cache": "warm",
        "reps": args.reps,
        "warmup": args.warmup,
        "pipeline_reps": args.pipeline_reps,
        "seed": args.seed,
        "parts": ",".join(p for p in parts if p not in skipped),
        "minutes": f"{(time.time() - started) / 60:.1f}",
    }
    rows = build_rows(measures, rates, getattr(args, "lines_corpus", ""))
    goal_rows = build_goal_rows(measures, rates, disk)
    print("# " + "  ".join(f"{k}={v}" for k, v in context.items()))
    print_table(rows, previous)
    print_goals(goal_rows, os.cpu_count())
    write_tsv(args.results, rows, goal_rows, context)
    print(f"results written to {os.path.relpath(args.results)}", file=sys.stderr)
    return 1 if args.strict and any(row[8] == "not met" for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
