#!/usr/bin/python3
"""A damaged message whose header holds one 32 MB line without a break, read through
`corvane-dev emlx` under a memory limit of 300 MB (AddressSanitizer's RSS limit in a sanitizer
build, the data limit otherwise): the item is read, its summary (which the export log prints)
warns that its header was cut, it counts as incomplete, and the MIME and mbox entry written
from it keep every other header line and the body.

    huge_header_e2e.py CORVANE_DEV
"""

import email
import email.policy
import json
import os
import resource
import subprocess
import sys
import tempfile

LIMIT_MB = 300
LINE_BYTES = 32 << 20


def write_emlx(path):
    message = (b"From: Alex Martin <alex@example.com>\n"
               b"X-Junk: " + b"a" * LINE_BYTES + b"\n"
               b"To: Sam Lee <sam@example.com>\n"
               b"Subject: After the long line\n"
               b"Message-ID: <huge-header@example.com>\n"
               b"\n"
               b"The body survives.\n")
    trailer = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
               b"<key>flags</key><integer>1</integer></dict></plist>\n")
    with open(path, "wb") as f:
        f.write(b"%d\n" % len(message) + message + trailer)


def limited_run(tool, args):
    env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    sanitized = b"__asan_init" in open(tool, "rb").read()
    if sanitized:
        # The quarantine holds freed memory that counts in RSS: kept small, so that what is
        # measured is what the code keeps.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                     "hard_rss_limit_mb=%d" % LIMIT_MB, "quarantine_size_mb=16"]))

    def limit():
        if not sanitized:
            resource.setrlimit(resource.RLIMIT_DATA, (LIMIT_MB << 20, LIMIT_MB << 20))

    try:
        return subprocess.run([tool] + args, capture_output=True, env=env, preexec_fn=limit, timeout=300)
    except subprocess.TimeoutExpired:
        # Without the bound the parser takes minutes over the line: a failure, not a hang.
        return subprocess.CompletedProcess(args, -1, b"", b"no end within 300 s")


def main():
    tool = sys.argv[1]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as root:
        emlx = os.path.join(root, "1.emlx")
        write_emlx(emlx)
        mime, mbox = os.path.join(root, "out.eml"), os.path.join(root, "out.mbox")
        proc = limited_run(tool, ["emlx", emlx, "--mime", mime, "--mbox", mbox])
        check(proc.returncode == 0, "emlx under %d MB: exit %d %s" % (LIMIT_MB, proc.returncode, proc.stderr[-600:]))
        info = json.loads(proc.stdout.decode() or "{}") if proc.returncode == 0 else {}
        check("header is damaged" in info.get("summary", ""), "the summary warns: %r" % info.get("summary", "")[-200:])
        check(info.get("incomplete") is True, "the item counts as incomplete")
        for path in (mime, mbox):
            if not os.path.exists(path):
                check(False, "%s written" % os.path.basename(path))
                continue
            with open(path, "rb") as f:
                raw = f.read()
            if path == mbox:
                raw = raw.split(b"\n", 1)[1]  # the "From " line
            check(len(raw) < 1 << 20, "%s: the long line left out (%d bytes)" % (os.path.basename(path), len(raw)))
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            check(msg["Subject"] == "After the long line" and msg["To"] == "Sam Lee <sam@example.com>"
                  and msg["From"] == "Alex Martin <alex@example.com>" and msg["X-Junk"] is None,
                  "%s: the other header lines kept: %r" % (os.path.basename(path), list(msg.items())))
            check(msg.get_content().strip() == "The body survives.", "%s: the body kept" % os.path.basename(path))
    if failures:
        print("%d failure(s)" % len(failures))
        for f in failures:
            print("  " + f)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
