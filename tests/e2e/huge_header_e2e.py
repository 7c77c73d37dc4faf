#!/usr/bin/python3
"""A damaged message whose header holds one 32 MB line without a break, read through
`corvane-dev emlx` under a memory limit of 300 MB (AddressSanitizer's RSS limit in a sanitizer
build, the data limit otherwise): the item is read with the parser given the message without
that line, and the MIME and mbox entry written from it are the file's bytes, the line and every
other header line and the body kept, so nothing is left out and no warning is given (the PST
message, written from the parsed message, is the one that warns). Then a message whose attachment's header
holds such a line, converted into a PST by `corvane-dev mime2pst` under the same limit: the
converter names the damage, and readpst finds the message with its text and its attachment.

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


def check_part_header(tool, root, check):
    source = os.path.join(root, "part.eml")
    with open(source, "wb") as f:
        f.write(b"From: Alex Martin <alex@example.com>\nTo: sam@example.com\nSubject: Damaged part\n"
                b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                b"--b\nContent-Type: text/plain\n\nThe text survives.\n"
                b"--b\nContent-Type: application/octet-stream\nX-Junk: " + b"a" * LINE_BYTES + b"\n"
                b"Content-Disposition: attachment; filename=\"kept.bin\"\n\nkept data\n--b--\n")
    pst = os.path.join(root, "part.pst")
    proc = limited_run(tool, ["mime2pst", pst, source])
    check(proc.returncode == 1 and b"result=1" in proc.stdout,
          "mime2pst under %d MB: exit %d %s %s" % (LIMIT_MB, proc.returncode, proc.stdout[-300:], proc.stderr[-600:]))
    check(b"header is damaged" in proc.stderr, "mime2pst names the damage: %r" % proc.stderr[-300:])
    if not os.path.exists(pst):
        return
    out = os.path.join(root, "readpst")
    os.mkdir(out)
    subprocess.run(["readpst", "-q", "-S", "-o", out, pst], capture_output=True, check=False)
    texts = []
    names = []
    for folder, _, files in os.walk(out):
        for name in files:
            names.append(name)
            with open(os.path.join(folder, name), "rb") as f:
                texts.append(f.read())
    check(any(b"The text survives." in t for t in texts), "readpst finds the text: %r" % names)
    check(any(t == b"kept data\n" or t == b"kept data" for t in texts) or any(n.endswith("kept.bin") for n in names),
          "readpst finds the attachment: %r" % names)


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
        check("header is damaged" not in info.get("summary", ""),
              "the summary gives no warning: %r" % info.get("summary", "")[-200:])
        check(info.get("incomplete") is False, "the item counts as whole for MIME and mbox")
        for path in (mime, mbox):
            if not os.path.exists(path):
                check(False, "%s written" % os.path.basename(path))
                continue
            with open(path, "rb") as f:
                raw = f.read()
            if path == mbox:
                raw = raw.split(b"\n", 1)[1]  # the "From " line
            check(b"\nX-Junk: " + b"a" * LINE_BYTES + b"\n" in raw,
                  "%s: the long line kept (%d bytes)" % (os.path.basename(path), len(raw)))
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            check(msg["Subject"] == "After the long line" and msg["To"] == "Sam Lee <sam@example.com>"
                  and msg["From"] == "Alex Martin <alex@example.com>",
                  "%s: the other header lines kept: %r" % (os.path.basename(path), list(msg.items())))
            check(msg.get_content().strip() == "The body survives.", "%s: the body kept" % os.path.basename(path))
        check_part_header(tool, root, check)
    if failures:
        print("%d failure(s)" % len(failures))
        for f in failures:
            print("  " + f)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
