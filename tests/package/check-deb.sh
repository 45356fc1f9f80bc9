#!/bin/sh
# Builds the Debian package from a finished build tree and checks what it holds
# and what it asks for. Usage: check-deb.sh BUILD_DIR
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" > "$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/qofonwex_*_*.deb)
contents=$(dpkg-deb -c "$deb")
info=$(dpkg-deb -I "$deb")
fail=0
for path in ./usr/bin/qofonwex ./usr/bin/dds-emulator ./usr/bin/ddsctl ./usr/share/man/man1/ddsctl.1.gz \
    ./usr/share/bash-completion/completions/ddsctl ./usr/share/qofonwex/tables/square.table ./usr/share/applications/qofonwex.desktop \
    ./usr/share/icons/hicolor/16x16/apps/qofonwex.png ./usr/share/icons/hicolor/48x48/apps/qofonwex.png \
    ./usr/share/icons/hicolor/256x256/apps/qofonwex.png ./usr/share/icons/hicolor/scalable/apps/qofonwex.svg \
    ./usr/share/man/man1/qofonwex.1.gz ./usr/share/man/man1/dds-emulator.1.gz \
    ./usr/share/qofonwex/firmware/dds-firmware.hex ./usr/share/doc/qofonwex/copyright \
    ./usr/share/doc/qofonwex/changelog.gz ./usr/share/metainfo/invalid.users.qofonwex.metainfo.xml \
    ./usr/lib/systemd/system/ddsctl-serve@.service ./usr/libexec/qofonwex/ddsctl-serve; do
  echo "$contents" | grep -q " $path\$" || { echo "missing from the package: $path"; fail=1; }
done
for field in 'Package: qofonwex' "Architecture: $(dpkg --print-architecture)" 'Section: electronics' 'Maintainer: '; do
  echo "$info" | grep -q "^ $field" || { echo "control lacks: $field"; fail=1; }
done
# Dependencies come from the shared libraries the programs link.
for lib in libqt5serialport5 libqt5widgets5 libqt5core5a libc6 libavahi-client3; do
  echo "$info" | grep '^ Depends:' | grep -q "$lib" || { echo "Depends lacks $lib"; fail=1; }
done
# A default install starts no daemon on the machine's interfaces: rpcbind (and
# the netbase it needs) and avahi-daemon only suggested; what the window and
# the firmware use, recommended.
field() { echo "$info" | sed -n "s/^ $1: //p" | tr ',' '\n' | sed 's/^ *//; s/ .*//'; }
for daemon in rpcbind avahi-daemon; do
  field Recommends | grep -qx "$daemon" && { echo "Recommends names $daemon"; fail=1; }
done
for suggested in rpcbind netbase avahi-daemon; do
  field Suggests | grep -qx "$suggested" || { echo "Suggests lacks $suggested"; fail=1; }
done
for recommended in fonts-dejavu-extra avrdude; do
  field Recommends | grep -qx "$recommended" || { echo "Recommends lacks $recommended"; fail=1; }
done
# apt show names every program the package holds.
for program in ddsctl dds-emulator; do
  echo "$info" | sed -n '/^ Description:/,$p' | grep -q "$program" || { echo "Description lacks $program"; fail=1; }
done
# Nothing from the build or test tree gets in.
if echo "$contents" | grep -E 'tst_|ddssim|/build|\.a$'; then echo "build files in the package"; fail=1; fi

root="$out/root"
dpkg-deb -x "$deb" "$root"
version=$(echo "$info" | sed -n 's/^ Version: //p')
# One version everywhere: the package, the program, the metadata.
got=$("$root/usr/bin/qofonwex" --version 2>&1) || { echo "qofonwex --version failed: $got"; fail=1; }
[ "$got" = "qofonwex $version" ] || { echo "qofonwex --version says '$got', the package is $version"; fail=1; }
for program in ddsctl dds-emulator; do
  got=$("$root/usr/bin/$program" --version 2>&1) || { echo "$program --version failed: $got"; fail=1; }
  [ "$got" = "$program $version" ] || { echo "$program --version says '$got', the package is $version"; fail=1; }
done
# serve and discover, which ddsctl runs from the libexec folder, are there.
"$root/usr/libexec/qofonwex/ddsctl-serve" serve --help > /dev/null 2>&1 || { echo "ddsctl-serve serve --help failed"; fail=1; }
# --help and --version need no display; Qt's own options stand beside them; an
# unknown option is refused.
bin="$root/usr/bin/qofonwex"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin" --help > /dev/null 2>&1 ||
  { echo "qofonwex --help needs a display"; fail=1; }
got=$("$bin" -platform offscreen -reverse --version 2>&1)
[ "$got" = "qofonwex $version" ] || { echo "qofonwex -platform offscreen -reverse --version says '$got'"; fail=1; }
rc=0
timeout 10 "$bin" -platform offscreen --no-such-option > /dev/null 2>&1 || rc=$?
[ $rc = 1 ] || { echo "an unknown option gives exit code $rc, not 1"; fail=1; }
metainfo="$root/usr/share/metainfo/invalid.users.qofonwex.metainfo.xml"
grep -q "<release version=\"$version\"" "$metainfo" || { echo "metainfo lacks release $version"; fail=1; }
# Every option --help lists is in the man page.
manpage=$(gzip -dc "$root/usr/share/man/man1/qofonwex.1.gz" | sed 's/\\-/-/g')
for option in $("$root/usr/bin/qofonwex" --help | grep -oE '^ +-[^ ]+(, --[^ ]+)?' | tr -d ','); do
  echo "$manpage" | grep -qF -- "$option" || { echo "the man page lacks $option"; fail=1; }
done
# The licence, machine-readable, and in the metadata.
copyright="$root/usr/share/doc/qofonwex/copyright"
head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  { echo "copyright is not machine-readable"; fail=1; }
grep -q '^License: GPL-3+$' "$copyright" || { echo "copyright lacks License: GPL-3+"; fail=1; }
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" || { echo "metainfo lacks the licence"; fail=1; }
# Software centres take the metadata as it validates; its launchable is the desktop entry shipped.
appstreamcli validate --no-net "$metainfo" || { echo "metainfo does not validate"; fail=1; }
desktop=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
[ -f "$root/usr/share/applications/$desktop" ] || { echo "launchable $desktop is not in the package"; fail=1; }
keywords=$(sed -n 's/^Keywords=//p' "$root/usr/share/applications/qofonwex.desktop")
for word in 'signal generator' 'function generator' DDS Arduino audio; do
  echo ";$keywords" | grep -q ";$word;" || { echo "desktop entry lacks keyword: $word"; fail=1; }
done
lintian --fail-on error "$deb" || { echo "lintian reports errors"; fail=1; }
[ $fail = 0 ] && echo "package ok: $(basename "$deb")"
exit $fail
