#!/usr/bin/env python3
"""Times trovask-cli against the tools a user would otherwise reach for, side
by side in one run, and checks the ratios against the project's goals.

W1 (one 1 GiB file): trovask-cli, cp of the file, the durable copy (cp, then
sync FILE), iconv over the file; on the disk and on a tmpfs.
W2 (20,000 files): trovask-cli, cp -r of the tree, the durable copy, and when
asked a per-file shell pipeline (cp -n to a backup, iconv into a temporary
file, mv over the file).
W3 (100,000 small files): trovask-cli, cp -r of the tree.
W2-restore, W3-restore: trovask-cli --restore of a copy it has just recoded
(that run untimed), cp -r of the tree.
W3-dry: trovask-cli --dry-run, every file read in parallel (xargs -P).
mem (one 300 MB file): the peak memory of a restore, of a run beside a .bak
that is not the file's backup, and of a second run over recoded text.
win (20,000 small files in 100 folders, only when named): the Windows build
under Wine with its workers, and on one CPU.
W1-late (1 GiB, the first line that passes the UTF-8 test near its end) and
W1-line (one line of 1 GiB), only when named: against W1's references.
NAME@2: the part NAME with every command, references too, on two CPUs
(taskset -c 0,1), so that the ratios compare.
Lines: the line-engine benchmark program against memcpy.

Every command that writes gets a fresh copy of the pristine corpus on the
same file system (copied, synced, not timed). Runs are warm: the pristine
corpus is read into the page cache first and each command is run once
untimed. Times are wall clock; peak memory is GNU time's maximum resident set
size. The goals table (each goal on every CPU and on two, met or not) follows
the measures in the results file and is printed as Markdown.
"""

import argparse
import collections
import datetime
import hashlib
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

sys.dont_write_bytecode = True  # no cache files in the source tree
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

