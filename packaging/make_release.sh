#!/usr/bin/env bash
# Makes the release packages from a build's portable folder:
#
#   OUT/QEVEncoderPortable_{version}.zip     the portable program, folder "portable"
#   OUT/qev-encoder_{version}_{arch}.deb     the Debian package (/opt/qev_encoder, and
#                                             the watch's user service)
#   OUT/service/latest/linux/...             the tree the web service serves:
#       current_version.txt
#       portable/QEVEncoderPortable_{version}.zip
#       installer/QEVEncoder_DEB_{version}.zip   (the .deb, under the name the
#                                                 updater downloads it by)
#
# Each of these files gets its signature beside it, {file}.sig: one line, the
# base64 of the raw Ed25519 signature, made with the private release key.
#
# Usage: make_release.sh --portable-dir DIR --out DIR --signing-key FILE [--version TEXT]
#
# The signing key is a PEM Ed25519 private key, --signing-key or else the
# file named by QEV_RELEASE_SIGNING_KEY; it never belongs in the repository.
# The version is --version, or else the portable folder's current_version.txt.
# Everything is built in a temporary folder first; the output folder is only
# written once every package is complete, so a failure leaves it untouched.
set -euo pipefail

# The desktop entry template, the icon and debian/ live beside this script.
packaging_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)

# The files the program needs beside it. Anything else in the portable folder
# (a theme the developer saved while trying the build) is not shipped.
programs=(QEV_Encoder_Portable QEV_Encoder_Updater qev_batch)
tools=(ffmpeg ffprobe)
executables=("${programs[@]}" "${tools[@]}")
# Our own programs carry the build's debug information (a build with it is
# twenty times the size); users get them stripped, as Debian ships its own
# ffmpeg and ffprobe.
stripped=("${programs[@]}")

die() {
  echo "make_release: $*" >&2
  exit 1
}

usage() {
  echo "usage: make_release.sh --portable-dir DIR --out DIR --signing-key FILE [--version TEXT]" >&2
  exit "${1:-2}"
}

# Leading and trailing white space removed, as the program reads the file.
trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  text=${text%"${text##*[![:space:]]}"}
  printf '%s' "$text"
}

portable_dir=""
out_dir=""
version=""
version_given=false
signing_key=${QEV_RELEASE_SIGNING_KEY-}
while (($#)); do
  case "$1" in
    --portable-dir | --out | --version | --signing-key)
      (($# >= 2)) || usage
      case "$1" in
        --portable-dir) portable_dir=$2 ;;
        --out) out_dir=$2 ;;
        --signing-key) signing_key=$2 ;;
        --version) version=$2 version_given=true ;;
      esac
      shift 2
      ;;
    -h | --help) usage 0 ;;
    *)
      echo "make_release: unknown argument: $1" >&2
      usage
      ;;
  esac
done
[[ -n $portable_dir && -n $out_dir ]] || usage
[[ -n $signing_key ]] || die "no signing key (--signing-key FILE or QEV_RELEASE_SIGNING_KEY): every release is signed"
[[ -f $signing_key && -r $signing_key ]] || die "cannot read the signing key $signing_key"

# Everything below works on absolute paths: the script may be started from
# any folder, and the packaging steps change into the staging folders.
[[ -d $portable_dir ]] || die "no portable folder at $portable_dir"
portable_dir=$(cd "$portable_dir" && pwd -P)
out_dir=$(realpath -m -- "$out_dir")

if ! $version_given; then
  [[ -f $portable_dir/current_version.txt ]] || die "no current_version.txt in $portable_dir (or give --version)"
  version=$(trim "$(<"$portable_dir/current_version.txt")")
fi
# The version goes into file names and into the package's control file.
[[ $version =~ ^[A-Za-z0-9.+~-]+$ ]] ||
  die "version '$version' may only hold letters, digits and . + ~ -"
if ! why=$(dpkg --validate-version -- "$version" 2>&1); then
  die "version '$version' is not a valid Debian version: $why"
fi

