#!/usr/bin/env bash
# Refreshes the README's screenshots: the window under each built-in theme,
# drawn on a private X server the size of a common laptop screen (1366x768).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh screenshots
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target QEV_Encoder_Portable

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
for _ in $(seq 1 50); do
  if import -window "QEV Batch Video Encoder" "$2" 2>/dev/null; then
    # It shows: give it a moment to finish drawing, then take the picture.
    sleep 2
    import -window "QEV Batch Video Encoder" "$2"
    exit 0
  fi
  sleep 0.2
done
echo "screenshots: the window did not show" >&2
exit 1
INNER

for theme in "Dark Theme" "Light Theme" "Custom Theme"; do
  printf '%s' "$theme" > "$work/app/video_encoder_theme.cfg"
  file="docs/screenshots/$(printf '%s' "${theme%% *}" | tr '[:upper:]' '[:lower:]').png"
  QEV_XVFB_SCREEN=1366x768x24 tests/support/with_xvfb.sh bash "$work/capture.sh" "$work/app" "$PWD/$file"
  echo "screenshots: $file"
done
