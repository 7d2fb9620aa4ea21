# Shared by the set-up scripts (sourced, not run). The caller sets SETUP_NAME first.

die() { echo "${SETUP_NAME:-setup}: $*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "need root (or sudo) to run: $*"; fi
}

# Installs the named Debian packages, or stops saying which could not be had.
apt_install() {
  [ $# -eq 0 ] && return 0
  command -v apt-get >/dev/null || die "missing $* and no apt-get to install them"
  echo "${SETUP_NAME:-setup}: installing Debian packages: $*" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq \
    || die "apt-get update failed; cannot install $*"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null \
    || die "could not install Debian packages: $*"
}
