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

Idle CPU is counted three ways: clock ticks of /proc/PID/stat (10 ms each), the scheduler's
run time of every thread (ns) and, where perf is installed, perf stat's task-clock; each is
given for every pair of runs and as medians with their spread.

Usage: bench.py GAME   (environment: BENCH_STARTS, BENCH_RELAUNCHES, BENCH_IDLE_RUNS,
BENCH_PLAY_RUNS, BENCH_IDLE_S, BENCH_PLAY_S override the counts and lengths; BENCH_ONLY=idle
runs only the idle comparison)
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
IDLE_RUNS = int(os.environ.get("BENCH_IDLE_RUNS", 7))
PLAY_RUNS = int(os.environ.get("BENCH_PLAY_RUNS", 3))
IDLE_S = float(os.environ.get("BENCH_IDLE_S", 10))
PLAY_S = float(os.environ.get("BENCH_PLAY_S", 60))
IDLE_ONLY = os.environ.get("BENCH_ONLY") == "idle"
SETTLE_S = 2.0                 # after the first frame, before measuring
CLICK_INTERVAL_S = 0.3         # a player's pace of clicks during play
CLK_TCK = os.sysconf("SC_CLK_TCK")

PERF = shutil.which("perf")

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


def run_time_ns(pid):
    """Run time of all the process's threads (ns, from the scheduler: finer than clock ticks)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


def voluntary_switches(pid):
    """{thread name: voluntary context switches} (threads of one name summed)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                text = f.read()
            n = int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", text, re.M).group(1))
        except (OSError, AttributeError):
            continue
        out[name] = out.get(name, 0) + n
    return out


