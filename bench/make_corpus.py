#!/usr/bin/env python3
"""Builds the seeded benchmark corpora: W1 (one large file), W2 (many medium
files four folders deep), W3 (very many small files), W1late (one large file
whose first line that passes the UTF-8 test comes near its end), W1line
(one large file that is a single line), W1m (one file of 300 MB, for the
memory of the backup checks) and W4 (20,000 small files in 100 folders, for
the Windows build under Wine).

The text is a mix of line kinds a real folder holds: mostly Cyrillic UTF-8,
some plain ASCII, some already in Windows-1251, a few UTF-8 lines with
characters Windows-1251 lacks, lengths 20-200 bytes with a few lines of
10,000 bytes and more, LF line ends. A pool of lines is made once and the
files are sampled from it, so even a gigabyte takes seconds.

A finished corpus leaves a stamp file holding its parameters; a corpus whose
stamp matches is not built again.
"""

import argparse
import json
import os
import random
import shutil
import sys
import time

RUSSIAN = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"
LATIN = "abcdefghijklmnopqrstuvwxyz"
ACCENTED = "éèêàçüößñøåœ"  # not in Windows-1251: substituted by the recoder
ASCII_PUNCTUATION = [",", ".", ":", ";", " -", "!", "?", " (1998)", " 12.5%"]
CYRILLIC_PUNCTUATION = ASCII_PUNCTUATION + [" —", " «да»", " №5"]

# Shares of the short lines in the pool, by kind.
KINDS = [("cyrillic-utf8", 0.78), ("ascii", 0.12), ("cp1251", 0.08), ("accented-utf8", 0.02)]
POOL_SHORT = 40_000
POOL_LONG = 64
LONG_LINE_EVERY = 5_000  # one line in this many is a long one
SHORT_MIN, SHORT_MAX = 20, 200
LONG_FILE_MIN = 64 * 1024  # smallest file that may hold a long line
LONG_MIN, LONG_MAX = 10_000, 40_000

# name: files, total bytes, folder fan-out per level (files sit in the leaves),
# spread of file sizes around the mean as a power-of-two range
WORKLOADS = {
    "W1": {"files": 1, "bytes": 1 << 30, "fanout": [], "spread": [0, 0]},
    "W2": {"files": 20_000, "bytes": 400_000_000, "fanout": [5, 5, 5, 4], "spread": [-2.7, 2.6]},
    "W3": {"files": 100_000, "bytes": 100_000 * 1024, "fanout": [25, 40], "spread": [-0.6, 0.6]},
    # Windows-1251 lines (none passes the UTF-8 test), then the mix for the
    # last LATE_TAIL bytes: the file is converted, but only late.
    "W1late": {"files": 1, "bytes": 1 << 30, "fanout": [], "spread": [0, 0], "layout": "late"},
    # One line of UTF-8 text (Cyrillic, ASCII, accented) and a final LF.
    "W1line": {"files": 1, "bytes": 1 << 30, "fanout": [], "spread": [0, 0], "layout": "one-line"},
    "W1m": {"files": 1, "bytes": 300_000_000, "fanout": [], "spread": [0, 0]},
    "W4": {"files": 20_000, "bytes": 20_000 * 1024, "fanout": [100], "spread": [-0.6, 0.6]},
}
LATE_TAIL = 4 << 20
STAMP = "corpus.json"
FORMAT_VERSION = 1


def make_words(rng, alphabet, punctuation):
    words = []
    for _ in range(rng.randint(3, 30)):
        word = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 11)))
        words.append(word)
        if rng.random() < 0.12:
            words[-1] += rng.choice(punctuation)
    text = " ".join(words)
    return text[:1].upper() + text[1:]


