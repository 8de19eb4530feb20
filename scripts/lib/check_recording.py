#!/usr/bin/env python3
"""Looks at a match recording as its user would: the picture is the fake
game's window (its colours and its moving bar, neither black nor another
window) and, with --game-hz, the sound track holds the game's tone and not
another program's (--other-hz).

    check_recording.py VIDEO [--ffmpeg PATH] [--game-hz HZ --other-hz HZ]

The fake game paints a background whose red and green change every frame
over a fixed blue of 0x40, with a light bar 60 pixels wide moving across the
middle third. Prints one line per finding; exits 1 naming the first fault.
"""
import argparse
import math
import subprocess
import sys

W, H = 192, 108  # frames are looked at scaled to this size
RATE = 8000  # sound is looked at as mono at this rate
MAX_BLACK_END = 16  # frames (two a second) of black after the game's window went


def decode(ffmpeg, args):
    cmd = [ffmpeg, "-v", "error", "-nostdin"] + args
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if out.returncode != 0:
        raise SystemExit(f"check_recording: ffmpeg failed: {out.stderr.decode(errors='replace').strip()}")
    return out.stdout


def frames(ffmpeg, video):
    raw = decode(ffmpeg, ["-i", video, "-map", "0:v:0", "-vf", f"fps=2,scale={W}:{H}", "-pix_fmt", "rgb24",
                          "-f", "rawvideo", "-"])
    size = W * H * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def band_mean(frame, top, bottom):
    """Mean R, G, B of the rows from top to bottom (fractions of the height)."""
    sums = [0, 0, 0]
    rows = range(int(top * H), int(bottom * H))
    for y in rows:
        row = frame[y * W * 3:(y + 1) * W * 3]
        for c in range(3):
            sums[c] += sum(row[c::3])
    n = len(rows) * W
    return [s / n for s in sums]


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


def check_picture(ffmpeg, video):
    shots = frames(ffmpeg, video)
    # The first and last half second may still show the window coming up or
    # going away.
    shots = shots[1:-1] if len(shots) > 4 else shots
    if len(shots) < 2:
        return f"the picture has {len(shots)} frame(s)"
    luma = [0.299 * r + 0.587 * g + 0.114 * b for r, g, b in (band_mean(f, 0.0, 1.0) for f in shots)]
    # The recording runs on for a few seconds after the game's window has
    # gone (until the client leaves the game): that black end is the user's
    # world too, but only for so long.
    tail = 0
    while tail < len(luma) and luma[len(luma) - 1 - tail] < 12:
        tail += 1
    if tail > MAX_BLACK_END:
        return f"the picture is black for its last {tail / 2:.1f} s"
    shots, luma = shots[:len(shots) - tail], luma[:len(luma) - tail]
    if len(shots) < 2:
        return f"the picture is black ({len(shots)} frames of picture)"
    tops = [band_mean(f, 0.05, 0.30) for f in shots]
    dark = sum(1 for v in luma if v < 12)
    print(f"picture: {len(shots)} frames before a black end of {tail}, mean brightness {min(luma):.0f}..{max(luma):.0f},"
          f" {dark} black")
    if dark > len(shots) // 4:
        return f"the picture is black in {dark} of {len(shots)} frames"
    blue_ok = sum(1 for r, g, b in tops if abs(b - 64) < 24)
    reds = [r for r, g, b in tops]
    greens = [g for r, g, b in tops]
    print(f"picture: game's blue in {blue_ok} of {len(shots)} frames; red {min(reds):.0f}..{max(reds):.0f},"
          f" green {min(greens):.0f}..{max(greens):.0f}")
    if blue_ok < 0.75 * len(shots):
        return f"the picture is not the game's window (its blue is in {blue_ok} of {len(shots)} frames)"
    if max(reds) - min(reds) < 40 and max(greens) - min(greens) < 40:
        return "the picture does not change as the game's does (a still or another window)"
    bars = []
    for f in shots:
        cols = bar_columns(f)
        # The bar is 60 of the game's 1280 columns; at the right edge only
        # part of it shows.
        if 1 <= len(cols) <= 20 and cols[-1] - cols[0] < 22:
            bars.append((cols[0] + cols[-1]) / 2)
    print(f"picture: the game's bar in {len(bars)} of {len(shots)} frames, at columns "
          f"{sorted(set(int(b) for b in bars))[:12]}")
    if len(bars) < 0.6 * len(shots):
        return f"the game's bar shows in {len(bars)} of {len(shots)} frames"
    if max(bars) - min(bars) < 4:
        return "the game's bar does not move"
    return None


def tone_share(samples, hz):
    """Share of the samples' energy at `hz` (Goertzel): 1 for a pure tone."""
    n = len(samples)
    coeff = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    energy = sum(x * x for x in samples)
    return 2 * power / (n * energy) if energy > 0 else 0.0


def check_sound(ffmpeg, video, game_hz, other_hz):
    raw = decode(ffmpeg, ["-i", video, "-map", "0:a:0", "-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"])
    samples = [int.from_bytes(raw[i:i + 2], "little", signed=True) for i in range(0, len(raw) - 1, 2)]
    step = RATE // 2
    # Half-second windows, the first and the last second left out.
    windows = [samples[i:i + step] for i in range(RATE, len(samples) - RATE - step + 1, step)]
    if not windows:
        return f"the sound track lasts {len(samples) / RATE:.1f} s"
    loud = [w for w in windows if math.sqrt(sum(x * x for x in w) / len(w)) > 300]
    game = [tone_share(w, game_hz) for w in loud]
    other = [tone_share(w, other_hz) for w in loud]
    with_game = sum(1 for s in game if s > 0.3)
    print(f"sound: {len(loud)} of {len(windows)} half seconds loud; the game's {game_hz} Hz in {with_game}"
          f" (share up to {max(game, default=0):.2f}), {other_hz} Hz share up to {max(other, default=0):.3f}")
    if len(loud) < 0.5 * len(windows):
        return f"the sound track is silent in {len(windows) - len(loud)} of {len(windows)} half seconds"
    if with_game < 0.8 * len(loud):
        return f"the game's {game_hz} Hz tone is in {with_game} of {len(loud)} half seconds of sound"
    if max(other) > 0.02:
        return f"another program's {other_hz} Hz tone is in the game's track"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("video")
    ap.add_argument("--ffmpeg", default="ffmpeg")
    ap.add_argument("--game-hz", type=int)
    ap.add_argument("--other-hz", type=int)
    a = ap.parse_args()
    fault = check_picture(a.ffmpeg, a.video)
    if fault is None and a.game_hz:
        fault = check_sound(a.ffmpeg, a.video, a.game_hz, a.other_hz or 1000)
    if fault:
        print(f"fault: {fault}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
