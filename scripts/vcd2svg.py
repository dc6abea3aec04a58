#!/usr/bin/env python3
"""Draws the LED timeline of a board waveform dump (vboard run --vcd, vboard
ctl vcd) as an SVG picture: one row per LED, lit spans filled, the bar's
level as a step line, the power inputs below.

    scripts/vcd2svg.py run.vcd ["title"] > timeline.svg
"""
import sys

LEDS = [("eth", "ETH"), ("usb1", "USB1"), ("usb2", "USB2"), ("status", "STATUS")]


def read_vcd(path):
    names, changes, t = {}, {}, 0
    with open(path) as f:
        words = f.read().split()
    i = 0
    while i < len(words):
        w = words[i]
        if w == "$var":
            names[words[i + 3]] = words[i + 4]
            i += 6
            continue
        if w.startswith("#"):
            t = int(w[1:])
        elif w[0] in "01x" and w[1:] in names:
            changes.setdefault(names[w[1:]], []).append((t, w[0]))
        i += 1
    return changes, t


def spans(ch, end):
    """(start, stop, value) runs of one wire."""
    out = []
    for k, (t, v) in enumerate(ch):
        stop = ch[k + 1][0] if k + 1 < len(ch) else end
        if stop > t:
            out.append((t, stop, v))
    return out


def bar_levels(changes, end):
    bits = {b: changes.get("bar_p%d" % b, [(0, "1")]) for b in range(8)}
    times = sorted({t for ch in bits.values() for t, _ in ch})
    state, idx, out = {b: "1" for b in range(8)}, {b: 0 for b in range(8)}, []
    for t in times:
        for b, ch in bits.items():
            while idx[b] < len(ch) and ch[idx[b]][0] <= t:
                state[b] = ch[idx[b]][1]
                idx[b] += 1
        # A segment is lit while its output (bits 0..6) is low.
        out.append((t, sum(1 for b in range(7) if state[b] == "0")))
    return out


def main():
    changes, end = read_vcd(sys.argv[1])
    width, left, row = 900, 90, 34
    scale = (width - left - 20) / max(end, 1)
    x = lambda t: left + t * scale
    rows = LEDS + [("bar", "BAR level"), ("power", "power in")]
    height = 40 + row * len(rows) + 30
    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
           % (width, height), '<rect width="100%" height="100%" fill="white"/>']
    if len(sys.argv) > 2:
        svg.append('<text x="%d" y="18" font-weight="bold">%s</text>' % (left, sys.argv[2]))
    for r, (key, label) in enumerate(rows):
        y = 30 + r * row
        svg.append('<text x="8" y="%d">%s</text>' % (y + 18, label))
        svg.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#ddd"/>' % (left, y + 26, width - 20, y + 26))
        if key in dict(LEDS):
            for a, b, v in spans(changes.get(key, []), end):
                if v == "1":
                    svg.append('<rect x="%.1f" y="%d" width="%.2f" height="18" fill="#2a2"/>'
                               % (x(a), y + 8, max((b - a) * scale, 0.6)))
        elif key == "bar":
            pts, last = [], None
            for t, level in bar_levels(changes, end):
                yy = y + 26 - level * 4
                if last is not None:
                    pts.append("%.1f,%d" % (x(t), last))
                pts.append("%.1f,%d" % (x(t), yy))
                last = yy
            if last is not None:
                pts.append("%.1f,%d" % (x(end), last))
            svg.append('<polyline points="%s" fill="none" stroke="#26c" stroke-width="1.5"/>' % " ".join(pts))
        else:
            svg.append('<text x="%d" y="%d" fill="#c62" font-size="10">terminal</text>' % (width - 130, y + 4))
            svg.append('<text x="%d" y="%d" fill="#a3a" font-size="10">barrel</text>' % (width - 70, y + 4))
            for name, colour, dy in (("power_terminal", "#c62", 0), ("power_barrel", "#a3a", 3)):
                pts = []
                for a, b, v in spans(changes.get(name, []), end):
                    yy = y + (10 if v == "1" else 24) + dy
                    pts += ["%.1f,%d" % (x(a), yy), "%.1f,%d" % (x(b), yy)]
                svg.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="1.5"/>' % (" ".join(pts), colour))
    axis = 30 + row * len(rows) + 8
    seconds = end / 1e6
    step = 1 if seconds <= 20 else 5
    s = 0
    while s <= seconds:
        svg.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#666">%d s</text>' % (x(s * 1e6), axis + 12, s))
        s += step
    svg.append("</svg>")
    print("\n".join(svg))


if __name__ == "__main__":
    main()