def encode_line(rng, kind, min_len, max_len):
    """One line of the kind, its encoded length within [min_len, max_len]."""
    target = rng.randint(min_len, max_len)
    if kind == "ascii":
        alphabet, punctuation, encoding = LATIN + "0123456789", ASCII_PUNCTUATION, "ascii"
    elif kind == "accented-utf8":
        alphabet, punctuation, encoding = LATIN * 3 + ACCENTED, ASCII_PUNCTUATION, "utf-8"
    else:
        alphabet, punctuation = RUSSIAN, CYRILLIC_PUNCTUATION
        encoding = "utf-8" if kind == "cyrillic-utf8" else "cp1251"
    data = b""
    while len(data) < target:
        data += make_words(rng, alphabet, punctuation).encode(encoding) + b" "
    data = data[:target].rstrip(b" ")
    # A cut may split a UTF-8 sequence: drop the broken tail.
    if encoding == "utf-8":
        data = data.decode("utf-8", "ignore").encode("utf-8")
    while len(data) < min_len:
        data += b"."
    return data + b"\n"


def passes_utf8_test(line):
    """The recoder's lenient test: every byte of 0x80 or above leads a sequence
    of three bytes when it has bit 0x20 set and of two otherwise, each
    following byte 0x80-0xBF."""
    i, end = 0, len(line)
    while i < end:
        lead = line[i]
        i += 1
        if lead < 0x80:
            continue
        follow = 2 if lead & 0x20 else 1
        if i + follow > end or any(not 0x80 <= b <= 0xBF for b in line[i:i + follow]):
            return False
        i += follow
    return True


def make_pool(rng):
    kinds = [kind for kind, _ in KINDS]
    weights = [share for _, share in KINDS]
    short = [encode_line(rng, k, SHORT_MIN, SHORT_MAX)
             for k in rng.choices(kinds, weights, k=POOL_SHORT)]
    long = [encode_line(rng, k, LONG_MIN, LONG_MAX) for k in rng.choices(kinds, weights, k=POOL_LONG)]
    return short, long


class Sampler:
    """Draws lines from the pool: a long line now and then, short ones otherwise."""

    def __init__(self, rng, pool):
        self.rng = rng
        self.short, self.long = pool
        self.mean_short = sum(map(len, self.short)) / len(self.short)

    def chunk(self, size, allow_long=True):
        """About size bytes of whole lines (at least one line)."""
        count = max(1, int(size / self.mean_short))
        lines = self.rng.choices(self.short, k=count)
        if allow_long:
            longs = count // LONG_LINE_EVERY
            longs += self.rng.random() < (count % LONG_LINE_EVERY) / LONG_LINE_EVERY
            for _ in range(longs):
                lines[self.rng.randrange(count)] = self.rng.choice(self.long)
        return b"".join(lines)


def write_file(path, sampler, size, allow_long):
    """Whole lines up to about size bytes."""
    with open(path, "wb") as out:
        written = 0
        while size - written > sampler.mean_short / 2:
            block = sampler.chunk(min(size - written, 8 << 20), allow_long)
            out.write(block)
            written += len(block)
    return written


def write_late_file(path, rng, size):
    """Lines that fail the UTF-8 test up to LATE_TAIL before size, then the mix
    from a line that passes it."""
    failing = [line for line in (encode_line(rng, "cp1251", SHORT_MIN, SHORT_MAX) for _ in range(POOL_SHORT))
               if not passes_utf8_test(line.rstrip(b"\n"))]
    head = Sampler(rng, (failing, []))
    tail = Sampler(rng, make_pool(rng))
    with open(path, "wb") as out:
        written = 0
        while size - LATE_TAIL - written > head.mean_short / 2:
            block = head.chunk(min(size - LATE_TAIL - written, 8 << 20), allow_long=False)
            out.write(block)
            written += len(block)
        first = encode_line(rng, "cyrillic-utf8", SHORT_MIN, SHORT_MAX)
        out.write(first)
        written += len(first)
        while size - written > tail.mean_short / 2:
            block = tail.chunk(min(size - written, 8 << 20))
            out.write(block)
            written += len(block)
    return written


