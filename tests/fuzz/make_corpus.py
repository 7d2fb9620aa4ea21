#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz harness into OUT/<harness>/.

Seeds are the broker's real samples in tests/fixtures, small files cut from them (so
mutations run fast and reach every codec), and crafted inputs that small mutations
never reach: very long scalars and texts, deep nesting, extreme numbers.

Usage: make_corpus.py REPO OUT   (run with a Python that has fastavro and pyarrow, such
as the broker client's test venv that scripts/setup --tests makes)."""
import glob
import io
import json
import os
import sys

import fastavro
import pyarrow as pa
import pyarrow.parquet as pq

repo, out = sys.argv[1], sys.argv[2]
fixtures = os.path.join(repo, "tests", "fixtures")


def put(harness, name, data):
    folder = os.path.join(out, harness)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def nested(levels, open_, close, inner):
    return open_ * levels + inner + close * levels


DIGITS = "7" * 30000

# ---- Avro: messages (schema, NUL, datum) and container files ----------------------
for path in sorted(glob.glob(os.path.join(fixtures, "*", "*.avro"))):
    base = os.path.basename(path)
    put("avro_container_fuzz", base, open(path, "rb").read())
    with open(path, "rb") as f:
        reader = fastavro.reader(f)
        schema_text = reader.metadata["avro.schema"]
        parsed = fastavro.parse_schema(json.loads(schema_text))
        records = [r for _, r in zip(range(2), reader)]
    for i, record in enumerate(records):
        buf = io.BytesIO()
        fastavro.schemaless_writer(buf, parsed, record)
        put("avro_message_fuzz", f"{base}-{i}", schema_text.encode() + b"\0" + buf.getvalue())
    for codec in ("null", "deflate", "snappy", "xz"):
        buf = io.BytesIO()
        try:
            fastavro.writer(buf, parsed, records[:1], codec=codec)
        except Exception:  # a codec this fastavro lacks
            continue
        put("avro_container_fuzz", f"{base}-one-{codec}", buf.getvalue())

SMALL_SCHEMAS = [
    ('{"type":"record","name":"r","fields":[{"name":"a","type":"long"},{"name":"s","type":["null","string"]}]}',
     b"\x02\x02\x06abc"),
    ('{"type":"record","name":"r","fields":[{"name":"prvDiaSources","type":{"type":"array","items":'
     '{"type":"record","name":"p","fields":[{"name":"x","type":"double"}]}}}]}',
     b"\x04" + b"\0" * 16 + b"\0"),
    ('{"type":"record","name":"r","fields":[{"name":"m","type":{"type":"map","values":"int"}},'
     '{"name":"e","type":{"type":"enum","name":"E","symbols":["A","B"]}},'
     '{"name":"f","type":{"type":"fixed","name":"F","size":3}},'
     '{"name":"t","type":{"type":"long","logicalType":"timestamp-micros"}},'
     '{"name":"b","type":"bytes"},{"name":"g","type":"float"},{"name":"ok","type":"boolean"}]}',
     b"\x02\x02k\x04\0\x02xyz\x80\x01\x04\xff\x00" + b"\0\0\xc0\x7f" + b"\x01"),
    ('{"type":"record","name":"L","fields":[{"name":"next","type":["null","L"]}]}', b"\x02\x02\x02\x00"),
    ('{"type":"record","name":"e","fields":[{"name":"x","type":{"type":"record","name":"e","fields":[]}}]}', b"\0"),
    ('"string"', b"\xfe\xff\xff\xff\x0f" + b"x" * 8),
    ('"long"', b"\xff" * 10),
    ('"double"', b"\0\0\0\0\0\0\xf0\x7f"),
]
for i, (schema, datum) in enumerate(SMALL_SCHEMAS):
    put("avro_message_fuzz", f"small-{i}", schema.encode() + b"\0" + datum)
deep = nested(70, '{"type":"record","name":"R","fields":[{"name":"c","type":', "}]}", '"int"')
put("avro_message_fuzz", "deep-schema", deep.encode() + b"\0\x02")
put("avro_message_fuzz", "long-string", b'"string"\0' + b"\x80\x94\xeb\xdc\x03" + b"s" * 1000)

# ---- Parquet: the sample files, and small cuts of them ----------------------------
for path in sorted(glob.glob(os.path.join(fixtures, "ftransfer_lsst_*", "*.parquet"))):
    base = os.path.basename(path)
    put("parquet_file_fuzz", base, open(path, "rb").read())
    table = pq.read_table(path)
    light = table.select([n for n in table.column_names if not n.startswith("prv") and not n.startswith("cutout")])
    for codec in ("NONE", "SNAPPY", "GZIP", "ZSTD"):
        buf = io.BytesIO()
        pq.write_table(light.slice(0, 1), buf, compression=codec, row_group_size=1)
        put("parquet_file_fuzz", f"{base}-light-{codec}", buf.getvalue())
other = pa.table({
    "id": pa.array([9007199254740993, None], pa.int64()),
    "big": pa.array([2**64 - 1, 5], pa.uint64()),
    "text": pa.array(["ü" * 20, ""], pa.large_utf8()),
    "blob": pa.array([b"\0\1\xff", None], pa.binary()),
    "when": pa.array([1700000000123456, None], pa.timestamp("us", tz="UTC")),
    "ns": pa.array([-1999, 86400000000000], pa.timestamp("ns")),
    "day": pa.array([19000, None], pa.date32()),
    "tod": pa.array([3723000001, 0], pa.time64("us")),
    "nested": pa.array([[[1, 2], [], None], None], pa.list_(pa.list_(pa.int64()))),
    "map": pa.array([[("g", 1), ("r", None)], []], pa.map_(pa.string(), pa.int64())),
    "kind": pa.array(["Asteroid", None]).dictionary_encode(),
    "obj": pa.array([{"x": 1.5, "tags": ["a"]}, None],
                    pa.struct([("x", pa.float64()), ("tags", pa.list_(pa.string()))])),
    "fixed": pa.array([[1.0, 2.0], None], pa.list_(pa.float32(), 2)),
})
buf = io.BytesIO()
pq.write_table(other, buf, row_group_size=1)
put("parquet_file_fuzz", "other-types", buf.getvalue())

# ---- The registration file --------------------------------------------------------
for path in sorted(glob.glob(os.path.join(fixtures, "registrations", "*.yml"))):
    put("registration_fuzz", os.path.basename(path), open(path, "rb").read())
for i, scalar in enumerate([DIGITS, "1." + DIGITS, "0x" + DIGITS, "0" + DIGITS, "1_" + DIGITS, DIGITS + "e+5",
                            DIGITS + "z", "-.inf", ".NaN", "0o17", "+0x_1F", "1_000.5e+3"]):
    put("registration_fuzz", f"scalar-{i}", f"username: a\npassword: b\nmaxtimeout: {scalar}\n")
put("registration_fuzz", "deep", nested(100, "[", "]", "1"))
put("registration_fuzz", "deep-maps", "".join(f"{' ' * i}k{i}:\n" for i in range(100)))
put("registration_fuzz", "aliases",
    "a: &a [x, x]\n" + "".join(f"{chr(98 + i)}: &{chr(98 + i)} [*{chr(97 + i)}, *{chr(97 + i)}]\n" for i in range(20)))
put("registration_fuzz", "tags", "password: !!binary aGVsbG8=\ngroup_id: !!str 12\nservers: !custom x\n")

# ---- JSON: the reader, the settings file, side files, the portal's answers ---------
settings = open(os.path.join(fixtures, "window", "pelorn_settings.json"), "rb").read()
schema_json = open(os.path.join(fixtures, "schemas", "distribution_schema_fink_ztf_2.7_3.10.1.avsc"), "rb").read()
json_seeds = {
    "settings": settings,
    "schema": schema_json,
    "numbers": b'[0, -0, 1e308, -1e309, 18446744073709551615, 18446744073709551616, -9223372036854775809, 1.5e-320,'
               b' NaN, Infinity, -Infinity, ' + DIGITS.encode() + b"]",
    "texts": '{"a": "\\ud83d\\ude00", "b": "\\udc00", "c": "\\u0000", "d": "' .encode() + b"\xff\xfe" + b'", "a": 2}',
    "deep": nested(70, "[", "]", "{}").encode(),
    "long": b'{"' + b"k" * 100000 + b'": "' + b"v" * 100000 + b'"}',
}
for name, data in json_seeds.items():
    put("json_fuzz", name, data)
put("settings_fuzz", "settings", settings)
put("settings_fuzz", "odd-types", '{"geometry": "1x1+-5+99999999999", "log_sash_y": 1e300, "visible_columns": [1, null, "ra"],'
                                  ' "last_query": {"triggered": 5}, "alerts_per_query": "-1", "days_back": "x"}')
put("settings_fuzz", "numbers", json_seeds["numbers"])

put("json_side_file_fuzz", "schema", b"\0" + schema_json)
put("json_side_file_fuzz", "settings", b"\0" + settings)
put("json_side_file_fuzz", "lines", b"\1" + b'{"a": {"b": 1}}\n[1, {"c": [2, {"d": null}]}]\nnot json\n\n{"e": "x"}\n')
put("json_side_file_fuzz", "deep", b"\0" + nested(40000, b'{"ab": ', b"}", b'{"x": 1}'))
put("json_side_file_fuzz", "wide", b"\0{" + b",".join(b'"m%d": [%d]' % (i, i) for i in range(2000)) + b"}")

topic = "ftransfer_lsst_2026-12-15_123456"
portal = {
    "submitted": {"multi": True, "response": {
        "submit_datatransfer": {"disabled": True},
        "notification-container": {"sendNotifications": [
            {"title": "Submitted successfully", "message": f"Your topic name is: {topic}.", "color": "green"}]},
        "batch_id": {"children": 4242}, "topic_name": {"children": topic}}},
    "log": {"multi": True, "response": {"batch_log": {"children": {
        "props": {"children": f"Batch ID: 4242\nStarting...\nData available at topic: {topic}\nEnd.",
                  "style": {"whiteSpace": "pre-wrap"}}, "type": "Div", "namespace": "dash_html_components"}}}},
    "dependencies": [
        {"output": "..submit_datatransfer.disabled...batch_id.children...topic_name.children..",
         "inputs": [{"id": "submit_datatransfer", "property": "n_clicks"}],
         "state": [{"id": "date-range-picker", "property": "value"}], "prevent_initial_call": True},
        {"output": "batch_log.children", "inputs": [{"id": "batch_id", "property": "children"}], "state": []}],
}
for name, answer in portal.items():
    put("portal_answer_fuzz", name, json.dumps(answer))
put("portal_answer_fuzz", "deep", nested(200, "[", "]", '"ftransfer_lsst_x"'))
put("portal_answer_fuzz", "batch-ids", '{"batch_id": {"children": [1e400, -1, "12", null, ' + DIGITS + ']}}')

# ---- Cutout stamps: ZTF's gzipped FITS records, LSST's plain FITS blobs -------------
for path in sorted(glob.glob(os.path.join(fixtures, "*", "*.avro"))):
    base = os.path.basename(path)
    with open(path, "rb") as f:
        record = next(iter(fastavro.reader(f)), None)
    for key in ("cutoutScience", "cutoutTemplate", "cutoutDifference"):
        stamp = (record or {}).get(key)
        if isinstance(stamp, dict):
            stamp = stamp.get("stampData")
        if isinstance(stamp, bytes) and stamp:
            put("cutout_fuzz", f"{base}-{key}", stamp)


def fits_header(*cards):
    text = "".join(card.ljust(80) for card in cards + ("END",))
    return (text + " " * (-len(text) % 2880)).encode()


put("cutout_fuzz", "huge-axes", fits_header("SIMPLE  = T", "BITPIX  = -32", "NAXIS   = 2",
                                             "NAXIS1  = 100000", "NAXIS2  = 100000"))
put("cutout_fuzz", "tiny-2x3", fits_header("SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 2",
                                           "NAXIS1  = 2", "NAXIS2  = 3") + bytes(2880))
