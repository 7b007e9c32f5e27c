#!/usr/bin/python3
"""Checks payloads of a bridge run against the JSON Schemas of docs/schemas.

    check_payloads.py SCHEMA_DIR PAYLOADS

PAYLOADS holds one payload a line: its kind (quote, exec, order, position, msg,
trade, mdreject, seclist, status, reply), a tab, and its JSON. Every schema
is checked as a schema first. Prints each payload that does not match, with
why, and exits 1 when any does (or names a kind without a schema).
"""
import json
import pathlib
import sys

import jsonschema


def main():
    schema_dir, payloads = pathlib.Path(sys.argv[1]), sys.argv[2]
    validators = {}
    for path in sorted(schema_dir.glob("*.schema.json")):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        validators[path.name.removesuffix(".schema.json")] = jsonschema.Draft202012Validator(schema)
    bad = 0
    seen = {}
    with open(payloads, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            kind, _, text = line.rstrip("\n").partition("\t")
            seen[kind] = seen.get(kind, 0) + 1
            if kind not in validators:
                print(f"line {n}: no schema for {kind!r}")
                bad += 1
                continue
            for e in validators[kind].iter_errors(json.loads(text)):
                print(f"line {n} ({kind}): {'/'.join(map(str, e.absolute_path)) or '.'}: {e.message}")
                bad += 1
    print("checked:", ", ".join(f"{k} {v}" for k, v in sorted(seen.items())))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
