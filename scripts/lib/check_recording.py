#!/usr/bin/env python3
"""Looks at a match recording as its user would, frame by frame and second
by second: the picture is the fake game's window (its colours and its moving
bar; not black, not covered by another window, not standing still) and, with
--game-hz, the sound track holds the game's tone all along and no other
program's (--other-hz).

    check_recording.py VIDEO [--ffmpeg PATH] [--game-hz HZ --other-hz HZ]

The fake game paints a background whose red and green change every frame
over a fixed blue of 0x40, with a light bar (0xF0F0F0) 60 pixels wide moving
across the middle third. Prints what it saw; exits 1 naming the first fault.

A glitch of one frame (half a second) is let go: the capture may catch the
game between two of its paints. Anything longer is what the user would see.
"""
import argparse
import math
import subprocess
import sys

W, H = 192, 108  # frames are looked at scaled to this size, two a second
FPS = 2
TILE = 12  # ... in tiles of 12 x 12 pixels: 16 x 9 of them
TX, TY = W // TILE, H // TILE
BAR_ROWS = range(3, 6)  # the tile rows of the middle third, where the bar moves
GAME_BLUE = 0x40
BAR = 0xF0
BLACK = 16  # a frame whose every channel's mean is below this is black (the game's blue is 0x40 all over)
MAX_BLACK_START = 8  # frames of black before the game's window showed
MAX_BLACK_END = 16  # frames of black after the game's window went
COVERED_SHARE = 0.05  # of the picture, in tiles not the game's: a window over it
MAX_GLITCH = 1  # frames a fault may last and be let go
MAX_STILL = 4  # frames the picture may stand still (the game repaints 25 times a second)

RATE = 8000  # sound is looked at as mono at this rate, in half seconds
STEP = RATE // 2
LOUD_RMS = 300
GAME_SHARE_PRESENT = 0.3  # of a half second's energy at the game's pitch: its tone is there
GAME_SHARE_ALONE = 0.75  # ... and below this, other sound shares the track
MAX_TONE_GAP = 2.0  # seconds the game's tone may be missing
OTHER_OVER_FLOOR = 8.0  # another tone's amplitude over the noise around it
OTHER_MIN_AMPLITUDE = 20  # of 32767: below, nobody hears it


def decode(ffmpeg, args):
    cmd = [ffmpeg, "-v", "error", "-nostdin"] + args
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if out.returncode != 0:
        raise SystemExit(f"check_recording: ffmpeg failed: {out.stderr.decode(errors='replace').strip()}")
    return out.stdout


