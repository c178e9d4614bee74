#!/usr/bin/env bash
# Unpacks PipeWire 1.4 and WirePlumber 0.5 (Debian's bookworm-backports builds) into a private
# prefix, for tests and benchmarks that run the newer stack beside the machine's own. Nothing
# is installed system-wide: the packages are downloaded with a private apt state and unpacked
# with dpkg -x. The mirror is the one the machine's own apt sources use for its release.
#
# Usage: pipewire-stack.sh PREFIX
# PREFIX/usr/... then holds the stack; PREFIX/stack.env the variables that point a daemon or
# a client at it (see pipewire-start.sh --stack). Nothing is done when PREFIX is complete.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 PREFIX" >&2
  exit 64
fi
prefix=$1
version=1.4.2-1~bpo12+1
wp_version=0.5.8-1~bpo12+1
[ -f "$prefix/stack.env" ] && grep -qx "CAT_STACK_VERSION=$version" "$prefix/stack.env" && exit 0

backports=(pipewire pipewire-bin pipewire-pulse pipewire-jack pipewire-alsa libpipewire-0.3-0
  libpipewire-0.3-common libpipewire-0.3-modules libspa-0.2-modules libspa-0.2-jack)
wireplumber=(wireplumber libwireplumber-0.5-0)
# What the backports need beyond what the machine's own PipeWire brings.
from_release=(liblua5.4-0 libebur128-1 libmysofa1)

. /etc/os-release
release=${VERSION_CODENAME:?no release codename in /etc/os-release}
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
  awk -v r="$release" '$2 == r { print $1; exit }')
[ -n "$mirror" ] || { echo "pipewire-stack: no apt source for $release" >&2; exit 69; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cat-stack-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
printf 'deb %s %s main\ndeb %s %s-backports main\n' "$mirror" "$release" "$mirror" "$release" >"$work/sources.list"
apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
apt-get "${apt_private[@]}" -qq update
packages=("${from_release[@]}")
for p in "${backports[@]}"; do packages+=("$p=$version"); done
for p in "${wireplumber[@]}"; do packages+=("$p=$wp_version"); done
(cd "$work/debs" && apt-get "${apt_private[@]}" -qq download "${packages[@]}")

rm -rf "$prefix"
mkdir -p "$prefix"
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$prefix"; done
lib=$prefix/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in "$lib/libpipewire-0.3.so.0" "$lib/libwireplumber-0.5.so.0" "$prefix/usr/bin/pipewire" "$prefix/usr/bin/wireplumber"; do
  [ -e "$f" ] || { echo "pipewire-stack: $f is missing after unpacking" >&2; exit 70; }
done

{
  echo "CAT_STACK_VERSION=$version"
  echo "CAT_STACK_LIB=$lib"
  echo "CAT_STACK_PREFIX=$prefix"
} >"$prefix/stack.env"
echo "pipewire-stack: PipeWire $(LD_LIBRARY_PATH=$lib "$prefix/usr/bin/pipewire" --version 2>/dev/null | sed -n 's/.*libpipewire //p') in $prefix"
