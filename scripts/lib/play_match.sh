#!/usr/bin/env bash
# Plays one simulated match with the desktop program `yonu` from a folder of
# built programs: the fake service (web pages, API, release manifest), the
# fake League client "LeagueClientUx.exe" and, during the match, the fake
# game "League of Legends.exe" with its window shaped as Wine makes it;
# `yonu` runs against them with a private data folder and a stored login, a
# driver walks the client through the match, the main page asks for the
# match's upload and a clip once the recording is finished, then `yonu` is
# asked to quit (SIGTERM), what the match left is checked and a summary is
# printed. A failed step exits non-zero naming it.
#
#   scripts/lib/play_match.sh BIN [OPTION...]
#
#   --accept-fallback        a recording made by the FFmpeg fallback (video
#                            only) passes; it is still named on its own line.
#                            Without it such a recording fails the run: the
#                            match is there to show the engine's recording
#   --game-silent            the game plays no sound (to see the sound check
#                            fail)
#   --sigterm-mid-match      quits `yonu` while the game is on and checks that
#                            the recording and its sidecar are still left
#   --sighup-mid-match       the same with SIGHUP, as a closed terminal or a
#                            dropped ssh session sends it
#   --unwritable-recordings  neither the recordings folder nor the default
#                            one can be created or written (for the test of
#                            the failure path)
#   --cover-and-minimise     during the recording a grey window of the
#                            user's is laid over the whole screen for a
#                            while, then the game is minimised (unmapped) for
#                            a while over a brown "desktop" window: no frame
#                            may hold either colour. The look at the picture
#                            as the game's is left out (a minimised game has
#                            no picture), and so is the length check for the
#                            fallback, which ends at the minimise
#   --without-engine         runs from a copy of BIN without yonu-recorder,
#                            so that the FFmpeg fallback records
#   --window-manager=NAME    plays the match under a real window manager as
#                            a player's desktop runs it (openbox, xfwm4,
#                            mutter or kwin_x11, with a session bus and a
#                            home of its own), on a display the run starts
#                            itself; each frames the windows its own way
#
# Checked after the match: an H.264 + AAC recording (H.264 alone from the
# fallback) at least half as long as the game, whose picture is the game's
# window (its colours and its moving bar) and whose sound is the game's tone
# without the tone another program plays meanwhile; which capture path the
# engine took; its sidecar with the game's events, the thumbnail, the pages'
# events, the upload finalised and the clip cut.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)
shift
accept_fallback=0
cover=0
without_engine=0
mid_match=0
quit_signal=TERM
unwritable=0
window_manager=""
game_tone=440
for a in "$@"; do
  case "$a" in
    --check) ;;  # always on; kept for older callers
    --accept-fallback) accept_fallback=1 ;;
    --sigterm-mid-match) mid_match=1 ;;
    --sighup-mid-match) mid_match=1; quit_signal=HUP ;;
    --unwritable-recordings) unwritable=1 ;;
    --game-silent) game_tone= ;;
    --cover-and-minimise) cover=1 ;;
    --without-engine) without_engine=1 ;;
    --window-manager=*) window_manager=${a#--window-manager=} ;;
    *) echo "play_match: unknown option: $a" >&2; exit 2 ;;
  esac
