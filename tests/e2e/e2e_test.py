#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The whole game as a player walks it, on the X display in $DISPLAY (run under with-display).

The real highscore service on a free loopback port with a fresh database, the real game
pointed at it with its own cache folder and OpenAL's wave backend. Input only through
xdotool and wmctrl: pick a mode, start the round, click tiles until the round is over,
type a name, upload (after 30 rounds of other players were sent to the service), press
"20" and "30", then "Retry" in the wide view. Then the
database, the cache folder, the screenshots, the sound, the relaunch and the exit codes
are checked.

Usage: e2e_test.py GAME SERVICE [SEED]
With SUMSPRINT_E2E_SHOTS=DIR the two screenshots the README shows are copied to DIR.
"""
import array
import hashlib
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import sqlite3
import http.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession as xs  # noqa: E402
from xsession import fail  # noqa: E402

RED = (255, 0, 0)
NARROW = (312, 372)
GROWN = (312, 412)
WIDE = (762, 372)
PLAYER_NAME = "Ren\u00e9 Dupont"     # a blank and an accented letter, 11 characters
CHOSEN_MODE = 5                      # multiplication: the tile in column 1 of the top row
ROUND_TIMEOUT_S = 300                # 20 answers at about 8.5 s each, with room for a slow machine
ANSWER_CLICK_INTERVAL_S = 0.3
SILENCE = 1e-3                       # largest sample magnitude still counted as silence
CLOSING_LINE = b"</font></center></body></html>"
# Other players' rounds in the chosen mode, sent before the player's upload: the list the
# README's picture shows. Played counts (right + wrong = 20), points and seconds.
SEEDED_PLAYERS = ["Mara", "Jonas", "L\u00e9a", "Tobias", "Anouk", "Sven K."]
SEEDED_ROUNDS_EACH = 5
SEED_FOR_LIST = 18                   # the seeded list is the same in every run
VIEW_POINT = (530, 160)              # inside the wide view's page
SCROLL_CLICKS = 12                   # wheel steps that reach the page's end


def log(text):
    print(text, flush=True)


# ---- what the screen must show -------------------------------------------------------------

def is_plain_tint(p):
    return p[0] <= 64 and p[1] <= 16 and p[2] == 0


def check_size(img, size, what):
    if (img.width, img.height) != size:
        fail("%s: client %dx%d, expected %dx%d" % (what, img.width, img.height, size[0], size[1]))


def check_red_edges(img, what):
    w, h = img.width, img.height
    for x in range(w):
        for y in (0, h - 1):
            if img.pixel(x, y) != RED:
                fail("%s: edge pixel %d,%d is %s" % (what, x, y, img.pixel(x, y)))
    for y in range(h):
        for x in (0, w - 1):
            if img.pixel(x, y) != RED:
                fail("%s: edge pixel %d,%d is %s" % (what, x, y, img.pixel(x, y)))
    # the red frame around the board also runs below and right of it
    for x in range(312):
        if img.pixel(x, 371) != RED:
            fail("%s: frame pixel %d,371 is %s" % (what, x, img.pixel(x, 371)))
    for y in range(372):
        if img.pixel(311, y) != RED:
            fail("%s: frame pixel 311,%d is %s" % (what, y, img.pixel(311, y)))


def outline_ring(x, y, w, h):
    """Client pixels of the outline of board box (x, y, w, h); the board sits at client (1, 1)."""
    x0, y0, x1, y1 = x + 1, y + 1, x + w, y + h
    for px in range(x0, x1 + 1):
        yield px, y0
        yield px, y1
    for py in range(y0 + 1, y1):
        yield x0, py
        yield x1, py


def board_boxes():
    yield "headline bar", (10, 10, 230, 50)
    yield "status bar", (10, 310, 290, 50)
    yield "time bar", (250, 10, 50, 290)
    for c in range(4):
        for r in range(4):
            yield "tile %d" % (4 * c + r + 1), (60 * c + 10, 60 * r + 70, 50, 50)


def check_outlines(img, what):
    for name, box in board_boxes():
        for x, y in outline_ring(*box):
            if img.pixel(x, y) != RED:
                fail("%s: outline of %s at %d,%d is %s" % (what, name, x, y, img.pixel(x, y)))


def tile_fill(cell):
    """Client box (x0, y0, x1, y1) of the fill of tile `cell`."""
    c, r = (cell - 1) // 4, (cell - 1) % 4
    return 60 * c + 12, 60 * r + 72, 60 * c + 59, 60 * r + 119


def tile_fill_corner(cell):
    c, r = (cell - 1) // 4, (cell - 1) % 4
    return 60 * c + 13, 60 * r + 73  # inside the fill, away from the centred label


def red_text_pixels(img, x0, y0, x1, y1):
    return sum(1 for _, _, p in img.box(x0, y0, x1, y1) if p[0] >= 200 and p[1] <= 16 and p[2] == 0)


def check_idle_board(img, mode, what):
    """Before the first round, pointer away from the board."""
    check_size(img, NARROW, what)
    check_red_edges(img, what)
    check_outlines(img, what)
    if not is_plain_tint(img.pixel(6, 6)):
        fail("%s: background %s is no plain tint" % (what, img.pixel(6, 6)))
    for cell in range(1, 17):
        p = img.pixel(*tile_fill_corner(cell))
        if cell == mode:
            if not (p[1] >= 191 and p[0] <= 16 and p[2] <= 16):
                fail("%s: chosen mode tile %d does not glow: %s" % (what, cell, p))
        elif not is_plain_tint(p):
            fail("%s: tile %d fill %s is no plain tint" % (what, cell, p))
    for cell in (1, 5, 9, 13):
        if red_text_pixels(img, *tile_fill(cell)) < 10:
            fail("%s: mode tile %d shows no label" % (what, cell))
    for cell in set(range(1, 17)) - {1, 5, 9, 13}:
        if red_text_pixels(img, *tile_fill(cell)):
            fail("%s: tile %d shows a label before the round" % (what, cell))
    # the red stub of the time level: board (255, 270, 40, 25), the time text drawn over its right part
    for y in range(271, 296):
        for x in range(256, 263):
            if img.pixel(x, y) != RED:
                fail("%s: time bar stub pixel %d,%d is %s" % (what, x, y, img.pixel(x, y)))
    for x in range(256, 296):
        for y in (271, 272):
            if img.pixel(x, y) != RED:
                fail("%s: time bar stub pixel %d,%d is %s" % (what, x, y, img.pixel(x, y)))
    for x, y in ((256, 270), (275, 200), (255, 280), (296, 280), (275, 296)):
        if not is_plain_tint(img.pixel(x, y)):
            fail("%s: time bar around the stub at %d,%d is %s" % (what, x, y, img.pixel(x, y)))
    if red_text_pixels(img, 12, 312, 299, 359) < 50:
        fail("%s: no start prompt in the status bar" % what)


def time_level_top(img):
    """Client y where the green-to-red time level starts in column 275, or None."""
    for y in range(12, 300):
        p = img.pixel(275, y)
        if p[1] >= 100 and p[2] == 0 and p[0] <= 160:
            return y
    return None


def check_open_exercise(img, what):
    check_size(img, NARROW, what)
    check_red_edges(img, what)
    check_outlines(img, what)
    for cell in range(1, 17):
        if red_text_pixels(img, *tile_fill(cell)) < 10:
            fail("%s: tile %d carries no answer" % (what, cell))
        if not is_plain_tint(img.pixel(*tile_fill_corner(cell))):
            fail("%s: tile %d fill %s is no plain tint" % (what, cell, img.pixel(*tile_fill_corner(cell))))
    if red_text_pixels(img, 12, 12, 239, 59) < 50:
        fail("%s: no exercise in the headline bar" % what)
    top = time_level_top(img)
    if top is None or not 17 <= top <= 200:
        fail("%s: the time level is not draining (top at %s)" % (what, top))
    bottom = img.pixel(275, 295)
    if not (bottom[1] > bottom[0] and bottom[2] == 0):
        fail("%s: time level colour %s is not green-dominant" % (what, bottom))


def face_pixels(img, x0, y0, x1, y1):
    """(black, red) pixel counts inside a widget box."""
    black = red = 0
    for _, _, p in img.box(x0, y0, x1, y1):
        if p == (0, 0, 0):
            black += 1
        elif p[0] >= 200 and p[1] <= 40 and p[2] <= 40:
            red += 1
    return black, red


def check_face(img, box, pressed, what):
    x0, y0, x1, y1 = box
    black, red = face_pixels(img, x0 + 2, y0 + 2, x1 - 2, y1 - 2)
    area = (x1 - x0 - 3) * (y1 - y0 - 3)
    if pressed and red < area // 2:
        fail("%s: pressed face at %s is not red (%d of %d red)" % (what, box, red, area))
    if not pressed and (black < area // 2 or red < 10):
        fail("%s: face at %s is not red on black (%d black, %d red of %d)" % (what, box, black, red, area))


def check_name_row(img, what):
    check_size(img, GROWN, what)
    check_red_edges(img, what)
    check_outlines(img, what)
    for x in range(312):
        for y in range(372, 382):
            if img.pixel(x, y) != RED:
                fail("%s: background between board and name row at %d,%d is %s" % (what, x, y, img.pixel(x, y)))
    black, red = face_pixels(img, 14, 385, 122, 398)
    if black < 500 or red < 10:
        fail("%s: name field is not red on black (%d black, %d red)" % (what, black, red))
    check_face(img, (136, 382, 240, 401), False, what + " Upload Score")
    check_face(img, (251, 382, 300, 401), False, what + " Retry")


def check_wide(img, pressed, what):
    check_size(img, WIDE, what)
    check_red_edges(img, what)
    check_outlines(img, what)
    for x in range(312, 322):
        for y in range(372):
            if img.pixel(x, y) != RED:
                fail("%s: background between board and wide view at %d,%d is %s" % (what, x, y, img.pixel(x, y)))
    colours = {img.pixel(x, y) for x, y, _ in img.box(330, 20, 740, 300)}
    if len(colours) < 3:
        fail("%s: the page view shows no page (%d colours)" % (what, len(colours)))
    faces = {11: (322, 330, 511, 361), 112: (512, 330, 561, 361), 113: (562, 330, 611, 361)}
    for no, box in faces.items():
        if no == 11:  # P10 only turns the "10" part red
            black, red = face_pixels(img, 324, 332, 460, 359)
            if black < 2000:
                fail("%s: Show Top face is not black (%d)" % (what, black))
            right = face_pixels(img, 466, 332, 509, 359)[1]
            if (no == pressed) != (right > 600):
                fail("%s: Show Top 10 pressed=%s but %d red pixels in its 10 part" % (what, no == pressed, right))
        else:
            check_face(img, box, no == pressed, "%s toggle %d" % (what, no))
    check_face(img, (622, 330, 751, 361), False, what + " wide Retry")


# ---- sound ----------------------------------------------------------------------------------

def wave_layout(path):
    """(offset of the first sample, bytes per frame) of the WAV file the wave backend writes."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        fail("sound file is no WAV")
    pos, fmt = 12, None
    while pos + 8 <= len(head):
        cid, size = head[pos:pos + 4], struct.unpack("<I", head[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            tag, channels, _, _, align, bits = struct.unpack("<HHIIHH", head[pos + 8:pos + 24])
            if tag == 0xFFFE:
                tag = struct.unpack("<H", head[pos + 32:pos + 34])[0]
            fmt = (tag, channels, align, bits)
        elif cid == b"data":
            if fmt is None or fmt[0] != 3 or fmt[3] != 32:
                fail("sound file format %s is not 32-bit float" % (fmt,))
            return pos + 8, fmt[2]
        pos += 8 + size + (size & 1)
    fail("sound file has no data chunk")


def loudest_since(path, since_bytes):
    start, frame = wave_layout(path)
    begin = max(start, since_bytes)
    begin += (frame - (begin - start) % frame) % frame
    with open(path, "rb") as f:
        f.seek(begin)
        blob = f.read()
    blob = blob[:len(blob) - len(blob) % 4]
    samples = array.array("f")
    samples.frombytes(blob)
    return max((abs(s) for s in samples), default=0.0), len(samples)


# ---- the service's side ---------------------------------------------------------------------

def percent_encode(raw):
    keep = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
    return "".join(chr(b) if b in keep else "%%%02X" % b for b in raw)


def score_key(points, right, wrong, time_ms, name):
    first = hashlib.md5(("%d%d" % (right, points)).encode()).hexdigest()
    second = hashlib.md5(name + str(wrong).encode()).hexdigest()
    return hashlib.sha1((first + str(time_ms) + second).encode()).hexdigest()


def expected_page(answer):
    lines = re.split(rb"\r\n|\r|\n", answer)
    if answer.endswith((b"\r", b"\n")):
        lines.pop()  # the line end closes the last line; no empty line follows it
    return b"".join(line + b"\r\n" for line in lines[:-1]) + CLOSING_LINE + b"\r\n"


def check_cached(cache_dir, url, what):
    name = hashlib.sha1(url.encode("latin-1")).hexdigest() + ".htm"
    path = os.path.join(cache_dir, name)
    if not os.path.isfile(path) or not os.path.isfile(path + "l"):
        fail("%s: cache folder lacks %s and its page (has %s)" % (what, name, sorted(os.listdir(cache_dir))))
    with open(path, "rb") as f:
        answer = f.read()
    with open(path + "l", "rb") as f:
        page = f.read()
    if page != expected_page(answer):
        fail("%s: the local page is not the answer less its last line plus the closing line" % what)
    if b"<html" not in answer.lower():
        fail("%s: the cached answer is no page" % what)
    return {name, name + "l"}


def seed_rounds(port):
    """Uploads the other players' rounds, each player from a loopback address of their own
    (so that the service's per-address upload limit holds); returns their count."""
    rng = random.Random(SEED_FOR_LIST)
    count = 0
    for turn in range(SEEDED_ROUNDS_EACH):
        for no, player in enumerate(SEEDED_PLAYERS):
            right = rng.randint(9, 19)
            points = right * rng.randint(380, 720)
            time_ms = rng.randint(45000, 150000)
            name = player.encode("cp1252")
            raised = (points + 1, right + 1, 20 - right + 1, time_ms + 1)
            target = "/highmath.php?points=%d&name=%s&right=%d&wrong=%d&time=%d&key=%s&mode=%d" % (
                raised[0], percent_encode(name), raised[1], raised[2], raised[3], score_key(*raised, name),
                CHOSEN_MODE)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                              source_address=("127.0.0.%d" % (no + 2), 0))
            try:
                conn.request("GET", target)
                answer = conn.getresponse()
                answer.read()
                if answer.status != 200:
                    fail("seeded round of %s refused: %d" % (player, answer.status))
            finally:
                conn.close()
            count += 1
    return count


def marked_row_band(img, x0, x1, y0, y1):
    """The longest run of rows across the page view that are mostly red: the player's row."""
    best = run = 0
    for y in range(y0, y1):
        red = sum(1 for x in range(x0, x1) if img.pixel(x, y) == RED)
        run = run + 1 if red > (x1 - x0) * 4 // 10 else 0  # red text on black stays below 30 %
        best = max(best, run)
    return best


def start_service(binary, work):
    log_path = os.path.join(work, "service.log")
    db_path = os.path.join(work, "scores.db")
    log_file = open(log_path, "wb")
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--db", db_path],
                            stdout=log_file, stderr=log_file, start_new_session=True)
    end = time.monotonic() + xs.START_WAIT_S
    while time.monotonic() < end:
        with open(log_path, "rb") as f:
            m = re.search(rb"listening on 127\.0\.0\.1:(\d+)", f.read())
        if m:
            return proc, int(m.group(1)), db_path
        if proc.poll() is not None:
            break
        time.sleep(xs.POLL_S)
    fail("the highscore service did not start: " + open(log_path, errors="replace").read())


