#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Unattended, idempotent: packages already present are not touched.
set -euo pipefail

PACKAGES=(
  # build, and the format and clang-tidy checks of the test command
  g++ cmake ninja-build pkg-config clang-format clang-tidy
  # the window: Tcl/Tk through its C API, Xlib for the test helper
  tcl8.6-dev tk8.6-dev libx11-dev
  # libraries (CLI11: the headless front end's command line)
  nlohmann-json3-dev libfmt-dev libutf8proc-dev libcli11-dev
  # the web service (HTTPS), the update archives, the installation identifier
  libcurl4-openssl-dev ca-certificates libzip-dev uuid-dev libexpected-dev
  # what the program keeps between runs: the saved queue and the results of
  # finished files, in one SQLite database
  libsqlite3-dev libsqlitecpp-dev
  # the CRC of a Matroska file's track headers, written again after an edit
  zlib1g-dev
  # the releases' signatures: checked with OpenSSL's library, made (and the
  # test command's key pair) with its command-line tool
  libssl-dev openssl
  # opening the service's pages in the user's browser
  xdg-utils
  # the desktop session: the notice at a run's end and the sleep inhibitor over
  # D-Bus (sd-bus), files dropped from a file manager (Tk's drag and drop)
  libsystemd-dev tkdnd
  # the release packages: the portable zip, the Debian package and its dependencies
  zip dpkg-dev
  # the tests unpack the portable zip as a user would, and check the desktop entries
  unzip desktop-file-utils
  # a FUSE file system for the tests of the state database on one (its journal)
  bindfs
  # the tools the program drives
  ffmpeg
  # tests and benchmarks; the tests' HTTPS server and its test authority
  googletest libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  # the desktop tests' private session and system buses
  dbus-daemon
  # the farm tests spread workers with GNU parallel
  parallel
  # the tests check the watch's systemd user unit with systemd-analyze and
  # resolve its instance names with systemd-escape
  systemd
  # the fuzz targets: clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  # running a test as another user, a private mount namespace; calls a file
  # system refuses, refused to a test's child
  util-linux mount libseccomp-dev
  # fonts Tk draws text and the logs' marker characters with (one-colour
  # emoji glyphs, which Tk's font drawing handles)
  fonts-dejavu-core fonts-symbola
)

# Extra groups, named on the command line: "screenshots" adds the tool that
# scripts/screenshots.sh finds and captures the window with.
for group in "$@"; do
  case "$group" in
    screenshots) PACKAGES+=(imagemagick x11-utils) ;;
    *) echo "setup: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