def frames(ffmpeg, video):
    raw = decode(ffmpeg, ["-i", video, "-map", "0:v:0", "-vf", f"fps={FPS},scale={W}:{H}", "-pix_fmt", "rgb24",
                          "-f", "rawvideo", "-"])
    size = W * H * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def tile_means(frame):
    """Mean R, G, B of each tile, row by row."""
    sums = [[[0, 0, 0] for _ in range(TX)] for _ in range(TY)]
    for y in range(H):
        row = frame[y * W * 3:(y + 1) * W * 3]
        line = sums[y // TILE]
        for tx in range(TX):
            cell = row[tx * TILE * 3:(tx + 1) * TILE * 3]
            acc = line[tx]
            acc[0] += sum(cell[0::3])
            acc[1] += sum(cell[1::3])
            acc[2] += sum(cell[2::3])
    n = TILE * TILE
    return [[[c / n for c in acc] for acc in line] for line in sums]


def median(values):
    s = sorted(values)
    return s[len(s) // 2]


def is_games(tile, bg, in_bar_rows):
    """Whether a tile shows the game's background, or in the middle third
    the background and the bar mixed in one proportion."""
    if max(abs(t - b) for t, b in zip(tile, bg)) <= 28:
        return True
    if not in_bar_rows:
        return False
    shares = []
    for t, b in zip(tile, bg):
        if abs(BAR - b) < 40:
            if abs(t - b) > 28:
                return False
            continue
        shares.append((t - b) / (BAR - b))
    return all(-0.2 <= s <= 1.2 for s in shares) and max(shares) - min(shares) <= 0.3


class Frame:
    def __init__(self, data):
        tiles = tile_means(data)
        self.means = [sum(t[c] for line in tiles for t in line) / (TX * TY) for c in range(3)]
        self.luma = 0.299 * self.means[0] + 0.587 * self.means[1] + 0.114 * self.means[2]
        outer = [t for y, line in enumerate(tiles) if y not in BAR_ROWS for t in line]
        self.bg = [median(t[c] for t in outer) for c in range(3)]
        self.game = abs(self.bg[2] - GAME_BLUE) < 24
        foreign = sum(1 for y, line in enumerate(tiles) for t in line if not is_games(t, self.bg, y in BAR_ROWS))
        self.covered = foreign / (TX * TY)
        self.bar = bar_columns(data)

    @property
    def black(self):
        # Not by brightness: the game's own background is nearly black
        # whenever its red and green come round to 0 together.
        return max(self.means) < BLACK


def bar_columns(frame):
    """Columns of the middle band that are light in every channel."""
    cols = []
    y0, y1 = int(0.42 * H), int(0.58 * H)
    for x in range(W):
        light = 0
        for y in range(y0, y1):
            p = (y * W + x) * 3
            if min(frame[p], frame[p + 1], frame[p + 2]) > 170:
                light += 1
        if light > 0.8 * (y1 - y0):
            cols.append(x)
    return cols


def stretches(flags):
    """(first, length) of each run of true flags."""
    runs, start = [], None
    for i, f in enumerate(list(flags) + [False]):
        if f and start is None:
            start = i
        elif not f and start is not None:
            runs.append((start, i - start))
            start = None
    return runs


def check_picture(ffmpeg, video):
    """The fault, or None, and the seconds the game's picture spans."""
    shots = frames(ffmpeg, video)
    # The first and last half second may still show the window coming up or
    # going away.
    first = 1 if len(shots) > 4 else 0
    shots = shots[first:len(shots) - first]
    if len(shots) < 2:
        return f"the picture has {len(shots)} frame(s)", None
    seen = [Frame(f) for f in shots]

    def at(i):
        return f"{(i + first) / FPS:.1f} s"

    lit = [i for i, f in enumerate(seen) if not f.black]
    if not lit:
        return f"the picture is black ({len(seen)} frames)", None
    head, tail = lit[0], len(seen) - 1 - lit[-1]
    print(f"picture: {len(seen)} frames, black for the first {head} and the last {tail}, brightness "
          f"{min(f.luma for f in seen):.0f}..{max(f.luma for f in seen):.0f}")
    # The recording starts with the game and runs on for a few seconds after
    # the game's window has gone (until the client leaves the game): black
    # there is the user's world too, but only for so long.
    if tail > MAX_BLACK_END:
        return f"the picture is black for its last {tail / FPS:.1f} s", None
    if head > MAX_BLACK_START:
        return f"the picture is black for its first {head / FPS:.1f} s", None
    span = seen[head:lit[-1] + 1]
    if len(span) < 2:
        return f"the picture is black ({len(span)} frames of picture)", None

    def longest(flags):
        runs = [r for r in stretches(flags) if r[1] > MAX_GLITCH]
        return max(runs, key=lambda r: r[1]) if runs else None

    run = longest(f.black for f in span)
    if run:
        return f"the picture is black for {run[1] / FPS:.1f} s from {at(head + run[0])}", None
    not_game = [not f.game for f in span]
    print(f"picture: the game's blue in {not_game.count(False)} of {len(span)} frames; a window over "
          f"{max(f.covered for f in span if f.game) * 100 if any(f.game for f in span) else 0:.0f} % at most")
    run = longest(not_game)
    if run:
        return (f"the picture is not the game's window for {run[1] / FPS:.1f} s from {at(head + run[0])} "
                f"(its blue is in {not_game.count(False)} of {len(span)} frames)"), None
    run = longest(f.game and f.covered >= COVERED_SHARE for f in span)
    if run:
        part = max(f.covered for f in span[run[0]:run[0] + run[1]])
        return (f"a window covers {part * 100:.0f} % of the game's picture for {run[1] / FPS:.1f} s "
                f"from {at(head + run[0])}"), None
    still = [max(abs(a - b) for a, b in zip(p.bg, q.bg)) < 6 for p, q in zip(span, span[1:])]
    runs = [r for r in stretches(still) if r[1] >= MAX_STILL]
    if runs:
        r = max(runs, key=lambda r: r[1])
        return (f"the picture does not change as the game's does (it stands still for {(r[1] + 1) / FPS:.1f} s "
                f"from {at(head + r[0])})"), None
    bars = []
    for f in span:
        cols = f.bar
        # The bar is 60 of the game's 1280 columns; at the right edge only
        # part of it shows.
        if 1 <= len(cols) <= 20 and cols[-1] - cols[0] < 22:
            bars.append((cols[0] + cols[-1]) / 2)
    print(f"picture: the game's bar in {len(bars)} of {len(span)} frames, at columns "
          f"{sorted(set(int(b) for b in bars))[:12]}")
    if len(bars) < 0.6 * len(span):
        return f"the game's bar shows in {len(bars)} of {len(span)} frames", None
    if max(bars) - min(bars) < 4:
        return "the game's bar does not move", None
    return None, ((head + first) / FPS, (lit[-1] + first + 1) / FPS)


def goertzel(samples, hz):
    """The power of `samples` at `hz`."""
    coeff = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def amplitude(samples, hz):
    """The amplitude of a tone at `hz` in `samples` (that of a pure tone)."""
    return 2 * math.sqrt(max(goertzel(samples, hz), 0.0)) / len(samples)


def check_sound(ffmpeg, video, span, game_hz, other_hz):
    raw = decode(ffmpeg, ["-i", video, "-map", "0:a:0", "-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"])
    samples = [int.from_bytes(raw[i:i + 2], "little", signed=True) for i in range(0, len(raw) - 1, 2)]
    # The half seconds the game's picture spans, its first and last second
    # left out: the game starts and stops its sound with its window.
    begin, end = int((span[0] + 1) * RATE), int((span[1] - 1) * RATE)
    starts = list(range(begin, min(end, len(samples)) - STEP + 1, STEP))
    if not starts:
        return (f"the sound track lasts {len(samples) / RATE:.1f} s, the game's picture "
                f"{span[0]:.1f}..{span[1]:.1f} s: too short to hear")

    def at(i):
        return f"{starts[i] / RATE:.1f} s"

    loud, game, other, floor = [], [], [], []
    for s in starts:
        w = samples[s:s + STEP]
        energy = sum(x * x for x in w)
        loud.append(math.sqrt(energy / len(w)) > LOUD_RMS)
        game.append(2 * goertzel(w, game_hz) / (len(w) * energy) if energy > 0 else 0.0)
        other.append(amplitude(w, other_hz))
        # The noise around the other tone's pitch, away from both tones.
        around = [other_hz + d for d in (-90, -70, -50, -30, 30, 50, 70, 90) if abs(other_hz + d - game_hz) > 20]
        floor.append(median(amplitude(w, hz) for hz in around))
    with_game = [lo and g > GAME_SHARE_PRESENT for lo, g in zip(loud, game)]
    print(f"sound: {loud.count(True)} of {len(starts)} half seconds loud; the game's {game_hz} Hz in "
          f"{with_game.count(True)} (share {min(game):.2f}..{max(game):.2f}); {other_hz} Hz up to "
          f"{max(other):.1f} over a floor of {min(floor):.1f}..{max(floor):.1f}")
    if not any(loud):
        return f"the sound track is silent in all {len(starts)} half seconds of the game"
    runs = [r for r in stretches(not w for w in with_game) if r[1] * STEP / RATE > MAX_TONE_GAP]
    if runs:
        r = max(runs, key=lambda r: r[1])
        return f"the game's {game_hz} Hz tone is missing for {r[1] * STEP / RATE:.1f} s from {at(r[0])}"
    # A gap in the game's own sound (a buffer the loaded machine played
    # late) spreads over every pitch at once, around the other tone's too:
    # only a tone standing above its surroundings for a second is another
    # program's, and only other sound lasting longer than the gaps let go.
    heard = [o > OTHER_MIN_AMPLITUDE and o > OTHER_OVER_FLOOR * f for o, f in zip(other, floor)]
    runs = [r for r in stretches(heard) if r[1] > 1]
    if runs:
        i = runs[0][0]
        return (f"another program's {other_hz} Hz tone is in the game's track for {runs[0][1] * STEP / RATE:.1f} s "
                f"from {at(i)} (amplitude {other[i]:.0f}, the noise around it {floor[i]:.1f})")
    runs = [r for r in stretches(w and g < GAME_SHARE_ALONE for w, g in zip(with_game, game))
            if r[1] * STEP / RATE > MAX_TONE_GAP]
    if runs:
        r = max(runs, key=lambda r: r[1])
        share = min(game[r[0]:r[0] + r[1]])
        return (f"sound other than the game's is in the game's track for {r[1] * STEP / RATE:.1f} s from {at(r[0])}"
                f" (the game's tone down to {share * 100:.0f} % of it)")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("video")
    ap.add_argument("--ffmpeg", default="ffmpeg")
    ap.add_argument("--game-hz", type=int)
    ap.add_argument("--other-hz", type=int)
    a = ap.parse_args()
    fault, span = check_picture(a.ffmpeg, a.video)
    if fault is None and a.game_hz:
        fault = check_sound(a.ffmpeg, a.video, span, a.game_hz, a.other_hz or 1000)
    if fault:
        print(f"fault: {fault}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