# ---- the walk -------------------------------------------------------------------------------

def main():
    game = os.path.realpath(sys.argv[1])
    service_binary = sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.SystemRandom().randrange(1 << 31)
    log("seed %d (replay: e2e_test.py GAME SERVICE %d)" % (seed, seed))
    rng = random.Random(seed)
    shots_dir = os.environ.get("SUMSPRINT_E2E_SHOTS")
    work = tempfile.mkdtemp(prefix="sumsprint-e2e-")
    keep = False
    service = None
    pids = []
    try:
        xs.become_subreaper()
        service, port, db_path = start_service(service_binary, work)
        host = "127.0.0.1:%d" % port
        log("service on %s" % host)
        seeded = seed_rounds(port)
        log("%d rounds of %d other players seeded" % (seeded, len(SEEDED_PLAYERS)))
        cache_root = os.path.join(work, "cache")
        sound_path = os.path.join(work, "sound.wav")
        conf = os.path.join(work, "alsoft.conf")
        with open(conf, "w") as f:
            f.write("[general]\ndrivers=wave\n[wave]\nfile=%s\n" % sound_path)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ALSOFT_", "SUMSPRINT_"))}
        env.update(SUMSPRINT_HIGHSCORE_HOST=host, XDG_CACHE_HOME=cache_root, ALSOFT_CONF=conf,
                   HOME=os.path.join(work, "home"),
                   SUMSPRINT_FRAME_TRACE=os.path.join(work, "trace-%p.txt"))
        os.makedirs(env["HOME"])

        pid = xs.spawn(game, env, work)
        pids.append(pid)
        if xs.wait_first_frame(os.path.join(work, "trace-%d.txt" % pid)) is None:
            fail("no frame presented")
        wid = xs.find_window(pid) or fail("no window")
        xs.move_screen(2, 2)
        xs.wait_shown(wid, lambda img: check_idle_board(img, 1, "idle board"), os.path.join(work, "1-idle.png"))
        log("idle board ok")

        xs.click(wid, *xs.tile_centre(CHOSEN_MODE))
        xs.move_screen(2, 2)
        xs.wait_shown(wid, lambda img: check_idle_board(img, CHOSEN_MODE, "mode chosen"),
                      os.path.join(work, "2-mode.png"))
        log("mode %d chosen" % CHOSEN_MODE)

        sound_mark = os.path.getsize(sound_path)
        time.sleep(0.3)
        before, _ = loudest_since(sound_path, sound_mark)
        if before > SILENCE:
            fail("sound before the round: %g" % before)
        sound_mark = os.path.getsize(sound_path)
        xs.click(wid, *xs.STATUS_POINT)
        xs.move_screen(2, 2)
        started = time.monotonic()
        loud = 0.0
        while time.monotonic() - started < 20 and loud <= SILENCE:
            time.sleep(0.1)
            loud, _ = loudest_since(sound_path, sound_mark)
        if loud <= SILENCE:
            fail("the recorded sound stayed silent after the start (%g)" % loud)
        log("exercise opened with sound %.2f s after the start click (peak %.3f)" % (time.monotonic() - started, loud))
        shot = os.path.join(work, "3-exercise.png")
        xs.wait_shown(wid, lambda img: check_open_exercise(img, "open exercise"), shot)
        if shots_dir:
            shutil.copyfile(shot, os.path.join(shots_dir, "board-exercise.png"))
        log("open exercise ok")

        # Every answer, right or wrong, moves the round on; clicks during the feedback do nothing.
        clicks = 0
        end = time.monotonic() + ROUND_TIMEOUT_S
        while True:
            size = xs.client_size(wid)
            if size is None:
                fail("window gone during the round")
            if size[1] > NARROW[1]:
                break
            if time.monotonic() > end:
                fail("the round did not end within %d s (%d clicks)" % (ROUND_TIMEOUT_S, clicks))
            xs.click(wid, *xs.tile_centre(rng.randint(1, 16)))
            clicks += 1
            time.sleep(ANSWER_CLICK_INTERVAL_S)
        xs.move_screen(2, 2)
        xs.wait_size(wid, lambda s: s == GROWN, 10, "name row")
        log("round over after %d clicks, %.0f s; name row grown" % (clicks, time.monotonic() - started))
        xs.wait_shown(wid, lambda img: check_name_row(img, "name row"), os.path.join(work, "4-name-row.png"))
        log("name row ok")

        xs.focus(wid)
        xs.key_focused("ctrl+a")
        xs.type_confirmed(wid, PLAYER_NAME)
        xs.click(wid, *xs.UPLOAD_POINT)
        xs.move_screen(2, 2)
        xs.wait_size(wid, lambda s: s == WIDE, 20, "wide view")
        xs.wait_shown(wid, lambda img: check_wide(img, None, "wide view after upload"),
                      os.path.join(work, "5-wide-upload.png"))
        log("wide view ok")

        with sqlite3.connect(db_path) as db:
            total = db.execute("SELECT count(*) FROM scores").fetchone()[0]
            rows = db.execute("SELECT mode, name, points, rights, wrongs, time_ms, key FROM scores WHERE name = ?",
                              (PLAYER_NAME.encode("cp1252"),)).fetchall()
        if total != seeded + 1 or len(rows) != 1:
            fail("database holds %d rows, %d of the player" % (total, len(rows)))
        mode, name, points, right, wrong, time_ms, key = rows[0]
        name = bytes(name)
        log("database row: mode %d name %r points %d right %d wrong %d time %d key %s"
            % (mode, name, points, right, wrong, time_ms, key))
        if mode != CHOSEN_MODE:
            fail("mode %d in the database" % mode)
        if right + wrong != 22 or right < 1 or wrong < 1:
            fail("right %d + wrong %d is not 22" % (right, wrong))
        if name != PLAYER_NAME.encode("cp1252"):
            fail("name bytes %r" % name)
        if key != score_key(points, right, wrong, time_ms, name):
            fail("key does not verify")
        if not 1 <= points <= 1 + 1000 * (right - 1) or time_ms < 20:
            fail("implausible points %d or time %d" % (points, time_ms))

        cache_dir = os.path.join(cache_root, "sumsprint")
        base = "http://%s/highmath.php" % host
        upload_url = "%s?points=%d&name=%s&right=%d&wrong=%d&time=%d&key=%s&mode=%d" % (
            base, points, percent_encode(name), right, wrong, time_ms, key, mode)
        expected_files = check_cached(cache_dir, upload_url, "upload")
        with open(os.path.join(cache_dir, hashlib.sha1(upload_url.encode("latin-1")).hexdigest() + ".htm"), "rb") as f:
            below_the_ten = b"Around you" in f.read()
        if below_the_ten:  # the player's row is further down: scroll to it as a player would
            for _ in range(SCROLL_CLICKS):
                xs.click(wid, *VIEW_POINT, button=5)
            xs.move_screen(2, 2)
        shot = os.path.join(work, "5-wide-own-row.png")

        def own_row_marked(img):
            check_wide(img, None, "wide view at the player's row")
            band = marked_row_band(img, 340, 700, 12, 318)  # inside the view, clear of the window's red edges
            if band < 12:
                fail("the player's row is not marked in the wide view (longest red band %d rows)" % band)
        band = marked_row_band(xs.wait_shown(wid, own_row_marked, shot), 340, 700, 12, 318)
        log("player's row marked (%d rows tall, %s the top ten)" % (band, "below" if below_the_ten else "in"))
        if shots_dir:
            shutil.copyfile(shot, os.path.join(shots_dir, "wide-top-list.png"))

        for point, length, no in ((xs.TOP20_POINT, 20, 112), (xs.TOP30_POINT, 30, 113)):
            xs.click(wid, *point)
            xs.move_screen(2, 2)
            url = "%s?name=TOP|%d&mode=%d" % (base, length, mode)
            page = os.path.join(cache_dir, hashlib.sha1(url.encode()).hexdigest() + ".html")
            end = time.monotonic() + xs.SHOW_WAIT_S
            while not os.path.exists(page) and time.monotonic() < end:
                time.sleep(xs.POLL_S)
            shot = os.path.join(work, "6-top%d.png" % length)
            xs.wait_shown(wid, lambda img: check_wide(img, no, "top %d" % length), shot)
            expected_files |= check_cached(cache_dir, url, "top %d" % length)
            log("top %d ok" % length)
        if set(os.listdir(cache_dir)) != expected_files:
            fail("cache folder holds %s" % sorted(os.listdir(cache_dir)))

        xs.click(wid, *xs.WIDE_RETRY_POINT)
        status = xs.exit_status(pid, 15)
        if status != ("exit", 0):
            fail("old process ended with %s" % (status,))
        # the relaunch was started before the old process ended, so it is our child by now
        fresh = xs.children(pids + [service.pid])
        if not fresh:
            fail("no relaunched process")
        new_pid = fresh[0]
        pids.append(new_pid)
        if xs.wait_first_frame(os.path.join(work, "trace-%d.txt" % new_pid)) is None:
            fail("the relaunched process presents no frame")
        with open("/proc/%d/cmdline" % new_pid, "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        if argv != [game.encode()]:
            fail("relaunched with %r" % argv)
        if os.path.realpath("/proc/%d/exe" % new_pid) != game:
            fail("relaunched %s" % os.path.realpath("/proc/%d/exe" % new_pid))
        if os.path.realpath("/proc/%d/cwd" % new_pid) != os.path.realpath(work):
            fail("relaunched in %s" % os.path.realpath("/proc/%d/cwd" % new_pid))
        new_wid = xs.find_window(new_pid) or fail("the relaunched process has no window")
        xs.wait_shown(new_wid, lambda img: check_idle_board(img, 1, "relaunched"),
                      os.path.join(work, "7-relaunched.png"))
        log("relaunched as pid %d (old %d ended with 0)" % (new_pid, pid))

        xs.close_request(new_wid)
        status = xs.exit_status(new_pid, 10)
        if status != ("exit", 0):
            fail("the relaunched process ended with %s after a close request" % (status,))
        log("close request ended the relaunched process with 0")

        service.send_signal(signal.SIGTERM)
        if service.wait(10) != 0:
            fail("service ended with %d" % service.returncode)
        service = None
        log("end-to-end test passed")
        return 0
    except xs.Failure as e:
        keep = True
        log("FAIL: %s (files kept in %s)" % (e, work))
        return 1
    finally:
        for p in pids:
            if xs.alive(p):
                xs.kill_quietly(p)
        if service is not None:
            service.kill()
            service.wait()
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