for tool in zip dpkg-deb dpkg-shlibdeps strip openssl base64; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian packages: zip, dpkg-dev, binutils, openssl, coreutils)"
done
# A key that is no Ed25519 private key would sign nothing the programs accept.
if ! key_text=$(openssl pkey -in "$signing_key" -noout -text 2>&1); then
  die "the signing key $signing_key is not a private key the openssl tool can read"
fi
[[ $key_text == ED25519\ Private-Key* ]] || die "the signing key $signing_key is not an Ed25519 private key"

for name in "${executables[@]}"; do
  # ffmpeg and ffprobe are links to the system's tools in a build: what is
  # shipped is the file they point to.
  [[ -f $portable_dir/$name && -x $portable_dir/$name ]] ||
    die "$portable_dir/$name is missing or not executable (build QEV_Encoder_Portable, QEV_Encoder_Updater and qev_batch)"
done
[[ -f $packaging_dir/qev-encoder.desktop.in && -f $packaging_dir/qev-encoder.svg ]] ||
  die "desktop entry template or icon missing in $packaging_dir"
watch_unit=$packaging_dir/systemd/qev-watch@.service.in
[[ -f $watch_unit ]] || die "the watch's unit template $watch_unit is missing"

arch=$(dpkg --print-architecture)
zip_name="QEVEncoderPortable_${version}.zip"
deb_name="qev-encoder_${version}_${arch}.deb"
service_deb_name="QEVEncoder_DEB_${version}.zip"

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-release.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# Fills the desktop entry template's placeholders. The program runs in its
# own folder; without one (the zip's place is not known here) the entry has
# no Path line.
write_desktop_entry() {
  local exec_path=$1 icon=$2 folder=$3 dest=$4
  local path_line=(-e "s|@QEV_DESKTOP_PATH@|$folder|g")
  [[ -n $folder ]] || path_line=(-e '/^Path=@QEV_DESKTOP_PATH@$/d')
  sed -e "s|@QEV_DESKTOP_EXEC@|$exec_path|g" -e "s|@QEV_DESKTOP_ICON@|$icon|g" "${path_line[@]}" \
    "$packaging_dir/qev-encoder.desktop.in" >"$dest"
  if grep -q '@[A-Z_]*@' "$dest"; then
    die "unfilled placeholder in the desktop entry template"
  fi
}

# The program files, as regular files with fixed modes (cp -L dereferences the
# tool links; modes are set rather than copied, so a build folder's modes or
# a user's umask never reach the packages). With "Debian's tools", ffmpeg and
# ffprobe are scripts that run those of Debian's ffmpeg package instead, so
# that its fixes reach them. Scripts, not links: the updater's copy of the
# program for the user takes regular files only, and the window finds its
# tools beside it alone.
copy_program_files() {
  local dest=$1 tools_as=$2 name
  mkdir -p "$dest"
  for name in "${programs[@]}"; do
    cp -L --preserve=timestamps "$portable_dir/$name" "$dest/$name"
    chmod 0755 "$dest/$name"
  done
  for name in "${tools[@]}"; do
    if [[ $tools_as == "Debian's tools" ]]; then
      # exec keeps the process the program started: its group, its signals.
      printf '#!/bin/sh\nexec /usr/bin/%s "$@"\n' "$name" >"$dest/$name"
      chmod 0755 "$dest/$name"
    else
      cp -L --preserve=timestamps "$portable_dir/$name" "$dest/$name"
      chmod 0755 "$dest/$name"
    fi
  done
  for name in "${stripped[@]}"; do
    strip --strip-unneeded "$dest/$name"
  done
  printf '%s' "$version" >"$dest/current_version.txt"
  chmod 0644 "$dest/current_version.txt"
}

