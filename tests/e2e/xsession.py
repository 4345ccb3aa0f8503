# SPDX-License-Identifier: GPL-3.0-or-later
"""Driving the real game window under X with xdotool, wmctrl, xwininfo and ImageMagick.

Shared by the end-to-end tests and the whole-program benchmarks. Standard library only.
Everything here goes through the X server as a player's input would: no hooks into the game.
"""
import ctypes
import os
import re
import signal
import subprocess
import time

TITLE_PART = "Brindle"
POLL_S = 0.05
START_WAIT_S = 30.0  # how long a game may take to show its first frame and window at load 50
SHOW_WAIT_S = 20.0   # how long the screen may take to show a state the game was asked for

# Client geometry of the board (board surface at client (1, 1)); the hover ranges are strict.
def tile_centre(cell):
    """Client point in the middle of answer tile `cell` (1..16, numbered down the columns)."""
    c, r = (cell - 1) // 4, (cell - 1) % 4
    return 60 * c + 35, 60 * r + 95

HEADLINE_POINT = (120, 35)
STATUS_POINT = (150, 335)
NAME_FIELD_POINT = (60, 392)
UPLOAD_POINT = (188, 392)
RETRY_POINT = (276, 392)
TOP10_POINT = (417, 346)
TOP20_POINT = (537, 346)
TOP30_POINT = (587, 346)
WIDE_RETRY_POINT = (687, 346)


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def run(*args, check=True, timeout=20):
    try:
        r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail("%s did not finish within %d s" % (" ".join(args), timeout))
    if check and r.returncode != 0:
        fail("%s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace").strip()))
    return r.stdout


def become_subreaper():
    """Orphans of our children (a relaunched game) become our children, so their exit codes reach us."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        fail("prctl(PR_SET_CHILD_SUBREAPER) failed")


def spawn(path, env, cwd):
    """Starts the game with no arguments; returns its pid (a child of ours)."""
    old = os.getcwd()
    os.chdir(cwd)
    try:
        return os.posix_spawn(path, [path], env)
    finally:
        os.chdir(old)


def exit_status(pid, timeout):
    """Waits up to `timeout` s for child `pid`; returns ('exit', code), ('signal', n) or None."""
    end = time.monotonic() + timeout
    while True:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return ("unknown", -1)
        if got == pid:
            if os.WIFEXITED(status):
                return ("exit", os.WEXITSTATUS(status))
            return ("signal", os.WTERMSIG(status) if os.WIFSIGNALED(status) else -1)
        if time.monotonic() >= end:
            return None
        time.sleep(POLL_S)


def children(known=()):
    """Pids of our child processes not in `known`, zombies included, oldest first. After
    become_subreaper() a game's relaunch is one of them from the moment the game that started
    it has ended (it was started before that end), however late it writes anything."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in known:
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(") ", 1)[1].split()
        except (OSError, IndexError):
            continue  # ended meanwhile
        if int(fields[1]) == me:  # fields: state, ppid, ..., starttime (the 20th)
            found.append((int(fields[19]), int(entry)))
    return [pid for _, pid in sorted(found)]


def alive(pid):
    try:
        got, _ = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return False
    except ChildProcessError:
        pass
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (OSError, ChildProcessError):
        pass


def find_window(pid, timeout=START_WAIT_S):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", TITLE_PART],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ids = r.stdout.split()
        if ids:
            return ids[0].decode()
        time.sleep(POLL_S)
    return None


