"""Reads a table export back the way astronomers' tools do and prints what they see as
JSON: the columns (name, type, UCD, unit, description) and every cell as text (null for
a null). VOTables are read with astropy (warnings count as failures), Parquet files with
pyarrow."""
import json
import math
import sys
import warnings


def cell_text(v):
    if v is None:
        return None
    if isinstance(v, bytes):
        v = v.decode("utf-8")
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return None if math.isnan(v) else repr(v)
    return str(v)


def read_votable(path):
    import numpy as np
    from astropy.io.votable import parse
    from astropy.io.votable.exceptions import VOWarning

    with warnings.catch_warnings():
        warnings.simplefilter("error", VOWarning)
        vot = parse(path, verify="exception")
    table = vot.get_first_table()
    columns = [
        {
            "name": f.name,
            "type": f.datatype,
            "ucd": f.ucd or "",
            "unit": str(f.unit) if f.unit is not None else "",
            "description": f.description or "",
            "xtype": f.xtype or "",
        }
        for f in table.fields
    ]
    data = table.array
    cols = []
    for name in data.dtype.names:
        col = data[name]
        cols.append((np.ma.getdata(col), np.ma.getmaskarray(col)))
    rows = []
    for r in range(len(data)):
        row = []
        for values, mask in cols:
            if mask[r]:
                row.append(None)
                continue
            v = values[r]
            row.append(cell_text(v.item() if isinstance(v, np.generic) else v))
        rows.append(row)
    return {"version": vot.version, "columns": columns, "rows": rows}


def read_parquet(path):
    import pyarrow.parquet as pq

    table = pq.read_table(path)
    names = {"int64": "long", "double": "double", "string": "char", "large_string": "char"}
    columns = []
    for field in table.schema:
        meta = {k.decode(): v.decode() for k, v in (field.metadata or {}).items()}
        columns.append(
            {
                "name": field.name,
                "type": names.get(str(field.type), str(field.type)),
                "ucd": meta.get("ucd", ""),
                "unit": meta.get("unit", ""),
                "description": meta.get("description", ""),
                "xtype": "timestamp" if meta.get("format") == "ISO 8601 UTC" else "",
            }
        )
    cols = [table.column(i).to_pylist() for i in range(table.num_columns)]
    rows = [[cell_text(c[r]) for c in cols] for r in range(table.num_rows)]
    return {"columns": columns, "rows": rows, "row_groups": pq.ParquetFile(path).num_row_groups}


def main():
    path = sys.argv[1]
    out = read_parquet(path) if path.endswith(".parquet") else read_votable(path)
    json.dump(out, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