done
# The simulated match, and how long its game runs (its in-game phase's hold).
match_fixture="$root/tests/peers/match_driver/fixtures/match.json"
game_seconds=$(python3 -c 'import json, sys
print(next(p["holdSeconds"] for p in json.load(open(sys.argv[1]))["phases"] if p.get("game")))' "$match_fixture")
# Another program's sound during the match, which the game's track must lack.
other_tone=1000

if [ "$without_engine" = 1 ]; then
  bin=$(bash "$root/scripts/lib/without_engine.sh" "$bin")
fi

. "$root/scripts/lib/peers.sh"
if league_client_runs; then
  fail "start: a League client already runs on this machine; use scripts/run --live"
fi

. "$root/scripts/lib/display.sh"
started_display=0
[ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 || started_display=1
yonu_start_session

run=$(mktemp -d /tmp/yonu-run.XXXXXX)
# The window laid over the game and the minimise take 13 s from the
# recording's start, which a sanitised engine makes several seconds after
# the game's: that match's game runs 30 s.
if [ "$cover" = 1 ]; then
  game_seconds=30
  python3 - "$match_fixture" "$game_seconds" > "$run/match.json" <<'PY'
import json, sys
fixture = json.load(open(sys.argv[1]))
next(p for p in fixture["phases"] if p.get("game"))["holdSeconds"] = int(sys.argv[2])
print(json.dumps(fixture))
PY
  match_fixture="$run/match.json"
fi
pids=()
yonu_pid=""
cleanup() {
  # A failed step leaves `yonu` running: it goes first, with a bounded wait,
  # so that it never outlives the run (and never finds another run's client).
  if [ -n "$yonu_pid" ] && kill -0 "$yonu_pid" 2>/dev/null; then
    kill -TERM "$yonu_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$yonu_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$yonu_pid" 2>/dev/null || true
    wait "$yonu_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  yonu_stop_session
  [ "$without_engine" = 1 ] && rm -rf "$bin"
  return 0
}
trap cleanup EXIT

# The window manager of --window-manager, as its desktop starts it: KWin's
# compositing needs OpenGL that Xvfb lacks, so it runs without, as on a
# machine where KDE turned it off; mutter always composites (on Mesa's
# software renderer here).
start_window_manager() {
  local wm_dir=$run/wm
  local -a wm_env=() wm_argv=()
  case "$window_manager" in
    openbox) wm_argv=(openbox --sm-disable) ;;
    xfwm4) wm_argv=(xfwm4 --compositor=off) ;;
    mutter) wm_argv=(mutter --x11 --replace --sm-disable) ;;
    kwin_x11) wm_argv=(kwin_x11 --replace) wm_env=(KWIN_COMPOSE=N QT_QPA_PLATFORM=xcb) ;;
    *) fail "window manager: unknown: $window_manager (openbox, xfwm4, mutter or kwin_x11)" ;;
  esac
  [ "$started_display" = 1 ] || fail "window manager: $window_manager needs a display the run starts itself"
  command -v "${wm_argv[0]}" >/dev/null || fail "window manager: ${wm_argv[0]} is not installed (scripts/setup installs it)"
  mkdir -p "$wm_dir/home/.config" "$wm_dir/runtime"
  chmod 700 "$wm_dir/runtime"
  # The desktop's own session bus, home and runtime folder: the manager's
  # settings never touch the user's, and `yonu` keeps the session it has.
  wm_env+=(HOME="$wm_dir/home" XDG_CONFIG_HOME="$wm_dir/home/.config" XDG_CACHE_HOME="$wm_dir/home/.cache"
           XDG_DATA_HOME="$wm_dir/home/.local/share" XDG_RUNTIME_DIR="$wm_dir/runtime" WAYLAND_DISPLAY=
           NO_AT_BRIDGE=1 GTK_A11Y=none)
  env "${wm_env[@]}" dbus-daemon --session --nofork --print-address=3 3>"$wm_dir/bus.address" \
    >"$wm_dir/bus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    [ -s "$wm_dir/bus.address" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$wm_dir/bus.address" ] || fail "window manager: its session bus did not start: $(cat "$wm_dir/bus.log")"
  env "${wm_env[@]}" DBUS_SESSION_BUS_ADDRESS="$(head -1 "$wm_dir/bus.address")" "${wm_argv[@]}" \
    >"$wm_dir/wm.log" 2>&1 &
  pids+=($!)
  wm_pid=$!
  local check="" name=""
  # A manager runs once it names its check window on the root and the window
  # names the manager back.
  for _ in $(seq 1 600); do
    check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | awk '/window id/ {print $NF}')
    [ -n "$check" ] && name=$(xprop -id "$check" _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME[^=]*= //p')
    [ -n "$name" ] && break
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$name" ] || fail "window manager: $window_manager did not start: $(tail -20 "$wm_dir/wm.log")"
  echo "window manager: $name"
}
wm_pid=""
step="window manager"
[ -n "$window_manager" ] && start_window_manager

