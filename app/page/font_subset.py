#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Cuts the page's font down to what the game can draw: the glyphs of every character
# Windows-1252 holds (the board's texts, the faces and the name field are all
# Windows-1252), the replacement character and .notdef, with the outlines unchanged.
# Hinting and the layout tables go: the program rasterises the outlines itself at the
# desktop's hinted metrics, and the name field is the browser's antialiased text.
# Usage: font_subset.py FULL.ttf OUT.ttf   (needs Debian's python3-fonttools)
import sys

from fontTools import subset


def windows1252_code_points():
    points = set()
    for b in range(0x20, 0x100):
        try:
            points.add(ord(bytes([b]).decode('cp1252')))
        except UnicodeDecodeError:  # the five bytes Windows-1252 leaves undefined
            pass
    points.discard(0x7F)
    points.add(0xFFFD)
    return sorted(points)


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: font_subset.py FULL.ttf OUT.ttf')
    full, out = sys.argv[1:]
    options = subset.Options()
    options.hinting = False
    options.layout_features = []
    options.name_IDs = ['*']  # the copyright and licence records stay
    options.notdef_outline = True
    options.drop_tables += ['FFTM']
    font = subset.load_font(full, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=windows1252_code_points())
    subsetter.subset(font)
    subset.save_font(font, out, options)


if __name__ == '__main__':
    main()
