#!/usr/bin/env python3
"""Writes the seed of the Data Transfer benchmark: the broker's real LSST samples as one
Parquet file in the broker's real Data Transfer schema (its --dump_schemas Arrow schema).

The 7 alerts of the transfer tool's Avro sample (2 of them solar-system objects with
ssSource and mpc_orbits) and the 3 records of the real Data Transfer folder.
Runs in the test-only virtual environment of the broker's client (pyarrow, fastavro).
Usage: transfer_seed.py FIXTURES_DIR OUT_FILE
"""

import glob
import os
import sys

import fastavro
import pyarrow as pa
import pyarrow.parquet as pq


def main():
    fixtures, out = sys.argv[1:3]
    schema = pq.read_schema(os.path.join(fixtures, "schemas", "arrow_schema_ftransfer_lsst_2026-03-27_750709.metadata"))
    with open(os.path.join(fixtures, "lsst-transfer-avro", "part-2-918301.avro"), "rb") as f:
        alerts = list(fastavro.reader(f))
    tables = [pa.Table.from_pylist(alerts, schema=schema)]
    for path in sorted(glob.glob(os.path.join(fixtures, "ftransfer_lsst_2026-03-27_750709", "*.parquet"))):
        tables.append(pq.read_table(path).cast(schema))
    pq.write_table(pa.concat_tables(tables), out)


if __name__ == "__main__":
    main()
