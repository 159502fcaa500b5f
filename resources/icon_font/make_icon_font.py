#!/usr/bin/python3
"""Builds ravo_icons.ttf, the window's icon font: one glyph that matters,
"M", drawn as the close cross. The font file is committed beside this script;
run it again (Debian's python3-fonttools) only to change the glyph.

Usage: make_icon_font.py [output.ttf]   (default: ravo_icons.ttf beside this file)
"""
import math
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from font_tools import finish_font  # noqa: E402

UNITS_PER_EM = 1000
ASCENT = 800
DESCENT = 200
# The close box draws "M" at 3 px from its left edge, top aligned, at 20/28 of
# the box: this centre puts the cross in the middle of the box.
CROSS_CENTRE = (550, 100)
CROSS_HALF = 190
STROKE_HALF = 42
ADVANCE = 1100


def stroke(pen, x0, y0, x1, y1, half):
    """A straight bar from (x0, y0) to (x1, y1), clockwise as TrueType wants."""
    length = math.hypot(x1 - x0, y1 - y0)
    nx, ny = -(y1 - y0) / length * half, (x1 - x0) / length * half
    points = [(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)]
    # Clockwise: reverse when the shoelace area is positive (counter-clockwise).
    area = sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(points, points[1:] + points[:1]))
    if area > 0:
        points.reverse()
    pen.moveTo(tuple(round(v) for v in points[0]))
    for p in points[1:]:
        pen.lineTo(tuple(round(v) for v in p))
    pen.closePath()


def cross_glyph():
    pen = TTGlyphPen(None)
    cx, cy = CROSS_CENTRE
    h = CROSS_HALF
    stroke(pen, cx - h, cy - h, cx + h, cy + h, STROKE_HALF)
    stroke(pen, cx - h, cy + h, cx + h, cy - h, STROKE_HALF)
    return pen.glyph()


def notdef_glyph():
    pen = TTGlyphPen(None)
    for (x0, y0, x1, y1) in [(100, 0, 500, 700), (150, 50, 450, 650)]:
        if x0 == 100:  # outer square, clockwise
            pen.moveTo((x0, y0)); pen.lineTo((x0, y1)); pen.lineTo((x1, y1)); pen.lineTo((x1, y0))
        else:  # inner hole, counter-clockwise
            pen.moveTo((x0, y0)); pen.lineTo((x1, y0)); pen.lineTo((x1, y1)); pen.lineTo((x0, y1))
        pen.closePath()
    return pen.glyph()


def build(path):
    fb = FontBuilder(UNITS_PER_EM, isTTF=True)
    order = [".notdef", "space", "close"]
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x20: "space", ord("M"): "close"})
    fb.setupGlyf({".notdef": notdef_glyph(), "space": TTGlyphPen(None).glyph(), "close": cross_glyph()})
    fb.setupHorizontalMetrics({".notdef": (600, 100), "space": (500, 0), "close": (ADVANCE, CROSS_CENTRE[0] - CROSS_HALF - STROKE_HALF)})
    finish_font(fb, "RavoIcons", UNITS_PER_EM, ASCENT, DESCENT, path)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    build(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "ravo_icons.ttf"))