# --- The portable zip -------------------------------------------------------
zip_stage=$work/zip
copy_program_files "$zip_stage/portable" "copied tools"
# Where the user unzips is not known here: the entry names the program and its
# icon without a folder; the README shows how to point it at the real folder.
write_desktop_entry QEV_Encoder_Portable qev-encoder "" "$zip_stage/portable/qev-encoder.desktop"
cp "$packaging_dir/qev-encoder.svg" "$zip_stage/portable/qev-encoder.svg"
chmod 0644 "$zip_stage/portable/qev-encoder.desktop" "$zip_stage/portable/qev-encoder.svg"
chmod 0755 "$zip_stage/portable"

# -X: no owner or extra time fields; no -y: every member is a regular file.
# The members are listed in a fixed order so two runs give the same listing.
(
  cd "$zip_stage"
  members=(portable/)
  while IFS= read -r member; do members+=("$member"); done < <(find portable -type f | LC_ALL=C sort)
  zip -X -q "$work/$zip_name" "${members[@]}"
)

# --- The Debian package -----------------------------------------------------
# dpkg-shlibdeps expects a source tree: debian/control, and the files under
# debian/{package}/.
deb_src=$work/deb
pkg_root=$deb_src/debian/qev-encoder
mkdir -p "$pkg_root/DEBIAN" "$pkg_root/usr/bin" "$pkg_root/usr/share/applications" \
  "$pkg_root/usr/share/icons/hicolor/scalable/apps" "$pkg_root/usr/lib/systemd/user"
copy_program_files "$pkg_root/opt/qev_encoder" "Debian's tools"
install -m 0755 "$packaging_dir/debian/qev_encoder" "$pkg_root/usr/bin/qev_encoder"
install -m 0755 "$packaging_dir/debian/qev_batch" "$pkg_root/usr/bin/qev_batch"
write_desktop_entry /opt/qev_encoder/QEV_Encoder_Portable \
  /usr/share/icons/hicolor/scalable/apps/qev-encoder.svg /opt/qev_encoder \
  "$pkg_root/usr/share/applications/qev-encoder.desktop"
chmod 0644 "$pkg_root/usr/share/applications/qev-encoder.desktop"
install -m 0644 "$packaging_dir/qev-encoder.svg" "$pkg_root/usr/share/icons/hicolor/scalable/apps/qev-encoder.svg"
# The program by its full path under /opt, which finds the tools beside it.
unit=$pkg_root/usr/lib/systemd/user/qev-watch@.service
sed -e "s|@QEV_BATCH@|/opt/qev_encoder/qev_batch|g" "$watch_unit" >"$unit"
if grep -q '@[A-Z_]*@' "$unit"; then
  die "unfilled placeholder in the watch's unit template"
fi
chmod 0644 "$unit"

cat >"$deb_src/debian/control" <<EOF
Source: qev-encoder
Maintainer: QEV Encoder Team <packaging@example.org>

Package: qev-encoder
Architecture: any
EOF

