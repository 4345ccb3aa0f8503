#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real window under Xvfb with QT_SCALE_FACTOR=2: 624 x 744 device pixels, the
board's red frame two device pixels wide, and texts drawn at the device resolution
(a text stretched from 1x would be made of 2 x 2 blocks). Argument: the game."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xsession as xs  # noqa: E402

RED = (255, 0, 0)


def main():
    game = os.path.realpath(sys.argv[1])
    env = dict(os.environ, QT_SCALE_FACTOR="2", ALSOFT_DRIVERS="null")
    xs.become_subreaper()
    pid = xs.spawn(game, env, "/")
    try:
        wid = xs.find_window(pid)
        if wid is None:
            xs.fail("no window")
        counts = {}

        def drawn_at_device_resolution(img):
            if (img.width, img.height) != (624, 744):
                xs.fail("client area %dx%d, not 624x744 device pixels" % (img.width, img.height))
            # the red window background: two device pixels around the board
            for x, y in ((0, 0), (1, 1), (623, 743), (622, 742), (300, 1), (1, 400)):
                if img.pixel(x, y) != RED:
                    xs.fail("frame pixel %d,%d is %s" % (x, y, img.pixel(x, y)))
            if img.pixel(2, 2) == RED or img.pixel(621, 741) == RED:
                xs.fail("board missing inside the frame")
            # "!!! START !!!" in red on the status bar (board y 311..358, x 11..298)
            red = odd_columns = odd_rows = 0
            for y in range(2 + 2 * 311, 2 + 2 * 359):
                for x in range(2 + 2 * 11, 2 + 2 * 299):
                    if img.pixel(x, y) != RED:
                        continue
                    red += 1
                    odd_columns += x % 2 == 1 and img.pixel(x - 1, y) != RED
                    odd_rows += y % 2 == 1 and img.pixel(x, y - 1) != RED
            if red < 200:
                xs.fail("no status text on the board (%d red pixels)" % red)
            if odd_columns == 0 or odd_rows == 0:
                xs.fail("status text made of 2x2 blocks (edges on odd columns %d, rows %d)" % (odd_columns, odd_rows))
            counts.update(red=red, odd_columns=odd_columns, odd_rows=odd_rows)

        # polled until the first drawn board shows (bounded), not read after a fixed pause
        xs.wait_shown(wid, drawn_at_device_resolution)
        red, odd_columns, odd_rows = counts["red"], counts["odd_columns"], counts["odd_rows"]
        xs.close_request(wid)
        if xs.exit_status(pid, 10) != ("exit", 0):
            xs.fail("no exit 0 after the close request")
        print("scale test passed: 624x744, %d red text pixels, %d/%d edges on odd columns/rows"
              % (red, odd_columns, odd_rows))
        return 0
    except xs.Failure as e:
        print("FAIL: %s" % e)
        xs.kill_quietly(pid)
        return 1


if __name__ == "__main__":
    sys.exit(main())