# The goals, each for every CPU of a machine of 8 or more and for two CPUs.
# source: ("ratio", part, numerator, denominator), the medians' ratio;
# ("peak", part or None for any, tools), the largest peak memory of those
# tools; ("share",), the line engine's share of memcpy. kind "max": the value
# must not exceed the limit; "min": it must reach it. limit_two None: no goal
# on two CPUs. "{disk}" is the disk's file system type.
Goal = collections.namedtuple("Goal", "label source kind limit limit_two unit")
PEAK_LIMIT = 32.0  # MiB, on every path
GOALS = [
    Goal("W3 100,000 files of 1 KB on {disk}, vs `cp -r`", ("ratio", "W3", "trovask", "cp -r"),
         "max", 0.7, 1.2, "ratio"),
    Goal("W2 20,000 files / 400 MB on {disk}, vs `cp -r`", ("ratio", "W2", "trovask", "cp -r"),
         "max", 0.7, 1.4, "ratio"),
    Goal("restore (`--restore`) of W2, vs `cp -r` of W2", ("ratio", "W2-restore", "restore", "cp -r"),
         "max", 1.0, 1.6, "ratio"),
    Goal("restore of W3, vs `cp -r` of W3", ("ratio", "W3-restore", "restore", "cp -r"),
         "max", 1.0, 1.6, "ratio"),
    Goal("dry run (`--dry-run`) of W3, vs reading every file in parallel (`xargs -P`)",
         ("ratio", "W3-dry", "dry-run", "xargs-cat"), "max", 1.5, 1.5, "ratio"),
    Goal("W1 1 GiB on tmpfs, vs `cp` there", ("ratio", "W1-tmpfs", "trovask", "cp"), "max", 0.7, 1.7, "ratio"),
    Goal("W1 1 GiB on {disk}, vs a durable copy (`cp` + `sync FILE`)", ("ratio", "W1", "trovask", "cp+fsync"),
         "max", 0.7, 0.7, "ratio"),
    Goal("line engine on the mix (`BM_FileRecoder`), vs memcpy, one thread", ("share",), "min", 0.35, None,
         "share"),
    Goal("peak memory: a run (the largest of the parts, dry runs too)", ("peak", None, ("trovask", "dry-run")),
         "max", PEAK_LIMIT, PEAK_LIMIT, "MiB"),
    Goal("peak memory: a restore (the largest: a 300 MB file, W2, W3)", ("peak", None, ("restore",)),
         "max", PEAK_LIMIT, PEAK_LIMIT, "MiB"),
    Goal("peak memory: a 300 MB file beside someone else's `.bak`", ("peak", "mem", ("beside-bak",)),
         "max", PEAK_LIMIT, PEAK_LIMIT, "MiB"),
    Goal("peak memory: a second run over a recoded 300 MB file", ("peak", "mem", ("second-run",)),
         "max", PEAK_LIMIT, PEAK_LIMIT, "MiB"),
    Goal("Windows build under Wine, 20,000 files of 1 KB in 100 folders: N workers vs one thread, times faster",
         ("ratio", "win", "wine-1cpu", "wine-workers"), "min", 4.0, 1.6, "ratio"),
]
# Below this many CPUs the goals for 8 or more are not judged.
MANY_CPUS = 8
# Shown beside the goals, without one of their own.
SIDE_ROWS = [
    ("W1 on {disk}, vs cp (not durable)", "W1", "trovask", "cp"),
    ("W1 vs iconv -c (not durable), times faster", "W1", "iconv", "trovask"),
    ("W2 on {disk}, vs cp -r + sync FILE", "W2", "trovask", "cp+fsync"),
    ("W2, the per-file shell pipeline, times faster", "W2", "pipeline", "trovask"),
    ("late-converting 1 GiB on {disk}, vs cp + sync FILE", "W1-late", "trovask", "cp+fsync"),
    ("late-converting 1 GiB, vs iconv -c, times faster", "W1-late", "iconv", "trovask"),
    ("one 1 GiB line on {disk}, vs cp + sync FILE", "W1-line", "trovask", "cp+fsync"),
]
# What a part times against its first tool; those slower than it have their
# ratios put the other way round ("times faster").
REFERENCES = ("cp", "cp -r", "cp+fsync", "iconv", "pipeline", "xargs-cat", "wine-1cpu")
SLOWER_REFERENCES = ("iconv", "pipeline", "wine-1cpu")
# The tools that are trovask-cli on this machine, whose peak memory has a goal.
TROVASK_PATHS = ("trovask", "restore", "dry-run", "beside-bak", "second-run")
LINE_ENGINE = "BM_FileRecoder"
DURABLE_COPY_NOTE = "the copy, then sync FILE of every file it made (what a durable copy costs)"
DURABLE_COPY = r"""
if [ -d "$1" ]; then
  cp -r -- "$1" "$2" && find "$2" -type f -exec sync -- {} +
else
  cp -- "$1" "$2" && sync -- "$2"
fi
"""
READ_ALL_NOTE = "find -print0 | xargs -0 -P CPUS -n 256 cat >/dev/null: every file read, as many at once as CPUs"
READ_ALL = r"""find "$1" -type f -print0 | xargs -0 -P "$2" -n 256 cat > /dev/null"""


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


def base_part(part):
    """The part a two-CPU part repeats, and whether it is one."""
    return (part[:-2], True) if part.endswith("@2") else (part, False)


