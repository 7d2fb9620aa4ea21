#!/usr/bin/env python3
"""The peer of the command-line benchmark: what a user would do instead of
`pelorn --save out.json --transfer-folder FOLDER`: read the folder with pyarrow
(read_table(...).to_pylist(), as the broker's documentation shows) and json.dump the
records into one JSON list (values without a JSON form as their str()).

File by file, so that a million Python records (about 13 KB each) need not all be alive
at once on a shared machine; the output is the same single list.
Usage: cli_peer.py FOLDER OUT_FILE
"""

import glob
import json
import os
import sys

import pyarrow.parquet as pq


def main():
    folder, out = sys.argv[1:3]
    rows = 0
    with open(out, "w") as f:
        f.write("[")
        for path in sorted(glob.glob(os.path.join(folder, "*.parquet"))):
            records = pq.read_table(path).to_pylist()
            for record in records:
                if rows:
                    f.write(", ")
                json.dump(record, f, default=str)
                rows += 1
            del records
        f.write("]")
    print(f"rows={rows}")


if __name__ == "__main__":
    main()
