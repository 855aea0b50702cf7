#!/usr/bin/env python3
"""Writes platform/posix/BestFitTables.cpp from Wine's code-page files.

    scripts/make-best-fit-tables.py [NLS_FOLDER]

Wine's c_NNNN.nls files (Debian package "wine", /usr/share/wine/nls) hold
the tables its WideCharToMultiByte converts with: the system's own mappings
and best fit (ł gives l in 1251). The Linux build takes its single-byte
tables from them, so that both builds give the same bytes. Run it again when
the pages or Wine's tables change, and commit the file it writes.
"""

import pathlib
import shutil
import struct
import subprocess
import sys

# The single-byte pages the program can target.
PAGES = [874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258,
         866, 10007, 20866, 21866, 28595]

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "platform" / "posix" / "BestFitTables.cpp"


def read_page(path):
    """The page's bytes to Unicode (256 units) and Unicode to bytes (65,536)."""
    data = path.read_bytes()
    words = struct.unpack("<%dH" % (len(data) // 2), data[: len(data) // 2 * 2])
    header, number, max_size, default = words[0], words[1], words[2], words[3]
    if max_size != 1:
        raise SystemExit(f"{path}: not a single-byte page")
    at = header
    wide_table = at + words[at] + 1  # in words, after the byte table
    to_unicode = words[at + 1 : at + 1 + 256]
    to_bytes = data[2 * wide_table : 2 * wide_table + 0x10000]
    if len(to_bytes) != 0x10000:
        raise SystemExit(f"{path}: cut short")
    return number, default, to_unicode, to_bytes


def main():
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/wine/nls")
    out = []
    out.append("// Written by scripts/make-best-fit-tables.py from Wine's code-page files")
    out.append("// (c_NNNN.nls): do not edit. For each single-byte page, what its bytes")
    out.append("// stand for, and every unit from U+0080 on that the system converts to")
    out.append("// a byte other than its default character, best fit included.")
    out.append('#include "platform/posix/BestFitTables.h"')
    out.append("")
    out.append("#include <iterator>")
    out.append("")
    out.append("namespace trovask {")
    out.append("")
    out.append("namespace {")
    out.append("")
    names = []
    for page in PAGES:
        number, default, to_unicode, to_bytes = read_page(folder / f"c_{page}.nls")
        if number != page:
            raise SystemExit(f"c_{page}.nls holds page {number}")
        out.append(f"constexpr char16_t Bytes{page}[256] = {{")
        for row in range(0, 256, 8):
            out.append("    " + " ".join(f"0x{u:04X}," for u in to_unicode[row : row + 8]))
        out.append("};")
        pairs = [(u, to_bytes[u]) for u in range(0x80, 0x10000) if to_bytes[u] != default]
        out.append(f"constexpr TBestFitUnit Units{page}[] = {{")
        for row in range(0, len(pairs), 6):
            out.append("    " + " ".join(f"{{0x{u:04X}, 0x{b:02X}}}," for u, b in pairs[row : row + 6]))
        out.append("};")
        out.append("")
        names.append((page, default))
    out.append("constexpr TBestFitTable Tables[] = {")
    for page, default in names:
        out.append(f"    {{{page}, 0x{default:02X}, Bytes{page}, Units{page}, std::size(Units{page})}},")
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("const TBestFitTable* FindBestFitTable(int Number) noexcept {")
    out.append("  for (const TBestFitTable& Table : Tables) {")
    out.append("    if (Table.Number == Number) return &Table;")
    out.append("  }")
    out.append("  return nullptr;")
    out.append("}")
    out.append("")
    out.append("}  // namespace trovask")
    OUTPUT.write_text("\n".join(out) + "\n")
    # Laid out as the rest of the code, by the project's .clang-format.
    formatter = shutil.which("clang-format")
    if formatter:
        subprocess.run([formatter, "-i", str(OUTPUT)], check=True)


if __name__ == "__main__":
    main()
