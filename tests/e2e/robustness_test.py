#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Random play: the game survives clicks, keys and a close request in every state it reaches.

Two sessions on the X display in $DISPLAY (run under with-display): one with no highscore
service (its port is closed), one with a service on loopback that answers slowly and now
and then not at all. In each, random clicks inside and outside the board and the window,
random keys (Tab, Shift+Tab, Space, letters, digits, Return, Escape) and, at a random
moment, a close request. The game may relaunch itself on the way ("Retry"); every process
it became must end with exit code 0 and must never have stopped presenting frames for
longer than the download time-out.

Usage: robustness_test.py GAME [SEED]   (the seed is printed; pass it to replay a run)
"""
import http.server
import os
import random
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession as xs  # noqa: E402
from xsession import fail  # noqa: E402

DOWNLOAD_TIMEOUT_S = 15.0        # the game's whole-download time-out
GAP_SLACK_S = 1.0                # a blocked pass also loads the page and draws
SESSIONS = (                     # (name, service kind, earliest and latest close request in s)
    ("no service", None, 55, 70),
    ("slow service", "slow", 65, 75),
)
SLOW_DELAY_S = (0.5, 3.0)        # most answers of the slow service
HANG_EVERY = 6                   # every 6th request waits past the game's time-out
HANG_S = DOWNLOAD_TIMEOUT_S + 5
CLOSE_RETRY_S = 1.0              # a close request taken by a drain is lost: ask again
CLOSE_TRIES = 20
# A pass blocked in a download takes a close request only when the download ends, and a click
# taken just before may start one more: the requests go on for that long beside the tries.
CLOSE_BLOCKED_S = 2 * DOWNLOAD_TIMEOUT_S
PLANS = ("wide view first", "anything")  # how the first board click of each new process is aimed, in turn
KEYS = (("Tab", 20), ("shift+Tab", 10), ("space", 25), ("letter", 20), ("digit", 10),
        ("Return", 8), ("Escape", 7))


def log(text):
    print(text, flush=True)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class SlowService:
    """Loopback HTTP service whose answers take seconds, some longer than the game waits."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.count = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with outer.lock:
                    outer.count += 1
                    n = outer.count
                    delay = HANG_S if n % HANG_EVERY == 0 else outer.rng.uniform(*SLOW_DELAY_S)
                time.sleep(delay)
                body = ("<html><head><meta charset=\"windows-1252\"><title>slow</title></head>\r\n"
                        "<body bgcolor=\"#000000\" text=\"#FF0000\"><center><font face=\"FixedSys\">\r\n"
                        "<h3>Slow answer %d</h3><p>%s</p>\r\n<!-- dropped line -->\r\n"
                        % (n, self.path.replace("<", "&lt;"))).encode("cp1252", "replace") + b"\xdc\xf7\r\n"
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the game gave up waiting

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Session:
    def __init__(self, game, work, env, rng):
        self.game, self.work, self.env, self.rng = game, work, env, rng
        self.pid = None
        self.wid = None
        self.statuses = {}  # pid -> exit status of every process the game became
        self.actions = 0
        self.relaunches = 0
        self.seen = {}  # window shape -> actions taken in it, to show which screen states were reached
        self.plan = None
        self.launches = 0

    def new_plan(self):
        # A started round holds the board for minutes: every other process opens the wide
        # view first (headline bar), so each session also walks the wide view and its relaunch.
        self.plan = PLANS[self.launches % len(PLANS)]
        self.launches += 1

    def trace(self, pid):
        return os.path.join(self.work, "trace-%d.txt" % pid)

    def traced_pids(self):
        out = []
        for entry in os.listdir(self.work):
            m = re.fullmatch(r"trace-(\d+)\.txt", entry)
            if m:
                out.append(int(m.group(1)))
        return out

    def start(self):
        self.pid = xs.spawn(self.game, self.env, self.work)
        if xs.wait_first_frame(self.trace(self.pid)) is None:
            fail("pid %d presents no frame" % self.pid)
        self.wid = xs.find_window(self.pid) or fail("pid %d has no window" % self.pid)
        self.new_plan()

    def follow(self):
        """Notices that the current process ended; a relaunch (exit 0, a new traced pid) is followed."""
        status = xs.exit_status(self.pid, 0)
        if status is None:
            return True
        self.statuses[self.pid] = status
        if status != ("exit", 0):
            fail("pid %d ended with %s" % (self.pid, status))
        if not self.take_relaunch():
            return False  # ended with 0 and started nothing
        self.new_plan()
        return True

    def take_relaunch(self):
        """After the current process ended: follows the process it started, if any. A
        relaunch is started before its starter ends, so it is already our child (see
        xs.children); its first frame and window are waited for, however slow it is."""
        fresh = xs.children(self.statuses)
        if not fresh:
            return False
        old, self.pid = self.pid, fresh[0]
        if xs.wait_first_frame(self.trace(self.pid)) is None:
            fail("relaunched pid %d presents no frame" % self.pid)
        self.wid = xs.find_window(self.pid) or fail("relaunched pid %d has no window" % self.pid)
        self.relaunches += 1
        log("  pid %d relaunched as %d" % (old, self.pid))
        return True

    def act(self):
        try:
            self.act_once()
        except xs.Failure:
            if xs.geometry(self.wid) is not None:
                raise
            # the window went away under the action: a relaunch, which follow() picks up

    def act_once(self):
        rng = self.rng
        g = xs.geometry(self.wid)
        if g is None:
            return
        ax, ay, w, h = g
        shape = {(312, 372): "board", (312, 412): "name row", (762, 372): "wide view"}.get(
            (w, h), "growing/collapsing" if w == 312 else "widening/narrowing")
        self.seen[shape] = self.seen.get(shape, 0) + 1
        kind = rng.choices(("board", "client", "widgets", "outside", "key"), (35, 15, 10, 10, 30))[0]
        if kind == "board":
            if self.plan == "wide view first":
                point, self.plan = xs.HEADLINE_POINT, "anything"
            else:
                point = rng.choice([xs.tile_centre(c) for c in range(1, 17)] + [xs.HEADLINE_POINT, xs.STATUS_POINT])
            jitter = rng.randint(-20, 20), rng.randint(-20, 20)
            x, y = point[0] + jitter[0], point[1] + jitter[1]
            xs.click(self.wid, x, y)
        elif kind == "client":
            xs.click(self.wid, rng.randrange(w), rng.randrange(h))
        elif kind == "widgets":
            points = [p for p in (xs.NAME_FIELD_POINT, xs.UPLOAD_POINT, xs.RETRY_POINT, xs.TOP10_POINT,
                                  xs.TOP20_POINT, xs.TOP30_POINT, xs.WIDE_RETRY_POINT) if p[0] < w and p[1] < h]
            if points:
                xs.click(self.wid, *rng.choice(points))
        elif kind == "outside":
            # well clear of the window and its frame, so no title-bar button is hit
            side = rng.randrange(4)
            if side == 0 and ax > 60:
                x, y = rng.randrange(0, ax - 50), rng.randrange(0, 1000)
            elif side == 1 and ax + w + 60 < 1280:
                x, y = rng.randrange(ax + w + 50, 1280), rng.randrange(0, 1000)
            elif side == 2 and ay > 80:
                x, y = rng.randrange(0, 1280), rng.randrange(0, ay - 70)
            else:
                x, y = rng.randrange(0, 1280), rng.randrange(min(ay + h + 50, 1010), 1020)
            xs.run("xdotool", "mousemove", str(x), str(y), "click", "1")
        else:
            name = rng.choices([k for k, _ in KEYS], [wt for _, wt in KEYS])[0]
            if name == "letter":
                name = rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
            elif name == "digit":
                name = str(rng.randrange(10))
            xs.focus(self.wid)
            xs.key_focused(name)
        self.actions += 1

    def close(self):
        deadline = time.monotonic() + CLOSE_TRIES * CLOSE_RETRY_S + CLOSE_BLOCKED_S
        tries = 0
        while time.monotonic() < deadline:
            tries += 1
            xs.close_request(self.wid)
            end = time.monotonic() + CLOSE_RETRY_S
            while time.monotonic() < end:
                status = xs.exit_status(self.pid, 0)
                if status is not None:
                    self.statuses[self.pid] = status
                    if status != ("exit", 0):
                        fail("pid %d ended with %s after a close request" % (self.pid, status))
                    # a relaunch may have been under way when the request came
                    if not self.take_relaunch():
                        return
                    break
                time.sleep(xs.POLL_S)
        fail("pid %d outlived %d close requests" % (self.pid, tries))

    def check_traces(self):
        longest = 0.0
        for pid in self.traced_pids():
            if pid not in self.statuses:
                fail("pid %d was never seen to end" % pid)
            frames = xs.trace_lines(self.trace(pid))
            if len(frames) < 2:
                fail("pid %d presented %d frames" % (pid, len(frames)))
            gaps = [(b - a) / 1e9 for a, b in zip(frames, frames[1:])]
            worst = max(gaps)
            longest = max(longest, worst)
            log("  pid %d: %d frames, longest gap %.3f s" % (pid, len(frames), worst))
            if worst > DOWNLOAD_TIMEOUT_S + GAP_SLACK_S:
                fail("pid %d presented no frame for %.1f s" % (pid, worst))
        return longest