# A part runs one corpus in one place (its own disk or tmpfs), on every CPU
# or on two, timing its first tool against the references after it. The
# names are what --only takes.
TWO_CORES = "0,1"
ONE_CORE = "0"
PARTS = {
    "W1": ("W1", "disk", None, ["trovask", "copy", "cp+fsync", "iconv"]),
    "W1-tmpfs": ("W1", "tmpfs", None, ["trovask", "copy"]),
    "W2": ("W2", "disk", None, ["trovask", "copy", "cp+fsync", "pipeline"]),
    "W3": ("W3", "disk", None, ["trovask", "copy"]),
    "W2-restore": ("W2", "disk", None, ["restore", "copy"]),
    "W3-restore": ("W3", "disk", None, ["restore", "copy"]),
    "W3-dry": ("W3", "disk", None, ["dry-run", "xargs-cat"]),
    "mem": ("W1m", "disk", None, ["restore", "beside-bak", "second-run"]),
    "W1@2": ("W1", "disk", TWO_CORES, ["trovask", "cp+fsync", "iconv"]),
    "W1-tmpfs@2": ("W1", "tmpfs", TWO_CORES, ["trovask", "copy"]),
    "W2@2": ("W2", "disk", TWO_CORES, ["trovask", "copy"]),
    "W3@2": ("W3", "disk", TWO_CORES, ["trovask", "copy"]),
    "W2-restore@2": ("W2", "disk", TWO_CORES, ["restore", "copy"]),
    "W3-restore@2": ("W3", "disk", TWO_CORES, ["restore", "copy"]),
    "W3-dry@2": ("W3", "disk", TWO_CORES, ["dry-run", "xargs-cat"]),
    "mem@2": ("W1m", "disk", TWO_CORES, ["restore", "beside-bak", "second-run"]),
    # Beside the goals, run only when named.
    "W1-late": ("W1late", "disk", None, ["trovask", "copy", "cp+fsync", "iconv"]),
    "W1-line": ("W1line", "disk", None, ["trovask", "copy", "cp+fsync"]),
    "W1-line@2": ("W1line", "disk", TWO_CORES, ["trovask", "cp+fsync"]),
    # The Windows build under Wine: minutes a run, so only when named.
    "win": ("W4", "disk", None, ["wine-workers", "wine-1cpu"]),
    "win@2": ("W4", "disk", TWO_CORES, ["wine-workers", "wine-1cpu"]),
}
DEFAULT_PARTS = [*[p for p in PARTS if base_part(p)[0] not in ("W1-late", "W1-line", "win")], "lines"]
ALL_PARTS = [*PARTS, "lines"]


def cpu_count(cores=None):
    """The CPUs a command may use: those of a taskset list, or this process's."""
    return len(cores.split(",")) if cores else len(os.sched_getaffinity(0))


def summary(out):
    """The counts of trovask-cli's summary line (done, out of), or None."""
    found = SUMMARY.search(out)
    return (int(found.group(1)), int(found.group(2))) if found else None


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(16 << 20):
            sha.update(block)
    return sha.hexdigest()


