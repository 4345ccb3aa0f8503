#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real game against a loopback service that answers each page of the view benchmark.

For every page: the headline bar opens the top list; the longest pass from the click on
(the download and the copy happen in one pass, the cleaning and the layout on the view's
worker meanwhile) and then the passes
per second, p99 and the longest pass over the seconds after the window has widened, from
the game's frame trace. Every figure also as a ratio to the service's normal top list,
measured in the same run. Usage: game.py GAME VIEW_BENCH (on the display in $DISPLAY).
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import xsession as xs  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
from bench import pass_stats  # noqa: E402

AFTER_S = 3.0        # measured after the window has widened
SETTLE_S = 0.5
RUNS = int(os.environ.get("BENCH_VIEW_RUNS", 2))


class Service:
    """Answers every GET with the current page and a last line (the client drops it)."""

    def __init__(self):
        self.body = b""
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                self.wfile.write(outer.body)

            def log_message(self, *args):
                pass
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def host(self):
        return "127.0.0.1:%d" % self.server.server_address[1]


def run_page(game, work, service):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ALSOFT_", "SUMSPRINT_"))}
    env.update(ALSOFT_DRIVERS="null", XDG_CACHE_HOME=os.path.join(work, "cache"),
               SUMSPRINT_HIGHSCORE_HOST=service.host(),
               SUMSPRINT_FRAME_TRACE=os.path.join(work, "trace-%p.txt"))
    pid = xs.spawn(game, env, work)
    trace = os.path.join(work, "trace-%d.txt" % pid)
    try:
        if xs.wait_first_frame(trace) is None:
            raise xs.Failure("no first frame")
        wid = xs.find_window(pid)
        time.sleep(0.5)
        t_click = time.monotonic_ns()
        xs.click(wid, *xs.HEADLINE_POINT)
        xs.wait_size(wid, lambda s: s[0] == 762, 20, "wide view")
        time.sleep(SETTLE_S)
        t0 = time.monotonic_ns()
        time.sleep(AFTER_S)
        t1 = time.monotonic_ns()
        xs.close_request(wid)
        if xs.exit_status(pid, 5) != ("exit", 0):
            raise xs.Failure("the game did not end with 0 at a close request")
        frames = xs.trace_lines(trace)  # complete once the game has ended
        after_click = [f for f in frames if f >= t_click]
        before = [f for f in frames if f < t_click]
        marks = before[-1:] + after_click
        blocked = max((b - a) / 1e6 for a, b in zip(marks, marks[1:]) if b <= t0)
        stats = pass_stats(frames, t0, t1)
        if stats is None:
            raise xs.Failure("no frames traced after the page")
        return blocked, stats
    finally:
        xs.kill_quietly(pid)
        try:
            os.remove(trace)
        except OSError:
            pass


def main():
    game, view_bench = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="sumsprint-view-game-")
    try:
        pages = os.path.join(work, "pages")
        subprocess.run([view_bench, "--write-pages", pages], check=True)
        with open(os.path.join(pages, "pages.txt")) as f:
            entries = [line.rstrip("\n").split("\t") for line in f if line.strip()]
        service = Service()
        print("%d runs per page; a pass is one frame of the game's main loop" % RUNS)
        print("%-26s %11s %7s %9s %8s %8s %7s" % ("page", "longest ms", "ratio", "passes/s", "p99 ms",
                                                   "max ms", "ratio"))
        anchor = None
        worst_blocked, worst_rate = 0.0, 1e9
        for file, name in entries:
            with open(os.path.join(pages, file), "rb") as f:
                service.body = f.read() + b"last\r\n"
            results = [run_page(game, work, service) for _ in range(RUNS)]
            blocked = max(r[0] for r in results)
            rate = min(r[1]["rate"] for r in results)
            p99 = max(r[1]["p99"] for r in results)
            longest = max(r[1]["max"] for r in results)
            if anchor is None:
                anchor = (blocked, p99)
            print("%-26s %11.1f %7.2f %9.2f %8.2f %8.2f %7.2f" % (name, blocked, blocked / anchor[0], rate, p99,
                                                                  longest, p99 / anchor[1]))
            worst_blocked, worst_rate = max(worst_blocked, blocked), min(worst_rate, rate)
        print("worst: longest pass from the click %.1f ms (%.1f x anchor, limit 1000 ms); "
              "slowest rate afterwards %.2f passes/s (target 61)" % (worst_blocked, worst_blocked / anchor[0],
                                                                    worst_rate))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
