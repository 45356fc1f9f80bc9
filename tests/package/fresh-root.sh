#!/bin/sh
# What `make run` and `make deb` install on a fresh Debian 12 that has only
# what the README assumes (g++, CMake, make, git, sudo): counted by apt-get
# --simulate in a minimal bookworm root made by debootstrap, with the
# Makefile's own package sets. `make deb` installs what the package's build
# needs and nothing of the tests: at most 1.5 times what `make run` installs.
# The root and its package lists are kept in BUILD_DIR/fresh-root, so only the
# first run reaches the archive.
# Usage: fresh-root.sh BUILD_DIR SOURCE_DIR. Exit 77: no root, debootstrap or archive.
set -eu
build=$1
source=$2
SKIP=77
[ "$(id -u)" = 0 ] || { echo "SKIP: debootstrap and chroot need root (sudo make test)"; exit $SKIP; }
command -v debootstrap > /dev/null || [ -x /usr/sbin/debootstrap ] ||
  { echo "SKIP: debootstrap is not installed (make deps)"; exit $SKIP; }
PATH=$PATH:/usr/sbin:/sbin
root=$build/fresh-root/bookworm
if [ ! -e "$root/.made" ]; then
  # The host's own archive for bookworm, as apt here reaches it; else debootstrap's default.
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null | awk '$2 == "bookworm" { print $1; exit }')
  rm -rf "$root"
  mkdir -p "$root"
  log=$build/fresh-root/debootstrap.log
  echo "making a minimal bookworm root in $root"
  if ! debootstrap --variant=minbase bookworm "$root" $mirror > "$log" 2>&1; then
    echo "SKIP: debootstrap could not make a bookworm root: $(tail -n 1 "$log")"
    rm -rf "$root"
    exit $SKIP
  fi
  if ! chroot "$root" apt-get update > "$log" 2>&1; then
    echo "SKIP: the fresh root cannot read the archive's package lists: $(tail -n 1 "$log")"
    rm -rf "$root"
    exit $SKIP
  fi
  touch "$root/.made"
fi

# The Makefile's package sets, as make itself reads them.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'print-%%:\n\t@echo $($*)\n' > "$scratch/print.mk"
set_of() { make -s --no-print-directory -C "$source" -f Makefile -f "$scratch/print.mk" "print-$1"; }
run_deps=$(set_of RUN_DEPS)
deb_deps=$(set_of DEB_DEPS)
all_deps=$(set_of DEPS)
[ -n "$run_deps" ] && [ -n "$deb_deps" ] || { echo "the Makefile names no RUN_DEPS or DEB_DEPS"; exit 1; }

# The packages apt would install into the fresh root, one name a line, sorted,
# as install_missing installs them (no recommends).
installs() {
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install --simulate --no-install-recommends "$@" \
    > "$scratch/simulate.log" 2>&1 || { cat "$scratch/simulate.log" >&2; return 1; }
  sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$scratch/simulate.log" | sort
}
assumed="g++ cmake make git sudo"
installs $assumed > "$scratch/assumed"
# What a set adds to the assumed tools.
adds() { installs $assumed "$@" > "$scratch/with" && comm -23 "$scratch/with" "$scratch/assumed"; }
adds $run_deps > "$scratch/run"
adds $deb_deps > "$scratch/deb"
adds $all_deps > "$scratch/all"
run=$(wc -l < "$scratch/run")
deb=$(wc -l < "$scratch/deb")
echo "on a fresh bookworm with $assumed ($(wc -l < "$scratch/assumed") packages):"
echo "  make run installs $run packages, make deb $deb, make test $(wc -l < "$scratch/all")"
fail=0
# Whole numbers: deb <= 1.5 run.
[ $((2 * deb)) -le $((3 * run)) ] || { echo "make deb installs $deb packages, more than 1.5 x $run"; fail=1; }
# None of the tests' own packages comes in with the package's build (unless
# the programs' build brings it anyway).
for package in $(set_of TEST_DEPS); do
  case " $deb_deps " in *" $package "*) continue ;; esac
  if grep -qx "$package" "$scratch/deb" && ! grep -qx "$package" "$scratch/run"; then
    echo "make deb installs $package, a test tool"
    fail=1
  fi
done
[ $fail = 0 ] && echo "package deps ok"
exit $fail
