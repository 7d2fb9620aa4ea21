#!/usr/bin/env python3
"""Publishes a Data Transfer topic the way the broker's portal job does, for tests.

Topics: "<topic>_schema" (one partition; one message whose key is the Avro schema as JSON)
and "<topic>" (two partitions; values are schemaless Avro records, keys the topic name).
The records are those of one of the broker's Avro container files (its sample alerts).

Runs in a test-only virtual environment with the broker's client (confluent-kafka, fastavro).
Usage: publish_transfer_topic.py BOOTSTRAP TOPIC AVRO_FILE
Prints one JSON line per record published: {"diaSourceId": ..., "designation": ...}.
"""

import io
import json
import sys

import fastavro
from confluent_kafka import Producer
from confluent_kafka.admin import AdminClient, NewTopic


def main():
    bootstrap, topic, avro_file = sys.argv[1:4]
    with open(avro_file, "rb") as f:
        reader = fastavro.reader(f)
        schema = reader.writer_schema
        records = list(reader)
    parsed = fastavro.parse_schema(schema)

    admin = AdminClient({"bootstrap.servers": bootstrap})
    futures = admin.create_topics([NewTopic(topic + "_schema", 1, 1), NewTopic(topic, 2, 1)])
    for future in futures.values():
        future.result(timeout=60)

    producer = Producer({"bootstrap.servers": bootstrap})
    producer.produce(topic + "_schema", key=json.dumps(schema), value=b"", partition=0)
    for i, record in enumerate(records):
        buf = io.BytesIO()
        fastavro.schemaless_writer(buf, parsed, record)
        producer.produce(topic, key=topic, value=buf.getvalue(), partition=i % 2)
    if producer.flush(60) != 0:
        sys.exit("messages were not delivered")

    for record in records:
        ss = record.get("ssSource") or {}
        print(json.dumps({"diaSourceId": record["diaSourceId"], "designation": ss.get("designation")}))


if __name__ == "__main__":
    main()
