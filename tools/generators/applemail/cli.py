"""Writes each chosen case into its folder with its expected.json; the command line of the generators.
"""
import argparse
import json
import os
import shutil
import sys

from .common import *  # noqa: F401,F403
from .cases import *  # noqa: F401,F403


CASES = {"sample": case_sample}

NOTES = {
    "paths": "Paths are relative: 'library' and 'accounts_dir' to the case folder (use the case folder as the "
             "home directory), tree 'rel_path' and message 'emlx' to the library.",
    "root": "'{LIBRARY}' stands for the library path as given to the store; '{ROOT_UID}' for 'placeholder.' + "
            "CRC-32 of that path's UTF-8; '{ROOT_SOURCE_ID}' likewise for the root's source identifier.",
    "children": "Children are listed sorted by name; compare them without regard to order.",
    "count": "-1 means never counted (containers, account folders and the root).",
    "discovery": "envelope_index null: no database found (the output is left untouched); '': a version 2 database "
                 "without V2/MailData/Accounts.plist; layout: the folder probe's code when it was consulted.",
    "account_names": "Keys are account folder paths relative to the library.",
    "dates": "Placeholder dates are written in UTC: run with TZ=UTC.",
    "flags": "Item flags: 4 incomplete (placeholder, blank file, part not restored), 8 read.",
}


def write_case(outdir, name, builder, *args):
    case_dir = os.path.join(outdir, name)
    if os.path.exists(case_dir):
        shutil.rmtree(case_dir)
    makedirs(case_dir)
    exp = builder(case_dir, *args)
    exp["notes"] = NOTES
    exp["constants"] = {k: C[k] for k in sorted(C)}
    with open(os.path.join(case_dir, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(exp, f, ensure_ascii=False, indent=1, sort_keys=True)
        f.write("\n")
    return exp


def main(argv=None, cases=None):
    """The command line over `cases` (name to builder; default the sample library)."""
    cases = CASES if cases is None else cases
    ap = argparse.ArgumentParser(description="Write synthetic Apple Mail libraries with expected results.")
    ap.add_argument("outdir")
    ap.add_argument("--only", nargs="+", metavar="NAME", help="write only these cases")
    ap.add_argument("--sample", action="store_true", help="write only the sample library")
    ap.add_argument("--scale", type=int, metavar="N", help="write only the benchmark library of N messages")
    ap.add_argument("--mixed", action="store_true",
                    help="with --scale: every eighth message carries an attachment of up to 3 MB")
    ap.add_argument("--shapes", action="store_true",
                    help="with --scale: messages of real-world shapes (HTML with inline images, alternatives, "
                         "attachments, eight charsets, S/MIME, delivery reports, forwards; some over 1 MB)")
    ap.add_argument("--no-large", action="store_true",
                    help="with --shapes: no message takes its large form (for quick tests)")
    ap.add_argument("--mailboxes", type=int, default=10, metavar="M",
                    help="with --scale: the messages spread over M mailboxes, in turn (default 10)")
    ap.add_argument("--list", action="store_true", help="list the case names and exit")
    args = ap.parse_args(argv)
    if args.list:
        print("\n".join(list(cases) + ["scale"]))
        return 0
    names = list(cases)
    if args.only:
        unknown = [n for n in args.only if n not in cases]
        if unknown:
            print("applemail_gen: unknown case(s): %s (see --list)" % ", ".join(unknown), file=sys.stderr)
            return 2
        names = args.only
    if args.sample:
        names = ["sample"]
    if args.scale is not None:
        if args.scale < 1:
            print("applemail_gen: --scale needs a positive number", file=sys.stderr)
            return 2
        if args.mailboxes < 1:
            print("applemail_gen: --mailboxes needs a positive number", file=sys.stderr)
            return 2
        names = [] if not (args.only or args.sample) else names
    makedirs(args.outdir)
    for n in names:
        write_case(args.outdir, n, cases[n])
    if args.scale is not None:
        write_case(args.outdir, "scale", case_scale, args.scale, args.mixed, args.shapes, not args.no_large,
                   args.mailboxes)
    return 0