# A compositing manager where the window manager is none (mutter is both).
if [ "$started_display" = 1 ] && [ "$window_manager" != mutter ] && command -v xcompmgr >/dev/null; then
  xcompmgr >/dev/null 2>&1 &
  pids+=($!)
fi

# An event a page reported: page name pattern, event name, and a Python
# test on its detail (d).
page_saw() {
  python3 - "$run/events.jsonl" "$1" "$2" "$3" <<'PY'
import json, re, sys
path, page, name, test = sys.argv[1:5]
try:
    lines = open(path).read().splitlines()
except OSError:
    sys.exit(1)
for line in lines:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if re.fullmatch(page, e.get("page", "")) and e.get("name") == name:
        d = e.get("detail")
        try:
            if eval(test):
                sys.exit(0)
        except Exception:
            pass
sys.exit(1)
PY
}

wait_page() {
  local page=$1 name=$2 test=$3 seconds=$4
  for _ in $(seq 1 $((seconds * 5))); do
    page_saw "$page" "$name" "$test" && return 0
    sleep 0.2
  done
  fail "$step: the page $page never got $name ($test)"
}

export YONU_TEST_PKI_DIR="$run/pki"
mkdir -p "$YONU_TEST_PKI_DIR"
export XDG_DATA_HOME="$run/data"
mkdir -p "$XDG_DATA_HOME/yonu"
chmod 700 "$XDG_DATA_HOME/yonu"
rec_dir="$XDG_DATA_HOME/yonu/recordings"
if [ "$unwritable" = 1 ]; then
  # The folder the settings name is fine when the program starts (a refused
  # one would give way to the default folder then); once it runs, a regular
  # file takes the place of the folder's parent, so that nobody, root
  # included, can create or write the folder when the match starts.
  mkdir -p "$run/blocked"
  rec_dir="$run/blocked/recordings"
fi
python3 - "$XDG_DATA_HOME/yonu/config.json" "$rec_dir" <<'PY'
import json, sys
json.dump({"authToken": "token-do-run", "recording": {"outputDir": sys.argv[2]}}, open(sys.argv[1], "w"))
PY
chmod 600 "$XDG_DATA_HOME/yonu/config.json"
export YONU_DEBUG_LOG="$run/yonu-debug.log"
# The engine's log, the updater's and the caches stay in the run too, never
# in the user's own folders.
export XDG_STATE_HOME="$run/state" XDG_CACHE_HOME="$run/cache"
mkdir -p "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
# A sanitised build reports leaks at exit through its exit code.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

step="fake service"
echo "== $step"
"$bin/yonu-fake-service" --events="$run/events.jsonl" > "$run/service.out" 2>&1 &
pids+=($!)
origin=$(wait_ready "$run/service.out" "$step" | awk '{print $2}')
export YONU_WEB_ORIGIN="$origin" YONU_STORAGE_ORIGIN="$origin"
export YONU_CA_FILE="$YONU_TEST_PKI_DIR/ca.pem"
export YONU_LIVE_CLIENT_ORIGIN="https://127.0.0.1:$(free_port)"

step="fake League client"
echo "== $step"
lcu_port=$(free_port)
lcu_password="senha-$RANDOM$RANDOM"
"$bin/LeagueClientUx.exe" --app-port="$lcu_port" --remoting-auth-token="$lcu_password" > "$run/lcu.out" 2>&1 &
pids+=($!)
wait_ready "$run/lcu.out" "$step" >/dev/null

# Whether a picture of the main window shows the page's colour over at least
# half of it (or the share given second); prints the share either way.
main_window_shows_page() {
  LC_ALL=C python3 - "$1" "$bin/ffmpeg" "${2:-0.5}" <<'PY'
import subprocess, sys
shot, ffmpeg, least = sys.argv[1], sys.argv[2], float(sys.argv[3])
raw = subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-i", shot, "-vf", "scale=128:80:flags=neighbor",
                      "-pix_fmt", "rgb24", "-f", "rawvideo", "-"], stdout=subprocess.PIPE, check=True).stdout
n = len(raw) // 3
page = (0x12, 0x3a, 0x6b)
hits = sum(1 for i in range(0, n * 3, 3) if all(abs(raw[i + k] - page[k]) <= 12 for k in range(3)))
share = hits / max(n, 1)
print(f"the main window shows its page's colour over {share:.0%} of it")
sys.exit(0 if share >= least else 1)
PY
}