def run_session(game, name, kind, earliest, latest, rng, seed):
    work = tempfile.mkdtemp(prefix="sumsprint-robust-")
    service = None
    session = None
    ok = False
    try:
        if kind == "slow":
            service = SlowService(seed)
            host = "127.0.0.1:%d" % service.port
        else:
            host = "127.0.0.1:%d" % closed_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ALSOFT_", "SUMSPRINT_"))}
        env.update(SUMSPRINT_HIGHSCORE_HOST=host, XDG_CACHE_HOME=os.path.join(work, "cache"),
                   HOME=os.path.join(work, "home"), ALSOFT_DRIVERS="null",
                   SUMSPRINT_FRAME_TRACE=os.path.join(work, "trace-%p.txt"))
        os.makedirs(env["HOME"])
        close_at = rng.uniform(earliest, latest)
        log("session '%s': service %s, close request after %.1f s" % (name, host, close_at))
        session = Session(game, work, env, rng)
        session.start()
        began = time.monotonic()
        while time.monotonic() - began < close_at:
            if not session.follow():
                fail("the game ended by itself")
            session.act()
            time.sleep(rng.uniform(0.05, 0.4))
        if not session.follow():
            fail("the game ended by itself")
        session.close()
        longest = session.check_traces()
        log("  actions by window shape: %s" % ", ".join("%s %d" % kv for kv in sorted(session.seen.items())))
        log("session '%s' passed: %d actions, %d relaunches, %s requests, longest frame gap %.3f s, %.0f s"
            % (name, session.actions, session.relaunches, service.count if service else "no",
               longest, time.monotonic() - began))
        ok = True
    finally:
        if session:
            for pid in set(session.traced_pids()) | set(xs.children()):
                if xs.alive(pid):
                    xs.kill_quietly(pid)
        if service:
            service.stop()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("files kept in %s" % work)


def main():
    game = os.path.realpath(sys.argv[1])
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.SystemRandom().randrange(1 << 31)
    log("seed %d (replay: robustness_test.py GAME %d)" % (seed, seed))
    rng = random.Random(seed)
    try:
        xs.become_subreaper()
        for name, kind, earliest, latest in SESSIONS:
            run_session(game, name, kind, earliest, latest, rng, seed)
    except xs.Failure as e:
        log("FAIL: %s (seed %d)" % (e, seed))
        return 1
    log("robustness test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
