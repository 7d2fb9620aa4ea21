#!/usr/bin/env bash
# Installs the Apache Kafka broker jars (Maven Central) into a cache outside the clone,
# so integration tests can run a real single-node broker. Idempotent: a marker file
# records a complete install and a rerun returns at once.
set -euo pipefail

KAFKA_VERSION=4.3.1
LOG4J_VERSION=2.25.4          # same as the log4j-core that kafka_2.13 pulls in
DEP_PLUGIN=org.apache.maven.plugins:maven-dependency-plugin:3.8.1   # Maven 3.8's default (2.8) is too old

CACHE="${PELORN_CACHE:-$HOME/.cache/pelorn}"
DEST="$CACHE/kafka-$KAFKA_VERSION"
MARKER="$DEST/.complete"

SETUP_NAME=setup-kafka
. "$(dirname "$0")/setup-lib.sh"

if [[ -f "$MARKER" ]]; then
    echo "setup-kafka: Kafka $KAFKA_VERSION already in $DEST/libs"
    exit 0
fi

# Java 17 runs the broker, Maven fetches its jars.
missing=()
command -v java >/dev/null || missing+=(openjdk-17-jre-headless)
command -v mvn  >/dev/null || missing+=(maven)
if (( ${#missing[@]} )); then
    apt_install "${missing[@]}"
fi
command -v java >/dev/null || die "java still missing (openjdk-17-jre-headless)"
command -v mvn  >/dev/null || die "mvn still missing (maven)"

# A throw-away pom project whose only purpose is to resolve the broker's runtime class path.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/pom.xml" <<POM
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>pelorn.test</groupId>
  <artifactId>kafka-broker-libs</artifactId>
  <version>1</version>
  <packaging>pom</packaging>
  <dependencies>
    <dependency>
      <groupId>org.apache.kafka</groupId>
      <artifactId>kafka_2.13</artifactId>
      <version>$KAFKA_VERSION</version>
    </dependency>
    <!-- slf4j 1.x binding: without it the broker logs nothing at all -->
    <dependency>
      <groupId>org.apache.logging.log4j</groupId>
      <artifactId>log4j-slf4j-impl</artifactId>
      <version>$LOG4J_VERSION</version>
    </dependency>
  </dependencies>
</project>
POM

# Download into a fresh folder and move it in place only when complete.
rm -rf "$DEST.tmp"
mkdir -p "$DEST.tmp"
echo "setup-kafka: fetching Kafka $KAFKA_VERSION jars from Maven Central ..."
# Maven's output goes to a log shown only on failure (it also emits stray colour codes).
(cd "$work" && mvn -q -B -Dstyle.color=never "$DEP_PLUGIN:copy-dependencies" \
        -DoutputDirectory="$DEST.tmp/libs" -DincludeScope=runtime) >"$work/mvn.log" 2>&1 \
    || { cat "$work/mvn.log" >&2
         die "maven could not fetch org.apache.kafka:kafka_2.13:$KAFKA_VERSION (registry reachable?)"; }
[[ -f "$DEST.tmp/libs/kafka_2.13-$KAFKA_VERSION.jar" ]] \
    || die "kafka_2.13-$KAFKA_VERSION.jar missing after download"

rm -rf "$DEST"
mv "$DEST.tmp" "$DEST"
touch "$MARKER"
echo "setup-kafka: installed $(find "$DEST/libs" -name "*.jar" | wc -l) jars into $DEST/libs"
