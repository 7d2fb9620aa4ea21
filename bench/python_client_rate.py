"""Reads a topic with the broker's own Python client (fink-client's AlertConsumer poll
loop) and prints "RESULT <count> <alerts per second> <peak RSS MB>" for stream_bench."""
import argparse
import resource
import time
import uuid

from fink_client.consumer import AlertConsumer

p = argparse.ArgumentParser()
p.add_argument("--bootstrap", required=True)
p.add_argument("--topic", required=True)
p.add_argument("--survey", required=True)
p.add_argument("--count", type=int, required=True)
a = p.parse_args()

consumer = AlertConsumer([a.topic], {"bootstrap.servers": a.bootstrap, "group.id": "bench-py-" + uuid.uuid4().hex},
                         survey=a.survey)
count, first, last = 0, None, None
give_up = time.monotonic() + 1800
while count < a.count and time.monotonic() < give_up:
    topic, alert, key = consumer.poll(1)
    if alert is None:
        continue
    last = time.monotonic()
    if first is None:
        first = last
    count += 1
consumer.close()
rate = (count - 1) / (last - first) if count > 1 and last > first else 0.0
print("RESULT %d %.3f %.1f" % (count, rate, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0), flush=True)