def change_last_line(path):
    """Changes one byte of the last line (before its CR LF), keeping the size."""
    with open(path, "r+b") as f:
        f.seek(-3, os.SEEK_END)
        byte = f.read(1)[0]
        f.seek(-3, os.SEEK_END)
        f.write(bytes([byte ^ 1]))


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
        self.windows_cli = args.windows_cli
        self.read_only = None  # a copy the commands that write nothing share

    @property
    def copy_name(self):
        return "cp" if self.files == 1 else "cp -r"

    def single_file(self):
        (name,) = os.listdir(self.tree)
        return os.path.join(self.tree, name)

    def source(self):
        return self.single_file() if self.files == 1 else self.tree

    def recode(self, target, cores=None, expect="some", cli=None):
        """trovask-cli over target, timed; its summary checked: "some" files
        recoded of them all, or "none". Returns (seconds, peak KiB, files recoded)."""
        argv = [*(cli or [self.cli]), "--codepage", "1251", target]
        seconds, peak, out = run_timed(argv, capture=True, cores=cores)
        counts = summary(out)
        if not counts or counts[1] != self.files or (counts[0] == 0) != (expect == "none"):
            sys.exit(f"{self.part}: unexpected summary from trovask-cli: {out.strip()!r} "
                     f"(expected {expect} recoded out of {self.files})")
        return seconds, peak, counts[0]

    def run_trovask(self, measure):
        target = os.path.join(self.work, "trovask")
        fresh_copy(self.tree, target)
        seconds, peak, _ = self.recode(target, self.cores)
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def recoded_copy(self, name):
        """A fresh copy that trovask-cli has recoded (untimed, on every CPU),
        and how many of its files it recoded (a file without a line that
        passes the UTF-8 test is left)."""
        target = os.path.join(self.work, name)
        fresh_copy(self.tree, target)
        _, _, recoded = self.recode(target)
        settle()
        return target, recoded

    def run_restore(self, measure):
        target, recoded = self.recoded_copy("restore")
        seconds, peak, out = run_timed([self.cli, "--restore", target], capture=True, cores=self.cores)
        if summary(out) != (recoded, recoded):
            sys.exit(f"{self.part}: unexpected summary from trovask-cli --restore: {out.strip()!r} "
                     f"(expected {recoded} restored out of {recoded})")
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def run_left_alone(self, measure, changed):
        """A run over a recoded file that must leave it as it is: finished
        work, or (changed) a file edited in its last line since, beside the
        text it was recoded from, which then is not its backup: either way the
        whole of both is compared."""
        target, _ = self.recoded_copy("beside" if changed else "again")
        (name,) = [n for n in os.listdir(target) if n.endswith(".txt")]
        path = os.path.join(target, name)
        if changed:
            change_last_line(path)
            settle()
        before = digest(path)
        seconds, peak, _ = self.recode(target, self.cores, expect="none")
        if digest(path) != before:
            sys.exit(f"{self.part}: trovask-cli changed a file it had to leave as it was")
        if measure:
            measure.add(seconds, peak)
        remove(target)
        settle()

    def read_only_copy(self):
        if not self.read_only:
            self.read_only = os.path.join(self.work, "read-only")
            fresh_copy(self.tree, self.read_only)
        return self.read_only

    def run_dry(self, measure):
        target = self.read_only_copy()
        seconds, peak, out = run_timed([self.cli, "--dry-run", "--codepage", "1251", target], capture=True,
                                       cores=self.cores)
        counts = summary(out)
        if not counts or counts[1] != self.files or counts[0] == 0:
            sys.exit(f"{self.part}: unexpected summary from trovask-cli --dry-run: {out.strip()!r}")
        if measure:
            measure.add(seconds, peak)

    def run_read_all(self, measure):
        seconds, peak, _ = run_timed(["bash", "-c", READ_ALL, "read-all", self.read_only_copy(),
                                      str(cpu_count(self.cores))], cores=self.cores)
        if measure:
            measure.add(seconds, peak)

    def run_wine(self, measure, cores):
        """The Windows trovask-cli.exe under Wine over a fresh copy; Wine's
        Z: drive is the Linux root."""
        target = os.path.join(self.work, "wine")
        fresh_copy(self.tree, target)
        seconds, peak, _ = self.recode("Z:" + target.replace("/", "\\"), cores, cli=["wine", self.windows_cli])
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


