#!/usr/bin/env python3
"""Reads an exported CSV file the way a spreadsheet import would (Python's csv module)
and prints what it found as JSON: whether it starts with a UTF-8 byte order mark, and
the rows."""
import csv
import io
import json
import sys

data = open(sys.argv[1], "rb").read()
bom = data.startswith(b"\xef\xbb\xbf")
text = data.decode("utf-8-sig")
rows = list(csv.reader(io.StringIO(text, newline="")))
print(json.dumps({"bom": bom, "rows": rows, "endsWithNewline": text.endswith("\n")}))
