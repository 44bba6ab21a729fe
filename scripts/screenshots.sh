#!/usr/bin/env bash
# Refreshes the README's screenshots: the window under each built-in theme,
# once in the middle of a run (speed and time left under the bars) and the
# Queue tab with files in it, drawn on a private X server the size of a
# common laptop screen (1366x768); the Queue tab on a large one (1920x1080) too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh screenshots
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target QEV_Encoder_Portable screenshot_run screenshot_queue

# A copy of the portable folder, so the theme chosen here stays out of the real one.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a build/portable "$work/app"
rm -f "$work/app/video_encoder_theme.cfg" "$work/app/custom_theme.json"
mkdir -p docs/screenshots

cat > "$work/capture.sh" <<'INNER'
#!/usr/bin/env bash
# Runs on the private X server: start the program, let it draw, capture its window.
set -euo pipefail
"$1/QEV_Encoder_Portable" & program=$!
trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null || true' EXIT
# Find the window by its title first: "import" given a name it cannot find
# falls back to an interactive pick and would wait here for ever.
for _ in $(seq 1 100); do
  id=$(xwininfo -name "QEV Batch Video Encoder" 2>/dev/null | awk '/Window id:/ {print $4}') || true
  if [ -n "${id:-}" ]; then
    # It shows: give it a moment to finish drawing, then take the picture.
    sleep 2
    import -window "$id" "$2"
    exit 0
  fi
  sleep 0.2
done
echo "screenshots: the window did not show" >&2
exit 1
INNER

# The built-in "Custom Theme" equals "Light Theme" until the user edits it, so
# its picture shows colours as the editor would save them.
custom='{"bg": "#f3efe6", "fg": "#2b2118", "btn": "#e2d6c0", "progress": "#b5651d", "tab_active_bg": "#f9f6f0", "tab_inactive_bg": "#d8ccb4", "tab_active_fg": "#2b2118", "tab_inactive_fg": "#5a4a3a", "entry_bg": "#fffdf8", "info_text": "#8a3b12"}'

for theme in "Dark Theme" "Light Theme" "Custom Theme"; do
  printf '%s' "$theme" > "$work/app/video_encoder_theme.cfg"
  if [ "$theme" = "Custom Theme" ]; then printf '%s' "$custom" > "$work/app/custom_theme.json"; fi
  file="docs/screenshots/$(printf '%s' "${theme%% *}" | tr '[:upper:]' '[:lower:]').png"
  QEV_XVFB_SCREEN=1366x768x24 tests/support/with_xvfb.sh bash "$work/capture.sh" "$work/app" "$PWD/$file"
  echo "screenshots: $file"
done

# A run in progress: three generated clips, converted by the real ffmpeg
# reading them no faster than they play (-re), so the picture is taken while
# the first one encodes, as soon as both lines under the bars show.
mkdir -p "$work/clips"
for n in 1 2 3; do
  ffmpeg -v error -f lavfi -i "testsrc2=duration=30:size=640x360:rate=25" -c:v libx264 -preset ultrafast \
    "$work/clips/holiday $n.mp4"
done
cp -a "$work/app" "$work/run-app"
printf '%s' "Dark Theme" > "$work/run-app/video_encoder_theme.cfg"
rm -f "$work/run-app/custom_theme.json"
mv "$work/run-app/ffmpeg" "$work/run-app/ffmpeg.real"
cat > "$work/run-app/ffmpeg" <<'INNER'
#!/bin/sh
here=$(dirname "$0")
case "$*" in *' -i '*) exec "$here/ffmpeg.real" -re "$@";; esac
exec "$here/ffmpeg.real" "$@"
INNER
chmod 755 "$work/run-app/ffmpeg"

cat > "$work/capture_run.sh" <<'INNER'
#!/usr/bin/env bash
# Runs on the private X server: start the run, wait for its estimate, capture the window.
set -euo pipefail
driver=$1 app=$2 source=$3 dest=$4 picture=$5
XDG_STATE_HOME="$app/state" "$driver" "$app" "$source" "$dest" > "$app/said" & program=$!
trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  if grep -qx estimating "$app/said"; then
    id=$(xwininfo -name "QEV Batch Video Encoder" | awk '/Window id:/ {print $4}')
    import -window "$id" "$picture"
    exit 0
  fi
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
echo "screenshots: no estimate showed during the run" >&2
exit 1
INNER
file=docs/screenshots/running.png
QEV_XVFB_SCREEN=1366x768x24 tests/support/with_xvfb.sh bash "$work/capture_run.sh" "$PWD/build/tests/screenshot_run" \
  "$work/run-app" "$work/clips" "$work/out" "$PWD/$file"
echo "screenshots: $file"

# The Queue tab with a dozen short clips in it, on the laptop's screen and on a large one.
mkdir -p "$work/queue-clips/Holidays 2024/Mountains"
for n in $(seq 1 12); do
  ffmpeg -v error -f lavfi -i "testsrc2=duration=2:size=640x360:rate=25" -c:v libx264 -preset ultrafast \
    "$work/queue-clips/Holidays 2024/Mountains/day $n on the ridge.mp4"
done
cat > "$work/capture_queue.sh" <<'INNER'
#!/usr/bin/env bash
# Runs on the private X server: fill the queue, wait until it shows, capture the window.
set -euo pipefail
driver=$1 app=$2 picture=$3
shift 3
# A configuration and a state folder of its own, new for each picture: no
# saved queue (the user's, or the last picture's) is offered.
state=$(mktemp -d)
XDG_CONFIG_HOME="$state/config" XDG_STATE_HOME="$state/state" "$driver" "$app" "$@" > "$app/said" & program=$!
trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null || true; rm -rf -- "$state"' EXIT
for _ in $(seq 1 600); do
  if grep -qx ready "$app/said"; then
    id=$(xwininfo -name "QEV Batch Video Encoder" | awk '/Window id:/ {print $4}')
    import -window "$id" "$picture"
    exit 0
  fi
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
echo "screenshots: the queue did not show" >&2
exit 1
INNER
for screen in 1366x768 1920x1080; do
  file=docs/screenshots/queue-$screen.png
  QEV_XVFB_SCREEN=${screen}x24 tests/support/with_xvfb.sh bash "$work/capture_queue.sh" \
    "$PWD/build/tests/screenshot_queue" "$work/app" "$PWD/$file" "$work/queue-clips/Holidays 2024/Mountains"/*.mp4
  echo "screenshots: $file"
done
