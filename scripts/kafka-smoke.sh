#!/usr/bin/env bash
# Manual check (not CI) that the test broker works end to end: start it in a temp dir,
# create a topic (auto-creation is off) with confluent-kafka's AdminClient, produce and
# consume 3 messages with kcat (Debian's librdkafka, as the program uses), stop it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
CACHE="${PELORN_CACHE:-$HOME/.cache/pelorn}"
PY="$CACHE/venv-fink-client-12.3.0/bin/python"
die() { echo "kafka-smoke: $*" >&2; exit 1; }

command -v kcat >/dev/null || die "kcat missing (apt-get install kcat)"
[[ -x "$PY" ]] || die "$PY missing: run scripts/setup-python-clients.sh"

dir=$(mktemp -d)
trap '"$here/test-broker" stop "$dir"; rm -rf "$dir"' EXIT
eval "$("$here/test-broker" start "$dir")"    # sets BOOTSTRAP
topic=smoke

"$PY" - "$BOOTSTRAP" "$topic" <<'PYEOF'
import sys
from confluent_kafka.admin import AdminClient, NewTopic
admin = AdminClient({"bootstrap.servers": sys.argv[1]})
for f in admin.create_topics([NewTopic(sys.argv[2], num_partitions=1, replication_factor=1)]).values():
    f.result(timeout=30)   # raises if the broker refused
PYEOF

printf 'one\ntwo\nthree\n' | kcat -P -b "$BOOTSTRAP" -t "$topic"
got=$(timeout 30 kcat -C -b "$BOOTSTRAP" -t "$topic" -o beginning -c 3 -e -q)
[[ "$got" == $'one\ntwo\nthree' ]] || die "consumed '$got' instead of one/two/three"
echo "kafka-smoke: OK (3 messages through $topic on $BOOTSTRAP)"