def geometry(wid):
    """(x, y, width, height) of the client area on the screen, or None when the window is gone."""
    r = subprocess.run(["xwininfo", "-id", wid], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        return None
    text = r.stdout.decode()
    try:
        ax = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", text).group(1))
        ay = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", text).group(1))
        w = int(re.search(r"\n\s+Width:\s+(\d+)", text).group(1))
        h = int(re.search(r"\n\s+Height:\s+(\d+)", text).group(1))
    except AttributeError:
        return None
    return ax, ay, w, h


def client_size(wid):
    g = geometry(wid)
    return None if g is None else (g[2], g[3])


def wait_size(wid, predicate, timeout, what):
    end = time.monotonic() + timeout
    size = None
    while time.monotonic() < end:
        size = client_size(wid)
        if size is not None and predicate(size):
            return size
        time.sleep(POLL_S)
    fail("%s: client size stayed %s" % (what, size))


def click(wid, x, y, button=1):
    """Moves the pointer to client point (x, y) of the window and presses button 1."""
    run("xdotool", "mousemove", "--window", wid, str(x), str(y), "click", str(button))


def move(wid, x, y):
    run("xdotool", "mousemove", "--window", wid, str(x), str(y))


def move_screen(x, y):
    run("xdotool", "mousemove", str(x), str(y))


def focus(wid):
    run("xdotool", "windowfocus", "--sync", wid, check=False)


def key(wid, *keys):
    run("xdotool", "key", "--window", wid, "--clearmodifiers", *keys, check=False)


def key_focused(*keys):
    run("xdotool", "key", "--clearmodifiers", *keys, check=False)


# Keysyms of the characters typed that are not plain letters or digits. `xdotool type`
# loses accented letters on the game's text field; `xdotool key` with the keysym does not.
KEYSYMS = {" ": "space", "\u00e9": "eacute", "\u00e8": "egrave", "\u00fc": "udiaeresis", "\u00dc": "Udiaeresis",
           "-": "minus", ".": "period", "_": "underscore"}


def type_text(text):
    syms = [KEYSYMS[c] if c in KEYSYMS else c for c in text]
    run("xdotool", "key", "--delay", "60", "--clearmodifiers", *syms)


# The name field's inside, in client coordinates (x0, y0, x1, y1), inclusive.
NAME_FIELD_BOX = (14, 385, 122, 398)
KEY_CONFIRM_S = 5.0  # how long a typed key may take to show in the field on a loaded machine
KEY_ATTEMPTS = 3
BLINK_SAMPLE_S = 1.1  # longer than one on-off cycle of the text cursor (1 s)


def field_pixels(wid, box=NAME_FIELD_BOX):
    g = geometry(wid)
    if g is None:
        fail("window gone while typing")
    x0, y0, x1, y1 = box
    crop = "%dx%d+%d+%d" % (x1 - x0 + 1, y1 - y0 + 1, g[0] + x0, g[1] + y0)
    return run("import", "-window", "root", "-crop", crop, "+repage", "-depth", "8", "ppm:-")


def field_states(wid, box=NAME_FIELD_BOX):
    """Every picture the field shows over one blink cycle of its cursor (so with and without it)."""
    seen = set()
    end = time.monotonic() + BLINK_SAMPLE_S
    while time.monotonic() < end:
        seen.add(field_pixels(wid, box))
        time.sleep(POLL_S)
    return seen


def wait_field_change(wid, before, timeout=KEY_CONFIRM_S, box=NAME_FIELD_BOX):
    """True once the field shows a picture that is none of `before`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if field_pixels(wid, box) not in before:
            return True
        time.sleep(POLL_S)
    return False


def type_confirmed(wid, text, box=NAME_FIELD_BOX):
    """Types `text` into the text field in `box` one key at a time, each key confirmed by the
    field showing a picture it did not show before the key (the blinking cursor's two states
    included) before the next is sent: input lost on a loaded machine fails here, not later
    as a missing upload. The field is clicked first so that it has the focus and its text is
    selected (the first key replaces it); the first key is sent again (once) after a second
    click when it did not arrive."""
    centre = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    click(wid, *centre)
    run("xdotool", "key", "--clearmodifiers", "ctrl+a")
    for i, c in enumerate(text):
        sym = KEYSYMS[c] if c in KEYSYMS else c
        before = field_states(wid, box)
        run("xdotool", "key", "--clearmodifiers", sym)
        # A key that did not show was not taken (xdotool maps a keysym missing from the
        # keymap to a spare key for the moment of the press; the game may read the key
        # after that): it is sent again, at most twice.
        for attempt in range(KEY_ATTEMPTS):
            if wait_field_change(wid, before, box=box):
                break
            if attempt == KEY_ATTEMPTS - 1:
                fail("typed %r (key %d of %r) never showed in the field" % (c, i + 1, text))
            if i == 0:
                click(wid, *centre)
                run("xdotool", "key", "--clearmodifiers", "ctrl+a", sym)
            else:
                run("xdotool", "key", "--clearmodifiers", sym)


def close_request(wid):
    run("wmctrl", "-i", "-c", wid, check=False)


class Image:
    """An RGB screenshot of a window's client area."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def box(self, x0, y0, x1, y1):
        """Every pixel of the box x0..x1, y0..y1 (inclusive)."""
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                yield x, y, self.pixel(x, y)


def parse_ppm(blob):
    # P6 with one header line each for magic, size and maximum (ImageMagick's form)
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", blob)
    if not m:
        fail("screenshot is not a PPM")
    w, h, maxval = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if maxval != 255:
        fail("screenshot depth %d" % maxval)
    data = blob[m.end():m.end() + 3 * w * h]
    if len(data) != 3 * w * h:
        fail("screenshot truncated")
    return Image(w, h, data)


def screenshot(wid, png_path=None):
    """Grabs the client area from the root window (what the screen shows); optionally keeps a PNG."""
    g = geometry(wid)
    if g is None:
        fail("no window to photograph")
    ax, ay, w, h = g
    crop = "%dx%d+%d+%d" % (w, h, ax, ay)
    if png_path:
        run("import", "-window", "root", "-crop", crop, "+repage", png_path)
        blob = run("convert", png_path, "-depth", "8", "ppm:-")
    else:
        blob = run("import", "-window", "root", "-crop", crop, "+repage", "-depth", "8", "ppm:-")
    img = parse_ppm(blob)
    if (img.width, img.height) != (w, h):
        fail("screenshot is %dx%d, window %dx%d" % (img.width, img.height, w, h))
    return img


def wait_shown(wid, check, png_path=None, timeout=SHOW_WAIT_S):
    """Screenshots the window until `check(img)` raises no Failure and returns that image: a
    state asked for shows when the game gets to it, however loaded the machine. At the
    deadline the last check's failure is raised (the last screenshot kept in `png_path`)."""
    end = time.monotonic() + timeout
    while True:
        try:
            img = screenshot(wid, png_path)
            check(img)
            return img
        except Failure:
            if time.monotonic() >= end:
                raise
        time.sleep(POLL_S)


def trace_lines(path):
    try:
        with open(path) as f:
            return [int(x) for x in f.read().split()]
    except (OSError, ValueError):
        return []


def wait_first_frame(path, timeout=START_WAIT_S):
    """CLOCK_MONOTONIC ns of the first presented frame that the game traced to `path`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = trace_lines(path)
        if lines:
            return lines[0]
        time.sleep(0.002)
    return None


def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None