def write_one_line_file(path, rng, size):
    """Pieces of UTF-8 lines joined by spaces into one line of about size bytes."""
    kinds = ["cyrillic-utf8", "ascii", "accented-utf8"]
    pieces = [encode_line(rng, k, SHORT_MIN, SHORT_MAX).rstrip(b"\n")
              for k in rng.choices(kinds, [0.85, 0.13, 0.02], k=POOL_SHORT)]
    mean = sum(map(len, pieces)) / len(pieces) + 1
    with open(path, "wb") as out:
        written = 0
        while size - 1 - written > mean:
            count = max(1, int(min(size - 1 - written, 8 << 20) / mean))
            block = b" ".join(rng.choices(pieces, k=count)) + b" "
            out.write(block)
            written += len(block)
        out.write(b"\n")
    return written + 1


def leaf_folders(root, fanout):
    folders = [root]
    for width in fanout:
        folders = [os.path.join(f, f"d{i:02d}") for f in folders for i in range(width)]
    return folders


def file_sizes(rng, files, total, spread):
    """Sizes spread log-uniformly, summing to about total."""
    raw = [2.0 ** rng.uniform(*spread) for _ in range(files)]
    scale = total / sum(raw)
    return [max(SHORT_MIN + 1, int(r * scale)) for r in raw]


def build(root, name, seed):
    shape = WORKLOADS[name]
    stamp = {"format": FORMAT_VERSION, "workload": name, "seed": seed, **shape}
    stamp_path = os.path.join(root, STAMP)
    try:
        with open(stamp_path, encoding="utf-8") as f:
            if json.load(f) == stamp:
                return False
    except (OSError, ValueError):
        pass
    shutil.rmtree(root, ignore_errors=True)
    # One seed per workload, so building one does not change another.
    rng = random.Random(f"{seed}:{name}")
    sampler = Sampler(rng, make_pool(rng))
    tree = os.path.join(root, "tree")
    layout = shape.get("layout", "mix")
    if layout != "mix":
        os.makedirs(tree, exist_ok=True)
        write = write_late_file if layout == "late" else write_one_line_file
        stamp["written_bytes"] = write(os.path.join(tree, "text000000.txt"), rng, shape["bytes"])
        with open(stamp_path, "w", encoding="utf-8") as f:
            json.dump(stamp, f)
        return True
    leaves = leaf_folders(tree, shape["fanout"])
    sizes = file_sizes(rng, shape["files"], shape["bytes"], shape["spread"])
    total = 0
    for index, size in enumerate(sizes):
        folder = leaves[index % len(leaves)]
        os.makedirs(folder, exist_ok=True)
        # A small file holds no long line: one would be most of its text.
        total += write_file(os.path.join(folder, f"text{index:06d}.txt"), sampler, size,
                            size >= LONG_FILE_MIN)
    stamp["written_bytes"] = total
    with open(stamp_path, "w", encoding="utf-8") as f:
        json.dump(stamp, f)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "out"),
                        help="folder for the corpora (default: bench/out)")
    parser.add_argument("--seed", type=int, default=1251)
    parser.add_argument("workloads", nargs="*", metavar="WORKLOAD",
                        help=f"any of {', '.join(WORKLOADS)} (default: all)")
    args = parser.parse_args()
    for name in args.workloads:
        if name not in WORKLOADS:
            parser.error(f"unknown workload {name}")
    for name in args.workloads or WORKLOADS:
        start = time.perf_counter()
        root = os.path.join(args.out, name)
        made = build(root, name, args.seed)
        with open(os.path.join(root, STAMP), encoding="utf-8") as f:
            written = json.load(f)["written_bytes"]
        state = f"built in {time.perf_counter() - start:.1f} s" if made else "up to date"
        print(f"{name}: {WORKLOADS[name]['files']} files, {written / 1e6:.0f} MB, {state}",
              file=sys.stderr)


if __name__ == "__main__":
    main()
