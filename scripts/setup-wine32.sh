#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes 32-bit wine ready for the windows-x86 tests, and prints the folder of its `wine` and
# `wineserver` commands on the last line of its output.
#
#   setup-wine32.sh [FOLDER]      (as root; FOLDER defaults to $KVT_WINE32_DIR, else
#                                  /var/cache/kvtconvert-wine32)
#   setup-wine32.sh --runs-i386   succeeds where the machine runs 32-bit x86 code itself
#
# Where the machine runs 32-bit x86 code itself and Debian's wine32:i386 is installed, that wine is
# used as it is. Otherwise wine32:i386 runs under qemu-i386 from qemu-user 10 (bookworm-backports;
# bookworm's own 7.2 mishandles mmap(MAP_FIXED_NOREPLACE), on which wine depends), without touching
# the machine's packages or apt sources:
# - apt-get, with lists, cache and sources of its own (the machine's Debian sources plus the
#   backports suite) and an empty package database, downloads wine32:i386 with everything it
#   depends on, and qemu-user; dpkg-deb -x unpacks them into FOLDER/root.
# - The two steps of the packages' scripts that wine needs are done on that tree: libwine's
#   built-in copy of zlib1.dll, and ldconfig's cache (without it wine finds no FreeType).
# - A binfmt_misc entry (kvtconvert-i386, flag F) runs every i386 ELF program through that
#   qemu-i386: wine starts its children by executing its i386 loader. The same entry runs the
#   32-bit Linux tests.
# - FOLDER/bin/wine and FOLDER/bin/wineserver run the loader and the 32-bit server with
#   QEMU_LD_PREFIX=FOLDER/root, so that a program sees the rest of the machine as it is.
# A second run reuses what the first downloaded and unpacked; it only registers the binfmt entry
# again where the machine has lost it (at a reboot).
set -euo pipefail

say() { echo "setup-wine32: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# Whether this machine runs a 32-bit x86 program itself: a minimal one, written byte by byte so
# that no 32-bit compiler or library is needed, calls exit(0) through int 0x80. Some hypervisors
# refuse 32-bit code segments whatever the kernel offers ("Exec format error").
runs_i386_natively() {
  local probe status
  probe=$(mktemp)
  # ELF header, one PT_LOAD program header at 0x08048000, and the code at offset 0x54:
  # mov eax, 1; xor ebx, ebx; int 0x80.
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$probe"
  printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' >>"$probe"
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' >>"$probe"
  printf '\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08' >>"$probe"
  printf '\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00' >>"$probe"
  printf '\x00\x10\x00\x00\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >>"$probe"
  chmod +x "$probe"
  status=0
  # Run with our own binfmt entry out of the way, which would otherwise emulate it.
  if [ -e /proc/sys/fs/binfmt_misc/kvtconvert-i386 ]; then
    echo 0 >/proc/sys/fs/binfmt_misc/kvtconvert-i386
    "$probe" 2>/dev/null || status=$?
    echo 1 >/proc/sys/fs/binfmt_misc/kvtconvert-i386
  else
    "$probe" 2>/dev/null || status=$?
  fi
  rm -f "$probe"
  [ "$status" -eq 0 ]
}

[ "$(id -u)" -eq 0 ] || die "must run as root (it registers a binfmt_misc entry)"

# write_wrappers WHAT ENV ROOT: $folder/bin/wine and $folder/bin/wineserver, which start the wine
# loader and the 32-bit server below ROOT with ENV. Both set WINEARCH=win32 and name the 32-bit
# server: without them a new prefix is made for 64-bit wine wherever wine64 is installed too, and
# the 32-bit server then refuses it ("is a 64-bit installation"). Each is written under a new name
# and moved into place, so that an older link at the name is replaced, never written through.
write_wrappers() {
  local what=$1 env=$2 root=$3 command
  mkdir -p "$folder/bin"
  for command in wine:usr/lib/wine/wine wineserver:usr/lib/wine/wineserver32; do
    cat >"$folder/bin/${command%%:*}.new" <<EOF
#!/bin/sh
# $what, made by setup-wine32.sh.
export ${env}WINEARCH=win32 WINESERVER="${root}usr/lib/wine/wineserver32"
exec "$root${command#*:}" "\$@"
EOF
    chmod +x "$folder/bin/${command%%:*}.new"
    mv -T "$folder/bin/${command%%:*}.new" "$folder/bin/${command%%:*}"
  done
}

if [ "${1:-}" = --runs-i386 ]; then
  runs_i386_natively
  exit
fi

folder=${1:-${KVT_WINE32_DIR:-/var/cache/kvtconvert-wine32}}
if [ "$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null)" = "install ok installed" ] &&
  runs_i386_natively; then
  say "this machine runs 32-bit code: using Debian's wine32 as installed"
  write_wrappers "Debian's 32-bit wine" "" /
  echo "$folder/bin"
  exit 0
fi

root=$folder/root
if [ ! -e "$folder/ready" ]; then
  apt_dir=$folder/apt
  mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,parts,state}
  : >"$apt_dir/state/status"
  # The machine's own Debian sources, and the backports suite of the same mirror.
  sources=$apt_dir/parts/machine.sources
  cat /etc/apt/sources.list.d/*.sources >"$sources" 2>/dev/null || : >"$sources"
  grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    >"$apt_dir/parts/machine.list" 2>/dev/null || true
  mirror=$(grep -hoE 'https?://[^ ]*/debian/?( |$)' "$sources" "$apt_dir/parts/machine.list" |
    head -n 1 | tr -d ' ')
  [ -n "$mirror" ] || die "no Debian mirror in the machine's apt sources"
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
  cat >"$apt_dir/parts/backports.sources" <<EOF