# Asks the window manager to maximise the main window (add) or to restore it
# (remove), as the page's own button and the tray do.
maximise_main_window() {
  LC_ALL=C python3 - "$host" "$1" <<'PY'
import ctypes, sys
window, action = int(sys.argv[1]), {"add": 1, "remove": 0}[sys.argv[2]]
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("no display")
atom = lambda name: x.XInternAtom(d, name.encode(), 0)
ev = Event()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = window
ev.xclient.message_type = atom("_NET_WM_STATE")
ev.xclient.format = 32
for i, v in enumerate([action, atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 1, 0]):
    ev.xclient.data[i] = v
x.XSendEvent(d, x.XDefaultRootWindow(d), 0, (1 << 19) | (1 << 20), ctypes.byref(ev))
x.XCloseDisplay(d)
PY
}

# The main window's size as WIDTHxHEIGHT.
main_window_size() {
  xdotool getwindowgeometry "$host" 2>/dev/null | awk '/Geometry:/ {print $2}'
}

# After a change of the main window's size: waits (30 s) until SIZE_TEST
# (a shell test on $w and $h) holds, then until its page's colour covers at
# least 90 % of it (30 s).
main_window_filled_after() {
  local what=$1 size_test=$2 size="" w=0 h=0 share=""
  for _ in $(seq 1 300); do
    size=$(main_window_size)
    w=${size%x*} h=${size#*x}
    [ -n "$size" ] && eval "$size_test" && break
    sleep 0.1
  done
  [ -n "$size" ] && eval "$size_test" || fail "$step: $what: the main window is ${size:-unreadable}"
  for _ in $(seq 1 60); do
    if import -window "$host" "$run/main-window-$what.png" >/dev/null 2>&1 &&
      share=$(main_window_shows_page "$run/main-window-$what.png" 0.9); then
      echo "$what ($size): $share"
      return 0
    fi
    sleep 0.5
  done
  fail "$step: $what ($size): the page does not fill the main window ($(main_window_shows_page \
    "$run/main-window-$what.png" 0.9 2>&1 || true)): $run/main-window-$what.png"
}

step="yonu start-up"
echo "== $step"
"$bin/yonu" > "$run/yonu.out" 2>&1 &
yonu_pid=$!
wait_log "[Yonu] All services started. Entering message loop..." 60
wait_log "[Yonu] Login — ligando LCU polling." 5
wait_log "[Yonu] League Client detectado!" 30
for _ in $(seq 1 100); do
  host=$(xdotool search --onlyvisible --class '^Yonu$' 2>/dev/null | head -1 || true)
  [ -n "$host" ] && break
  sleep 0.1
done
[ -n "$host" ] || fail "$step: no main window (class Yonu) appeared"
for _ in $(seq 1 150); do
  grep -q '"page":"/"' "$run/events.jsonl" 2>/dev/null && break
  sleep 0.1
done
grep -q '"name":"__load","page":"/"' "$run/events.jsonl" 2>/dev/null || fail "$step: the home page did not load in the main window"
# A load event is not a painted window: the main window's picture must show
# the page (the test service's pages are #123a6b) over most of it.
shown=""
for _ in $(seq 1 60); do
  if import -window "$host" "$run/main-window.png" >/dev/null 2>&1 &&
    share=$(main_window_shows_page "$run/main-window.png"); then
    shown=$share
    break
  fi
  sleep 0.5
done
[ -n "$shown" ] || fail "$step: the main window does not show its page ($(main_window_shows_page \
  "$run/main-window.png" 2>&1 || true)): $run/main-window.png"
echo "$shown"
# Under a window manager the page fills the window after each way its size
# changes: a maximise, a restore, and a shrink below the size it opened at.
if [ -n "$window_manager" ]; then
  step="main window sizes"
  echo "== $step"
  opened=$(main_window_size)
  screen=$(xdotool getdisplaygeometry | tr ' ' x)
  maximise_main_window add
  main_window_filled_after maximised "[ \$w -ge $((${screen%x*} * 9 / 10)) ] && [ \$h -ge $((${screen#*x} * 8 / 10)) ]"
  maximise_main_window remove
  main_window_filled_after restored "[ \${w}x\$h = $opened ]"
  xdotool windowsize "$host" $((${opened%x*} * 3 / 4)) $((${opened#*x} * 3 / 4))
  main_window_filled_after shrunk "[ \$w -lt ${opened%x*} ] && [ \$h -lt ${opened#*x} ]"
fi
if [ "$unwritable" = 1 ]; then
  rm -rf "$run/blocked"
  printf 'not a folder\n' > "$run/blocked"
  # A match whose chosen folder is away goes to the default one: it is
  # blocked the same way, so that the match has nowhere to go.
  rm -rf "$XDG_DATA_HOME/yonu/recordings"
  printf 'not a folder\n' > "$XDG_DATA_HOME/yonu/recordings"
fi

stop_yonu() {
  step="yonu exit"
  kill -"$quit_signal" "$yonu_pid"
  code=0
  for _ in $(seq 1 1200); do
    kill -0 "$yonu_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$yonu_pid" 2>/dev/null; then
    kill -KILL "$yonu_pid"
    fail "$step: yonu did not end within 120 s"
  fi
  wait "$yonu_pid" || code=$?
  [ "$code" = 0 ] || fail "$step: yonu exited with $code"
  wait_log "[Yonu] Encerrado." 1
}

driver=("$bin/yonu-match-driver" --lcu-port="$lcu_port" --lcu-password="$lcu_password"
        --fixture="$match_fixture"
        --game="$bin/League of Legends.exe" --game-fixture="$root/tests/league/fixtures/live_game.json"
        --shot="$run/mid-match.png" ${game_tone:+--game-tone="$game_tone"})

# A program of the user's playing its own sound all through the match.
"$bin/yonu_fake_game_window" --no-window --tone-hz "$other_tone" > "$run/other-sound.out" 2>&1 &
pids+=($!)

# --cover-and-minimise: the user's "desktop" (brown) under everything from
# the start; once the recording runs, a grey window over the whole screen,
# then the game minimised, then back.
if [ "$cover" = 1 ]; then
  size=$(xdpyinfo | awk '/dimensions:/ {print $2}')
  "$bin/yonu_fake_game_window" --shape title --title "Desktop" --x 0 --y 0 --width "${size%x*}" \
    --height "${size#*x}" --solid 804020 < /dev/null > "$run/desktop.out" 2>&1 &
  pids+=($!)
  (
    for _ in $(seq 1 600); do
      grep -qF "[Yonu] Recording started" "$run/yonu-debug.log" 2>/dev/null && break
      sleep 0.1
    done
    sleep 3
    "$bin/yonu_fake_game_window" --shape title --title "Private" --x 0 --y 0 --width "${size%x*}" \
      --height "${size#*x}" --solid 808080 < /dev/null > "$run/cover.out" 2>&1 &
    cover_pid=$!
    sleep 4
    kill "$cover_pid" 2>/dev/null || true
    sleep 2
    game=$(xdotool search --name '^League of Legends \(TM\) Client$' 2>/dev/null | head -1)
    echo "minimising the game window ${game:-(not found)}" > "$run/cover-steps.out"
    [ -n "$game" ] && xdotool windowunmap "$game"
    sleep 4
    [ -n "$game" ] && xdotool windowmap "$game"
    echo "game window back" >> "$run/cover-steps.out"
  ) &
  pids+=($!)
fi

# No frame of the recording holds the grey window laid over the game nor the
# brown desktop under it; some hold the game.
check_covered() {
  LC_ALL=C python3 - "$1" "$bin/ffmpeg" <<'PY'
import subprocess, sys
video, ffmpeg = sys.argv[1:3]
raw = subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-i", video, "-map", "0:v:0", "-vf",
                      "scale=64:36:flags=neighbor", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"],
                     stdout=subprocess.PIPE, check=True).stdout
size = 64 * 36 * 3
frames = [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]
def share(f, rgb, tol=20):
    hits = sum(1 for i in range(0, size, 3) if all(abs(f[i + k] - rgb[k]) <= tol for k in range(3)))
    return hits / (64 * 36)
shown = 0
for n, f in enumerate(frames):
    for name, rgb in (("the covering window", (128, 128, 128)), ("the desktop", (128, 64, 32))):
        if share(f, rgb) > 0.02:
            sys.exit(f"frame {n} of {len(frames)} shows {name}")
    shown += share(f, (0, 0, 0), 24) < 0.5
print(f"covered and minimised: {len(frames)} frames, {shown} with a picture, none of another window")
sys.exit(0 if shown >= 10 else f"only {shown} frames hold a picture")
PY
}

# Which way the engine took the game's picture, from its own log lines (on
# the program's standard error).
capture_path() {
  local video
  video=$(grep -F '[yonu-recorder] Video: game picture' "$run/yonu.out" | tail -1 | sed 's/^.*Video: //')
  if grep -qF '[yonu-recorder] Recording started -> ' "$run/yonu.out"; then
    echo "${video:-game window composited on the canvas}"
  fi
}

# The engine found the game window and read frames of its own picture (X
# Composite), not the screen at its place: the line comes with the first
# frame read from a window found, naming the window and its process, never
# when the engine only looks for one.
own_picture_or_fail() {
  [ "$accept_fallback" = 1 ] && grep -qF "[Yonu] Recording started (ffmpeg fallback): " "$run/yonu-debug.log" && return 0
  for _ in $(seq 1 50); do
    grep -qF "Game video: the game window's own picture (X Composite): window 0x" "$run/yonu.out" && return 0
    sleep 0.1
  done
  fail "recording: the engine did not read the game window's own picture ($(grep -F 'Game video: ' "$run/yonu.out" | tail -1 | sed 's/^.*Game video: //'))"
}

step="match"
echo "== $step"
if [ "$mid_match" = 1 ]; then
  "${driver[@]}" > "$run/driver.out" 2>&1 &
  driver_pid=$!
  pids+=($driver_pid)
  wait_log "[Yonu] Recording started (game loaded): " 60
  if grep -qF "[Yonu] Recording started (ffmpeg fallback): " "$run/yonu-debug.log" && [ "$accept_fallback" = 0 ]; then
    fail "recorder: yonu-recorder did not record the match (the FFmpeg fallback did)"
  fi
  echo "capture path: $(capture_path)"
  own_picture_or_fail
  sleep 3
  echo "== quitting yonu in the middle of the match (SIG$quit_signal)"
  stop_yonu
  kill "$driver_pid" 2>/dev/null || true
  # The driver's game is a child of its own: it goes too.
  game_pid=$(sed -n 's/^jogo iniciado (pid \([0-9]*\)).*/\1/p' "$run/driver.out" | head -1)
  [ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null || true
  wait_log "[Yonu] Encerrando pipeline in-game: programa encerrando" 1
  shopt -s nullglob
  videos=("$rec_dir"/*.mp4 "$rec_dir"/*.mkv)
  [ ${#videos[@]} -ge 1 ] || fail "recording: none was left after SIG$quit_signal"
  for v in "${videos[@]}"; do
    [ -s "$v" ] || fail "recording: empty: $v"
    [ -f "${v%.*}.json" ] || fail "recording: no sidecar after SIG$quit_signal: $v"
    echo "recording: $v with its sidecar"
  done
  if [ "$accept_fallback" = 0 ]; then
    [ ${#videos[@]} -eq 1 ] || fail "recording: expected one recording of the match, found ${#videos[@]}"
    # Written up to the quit: the picture is the game's to its end.
    LC_ALL=C python3 "$root/scripts/lib/check_recording.py" "${videos[0]}" --ffmpeg="$bin/ffmpeg" ||
      fail "recording: the picture is not the game's: ${videos[0]}"
  fi
  exit 0
fi

"${driver[@]}" > "$run/driver.out" 2>&1 || fail "$step: the simulated match failed (see $run/driver.out)"
step="recorder start"
wait_log "[Yonu] LoL.exe detected — spawning recorder." 5

# Why the engine did not record: the recorder control's last word on it.
engine_failure() {
  grep -E '\[Yonu\] (yonu-recorder\.exe not found|exe_dir_w\(\)|Failed to create recorder subprocess|Subprocess did not send ready|yonu-recorder\.exe sem "ready"|Subprocess reports OBS NOT initialized|Failed to send (start|configure) command|No response from subprocess for start|Subprocess start failed|Subprocess (error|exit)|Recorder engine)' \
    "$run/yonu-debug.log" | tail -1 | sed 's/^.*\(\[Yonu\]\)/\1/'
}

step="recording"
if ! grep -qF "[Yonu] Recording started" "$run/yonu-debug.log"; then
  why=$(grep -E '\[Yonu\] (Failed to create output directory|Not enough free disk space|FFmpeg fallback unavailable)' \
    "$run/yonu-debug.log" | tail -1 | sed 's/^.*\(\[Yonu\]\)/\1/')
  [ -n "$why" ] || why=$(engine_failure)
  fail "$step: the match was not recorded${why:+ ($why)}"
fi
fallback=0
if grep -qF "[Yonu] Recording started (ffmpeg fallback): " "$run/yonu-debug.log"; then
  fallback=1
  why=$(engine_failure)
  echo "recording made by the FFmpeg fallback, not by yonu-recorder: ${why:-no reason in the log}"
fi

step="upload and clip"
echo "== after the match: upload and clip asked for by the page"
wait_page '/|/home|/postgame' recordingFinished 'd["path"]' 60
wait_page '/|/home|/postgame' uploadQueue \
  'any(j.get("kind") == "match" and j.get("state") == "completed" for j in d["jobs"])' 120
wait_page '/|/home|/postgame' clipGenerated 'True' 120
xdotool search --class '^Yonu$' >/dev/null 2>&1 &&
  import -window root "$run/end-of-match.png" >/dev/null 2>&1 || true

# The match was played under the manager only if it lasted the whole match.
if [ -n "$wm_pid" ] && ! kill -0 "$wm_pid" 2>/dev/null; then
  fail "window manager: $window_manager ended during the match: $(tail -20 "$run/wm/wm.log")"
fi

echo "== quitting yonu"
stop_yonu

step="recording check"
echo "== checking what the match left"
shopt -s nullglob
videos=("$rec_dir"/*.mp4 "$rec_dir"/*.mkv)
[ ${#videos[@]} -eq 1 ] || fail "$step: expected one recording of the match, found ${#videos[@]}"
v=${videos[0]}
ffprobe -v error "$v" >/dev/null 2>&1 || fail "$step: the recording cannot be read: $v"
codecs=$(ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 "$v" | sort | tr '\n' ' ')
if [ "$fallback" = 1 ]; then
  # The fallback records the game's picture only.
  [ "$codecs" = "h264 " ] || fail "$step: codecs of the fallback recording: $codecs"
else
  [ "$codecs" = "aac h264 " ] || fail "$step: the recording has no sound or no picture (codecs: $codecs)"
fi
path=$(capture_path)
echo "capture path: ${path:-none (the FFmpeg fallback recorded)}"
[ "$fallback" = 1 ] || own_picture_or_fail
# What the user sees and hears: the game's window and the game's sound only.
# The fallback records no sound.
if [ "$cover" = 1 ]; then
  cat "$run/cover-steps.out" 2>/dev/null || true
  grep -qF "game window back" "$run/cover-steps.out" 2>/dev/null || fail "$step: the game was never minimised"
  check_covered "$v" || fail "$step: the recording shows what was over or under the game: $v"
elif [ "$fallback" = 1 ]; then
  LC_ALL=C python3 "$root/scripts/lib/check_recording.py" "$v" --ffmpeg="$bin/ffmpeg" ||
    fail "$step: the picture is not the game's: $v"
else
  LC_ALL=C python3 "$root/scripts/lib/check_recording.py" "$v" --ffmpeg="$bin/ffmpeg" \
    --game-hz="${game_tone:-440}" --other-hz="$other_tone" ||
    fail "$step: the recording does not show and sound as the game did: $v"
fi
side="${v%.*}.json"
[ -f "$side" ] || fail "$step: the recording has no sidecar: $side"
d=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$v")
# The recording runs from the game's first live event (later when the engine
# is slow to come up, as in a sanitised build) to its end, and the video
# lasts as long as the recorder ran. An optimised build must hold at least
# half the game.
min=3
[ "$accept_fallback" = 1 ] || min=$((game_seconds / 2))
[ "$cover" = 1 ] && [ "$fallback" = 1 ] ||
LC_ALL=C python3 - "$d" "$side" "$min" "$game_seconds" <<'PY' || fail "$step: the recording lasts ${d} s for a game of ${game_seconds} s"
import json, sys
d, side, low, game = float(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
on = json.load(open(side))["durationMs"] / 1000.0
# A loaded machine makes the capture start late, never run long.
sys.exit(0 if low <= d <= game + 4 and on / 2 <= d <= on + 3 else 1)
PY
LC_ALL=C python3 - "$side" <<'PY' || fail "$step: the sidecar does not describe the match: $side"
import json, sys
s = json.load(open(sys.argv[1]))
names = [e.get("eventName") for e in s["events"]]
assert "GameStart" in names and "ChampionKill" in names, names
assert all("videoOffsetMs" in e for e in s["events"])
assert s["gameId"] == 754 and s["platformId"] == "BR1" and s["matchId"] == "BR1_754", s
assert isinstance(s.get("audioTracks", []), list)
PY
[ -s "${v%.*}.jpg" ] || fail "$step: no thumbnail: ${v%.*}.jpg"
page_saw '/overlay' overlayCommand 'd == {"action": "start"}' || fail "$step: the overlay never got overlayCommand start"
page_saw '/|/home|/postgame' recordingFinished "d == {'path': '$v'}" ||
  fail "$step: the main page never got recordingFinished with $v"
python3 - "$XDG_DATA_HOME/yonu/upload-queue.json" <<'PY' || fail "$step: the upload queue holds no finished upload of the match"
import json, sys
q = json.load(open(sys.argv[1]))
jobs = q["jobs"] if isinstance(q, dict) else q
assert any(j.get("kind") == "match" and j.get("matchId") == "BR1_754" and j.get("state") == "completed" for j in jobs), jobs
PY
clips=("$rec_dir"/clips/*.mp4 "$rec_dir"/clips/*.webm)
[ ${#clips[@]} -ge 1 ] || fail "$step: no clip was cut into $rec_dir/clips"

echo
echo "== summary"
for line in "[Yonu] Login — ligando LCU polling." "[Yonu] All services started. Entering message loop..." \
            "[Yonu] League Client detectado!" "[Yonu] LoL.exe detected — spawning recorder." \
            "[Yonu] Recording started" "[Yonu] Gravacao encerrada (" "[Yonu] Encerrado."; do
  grep -F -- "$line" "$run/yonu-debug.log" | head -1 || true
done
echo "yonu exit code: $code"
echo "events the pages got: $(grep -vc '"name":"__load"' "$run/events.jsonl" 2>/dev/null || true)"
echo "recording: $v (${d} s of a ${game_seconds} s game; codecs: $codecs; capture: ${path:-FFmpeg fallback})"
echo "  sidecar: $side ($(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1])).get("events",[])))' "$side") events)"
echo "  thumbnail: ${v%.*}.jpg"
for c in "${clips[@]}"; do echo "clip: $c"; done
[ -f "$run/main-window.png" ] && echo "screenshot of the main window showing its page: $run/main-window.png"
if [ -f "$run/mid-match.png" ]; then
  echo "screenshot of the screen in the middle of the match: $run/mid-match.png"
else
  echo "no screenshot of the middle of the match: the driver could not take it (see $run/driver.out)"
fi
if [ -f "$run/end-of-match.png" ]; then
  echo "screenshot after the match: $run/end-of-match.png"
else
  echo "no screenshot after the match: the screen could not be read on $DISPLAY"
fi
echo "log: $run/yonu-debug.log"
if [ "$fallback" = 1 ]; then
  [ "$accept_fallback" = 1 ] || fail "recorder: yonu-recorder did not record the match (the FFmpeg fallback did)"
  echo "passed: the match was recorded by the FFmpeg fallback, uploaded and clipped"
else
  echo "passed: the match was recorded by yonu-recorder, uploaded and clipped"
fi