def start_perf(pid, seconds):
    """perf stat's task-clock over `seconds`, where perf is installed and allowed; else None."""
    if not PERF:
        return None
    return subprocess.Popen([PERF, "stat", "-x", ",", "-e", "task-clock", "-p", str(pid), "--", "sleep",
                             "%.3f" % seconds], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def perf_cpu(proc, seconds):
    """CPU % from a start_perf run (task-clock ms over the run's length), or None."""
    if proc is None:
        return None
    _, err = proc.communicate(timeout=seconds + 30)
    for line in err.decode(errors="replace").splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock") and fields[0].replace(".", "", 1).isdigit():
            return 100.0 * float(fields[0]) / 1000.0 / seconds
    return None


def idle_sample(prog, pid):
    """CPU % of an idle window over IDLE_S three ways (clock ticks, scheduler run time, perf's
    task-clock or None) and voluntary context switches per 1/61 s, by thread; the window in ns."""
    v0, r0 = voluntary_switches(pid), run_time_ns(pid)
    perf = start_perf(pid, IDLE_S)
    cpu, rss, hwm, t0, t1 = measure(prog, pid, IDLE_S)
    r1, v1 = run_time_ns(pid), voluntary_switches(pid)
    seconds = (t1 - t0) / 1e9
    periods = seconds * 61
    wakes = {name: (v1[name] - v0.get(name, 0)) / periods for name in v1}
    return {"ticks": cpu, "ns": 100.0 * (r1 - r0) / 1e9 / seconds, "perf": perf_cpu(perf, IDLE_S),
            "wakes": wakes, "rss": rss, "hwm": hwm, "t0": t0, "t1": t1}


def bench_idle_anchor(anchor):
    """Idle sample of the naive 61 Hz window, pointer off the window."""
    pid = xs.spawn(anchor.binary, anchor.env, anchor.work)
    wid = xs.find_window(pid)
    if wid is None:
        raise xs.Failure("anchor window did not appear")
    xs.move_screen(2, 2)
    time.sleep(SETTLE_S)
    sample = idle_sample(anchor, pid)
    anchor.close(pid, wid)
    return sample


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
    """Idle sample of the game, pointer off the window, with its pass statistics."""
    pid, _ = game.start()
    wid = xs.find_window(pid)
    xs.move_screen(2, 2)
    time.sleep(SETTLE_S)
    sample = idle_sample(game, pid)
    game.close(pid, wid)
    sample["stats"] = pass_stats(xs.trace_lines(game.trace(pid)), sample["t0"], sample["t1"])
    os.remove(game.trace(pid))
    return sample


def spread(values):
    """'median (min..max, quartiles q1..q3)' of a list of numbers."""
    v = sorted(values)
    if len(v) >= 4:
        q = statistics.quantiles(v, n=4)
        quart = ", quartiles %.3f..%.3f" % (q[0], q[2])
    else:
        quart = ""
    return "%.3f (min %.3f, max %.3f%s)" % (statistics.median(v), v[0], v[-1], quart)


def report_idle(game_runs, naive_runs):
    """The idle figures: each way of counting CPU time, game against the naive window."""
    log("idle, %.0f s each, game and naive 61 Hz window alternated, %d pairs (pointer off the window):"
        % (IDLE_S, len(game_runs)))
    for i, (g, n) in enumerate(zip(game_runs, naive_runs), 1):
        st = g["stats"]
        if st is None:
            raise xs.Failure("the game traced too few frames in idle run %d" % i)
        log("  pair %d: game CPU %.2f %% (run time %.2f %%%s), naive %.2f %% (run time %.2f %%%s); game RSS %.1f MB "
            "(peak %.1f MB), %.2f passes/s, p50 %.2f ms, p99 %.2f ms, longest %.2f ms over %d passes"
            % (i, g["ticks"], g["ns"], "" if g["perf"] is None else ", perf %.2f %%" % g["perf"],
               n["ticks"], n["ns"], "" if n["perf"] is None else ", perf %.2f %%" % n["perf"],
               g["rss"], g["hwm"], st["rate"], st["p50"], st["p99"], st["max"], st["n"]))
    for name, what in (("game", game_runs), ("naive window", naive_runs)):
        threads = sorted({t for r in what for t in r["wakes"]})
        log("  voluntary context switches per 1/61 s, %s: %s" % (name, ", ".join(
            "%s %.2f" % (t, statistics.median(r["wakes"].get(t, 0.0) for r in what)) for t in threads)))
    log("  game RSS median %.1f MB; passes/s median %.2f, p99 median %.2f ms, longest of all runs %.2f ms"
        % (statistics.median(r["rss"] for r in game_runs), statistics.median(r["stats"]["rate"] for r in game_runs),
           statistics.median(r["stats"]["p99"] for r in game_runs), max(r["stats"]["max"] for r in game_runs)))
    ways = [("ticks", "clock ticks of /proc/PID/stat"), ("ns", "scheduler run time of /proc/PID/task/*/schedstat")]
    if all(r["perf"] is not None for r in game_runs + naive_runs):
        ways.append(("perf", "perf stat task-clock"))
    else:
        log("  (perf's task-clock: perf not installed or not allowed here)")
    for key, what in ways:
        g = [r[key] for r in game_runs]
        n = [r[key] for r in naive_runs]
        log("  %s: game %% %s; naive %% %s; ratio of each pair %s"
            % (what, spread(g), spread(n), spread([a / b for a, b in zip(g, n)])))
    for key, what in ways:
        g = statistics.median(r[key] for r in game_runs)
        n = statistics.median(r[key] for r in naive_runs)
        log("IDLE CPU RATIO (%s) game / naive 61 Hz window: %.3f (%.2f %% / %.2f %% of one core, medians of %d)"
            % (what, g / n, g, n, len(game_runs)))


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
        if not IDLE_ONLY:
            starts, bare_starts = bench_starts(game, bare)
            for what, t in (("game", starts), ("bare text window", bare_starts)):
                log("start-up to first frame, %s: median %.1f ms (min %.1f, max %.1f) over %d runs: %s"
                    % (what, statistics.median(t), min(t), max(t), len(t), fmt_list(t, "ms")))
            log("FIRST FRAME RATIO game / bare text window: %.3f (%.1f ms / %.1f ms)"
                % (statistics.median(starts) / statistics.median(bare_starts), statistics.median(starts),
                   statistics.median(bare_starts)))
        idle_runs, naive_runs = [], []
        for i in range(IDLE_RUNS):  # alternated, the first of each pair taking turns
            pair = [lambda: idle_runs.append(bench_idle(game)), lambda: naive_runs.append(bench_idle_anchor(naive))]
            for run in pair if i % 2 == 0 else reversed(pair):
                run()
        report_idle(idle_runs, naive_runs)
        log("load after the idle runs %s" % open("/proc/loadavg").read().split()[:3])
        if not IDLE_ONLY:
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