Types: deb
URIs: ${mirror%/}
Suites: $codename-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  options=(-o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/state/status"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=/dev/null"
    -o "APT::Architectures::=amd64" -o "APT::Architectures::=i386"
    -o "APT::Install-Recommends=false" -o "Debug::NoLocking=true")
  apt=(apt-get -q "${options[@]}")

  say "reading the package lists ($codename and $codename-backports)"
  "${apt[@]}" update >&2 || die "apt-get update failed with the sources in $apt_dir/parts"
  policy=$(apt-cache "${options[@]}" policy qemu-user 2>/dev/null)
  grep -q " $codename-backports/" <<<"$policy" ||
    die "$codename-backports cannot be reached, or has no qemu-user: see $apt_dir/parts"
  say "downloading wine32:i386 and what it needs, and qemu-user from $codename-backports"
  "${apt[@]}" install -y --download-only wine32:i386 "qemu-user/$codename-backports" >&2 ||
    die "the download failed"

  rm -rf "$root.new"
  mkdir -p "$root.new"
  for deb in "$apt_dir"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$root.new"
  done

  # libwine's maintainer script makes zlib1.dll (from libz-mingw-w64) a built-in DLL of wine's.
  zlib=$(ls "$root.new"/usr/i686-w64-mingw32/lib/zlib*.dll 2>/dev/null | head -n 1)
  [ -n "$zlib" ] || die "no zlib1.dll among the downloaded packages"
  out=$root.new/usr/lib/i386-linux-gnu/wine/i386-windows/$(basename "$zlib")
  {
    head -c 64 "$zlib"
    printf 'Wine builtin DLL'
    head -c 16 /dev/zero
    tail -c +97 "$zlib"
  } >"$out"
  # ldconfig's cache of the tree, where the i386 loader looks for libraries by name.
  echo 'include /etc/ld.so.conf.d/*.conf' >"$root.new/etc/ld.so.conf"
  ldconfig -r "$root.new"

  [ -x "$root.new/usr/bin/qemu-i386" ] || die "qemu-user has no qemu-i386"
  [ -x "$root.new/usr/lib/wine/wine" ] || die "wine32 has no /usr/lib/wine/wine"
  rm -rf "$root"
  mv "$root.new" "$root"
  touch "$folder/ready"
fi

write_wrappers "32-bit wine under qemu-i386" "QEMU_LD_PREFIX=\"$root\" " "$root/"

# The binfmt_misc entry: i386 ELF executables (type 2 or 3) through qemu-i386, opened now (F), so
# that it also works inside other mount namespaces.
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" ||
  die "binfmt_misc is not available"
qemu=$root/usr/bin/qemu-i386
if [ -e "$binfmt/kvtconvert-i386" ] && ! grep -qx "interpreter $qemu" "$binfmt/kvtconvert-i386"; then
  echo -1 >"$binfmt/kvtconvert-i386"
fi
if [ ! -e "$binfmt/kvtconvert-i386" ]; then
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":kvtconvert-i386:M::$magic:$mask:$qemu:F" >"$binfmt/register"
fi
grep -qx enabled "$binfmt/kvtconvert-i386" || echo 1 >"$binfmt/kvtconvert-i386"
echo "$folder/bin"
