#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whole-program benchmarks of the real game on the X display in $DISPLAY (see bench/app/run).

Figures: start-up to the first presented frame, as a ratio to a bare Qt window of the same
size that draws one line of text; idle CPU as a ratio to a naive Qt window that repaints a
310 x 370 image at 61 Hz (both anchors are built here from bench/app/anchors with the
system's Qt and run alternately with the game, in the same run); "Retry" click to the
relaunched process's first frame; passes per second while the window widens; idle and
in-round CPU use and RSS; passes per second with pass-time p50, p99 and the longest pass,
idle and over 60 s of play. Times of presented frames come from the
game's frame trace (SUMSPRINT_FRAME_TRACE, CLOCK_MONOTONIC ns), compared with this
process's time.monotonic_ns(), the same clock. Input goes through xdotool only.

Usage: bench.py GAME   (environment: BENCH_STARTS, BENCH_RELAUNCHES, BENCH_IDLE_RUNS,
BENCH_PLAY_RUNS, BENCH_IDLE_S, BENCH_PLAY_S override the counts and lengths)
"""
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import xsession as xs  # noqa: E402

STARTS = int(os.environ.get("BENCH_STARTS", 11))
RELAUNCHES = int(os.environ.get("BENCH_RELAUNCHES", 5))
IDLE_RUNS = int(os.environ.get("BENCH_IDLE_RUNS", 3))
PLAY_RUNS = int(os.environ.get("BENCH_PLAY_RUNS", 3))
IDLE_S = float(os.environ.get("BENCH_IDLE_S", 10))
PLAY_S = float(os.environ.get("BENCH_PLAY_S", 60))
SETTLE_S = 2.0                 # after the first frame, before measuring
CLICK_INTERVAL_S = 0.3         # a player's pace of clicks during play
CLK_TCK = os.sysconf("SC_CLK_TCK")

ANCHORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "anchors")
WIDEN_STEPS = 225

TARGETS = {
    "first frame": "<= 1.15 x the bare text window's (medians)",
    "idle cpu": "<= 1.0 x the naive 61 Hz window's (medians)",
    "widening": "60.5 to 61.0 passes/s",
    "relaunch": "<= 150 ms",
    "rss": "<= 45 MB",
    "passes": "60.5 to 61.0 passes/s, p99 <= 17.5 ms",
    "longest": "no pass > 33 ms outside downloads",
}


def log(text):
    print(text, flush=True)


class Game:
    def __init__(self, binary, work):
        self.binary, self.work = binary, work
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ALSOFT_", "SUMSPRINT_"))}
        self.env.update(ALSOFT_DRIVERS="null", XDG_CACHE_HOME=os.path.join(work, "cache"),
                        SUMSPRINT_HIGHSCORE_HOST="127.0.0.1:9",
                        SUMSPRINT_FRAME_TRACE=os.path.join(work, "trace-%p.txt"))

    def trace(self, pid):
        return os.path.join(self.work, "trace-%d.txt" % pid)

    def start(self):
        """(pid, ns from just before the spawn to the first presented frame)."""
        t0 = time.monotonic_ns()
        pid = xs.spawn(self.binary, self.env, self.work)
        first = xs.wait_first_frame(self.trace(pid))
        if first is None:
            raise xs.Failure("no first frame")
        return pid, first - t0

    def close(self, pid, wid):
        for _ in range(10):
            xs.close_request(wid)
            if xs.exit_status(pid, 1.0) is not None:
                return
        os.kill(pid, signal.SIGKILL)
        xs.exit_status(pid, 5)


def build_anchors(work):
    """Compiles the two plain Qt windows; returns {name: path}."""
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Widgets"], stdout=subprocess.PIPE,
                           check=True).stdout.decode().split()
    built = {}
    for name in ("bare_text", "naive61"):
        out = os.path.join(work, name)
        subprocess.run(["c++", "-std=c++20", "-O2", "-fPIC", os.path.join(ANCHORS, name + ".cpp"), "-o", out]
                       + flags, check=True)
        built[name] = out
    return built


def pass_stats(frames, t0, t1):
    """Passes per second, p50, p99 and longest pass (ms) of the frames presented in [t0, t1]."""
    inside = [f for f in frames if t0 <= f <= t1]
    if len(inside) < 3:
        return None
    gaps = sorted((b - a) / 1e6 for a, b in zip(inside, inside[1:]))
    rate = (len(inside) - 1) / ((inside[-1] - inside[0]) / 1e9)

    def pct(p):
        return gaps[min(len(gaps) - 1, int(round(p / 100 * (len(gaps) - 1))))]
    return {"rate": rate, "p50": pct(50), "p99": pct(99), "max": gaps[-1], "n": len(gaps)}


def bench_starts(game, bare):
    """First-frame times (ms) of the game and of the bare text window, started alternately."""
    times = {"game": [], "bare": []}
    for _ in range(STARTS):
        for name, prog in (("game", game), ("bare", bare)):
            pid, ns = prog.start()
            times[name].append(ns / 1e6)
            wid = xs.find_window(pid)
            time.sleep(0.3)
            prog.close(pid, wid)
            os.remove(prog.trace(pid))
    return times["game"], times["bare"]


def bench_idle_anchor(anchor):
    """CPU % of the naive 61 Hz window over IDLE_S, pointer off the window."""
    pid = xs.spawn(anchor.binary, anchor.env, anchor.work)
    wid = xs.find_window(pid)
    if wid is None:
        raise xs.Failure("anchor window did not appear")
    xs.move_screen(2, 2)
    time.sleep(SETTLE_S)
    cpu, _, _, _, _ = measure(anchor, pid, IDLE_S)
    anchor.close(pid, wid)
    return cpu


def bench_relaunches(game):
    click_to_frame, old_to_new, widening = [], [], []
    for _ in range(RELAUNCHES):
        pid, _ = game.start()
        wid = xs.find_window(pid)
        time.sleep(0.5)
        t_head = time.monotonic_ns()
        xs.click(wid, *xs.HEADLINE_POINT)      # the top-list shortcut opens the wide view
        xs.wait_size(wid, lambda s: s[0] == 762, 15, "wide view")
        time.sleep(0.5)
        xs.move(wid, *xs.WIDE_RETRY_POINT)
        time.sleep(0.2)
        t_click = time.monotonic_ns()
        xs.run("xdotool", "click", "1")
        if xs.exit_status(pid, 10) != ("exit", 0):
            raise xs.Failure("old process did not end with 0")
        new = None
        end = time.monotonic() + 10
        while new is None and time.monotonic() < end:
            for entry in os.listdir(game.work):
                m = re.fullmatch(r"trace-(\d+)\.txt", entry)
                if m and int(m.group(1)) != pid and xs.alive(int(m.group(1))):
                    new = int(m.group(1))
            time.sleep(0.002)
        if new is None:
            raise xs.Failure("no relaunched process")
        first = xs.wait_first_frame(game.trace(new))
        old_frames = xs.trace_lines(game.trace(pid))  # complete: the old process has ended
        # the widening passes: from the second pass after the headline click, 225 steps
        after = [f for f in old_frames if f > t_head]
        if len(after) > WIDEN_STEPS + 2:
            widening.append(WIDEN_STEPS / ((after[WIDEN_STEPS + 1] - after[1]) / 1e9))
        click_to_frame.append((first - t_click) / 1e6)
        old_to_new.append((first - old_frames[-1]) / 1e6)
        game.close(new, xs.find_window(new))
        for p in (pid, new):
            os.remove(game.trace(p))
    return click_to_frame, old_to_new, widening


def measure(game, pid, seconds, action=None):
    """CPU % over `seconds` (with `action` run between samples), RSS at the end; the window in ns."""
    t0 = time.monotonic_ns()
    c0 = xs.cpu_ticks(pid)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if action:
            action()
        time.sleep(CLICK_INTERVAL_S if action else 0.5)
    c1 = xs.cpu_ticks(pid)
    t1 = time.monotonic_ns()
    cpu = 100.0 * (c1 - c0) / CLK_TCK / ((t1 - t0) / 1e9)
    return cpu, xs.status_kb(pid, "VmRSS") / 1024, xs.status_kb(pid, "VmHWM") / 1024, t0, t1


def bench_idle(game):
    pid, _ = game.start()
    wid = xs.find_window(pid)
    xs.move_screen(2, 2)
    time.sleep(SETTLE_S)
    cpu, rss, hwm, t0, t1 = measure(game, pid, IDLE_S)
    game.close(pid, wid)
    stats = pass_stats(xs.trace_lines(game.trace(pid)), t0, t1)
    os.remove(game.trace(pid))
    return cpu, rss, hwm, stats


def bench_play(game, rng):
    pid, _ = game.start()
    wid = xs.find_window(pid)
    time.sleep(SETTLE_S)
    xs.click(wid, *xs.STATUS_POINT)
    cpu, rss, hwm, t0, t1 = measure(game, pid, PLAY_S,
                                    lambda: xs.click(wid, *xs.tile_centre(rng.randint(1, 16))))
    game.close(pid, wid)
    stats = pass_stats(xs.trace_lines(game.trace(pid)), t0, t1)
    os.remove(game.trace(pid))
    return cpu, rss, hwm, stats


def fmt_list(values, unit):
    return ", ".join("%.1f" % v for v in values) + " " + unit


def report_runs(title, runs):
    log(title)
    for i, (cpu, rss, hwm, st) in enumerate(runs, 1):
        log("  run %d: CPU %.2f %%, RSS %.1f MB (peak %.1f MB), %.2f passes/s, p50 %.2f ms, p99 %.2f ms, "
            "longest %.2f ms over %d passes" % (i, cpu, rss, hwm, st["rate"], st["p50"], st["p99"], st["max"], st["n"]))
    med = lambda k: statistics.median(r[3][k] for r in runs)  # noqa: E731
    log("  median: CPU %.2f %%, RSS %.1f MB, %.2f passes/s, p50 %.2f ms, p99 %.2f ms, longest %.2f ms "
        "(longest of all runs %.2f ms)"
        % (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), med("rate"),
           med("p50"), med("p99"), med("max"), max(r[3]["max"] for r in runs)))


def main():
    game_binary = os.path.realpath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="sumsprint-bench-")
    rng = random.Random(1)
    try:
        xs.become_subreaper()
        game = Game(game_binary, work)
        anchors = build_anchors(work)
        bare, naive = Game(anchors["bare_text"], work), Game(anchors["naive61"], work)
        log("game %s, %d CPUs, load %s" % (game_binary, os.cpu_count(), open("/proc/loadavg").read().split()[:3]))
        for k, v in TARGETS.items():
            log("target %-12s %s" % (k, v))
        starts, bare_starts = bench_starts(game, bare)
        for what, t in (("game", starts), ("bare text window", bare_starts)):
            log("start-up to first frame, %s: median %.1f ms (min %.1f, max %.1f) over %d runs: %s"
                % (what, statistics.median(t), min(t), max(t), len(t), fmt_list(t, "ms")))
        log("FIRST FRAME RATIO game / bare text window: %.3f (%.1f ms / %.1f ms)"
            % (statistics.median(starts) / statistics.median(bare_starts), statistics.median(starts),
               statistics.median(bare_starts)))
        idle_runs, naive_cpu = [], []
        for _ in range(IDLE_RUNS):
            idle_runs.append(bench_idle(game))
            naive_cpu.append(bench_idle_anchor(naive))
        report_runs("idle, %.0f s each (pointer off the window):" % IDLE_S, idle_runs)
        log("naive 61 Hz window, idle CPU: %s" % fmt_list(naive_cpu, "%"))
        game_cpu = statistics.median(r[0] for r in idle_runs)
        log("IDLE CPU RATIO game / naive 61 Hz window: %.3f (%.2f %% / %.2f %% of one core)"
            % (game_cpu / statistics.median(naive_cpu), game_cpu, statistics.median(naive_cpu)))
        clicks, olds, widening = bench_relaunches(game)
        log("widening: %s passes/s (median %.2f)" % (", ".join("%.2f" % w for w in widening),
                                                     statistics.median(widening) if widening else float("nan")))
        log("wide-view Retry click to the new process's first frame: median %.1f ms over %d runs: %s"
            % (statistics.median(clicks), len(clicks), fmt_list(clicks, "ms")))
        log("  of which the relaunch itself (old process's last frame to new first frame): median %.1f ms: %s"
            % (statistics.median(olds), fmt_list(olds, "ms")))
        report_runs("play, %.0f s each (a tile click every %.1f s):" % (PLAY_S, CLICK_INTERVAL_S),
                    [bench_play(game, rng) for _ in range(PLAY_RUNS)])
        log("load afterwards %s" % open("/proc/loadavg").read().split()[:3])
        return 0
    except xs.Failure as e:
        log("FAIL: %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