class WineServer:
    """Wine's server for the prefix, started by the bench on the part's CPUs
    (on two of them, as on a machine of two) and stopped after it; the
    programs under Wine then find it running."""

    def __init__(self, cores):
        argv = ["wineserver", "--foreground", "--persistent"]
        self.process = subprocess.Popen(["taskset", "-c", cores, *argv] if cores else argv)
        time.sleep(1)
        if self.process.poll() is not None:
            sys.exit(f"wineserver could not start for {os.environ.get('WINEPREFIX')} (one may be running "
                     "already: stop it first)")

    def close(self):
        # -k ends the prefix's own processes too (Wine's services would
        # outlive a server that is only terminated), then the server.
        subprocess.run(["wineserver", "-k"], check=False)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def bench_part(args, part):
    load = Workload(args, part)
    place = "tmpfs" if load.where == "tmpfs" else file_system_type(load.work)
    cores = f"CPUs {load.cores}" if load.cores else "every CPU"
    print(f"{part}: {load.files} files, {load.stamp['written_bytes'] / 1e6:.0f} MB on {place}, {cores}; "
          "warming the page cache", file=sys.stderr, flush=True)
    warm(load.tree)
    file_text = "FILE" if load.files == 1 else "TREE"
    # name: (measure, run, timed runs, warm-ups, note)
    known = {
        "trovask": ("trovask", load.run_trovask, args.reps, args.warmup, "trovask-cli --codepage 1251"),
        "copy": (load.copy_name, load.run_copy, args.reps, args.warmup, f"{load.copy_name} {file_text}"),
        "cp+fsync": ("cp+fsync", load.run_durable_copy, args.reps, args.warmup, DURABLE_COPY_NOTE),
        "iconv": ("iconv", load.run_iconv, args.reps, args.warmup, ICONV_NOTE),
        "pipeline": ("pipeline", load.run_pipeline, args.pipeline_reps, 0, PIPELINE_NOTE),
        "restore": ("restore", load.run_restore, args.reps, args.warmup,
                    "trovask-cli --restore of a fresh copy it has just recoded (that run untimed, every CPU)"),
        "dry-run": ("dry-run", load.run_dry, args.reps, args.warmup, "trovask-cli --dry-run --codepage 1251"),
        "xargs-cat": ("xargs-cat", load.run_read_all, args.reps, args.warmup, READ_ALL_NOTE),
        "beside-bak": ("beside-bak", lambda m: load.run_left_alone(m, changed=True), args.reps, args.warmup,
                       "trovask-cli over a recoded file changed in its last line since, beside the text it was "
                       "recoded from (not its backup: left as it is)"),
        "second-run": ("second-run", lambda m: load.run_left_alone(m, changed=False), args.reps, args.warmup,
                       "trovask-cli over a file it has recoded (finished work: left as it is)"),
        # Wine's first start in a run is slow: one untimed start of the
        # program stands in for the warm-up run of minutes.
        "wine-workers": ("wine-workers", lambda m: load.run_wine(m, load.cores), args.wine_reps, 0,
                         "trovask-cli.exe under Wine, as many workers as the CPUs it may use (at most 8)"),
        "wine-1cpu": ("wine-1cpu", lambda m: load.run_wine(m, ONE_CORE), args.wine_reps, 0,
                      f"trovask-cli.exe under Wine under taskset -c {ONE_CORE}: its affinity mask of one CPU "
                      "gives one worker beside the run's thread, both on that CPU"),
    }
    tools = [known[t] for t in load.tools if known[t][2] > 0]
    note_suffix = (" (on tmpfs)" if load.where == "tmpfs" else "") + \
        (f" (under taskset -c {load.cores})" if load.cores else "")
    measures = {}
    for tool, _, _, _, note in tools:
        suffix = "" if tool == "wine-1cpu" else note_suffix
        measures[tool] = Measure(part, tool, note + suffix)
    server = WineServer(load.cores) if any(t.startswith("wine") for t in load.tools) else None
    try:
        if server:
            quiet("wine", args.windows_cli, "--version")
        for tool, run, _, warmups, _ in tools:
            for _ in range(warmups):
                run(None)
        # Interleaved, so a slow spell of the machine hits every tool alike.
        for rep in range(max(reps for _, _, reps, _, _ in tools)):
            for tool, run, reps, _, _ in tools:
                if rep < reps:
                    run(measures[tool])
                    print(f"  {part} {tool} #{rep + 1}: {measures[tool].seconds[-1]:.3f} s", file=sys.stderr,
                          flush=True)
    finally:
        if server:
            server.close()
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


def meets(kind, limit, value):
    return value <= limit if kind == "max" else value >= limit


def goal_text(kind, limit):
    return f"{'<=' if kind == 'max' else '>='} {limit:g}"


def verdict(kind, limit, value, judged=True):
    if value is None:
        return "not measured"
    if not judged:
        return "n/a"
    return "met" if meets(kind, limit, value) else "not met"


def goal_for(part, num, den):
    """The ratio goal of a part's ratio: (kind, limit, whether it is the goal for 8 or more CPUs)."""
    base, two = base_part(part)
    for goal in GOALS:
        if goal.source == ("ratio", base, num, den):
            return (goal.kind, goal.limit_two, False) if two else (goal.kind, goal.limit, True)
    return None


def ratio_of(measures, part, num, den):
    a, b = measures.get((part, num)), measures.get((part, den))
    return a.median / b.median if a and b else None


