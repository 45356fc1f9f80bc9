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
    ./usr/share/bash-completion/completions/ddsctl ./usr/share/applications/qofonwex.desktop \
    ./usr/share/icons/hicolor/16x16/apps/qofonwex.png ./usr/share/icons/hicolor/48x48/apps/qofonwex.png \
    ./usr/share/icons/hicolor/256x256/apps/qofonwex.png ./usr/share/icons/hicolor/scalable/apps/qofonwex.svg \
    ./usr/share/man/man1/qofonwex.1.gz ./usr/share/man/man1/dds-emulator.1.gz \
    ./usr/share/qofonwex/firmware/dds-firmware.hex; do
  echo "$contents" | grep -q " $path\$" || { echo "missing from the package: $path"; fail=1; }
done
for field in 'Package: qofonwex' "Architecture: $(dpkg --print-architecture)" 'Section: electronics' 'Maintainer: '; do
  echo "$info" | grep -q "^ $field" || { echo "control lacks: $field"; fail=1; }
done
# Dependencies come from the shared libraries the programs link.
for lib in libqt5serialport5 libqt5widgets5 libqt5core5a libc6; do
  echo "$info" | grep '^ Depends:' | grep -q "$lib" || { echo "Depends lacks $lib"; fail=1; }
done
# Nothing from the build or test tree gets in.
if echo "$contents" | grep -E 'tst_|ddssim|/build|\.a$'; then echo "build files in the package"; fail=1; fi
[ $fail = 0 ] && echo "package ok: $(basename "$deb")"
exit $fail
