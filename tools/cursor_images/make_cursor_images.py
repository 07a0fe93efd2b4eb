#!/usr/bin/env python3
"""Draws the renderer's three cursor pictures (an arrow, a text I-beam and a hand) as RGBA
PNGs on a transparent background and writes them as C++ byte arrays, so that the program
carries them and reads no file for them.

    make_cursor_images.py OUT.cpp [--png-dir DIR]

The hotspot of each picture (a fraction of its width and height, kept in the renderer) is
where the shape points: the arrow's tip, the middle of the I-beam, the index fingertip.
Standard library only; the output is the same on every run.
"""
import argparse
import math
import os
import struct
import zlib

OUTLINE = 20.0  # pixels of outline around the filled shape


def coverage(distance):
    """How much of a pixel lies inside a shape, from its signed distance to the edge."""
    return min(1.0, max(0.0, 0.5 - distance))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def bounded(sd, x0, y0, x1, y1):
    """A shape's distance function with the box that holds the shape: outside the box the
    distance is at least the distance to the box, which lets the drawing skip far pixels."""
    sd.box = (x0, y0, x1, y1)
    return sd


def polygon(points):
    """Signed distance to a simple polygon: negative inside."""
    edges = list(zip(points, points[1:] + points[:1]))

    def sd(x, y):
        d = min(segment_distance(x, y, a[0], a[1], b[0], b[1]) for a, b in edges)
        inside = False
        for (ax, ay), (bx, by) in edges:
            if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                inside = not inside
        return -d if inside else d
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return bounded(sd, min(xs), min(ys), max(xs), max(ys))


def capsule(ax, ay, bx, by, radius):
    return bounded(lambda x, y: segment_distance(x, y, ax, ay, bx, by) - radius,
                   min(ax, bx) - radius, min(ay, by) - radius, max(ax, bx) + radius, max(ay, by) + radius)


def rounded_rect(x0, y0, x1, y1, radius):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius

    def sd(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - radius
    return bounded(sd, x0, y0, x1, y1)


def union(*shapes):
    boxes = [s.box for s in shapes]
    return bounded(lambda x, y: min(s(x, y) for s in shapes), min(b[0] for b in boxes), min(b[1] for b in boxes),
                   max(b[2] for b in boxes), max(b[3] for b in boxes))


def arrow():
    # The tip at the hotspot (0.2647059 x 510, 0.1608696 x 690) = (135, 111).
    tx, ty = 135.0, 111.0
    points = [(0, 0), (0, 430), (100, 338), (168, 482), (226, 456), (160, 314), (290, 314)]
    return 510, 690, polygon([(tx + x, ty + y) for x, y in points]), None, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)


def ibeam():
    # The middle of the beam at the hotspot (0.6428571 x 270, 0.5974843 x 540) = (173.6, 322.6).
    cx, cy = 173.6, 322.6
    half = 200.0
    shape = union(rounded_rect(cx - 14, cy - half, cx + 14, cy + half, 6),
                  rounded_rect(cx - 70, cy - half - 14, cx + 70, cy - half + 14, 10),
                  rounded_rect(cx - 70, cy + half - 14, cx + 70, cy + half + 14, 10))
    return 270, 540, shape, None, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)


def hand():
    # The index fingertip at the hotspot (0.3297297 x 555, 0.1912568 x 549) = (183, 105).
    fx, fy = 183.0, 105.0
    fingers = [capsule(fx, fy + 38, fx, fy + 260, 38),
               capsule(fx + 76, fy + 150, fx + 76, fy + 270, 38),
               capsule(fx + 152, fy + 170, fx + 152, fy + 280, 38),
               capsule(fx + 226, fy + 200, fx + 226, fy + 290, 36)]
    palm = rounded_rect(fx - 40, fy + 230, fx + 264, fy + 430, 70)
    thumb = capsule(fx - 30, fy + 320, fx - 105, fy + 215, 36)
    shape = union(*fingers, palm, thumb)
    # Lines between the fingers, down into the palm.
    lines = union(*[capsule(fx + 38 + 76 * i, fy + 230, fx + 38 + 76 * i, fy + 300, 4) for i in range(3)])
    return 555, 549, shape, lines, (1.0, 1.0, 1.0), (0.0, 0.0, 0.0)


def over(dst, colour, alpha):
    """Source-over of a straight-alpha colour onto a straight-alpha pixel."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda s, d: (s * alpha + d * a * (1 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def png_bytes(width, height, shape, lines, fill, outline):
    rows = bytearray()
    # Only pixels whose centre lies within OUTLINE + 1 of the shape's box can be drawn.
    x0, y0, x1, y1 = shape.box
    reach = OUTLINE + 1
    for y in range(height):
        rows.append(0)  # no filter
        cy = y + 0.5
        for x in range(width):
            cx = x + 0.5
            if cy < y0 - reach or cy > y1 + reach or cx < x0 - reach or cx > x1 + reach:
                rows += b"\0\0\0\0"
                continue
            d = shape(cx, cy)
            px = (0.0, 0.0, 0.0, 0.0)
            if d < OUTLINE + 1:
                px = over(px, outline, coverage(d - OUTLINE))
                px = over(px, fill, coverage(d))
                if lines is not None and d < 1:
                    px = over(px, outline, coverage(lines(cx, cy)) * coverage(d))
            rows += bytes(round(max(0.0, min(1.0, c)) * 255) for c in px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


def cpp_array(name, data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("    " + ",".join(f"0x{b:02x}" for b in data[i:i + 20]) + ",")
    return (f"extern const unsigned char {name}[];\n"
            f"extern const std::size_t {name}Size;\n"
            f"const unsigned char {name}[] = {{\n" + "\n".join(lines) + "\n};\n"
            f"const std::size_t {name}Size = {len(data)};\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cpp")
    parser.add_argument("--png-dir")
    args = parser.parse_args()
    pictures = [("kArrowPng", "arrow", arrow()), ("kIBeamPng", "ibeam", ibeam()), ("kHandPng", "hand", hand())]
    body = []
    for name, stem, picture in pictures:
        data = png_bytes(*picture)
        body.append(cpp_array(name, data))
        if args.png_dir:
            with open(os.path.join(args.png_dir, stem + ".png"), "wb") as out:
                out.write(data)
    with open(args.cpp, "w", encoding="utf-8") as out:
        out.write("// Generated by tools/cursor_images/make_cursor_images.py: the cursor pictures as RGBA PNGs.\n"
                  "#include <cstddef>\n\n"
                  "namespace tavmir_render::video::images::detail {\n" + "".join(body) +
                  "}  // namespace tavmir_render::video::images::detail\n")


if __name__ == "__main__":
    main()