def peak_of(measures, two, part=None, tools=TROVASK_PATHS):
    """The largest peak of the tools (of one part, or of every part) on every
    CPU or on two, and where it was."""
    peaks = [(max(m.peak_kib) / 1024, f"{p} {tool}") for (p, tool), m in measures.items()
             if tool in tools and base_part(p)[1] == two and (part is None or base_part(p)[0] == part)]
    return max(peaks) if peaks else (None, "")


def line_share(rates):
    if LINE_ENGINE in rates and "BM_Memcpy" in rates:
        return statistics.median(rates[LINE_ENGINE]) / statistics.median(rates["BM_Memcpy"])
    return None


def build_rows(measures, rates, cpus, lines_corpus=""):
    """Result rows: key, value, min, max, unit, reps, peak MiB, goal, verdict, note."""
    rows = []
    for (part, tool), m in measures.items():
        rows.append([f"{part} {tool}", m.median, min(m.seconds), max(m.seconds), "s", len(m.seconds),
                     max(m.peak_kib) / 1024, "", "", m.note])
    parts = list(dict.fromkeys(part for part, _ in measures))
    for part in parts:
        tools = [tool for p, tool in measures if p == part]
        subject = tools[0]
        for ref in tools[1:]:
            if ref not in REFERENCES:
                continue
            num, den = (ref, subject) if ref in SLOWER_REFERENCES else (subject, ref)
            a, b = measures[(part, num)], measures[(part, den)]
            ratio = a.median / b.median
            goal = goal_for(part, num, den)
            judged = bool(goal) and (not goal[2] or cpus >= MANY_CPUS)
            rows.append([f"{part} {num}/{den}", ratio, min(a.seconds) / max(b.seconds),
                         max(a.seconds) / min(b.seconds), "ratio", "", "",
                         goal_text(*goal[:2]) if goal else "", verdict(*goal[:2], ratio, judged) if goal else "",
                         "medians; spread from the extremes"])
        for tool in tools:
            if tool not in TROVASK_PATHS:
                continue
            m = measures[(part, tool)]
            peak = max(m.peak_kib) / 1024
            rows.append([f"{part} {tool} peak memory", peak, min(m.peak_kib) / 1024, peak, "MiB",
                         len(m.peak_kib), peak, goal_text("max", PEAK_LIMIT), verdict("max", PEAK_LIMIT, peak),
                         "maximum resident set size"])
    if rates:
        for run_name, values in rates.items():
            rows.append([f"lines {run_name}", statistics.median(values) / 1e9, min(values) / 1e9,
                         max(values) / 1e9, "GB/s", len(values), "", "", "", f"bytes per second, {lines_corpus}"])
        share = line_share(rates)
        if share is not None:
            (limit,) = [g.limit for g in GOALS if g.source == ("share",)]
            rows.append([f"lines {LINE_ENGINE}/BM_Memcpy", share, "", "", "ratio", "", "", goal_text("min", limit),
                         verdict("min", limit, share), "share of memcpy's bytes per second"])
    return rows


GOAL_HEADER = ["goal", "now", "goal_8plus_cpus", "met", "now_2_cpus", "goal_2_cpus", "met_2_cpus", "unit",
               "measured"]


def build_goal_rows(measures, rates, disk, cpus):
    """The goals table: each goal on every CPU and on two, with what was
    measured; then the side rows, without goals."""
    rows = []
    for goal in GOALS:
        kind, source = goal.source[0], goal.source[1:]
        if kind == "ratio":
            part, num, den = source
            now, two = ratio_of(measures, part, num, den), ratio_of(measures, part + "@2", num, den)
            measured = f"{part} {num}/{den}"
        elif kind == "peak":
            (now, where), (two, where_two) = peak_of(measures, False, *source), peak_of(measures, True, *source)
            measured = f"largest peak: {where or '-'}; two CPUs: {where_two or '-'}"
        else:
            now, two, measured = line_share(rates), None, f"lines {LINE_ENGINE}/BM_Memcpy, one thread"
        judged = goal.unit != "ratio" or cpus >= MANY_CPUS
        row = [goal.label.format(disk=disk), now, goal_text(goal.kind, goal.limit),
               verdict(goal.kind, goal.limit, now, judged)]
        if goal.limit_two is None:
            row += [None, "", ""]
        else:
            row += [two, goal_text(goal.kind, goal.limit_two), verdict(goal.kind, goal.limit_two, two)]
        rows.append(row + [goal.unit, measured])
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