# dpkg-shlibdeps passes over a library outside the system's library folders
# (one found through an RPATH) without a word. Every library the programs load
# must come from an installed Debian package, or a user's machine lacks it.
# ffmpeg's and ffprobe's libraries are the ffmpeg package's care.
declare -A loaded_by=()
for name in "${programs[@]}"; do
  while IFS= read -r line; do
    [[ $line == *" => "* ]] || continue # the vDSO and the loader itself
    soname=${line%% => *}
    soname=${soname#"${soname%%[![:space:]]*}"}
    lib=${line#* => }
    lib=${lib% (*}
    [[ $lib == /* ]] || die "$name needs $soname, which this machine does not have"
    loaded_by[$lib]=$name
  done < <(ldd "$pkg_root/opt/qev_encoder/$name")
done
queries=()
for lib in "${!loaded_by[@]}"; do queries+=("$lib" "$(realpath "$lib")"); done
# Each library is known to dpkg under one of its two names (/lib or /usr/lib),
# so the query always misses some and its exit status says nothing.
packaged=$(dpkg-query -S "${queries[@]}" 2>/dev/null || true)
declare -A known=()
while IFS= read -r line; do
  [[ $line == diversion* ]] || known[${line##*: }]=1
done <<<"$packaged"
for lib in "${!loaded_by[@]}"; do
  [[ -n ${known[$lib]-} || -n ${known[$(realpath "$lib")]-} ]] ||
    die "$lib, loaded by ${loaded_by[$lib]}, belongs to no Debian package: a user's machine would not have it"
done

shlib_args=()
for name in "${programs[@]}"; do
  shlib_args+=("-edebian/qev-encoder/opt/qev_encoder/$name")
done
# A library without a known package is an error here, not a dropped
# dependency: the package would install and then fail to start.
if ! substvars=$(cd "$deb_src" && dpkg-shlibdeps -O "${shlib_args[@]}"); then
  die "dpkg-shlibdeps could not work out the libraries' packages (see above)"
fi
shlibs_depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$substvars")
[[ -n $shlibs_depends ]] || die "dpkg-shlibdeps gave no dependencies: $substvars"
# xdg-open opens the service's web pages; the ffmpeg package holds the tools
# the scripts in /opt/qev_encoder run.
depends="$shlibs_depends, xdg-utils, ffmpeg"

installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$pkg_root" | cut -f1)
# Filled in bash rather than sed: dependency alternatives hold "|". The quoted
# replacements keep bash from reading "&" in them as the matched text.
control=$(<"$packaging_dir/debian/control.in")
control=${control//@VERSION@/"$version"}
control=${control//@ARCH@/"$arch"}
control=${control//@DEPENDS@/"$depends"}
control=${control//@INSTALLED_SIZE@/"$installed_size"}
[[ $control != *@[A-Z_]*@* ]] || die "unfilled placeholder in debian/control.in"
printf '%s\n' "$control" >"$pkg_root/DEBIAN/control"
chmod 0644 "$pkg_root/DEBIAN/control"

dpkg-deb --root-owner-group --build "$pkg_root" "$work/$deb_name" >/dev/null

# --- The service's tree -----------------------------------------------------
service_stage=$work/service/latest/linux
mkdir -p "$service_stage/portable" "$service_stage/installer"
printf '%s' "$version" >"$service_stage/current_version.txt"
cp "$work/$zip_name" "$service_stage/portable/$zip_name"
cp "$work/$deb_name" "$service_stage/installer/$service_deb_name"

# --- Signatures -------------------------------------------------------------
# Made in the staging folder, so a key that fails leaves the output untouched.
sign() {
  local file=$1 signature
  signature=$(openssl pkeyutl -sign -rawin -inkey "$signing_key" -in "$file" | base64 -w0) ||
    die "cannot sign $file with $signing_key"
  [[ ${#signature} == 88 ]] || die "the signature of $file is not 64 bytes"
  printf '%s\n' "$signature" >"$file.sig"
}
for file in "$work/$zip_name" "$work/$deb_name" "$service_stage/current_version.txt" \
  "$service_stage/portable/$zip_name" "$service_stage/installer/$service_deb_name"; do
  sign "$file"
done

# --- Into the output folder -------------------------------------------------
# Each file is copied under a temporary name and renamed, so a reader never
# sees half a package. The service's "latest" folder is replaced as a whole:
# it holds one version only.
publish() {
  local from=$1 to=$2
  mkdir -p "$(dirname "$to")"
  cp "$from" "$to.partial"
  mv -f "$to.partial" "$to"
  echo "$to"
}

# Each signature is published before its file: a reader who sees a file
# finds its signature too.
publish_signed() {
  publish "$1.sig" "$2.sig"
  publish "$1" "$2"
}

mkdir -p "$out_dir"
publish_signed "$work/$zip_name" "$out_dir/$zip_name"
publish_signed "$work/$deb_name" "$out_dir/$deb_name"
rm -rf -- "$out_dir/service/latest/linux"
publish_signed "$service_stage/current_version.txt" "$out_dir/service/latest/linux/current_version.txt"
publish_signed "$service_stage/portable/$zip_name" "$out_dir/service/latest/linux/portable/$zip_name"
publish_signed "$service_stage/installer/$service_deb_name" "$out_dir/service/latest/linux/installer/$service_deb_name"
