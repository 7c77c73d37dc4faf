#!/usr/bin/python3
"""Reads vCard files with python3-vobject and prints what it found, one card per line as JSON:
{"GROUP.NAME": [value, ...]} with structured values (N, ADR, ORG) as lists of their parts,
CATEGORIES as the list vobject reads, and binary values (PHOTO) as "sha256:<hex>:<length>".

usage: vcard_check.py FILE...      exit 1 when a file does not parse
"""
import hashlib
import json
import sys

import vobject


def plain(line):
    v = line.value
    if isinstance(v, bytes):
        return "sha256:%s:%d" % (hashlib.sha256(v).hexdigest(), len(v))
    if isinstance(v, vobject.vcard.Name):
        return [v.family, v.given, v.additional, v.prefix, v.suffix]
    if isinstance(v, vobject.vcard.Address):
        return [v.box, v.extended, v.street, v.city, v.region, v.code, v.country]
    if isinstance(v, list):
        return [str(x) for x in v]
    return str(v)


def main():
    status = 0
    for path in sys.argv[1:]:
        try:
            text = open(path, encoding="utf-8").read()
            for card in vobject.readComponents(text):
                fields = {}
                for line in card.getChildren():
                    name = (line.group + "." if line.group else "") + line.name
                    fields.setdefault(name, []).append(plain(line))
                print(json.dumps(fields, ensure_ascii=False, sort_keys=True))
        except Exception as e:  # a card that does not parse is the finding
            print("ERROR %s: %s" % (path, e))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