def context_line(context):
    return "# " + "  ".join(f"{k}={v}" for k, v in context.items())


def write_tsv(path, rows, goal_rows, context):
    """The measures, then after an empty line the goals table."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(context_line(context) + "\n")
        out.write("\t".join(HEADER) + "\n")
        for row in rows:
            out.write("\t".join(cell(v) for v in row) + "\n")
        out.write("\n")
        out.write("\t".join(GOAL_HEADER) + "\n")
        for row in goal_rows:
            out.write("\t".join(cell(v) for v in row) + "\n")


def read_sections(path):
    """A results file: its context, its measure rows and its goal rows (each a list of fields)."""
    context, sections = {}, [[]]
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                for pair in line[1:].strip().split("  "):
                    key, _, value = pair.partition("=")
                    context[key] = value
            elif not line.strip():
                sections.append([])
            else:
                sections[-1].append(line.split("\t"))
    measures = sections[0][1:]
    goals = sections[1][1:] if len(sections) > 1 and sections[1] else []
    return context, measures, goals


def read_tsv(path):
    """The measures of a results file, by key."""
    values = {}
    for fields in read_sections(path)[1]:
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


def shown_goal(goal, unit):
    """"<= 0.7" as "≤ 0.7×", in the unit of the row; any other text as it is."""
    kind, _, limit = goal.partition(" ")
    if kind not in ("<=", ">="):
        return goal
    value = shown(float(limit), unit).replace(".0 MiB", " MiB")
    if unit == "ratio":
        value = f"{float(limit):g}"
        value = (value if "." in value else value + ".0") + "×"
    return ("≤ " if kind == "<=" else "≥ ") + value


YES_NO = {"met": "yes", "not met": "no", "not measured": "–", "n/a": "n/a"}


def markdown(context, goal_rows):
    """The goals table of a results file as Markdown, for the README: the
    value on every CPU and on two, the goals and whether each is met."""
    cpus = context.get("cpus", "?")
    reps = str(context.get("reps", "?"))
    if context.get("wine_reps", "-") != "-":
        reps += f", the Windows row {context['wine_reps']}"
    lines = [f"Measured by `scripts/bench` on {cpus} cores ({context.get('filesystem', '?')}, commit "
             f"{context.get('commit', '?')}, {context.get('date', '?')}, medians of {reps}; "
             f"the 2-core column under `taskset -c {context.get('two_cpus', TWO_CORES)}`):",
             "",
             f"| workload | {cpus} cores | 2 cores | goal, 8+ cores / 2 cores | met, 8+ / 2 |",
             "|---|---|---|---|---|"]

    def number(text):
        return None if text in ("", "-") else float(text)

    for label, now, goal, met, two, goal_two, met_two, unit, _ in goal_rows:
        if not goal:
            continue  # a side row
        if goal_two.startswith(("<", ">")):
            goals = f"{shown_goal(goal, unit)} / {shown_goal(goal_two, unit)}"
            verdicts = f"{YES_NO.get(met, met)} / {YES_NO.get(met_two, met_two)}"
            two_text = shown(number(two), unit)
        else:
            goals, verdicts, two_text = shown_goal(goal, unit), YES_NO.get(met, met), "(one thread)"
        lines.append(f"| {label} | {shown(number(now), unit)} | {two_text} | {goals} | {verdicts} |")
    return "\n".join(lines)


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
    parser.add_argument("--windows-cli", default=os.path.join(here, "..", "build", "windows", "trovask-cli.exe"),
                        help="the Windows trovask-cli.exe for the win parts (run under Wine, in $WINEPREFIX)")
    parser.add_argument("--corpus", default=os.path.join(here, "out"), help="corpus folder")
    parser.add_argument("--work", help="folder for the copies (default: CORPUS/work, same file system)")
    parser.add_argument("--seed", type=int, default=1251, help="corpus seed")
    parser.add_argument("--reps", type=int, help="timed repetitions (default 3, with --quick 1)")
    parser.add_argument("--pipeline-reps", type=int, default=0,
                        help="repetitions of the slow per-file shell pipeline in W2 (default 0: left out)")
    parser.add_argument("--wine-reps", type=int, default=1,
                        help="repetitions of each command of the win parts (minutes each; default 1)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs of each command first")
    parser.add_argument("--only", help="comma-separated parts to run, of " + ", ".join(ALL_PARTS)
                        + " (default: " + ", ".join(DEFAULT_PARTS) + "; NAME@2 is NAME under taskset -c "
                        + TWO_CORES + ")")
    parser.add_argument("--quick", action="store_true",
                        help="the default parts (or --only's), one timed run each unless --reps says otherwise")
    parser.add_argument("--results", default=os.path.join(here, "results", "latest.tsv"),
                        help="where the results go (TSV)")
    parser.add_argument("--compare", help="earlier results file to compare with")
    parser.add_argument("--strict", action="store_true", help="exit with 1 when a goal is not met")
    parser.add_argument("--markdown", nargs="?", const="", metavar="TSV",
                        help="only print the goals table of a results file (default: --results) as Markdown")
    args = parser.parse_args()
    if args.markdown is not None:
        context, _, goal_rows = read_sections(args.markdown or args.results)
        print(markdown(context, goal_rows))
        return 0
    if args.reps is None:
        args.reps = 1 if args.quick else 3
    parts = [p for p in (args.only.split(",") if args.only else DEFAULT_PARTS) if p]
    unknown = [p for p in parts if p not in ALL_PARTS]
    if unknown:
        parser.error(f"unknown part {', '.join(unknown)}; the parts are {', '.join(ALL_PARTS)}")
    if args.reps < 1 or args.wine_reps < 1:
        parser.error("--reps and --wine-reps must be 1 or more")
    cpus = cpu_count()
    if any(base_part(p)[1] for p in parts) and cpus < 2:
        parser.error("the two-CPU parts need two CPUs")
    wine_parts = [p for p in parts if base_part(p)[0] == "win"]
    if wine_parts and not os.environ.get("WINEPREFIX"):
        parser.error("the win parts need the Wine prefix in WINEPREFIX (scripts/bench sets it)")
    args.cli = os.path.abspath(args.cli or os.path.join(args.build, "trovask-cli"))
    args.bench_lines = os.path.abspath(args.bench_lines or os.path.join(args.build, "trovask_bench_lines"))
    args.windows_cli = os.path.abspath(args.windows_cli)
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
    if wine_parts:
        args.windows_cli = snapshot(args.windows_cli, bin_folder)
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
        "cpus": cpus,
        "two_cpus": TWO_CORES,
        "kernel": platform.release(),
        "filesystem": disk,
        "tmpfs": args.tmpfs.kind if args.tmpfs and args.tmpfs.kind else "-",
        "cache": "warm",
        "reps": args.reps,
        "warmup": args.warmup,
        "pipeline_reps": args.pipeline_reps,
        "wine_reps": args.wine_reps if wine_parts else "-",
        "seed": args.seed,
        "parts": ",".join(p for p in parts if p not in skipped),
        "minutes": f"{(time.time() - started) / 60:.1f}",
    }
    rows = build_rows(measures, rates, cpus, getattr(args, "lines_corpus", ""))
    goal_rows = build_goal_rows(measures, rates, disk, cpus)
    write_tsv(args.results, rows, goal_rows, context)
    print(context_line(context))
    print_table(rows, previous)
    print()
    print(markdown(*read_sections(args.results)[::2]))
    print(f"results written to {os.path.relpath(args.results)}", file=sys.stderr)
    missed = [row for row in rows if row[8] == "not met"] + \
        [row for row in goal_rows if "not met" in (row[3], row[6])]
    return 1 if args.strict and missed else 0


if __name__ == "__main__":
    sys.exit(main())
