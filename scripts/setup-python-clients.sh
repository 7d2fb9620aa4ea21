#!/usr/bin/env bash
# Creates the test-only virtual environments holding the broker's Python client in the
# two versions the tests compare against (credentials files, transfer-tool output), and
# the one with astropy and pyarrow that reads the table exports back.
# They live in a cache outside the clone; a marker per venv makes reruns instant.
set -euo pipefail

CACHE="${PELORN_CACHE:-$HOME/.cache/pelorn}"
die() { echo "setup-python-clients: $*" >&2; exit 1; }

# Debian's python3 needs python3-venv for ensurepip; fall back to the python3 on PATH.
PY=
for cand in /usr/bin/python3 "$(command -v python3 || true)"; do
    if [[ -x "$cand" ]] && "$cand" -c 'import venv, ensurepip' 2>/dev/null; then PY=$cand; break; fi
done
[[ -n "$PY" ]] || die "no python3 with venv support (apt-get install python3-venv)"

# make_venv VERSION COMMAND... : venv with fink-client==VERSION; the commands must exist after.
make_venv() {
    local version=$1; shift
    local venv="$CACHE/venv-fink-client-$version" cmd
    if [[ -f "$venv/.complete" ]]; then
        echo "setup-python-clients: fink-client $version already in $venv"
        return
    fi
    # A venv whose interpreter no longer runs (e.g. python upgraded) is rebuilt from scratch.
    "$venv/bin/python" -c '' 2>/dev/null || { rm -rf "$venv"; "$PY" -m venv "$venv"; } \
        || die "python3 -m venv $venv failed"
    echo "setup-python-clients: installing fink-client==$version into $venv (a few minutes) ..."
    "$venv/bin/pip" install -q "fink-client==$version" \
        || die "pip could not install fink-client==$version (PyPI reachable?)"
    for cmd in "$@"; do
        [[ -x "$venv/bin/$cmd" ]] || die "$venv/bin/$cmd missing after installing fink-client==$version"
    done
    "$venv/bin/python" -c 'import confluent_kafka' || die "confluent_kafka missing in $venv"
    touch "$venv/.complete"
}

# The readers the table exports are checked with: astropy for VOTables, pyarrow (the
# version Arrow C++ comes from) for Parquet files.
TABLE_READERS_VENV="$CACHE/venv-table-readers"
make_table_readers_venv() {
    local venv=$TABLE_READERS_VENV
    if [[ -f "$venv/.complete" ]]; then
        echo "setup-python-clients: astropy and pyarrow already in $venv"
        return
    fi
    "$venv/bin/python" -c '' 2>/dev/null || { rm -rf "$venv"; "$PY" -m venv "$venv"; } \
        || die "python3 -m venv $venv failed"
    echo "setup-python-clients: installing astropy and pyarrow into $venv ..."
    "$venv/bin/pip" install -q "astropy==8.0.2" "pyarrow==26.0.1" \
        || die "pip could not install astropy and pyarrow (PyPI reachable?)"
    "$venv/bin/python" -c 'import astropy.io.votable, pyarrow.parquet' || die "astropy or pyarrow broken in $venv"
    touch "$venv/.complete"
}

mkdir -p "$CACHE"
make_venv 11.0   fink_client_register fink_datatransfer
make_venv 12.3.0 finkctl
make_table_readers_venv
