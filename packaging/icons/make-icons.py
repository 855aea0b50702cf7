#!/usr/bin/env python3
"""Draws the program's icon: a text page whose lines are being recoded (an
arrow in a round badge). Writes hicolor PNGs, an SVG and, for the Windows
resources, a 32 x 32 icon at 16 bits per pixel. Standard library only.

    packaging/icons/make-icons.py [OUTPUT_FOLDER]
"""
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)

PAGE = (0.16, 0.08, 0.70, 0.92)  # left, top, right, bottom
FOLD = 0.16
LINES = (0.30, 0.42, 0.54, 0.66)
BADGE = (0.70, 0.70, 0.25)  # centre x, centre y, radius

WHITE = (255, 255, 255)
EDGE = (52, 73, 94)
LINE = (127, 140, 141)
BADGE_FILL = (230, 126, 34)
FOLD_FILL = (189, 195, 199)


def in_page(x, y):
    l, t, r, b = PAGE
    if not (l <= x <= r and t <= y <= b):
        return False
    return (r - x) + (y - t) >= FOLD  # the folded corner is cut off


def in_fold(x, y):
    l, t, r, b = PAGE
    return x <= r and y >= t and (r - x) + (y - t) < FOLD and x >= r - FOLD and y <= t + FOLD


def in_arrow(x, y):
    cx, cy, rad = BADGE
    u, v = (x - cx) / rad, (y - cy) / rad
    if -0.55 <= u <= 0.05 and abs(v) <= 0.16:
        return True  # shaft
    return 0.05 <= u <= 0.6 and abs(v) <= 0.45 * (0.6 - u) / 0.55  # head


def colour(x, y, edge):
    """The colour at (x, y) in the unit square, or None where it is clear."""
    cx, cy, rad = BADGE
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if d2 <= rad * rad:
        return WHITE if in_arrow(x, y) else BADGE_FILL
    if d2 <= (rad + edge) ** 2:
        return WHITE  # a ring that parts the badge from the page
    if in_fold(x, y):
        return FOLD_FILL
    if in_page(x, y):
        inner = (in_page(x - edge, y) and in_page(x + edge, y) and in_page(x, y - edge)
                 and in_page(x, y + edge))
        if not inner:
            return EDGE
        l, t, r, b = PAGE
        for ly in LINES:
            if abs(y - ly) <= 0.035 and l + 0.08 <= x <= r - 0.12:
                return LINE
        return WHITE
    return None


def render(size, samples=4):
    """RGBA rows of the icon at size x size, each pixel averaged over samples^2 points."""
    edge = max(1.0 / size, 0.025)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour((px + (sx + 0.5) / samples) / size,
                               (py + (sy + 0.5) / samples) / size, edge)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = samples * samples
            row += bytes((r // a, g // a, b // a, 255 * a // n) if a else (0, 0, 0, 0))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico16(rows, size):
    """One size x size picture at 16 bits per pixel (5-5-5) with its transparency mask."""
    colours = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom-up, like every DIB
        bits = 0
        for px in range(size):
            r, g, b, a = row[4 * px:4 * px + 4]
            clear = a < 128
            bits = bits << 1 | clear
            value = 0 if clear else (r >> 3) << 10 | (g >> 3) << 5 | b >> 3
            colours += struct.pack("<H", value)
        mask_row = bits.to_bytes(size // 8, "big")
        mask += mask_row + bytes(-len(mask_row) % 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 16, 0, len(colours) + len(mask),
                         0, 0, 0, 0)
    image = header + bytes(colours) + bytes(mask)
    return (struct.pack("<HHH", 0, 1, 1)
            + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 16, len(image), 6 + 16) + image)


def svg():
    l, t, r, b = PAGE
    cx, cy, rad = BADGE
    s = 256
    page = (f"M{l*s:.1f},{t*s:.1f} H{(r-FOLD)*s:.1f} L{r*s:.1f},{(t+FOLD)*s:.1f} "
            f"V{b*s:.1f} H{l*s:.1f} Z")
    fold = f"M{(r-FOLD)*s:.1f},{t*s:.1f} V{(t+FOLD)*s:.1f} H{r*s:.1f} Z"
    lines = "".join(
        f'  <rect x="{(l+0.08)*s:.1f}" y="{(ly-0.035)*s:.1f}" width="{(r-l-0.2)*s:.1f}" '
        f'height="{0.07*s:.1f}" fill="#7f8c8d"/>\n' for ly in LINES)
    def at(u, v):
        return f"{(cx+u*rad)*s:.1f},{(cy+v*rad)*s:.1f}"
    arrow = " ".join(at(u, v) for u, v in ((-0.55, -0.16), (0.05, -0.16), (0.05, -0.45), (0.6, 0),
                                           (0.05, 0.45), (0.05, 0.16), (-0.55, 0.16)))
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{s}" height="{s}" '
            f'viewBox="0 0 {s} {s}">\n'
            f'  <path d="{page}" fill="#ffffff" stroke="#34495e" stroke-width="{0.025*s:.1f}" '
            f'stroke-linejoin="round"/>\n'
            f'  <path d="{fold}" fill="#bdc3c7" stroke="#34495e" stroke-width="{0.025*s:.1f}" '
            f'stroke-linejoin="round"/>\n'
            f'{lines}'
            f'  <circle cx="{cx*s:.1f}" cy="{cy*s:.1f}" r="{(rad+0.025)*s:.1f}" fill="#ffffff"/>\n'
            f'  <circle cx="{cx*s:.1f}" cy="{cy*s:.1f}" r="{rad*s:.1f}" fill="#e67e22"/>\n'
            f'  <polygon points="{arrow}" fill="#ffffff"/>\n'
            f'</svg>\n')


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        rows = render(size)
        with open(os.path.join(out, f"trovask-{size}.png"), "wb") as f:
            f.write(png(rows, size))
        if size == 32:
            with open(os.path.join(out, "trovask.ico"), "wb") as f:
                f.write(ico16(rows, size))
    with open(os.path.join(out, "trovask.svg"), "w", encoding="ascii") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
