#!/usr/bin/env python3
"""The peer of the Data Transfer benchmark: pyarrow reading a Data Transfer folder and
turning it into Python records, as the broker's documentation tells users to
(pyarrow.parquet.read_table(...).to_pylist()).

File by file, and in slices of at most SLICE rows, so that a million Python records
(about 13 KB each) need not all be alive at once on a shared machine; the rate is what
is compared. Prints "rows=<n> seconds=<s> cpu=<s>".
Usage: transfer_peer.py FOLDER SLICE
"""

import glob
import os
import resource
import sys
import time

import pyarrow.parquet as pq


def main():
    folder, slice_rows = sys.argv[1], int(sys.argv[2])
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu_start = usage.ru_utime + usage.ru_stime
    start = time.perf_counter()
    rows = 0
    for path in sorted(glob.glob(os.path.join(folder, "*.parquet"))):
        table = pq.read_table(path)
        for offset in range(0, table.num_rows, slice_rows):
            rows += len(table.slice(offset, slice_rows).to_pylist())
        del table
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu = usage.ru_utime + usage.ru_stime - cpu_start
    print(f"rows={rows} seconds={time.perf_counter() - start:.3f} cpu={cpu:.3f}")


if __name__ == "__main__":
    main()
