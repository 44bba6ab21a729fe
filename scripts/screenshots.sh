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
