#!/usr/bin/python3
"""What the terminal and the log show, as a Linux command line does.

    cli_conventions_e2e.py CORVANE_EXPORT CORVANE_EXPORT_SHIPPED [CORVANE_MAIL_EXPORT]

- A message whose subject, sender and date carry escape sequences, BEL, DEL and C1 characters
  (in a folder and a file named with them too), exported to PST (its date is a warning and an
  engine line) with --verbose, --report and --progress, and again without --verbose: no byte
  below 0x20 but tab and line ends, no DEL and no C1 character in the log, "Engine Errors.txt",
  standard output or standard error; the texts are there, escaped. The EML output keeps the
  message's bytes as they are.
- A library with messages never downloaded (written with a warning), given by a relative path:
  each one's summary is in the log once, every path in the log is absolute, a sender or subject
  with a line break stays on its line.
- A folder with one message file its user may not read (run as an ordinary user): the folder's
  "Failed/Skipped Item Count: 1", the reason after the specified line, status 2.
- A table of command lines with their status, standard output and standard error: a run that
  did not succeed says so on standard error; options given twice and options that would do
  nothing are refused with 64; the shipped corvane-export has no --test-* options; the window's
  program without a display refuses an unknown option with 64 in one line;
  "--name=value" and "--" are taken, every option but --folder once, an empty value refused
  alike for every option; an error is one line, its paths in a form that pastes back into bash.
- Standard output that cannot be written: --help, --version, --list and a run's summary into
  /dev/full say "write error: No space left on device" and end with 74; a --list whose reader
  goes away ends quietly, as SIGPIPE does.
- Standard output or error closed at start (">&-", "2>&-"): --list, --help, a run's summary and
  the window's --help and --version end with 74 and "write error: Bad file descriptor"; with
  standard error closed the progress lines go nowhere, not into a file of the run.
- The progress line on an 80- and a 120-column terminal (a pseudo-terminal) stays one line: no
  redraw is wider than the terminal less one column, however long the folder's name, with East
  Asian characters, emoji (two columns each) and combining marks (none) where the line is cut.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
AS_NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]

# Terminal controls: a title and a clear screen, a bell, DEL and CSI as its C1 character.
HOSTILE = "\x1b]0;pwned\x07\x1b[2J bell\x07 del\x7f csi\u009b31m nel\u0085"


def encoded_word(text):
    import base64
    return "=?utf-8?B?%s?=" % base64.b64encode(text.encode("utf-8")).decode("ascii")


def run(args, env=None, prefix=()):
    return subprocess.run(list(prefix) + args, capture_output=True, env=env or ENV, timeout=600)


def output_folder(proc):
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("Output folder: "):
            return line[len("Output folder: "):]
    return None


def raw_controls(data):
    """The control characters a terminal would act on: C0 but tab and line ends, DEL, C1 (also
    as bytes that are no UTF-8)."""
    text = data.decode("utf-8", "surrogateescape")
    bad = set()
    for ch in text:
        code = ord(ch)
        if (code < 0x20 and ch not in "\t\r\n") or code == 0x7F or 0x80 <= code <= 0x9F \
                or 0xDC80 <= code <= 0xDC9F:
            bad.add("U+%04X" % code)
    # A carriage return that ends no line draws over the line.
    if re.search(rb"\r(?!\n)", data):
        bad.add("lone CR")
    return sorted(bad)


def write_hostile_source(root):
    source = os.path.join(root, "hostile-src")
    box = os.path.join(source, "Box\x1b[7m\u009b")
    os.makedirs(box)
    message = ("From: %s <evil@example.com>\r\n"
               "To: someone@example.com\r\n"
               "Subject: %s\r\n"
               "Date: \x1b]0;date\x07 \x7f\xc2\x9b not a date\r\n"
               "Message-ID: <hostile@example.com>\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n"
               "Body.\r\n") % (encoded_word("Evil\x1b[31m\u009b\x07\x7f"), encoded_word(HOSTILE))
    raw = message.encode("utf-8")
    with open(os.path.join(box, "mail\x1b[1m\x07\u009b.eml"), "wb") as f:
        f.write(raw)
    return source, raw


def check_escaping(tool, root):
    source, raw = write_hostile_source(root)
    runs = {
        "verbose": ["--verbose", "--report", "--progress"],
        "kept aside": ["--report"],
    }
    for name, extra in runs.items():
        proc = run([tool, "--source", source, "--format", "pst", "--out", os.path.join(root, "out-" + name)] + extra)
        folder = output_folder(proc)
        check(proc.returncode == 3 and folder, "%s: exit %d (a warning), %r" % (name, proc.returncode, proc.stderr[-400:]))
        if not folder:
            continue
        texts = {"stdout": proc.stdout, "stderr": proc.stderr}
        for file in ("Detailed Log Report.txt", "Engine Errors.txt"):
            path = os.path.join(folder, file)
            if os.path.exists(path):
                texts[file] = open(path, "rb").read()
        check(("Engine Errors.txt" in texts) == (name != "verbose"), "%s: the engine's lines kept aside or shown" % name)
        engine_lines = texts["stderr"] if name == "verbose" else texts.get("Engine Errors.txt", b"")
        check(b"Invalid date format : \\x1b]0;date\\x07 \\x7f" in engine_lines,
              "%s: the engine's line names the date, escaped: %r" % (name, engine_lines[-400:]))
        for where, data in texts.items():
            check(not raw_controls(data), "%s: %s holds raw controls %s" % (name, where, raw_controls(data)))
        log = texts["Detailed Log Report.txt"].decode("utf-8")
        for shown in ("Subject : \\x1b]0;pwned\\x07\\x1b[2J bell\\x07 del\\x7f csi\\u009b31m nel\\u0085",
                      'From : "Evil\\x1b[31m\\u009b\\x07\\x7f" <evil@example.com>',
                      "Begin processing Folder: /Box\\x1b[7m\\u009b/",
                      "mail\\x1b[1m\\x07\\u009b.eml"):
            check(shown in log, "%s: the log shows %r" % (name, shown))
    # The items keep their text as it is: only what is printed is escaped.
    proc = run([tool, "--source", source, "--format", "eml", "--out", os.path.join(root, "out-eml"), "--quiet"])
    folder = output_folder(proc)
    written = [os.path.join(b, f) for b, _, fs in os.walk(folder or "/nonexistent") for f in fs if f.endswith(".eml")]
    check(proc.returncode == 0 and len(written) == 1, "eml: exit %d, %d files" % (proc.returncode, len(written)))
    if written:
        check(open(written[0], "rb").read() == raw, "eml: the message's bytes as they are")


def make_mail(path, subject):
    with open(path, "wb") as f:
        f.write(("From: a@example.com\r\nTo: b@example.com\r\nSubject: %s\r\n"
                 "Date: Tue, 12 Mar 2024 09:41:07 +0000\r\nMessage-ID: <%s@example.com>\r\n\r\nBody.\r\n"
                 % (subject, subject)).encode("ascii"))


def make_unreadable(root):
    """A folder of three EML files, the second of which its user may not read."""
    source = os.path.join(root, "unreadable-src")
    box = os.path.join(source, "Inbox")
    os.makedirs(box)
    for n in (1, 2, 3):
        make_mail(os.path.join(box, "m%d.eml" % n), "m%d" % n)
    locked = os.path.join(box, "m2.eml")
    os.chmod(locked, 0)
    return source, locked


def check_unreadable_item(tool, root, as_user):
    source, locked = make_unreadable(root)
    out = os.path.join(root, "out-unreadable")
    os.makedirs(out)
    os.chmod(out, 0o777)
    proc = run([tool, "--source", source, "--format", "mbox", "--out", out], prefix=as_user)
    folder = output_folder(proc)
    check(proc.returncode == 2 and folder, "unreadable item: exit %d %r" % (proc.returncode, proc.stderr[-400:]))
    if not folder:
        return
    log = open(os.path.join(folder, "Detailed Log Report.txt"), encoding="utf-8-sig").read()
    block = log[log.index("Begin processing Folder: /Inbox/"):]
    block = block[:block.index("End processing Folder")] + block[block.index("End processing Folder"):][:400]
    check("Processed Item Count: 2" in block and "Failed/Skipped Item Count: 1" in block,
          "unreadable item: the folder counts it %r" % block[-300:])
    check("ERROR : Cannot read %s: Permission denied" % locked in log,
          "unreadable item: the log names the file with the system's reason")
    lines = log.splitlines()
    at = [i for i, l in enumerate(lines) if l.startswith("ERROR : An item could not be read from the source.")]
    check(len(at) == 1 and lines[at[0] + 1].startswith("ERROR : Cannot read "),
          "unreadable item: the reason follows the line that names the failure")


def check_log_reading(tool, root):
    """db_v5: messages never downloaded are written with a warning; its library given by a
    relative path. Each warned message's summary is in the log once, the paths are absolute, and
    a sender with a line break stays on its line."""
    import json
    from check_applemail_source import generate
    generate(root, ["db_v5"])
    case_dir = os.path.join(root, "db_v5")
    expected = json.load(open(os.path.join(case_dir, "expected.json"), encoding="utf-8"))
    proc = subprocess.run([tool, "--source", expected["library"], "--accounts", expected["accounts_dir"], "--format",
                           "mbox", "--out", "out", "--quiet"], cwd=case_dir, capture_output=True, env=ENV, timeout=600)
    folder = output_folder(proc)
    check(proc.returncode == 3 and folder, "db_v5: exit %d %r" % (proc.returncode, proc.stderr[-300:]))
    if not folder:
        return
    data = open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read()
    check(not raw_controls(data), "db_v5: the log holds raw controls %s" % raw_controls(data))
    log = data.decode("utf-8-sig")
    for subject in ("Never downloaded", "Grüße aus Köln", "Injected"):
        check(log.count("Subject : %s\r\n" % subject) == 1,
              "db_v5: %r summarised %d times" % (subject, log.count("Subject : %s\r\n" % subject)))
    check("Evil\\r\\nBcc: victim@example.com" in log and "\nBcc: victim" not in log,
          "db_v5: the sender's line break is shown escaped")
    check("Subject : Line\\nbreak subject" in log, "db_v5: the subject's line break is shown escaped")
    froms = [l for l in log.splitlines() if l.startswith("Processing Content From: ")]
    check(froms and all(l[len("Processing Content From: "):].startswith(case_dir) for l in froms),
          "db_v5: the source's path in the log is absolute: %r" % froms)
    named = [l for l in log.splitlines() if "/Messages/" in l and ".emlx" in l]
    check(named and all(l.lstrip().startswith(case_dir) or (" " + case_dir) in l for l in named),
          "db_v5: message files named by absolute paths: %r" % named[:3])


def check_command_lines(tool, shipped, window, root, as_user):
    """Each command line with its status and what must (and must not) be on each stream."""
    src = os.path.join(root, "plain-src")
    os.makedirs(os.path.join(src, "Inbox"))
    make_mail(os.path.join(src, "Inbox", "one.eml"), "one")
    unreadable, _ = make_unreadable(os.path.join(root, "table"))
    out = os.path.join(root, "table-out")
    os.makedirs(out)
    os.chmod(out, 0o777)
    base = ["--source", src, "--out", out]
    # A folder named in Latin-1 with a bidirectional control and an escape: no mail in it.
    latin1 = os.fsdecode(os.path.join(os.fsencode(root), b"caf\xe9 \xe2\x80\xae\x1b"))
    E, O = "stderr", "stdout"
    cases = [
        # A run that succeeds keeps standard error empty.
        ("success", tool, base + ["--format", "mbox"], 0, {E: [r"^$"], O: [r"^Export succeeded\.$"]}),
        # Options given twice.
        ("--out twice", tool, base + ["--out", out], 64, {E: [r"--out may be given once"], O: [r"^$"]}),
        ("--format twice", tool, base + ["--format", "mbox", "--format", "eml"], 64,
         {E: [r"--format may be given once"], O: [r"^$"]}),
        ("--accounts twice", tool, base + ["--accounts", root, "--accounts", root], 64,
         {E: [r"--accounts may be given once"], O: [r"^$"]}),
        ("--max-pst-gib twice", tool, base + ["--format", "pst", "--max-pst-gib", "1", "--max-pst-gib", "2"], 64,
         {E: [r"--max-pst-gib may be given once"], O: [r"^$"]}),
        # Options that would do nothing.
        ("--quiet --progress", tool, base + ["--quiet", "--progress"], 64,
         {E: [r"--quiet conflicts with --progress"], O: [r"^$"]}),
        ("--list --folder", tool, ["--source", src, "--list", "--folder", "/Inbox/"], 64,
         {E: [r"--list conflicts with --folder"], O: [r"^$"]}),
        ("--list --skip-empty", tool, ["--source", src, "--list", "--skip-empty"], 64,
         {E: [r"--list conflicts with --skip-empty"], O: [r"^$"]}),
        ("--list --report", tool, ["--source", src, "--list", "--report"], 64,
         {E: [r"--list conflicts with --report"], O: [r"^$"]}),
        ("--list alone", tool, ["--source", src, "--list"], 0, {E: [r"^$"], O: [r"^/Inbox/\t1$"]}),
        # The test build's hooks, and the shipped program without them.
        ("test hook in the test build", tool, base + ["--format", "pst", "--test-fail-item", "1"], 2,
         {E: [r"^corvane-export: Export failed\. The log names each item and folder that failed: .*Detailed Log"],
          O: [r"^Export failed\.$", r"^Failed: 1$"]}),
        ("no test hook when shipped", shipped, base + ["--format", "pst", "--test-fail-item", "1"], 64,
         {E: [r"unknown argument '--test-fail-item'"], O: [r"^$"]}),
        ("--test-writable-bytes when shipped", shipped, base + ["--format", "pst", "--test-writable-bytes", "9"], 64,
         {E: [r"unknown argument '--test-writable-bytes'"], O: [r"^$"]}),
        ("the shipped program runs", shipped, base + ["--format", "mbox", "--quiet"], 0, {E: [r"^$"]}),
        # The conventions of getopt_long: "--name=value" and "--" that ends the options.
        ("--format=mbox", tool, base + ["--format=mbox", "--quiet"], 0, {E: [r"^$"], O: [r"^Log: "]}),
        ("-- ends the options", tool, base + ["--quiet", "--"], 0, {E: [r"^$"]}),
        ("no operands after --", tool, base + ["--", "--quiet"], 64,
         {E: [r"\Acorvane-export: unexpected argument '--quiet'; .*\n\Z"], O: [r"^$"]}),
        ("a flag takes no value", tool, base + ["--quiet=yes"], 64, {E: [r"--quiet takes no value"]}),
        # One rule for options given twice: flags too.
        ("--quiet twice", tool, base + ["--quiet", "--quiet"], 64, {E: [r"--quiet may be given once"], O: [r"^$"]}),
        ("--list twice", tool, ["--source", src, "--list", "--list"], 64, {E: [r"--list may be given once"]}),
        ("--folder twice is taken", tool, base + ["--folder", "/Inbox/", "--folder=/Inbox/", "--quiet"], 0,
         {E: [r"^$"]}),
        # An empty value is refused alike for every option.
        ("--source empty", tool, ["--source", "", "--out", out], 64,
         {E: [r"^corvane-export: --source takes a value, not an empty text \(see --help\)$"]}),
        ("--accounts empty", tool, base + ["--accounts", ""], 64,
         {E: [r"^corvane-export: --accounts takes a value, not an empty text \(see --help\)$"]}),
        ("--out= empty", tool, ["--source", src, "--out="], 64, {E: [r"--out takes a value, not an empty text"]}),
        # The conflicts name what was given, never a --format nobody gave.
        ("--list --max-pst-gib", tool, ["--source", src, "--list", "--max-pst-gib", "2"], 64,
         {E: [r"--list conflicts with --max-pst-gib"], "!" + E: [r"--format"]}),
        ("--max-pst-gib alone", tool, base + ["--max-pst-gib", "2"], 64,
         {E: [r"--max-pst-gib applies to --format pst only"], "!" + E: [r"--format applemail"]}),
        # Errors are one plain line in the command line's own words, never the window's layout.
        ("output folder cannot be made", tool, ["--source", src, "--out", "/dev/null/x"], 73,
         {E: [r"\Acorvane-export: cannot make the output folder /dev/null/x/Apple Mail Export: Not a directory\n\Z"],
          O: [r"^$"]}),
        ("output inside the source", tool, ["--source", src, "--out", os.path.join(src, "Inbox")], 64,
         {E: [r"\Acorvane-export: the output folder \S+/Inbox cannot be inside the source: it is the source "
              r"\S+/plain-src or lies inside it\n\Z"]}),
        # Paths print in bash's $'...' form when they hold bytes that are no UTF-8 or controls
        # (bidirectional ones too); check_pasted_paths pastes them back.
        ("a source named in Latin-1", tool, ["--source", latin1, "--list"], 66,
         {E: [r"\Acorvane-export: No Apple Mail library.* found in \$'\S*/caf\\xe9 \\xe2\\x80\\xae\\x1b'\.\n\Z"]}),
        ("a missing source named with controls", tool, ["--source", os.path.join(root, "gone\n\u202e"), "--list"], 66,
         {E: [r"\Acorvane-export: The source \$'\S*/gone\\n\\xe2\\x80\\xae' does not exist\.\n\Z"]}),
    ]
    if as_user is not None:
        # A failed run: its outcome on standard error, even with --quiet; the figures on standard output.
        for quiet in ([], ["--quiet"]):
            cases.append(("a failed run" + " ".join([""] + quiet), as_user + [tool],
                          ["--source", unreadable, "--out", out, "--format", "mbox"] + quiet, 2,
                          {E: [r"^corvane-export: Export failed\. The log names each item and folder that failed: "
                               r".*/Detailed Log Report\.txt$"],
                           O: [r"^Failed: 1$"] if not quiet else [r"^Log: "]}))
    if window:
        env = {k: v for k, v in ENV.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        cases += [
            # One line, not the whole help.
            ("window: unknown option", window, ["--bogus"], 64,
             {E: [r"\Acorvane-mail-export: unknown option '--bogus' \(see --help\)\n\Z"], O: [r"^$"]}, env),
            ("window: stray argument", window, ["somewhere"], 64, {E: [r"unknown option 'somewhere'"]}, env),
            ("window: --help", window, ["--help"], 0, {O: [r"^Usage: corvane-mail-export"], E: [r"^$"]}, env),
            ("window: --version", window, ["--version"], 0, {O: [r"^corvane-mail-export "], E: [r"^$"]}, env),
            # No display: said in one line with the status the help lists, never Qt's abort.
            ("window: no display", window, [], 69,
             {E: [r"\Acorvane-mail-export: no display to open the window on .*\n\Z"], O: [r"^$"]}, env),
            ("window: a display that is not there", window, [], 69, {E: [r"no display"]},
             dict(env, DISPLAY=":97")),
            ("window: xcb without a display", window, ["--platform", "xcb"], 69, {E: [r"no display"]}, env),
        ]
    os.makedirs(latin1, exist_ok=True)
    for case in cases:
        name, program, args, status, streams = case[:5]
        env = case[5] if len(case) > 5 else None
        prog = program if isinstance(program, list) else [program]
        proc = run(prog + args, env=env)
        got = {O: proc.stdout.decode("utf-8", "replace"), E: proc.stderr.decode("utf-8", "replace")}
        check(proc.returncode == status, "%s: exit %d, expected %d; stderr %r" % (name, proc.returncode, status,
                                                                                  got[E][-300:]))
        for stream, patterns in streams.items():
            # "!stream": patterns that must not be there.
            absent = stream.startswith("!")
            stream = stream.lstrip("!")
            for pattern in patterns:
                flags = re.M if pattern != r"^$" else 0
                ok = (got[stream] == "") if pattern == r"^$" else re.search(pattern, got[stream], flags) is not None
                check(ok != absent, "%s: %s %r %s %r" % (name, stream, got[stream][-300:],
                                                         "holds" if absent else "lacks", pattern))


def make_mbox_tree(root, folders, name_length):
    """A folder of `folders` MBOX files of one message each, their names `name_length` long."""
    os.makedirs(root)
    for n in range(folders):
        name = ("Folder %04d " % n).ljust(name_length, "x") + ".mbox"
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"From a@example.com Tue Mar 12 09:41:07 2024\nFrom: a@example.com\nSubject: s%d\n\nBody.\n" % n)
    return root


def catches(pid, sig):
    """Whether the process has a handler for `sig` (its SigCgt mask in /proc)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (int(sig) - 1) & 1)
    except OSError:
        pass
    return False


def check_window_platform(window):
    """Qt's options with two dashes: "--platform offscreen" opens the window without a display;
    SIGTERM then closes it, status 1."""
    import time
    env = {k: v for k, v in ENV.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    home = tempfile.mkdtemp(prefix="cv-window-home-")
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    for args in (["--platform", "offscreen"], ["--platform=offscreen"]):
        proc = subprocess.Popen([window] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # Signalled once the window catches SIGTERM, not after a fixed wait: under load the
        # window may not have started in any given time.
        deadline = time.monotonic() + 300
        while proc.poll() is None and not catches(proc.pid, signal.SIGTERM) and time.monotonic() < deadline:
            time.sleep(0.05)
        running = proc.poll() is None
        if running:
            proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        check(running and proc.returncode == 1, "window %s: running %s, exit %d, %r" % (
            " ".join(args), running, proc.returncode, err[-300:]))
    shutil.rmtree(home, ignore_errors=True)


def check_standard_output(tool, root):
    """Standard output into a full device, and a reader of --list that goes away."""
    src = make_mbox_tree(os.path.join(root, "many-src"), 1500, 40)
    runs = [("--help", [tool, "--help"]), ("--version", [tool, "--version"]),
            ("--list", [tool, "--source", src, "--list"]),
            ("a run's summary", [tool, "--source", src, "--out", os.path.join(root, "full-out"), "--format", "mbox"])]
    for name, args in runs:
        with open("/dev/full", "wb") as full:
            proc = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, env=ENV, timeout=600)
        check(proc.returncode == 74, "%s into /dev/full: exit %d" % (name, proc.returncode))
        check(proc.stderr.decode("utf-8", "replace").endswith(
            "corvane-export: write error: No space left on device\n"), "%s into /dev/full: %r" % (name, proc.stderr[-300:]))
    # The listing is about 60 kB; the pipe holds one page, so most of it meets a closed pipe.
    import fcntl
    proc = subprocess.Popen([tool, "--source", src, "--list"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    fcntl.fcntl(proc.stdout.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    status = proc.wait(timeout=600)
    check(first.startswith(b"/Folder 0000 ") and status == -signal.SIGPIPE and err == b"",
          "--list into a closed pipe: %r, status %d, stderr %r" % (first, status, err[-300:]))


# Emoji drawn as pictures (two columns each on a terminal) and letters with combining marks
# (none for the mark), by Unicode's tables.
EMOJI = "\u2705\u2b50\u26a1\u2615\U0001f680\U0001fa90"
MARKED = "e\u0301a\u0308\u05d0\u05b7o\u20dd"


def terminal_columns(text):
    """Columns by Unicode's tables, as a terminal draws them: marks and format characters none,
    East Asian wide and full-width characters two (every emoji of EMOJI is one of them)."""
    import unicodedata
    return sum(0 if unicodedata.category(c) in ("Mn", "Me", "Cf") else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def check_closed_streams(tool, window, root):
    """Programs started with standard output or error closed (">&-", "2>&-"): what they print
    goes nowhere and never into a file of theirs; a closed standard output is a write error."""
    src = make_mbox_tree(os.path.join(root, "closed-src"), 3, 10)

    def closed(redirect, args):
        # bash closes the descriptor and runs the program in its place.
        return subprocess.run(["/bin/bash", "-c", 'exec "$@" ' + redirect, "-"] + args, stdin=subprocess.DEVNULL,
                              stdout=None if ">" == redirect[0] else subprocess.PIPE,
                              stderr=None if redirect.startswith("2") else subprocess.PIPE, env=ENV, timeout=600)

    bad_fd = "write error: Bad file descriptor\n"
    runs = [("--list", [tool, "--source", src, "--list"]), ("--help", [tool, "--help"]),
            ("a run's summary", [tool, "--source", src, "--out", os.path.join(root, "closed-out-1"), "--format", "mbox"])]
    if window:
        runs += [("window --help", [window, "--help"]), ("window --version", [window, "--version"])]
    for name, args in runs:
        proc = closed(">&-", args)
        err = proc.stderr.decode("utf-8", "replace")
        check(proc.returncode == 74 and err.endswith(bad_fd), ">&- %s: exit %d, %r" % (name, proc.returncode, err[-300:]))
    # The run wrote its output all the same.
    check(len(os.listdir(os.path.join(root, "closed-out-1", "Apple Mail Export", "Mails"))) == 3,
          ">&- a run: its mailboxes written")
    # Standard error closed: the progress and the outcome go nowhere, and the run's files keep
    # to their own text.
    out = os.path.join(root, "closed-out-2")
    for redirect in ("2>&-", ">&- 2>&-"):
        proc = closed(redirect, [tool, "--source", src, "--out", out, "--format", "mbox", "--progress"])
        expected = 74 if redirect.startswith(">") else 0
        check(proc.returncode == expected, "%s a run: exit %d" % (redirect, proc.returncode))
        if redirect == "2>&-":
            check(proc.stdout.decode().startswith("Export succeeded.\n"), "2>&- a run: %r" % proc.stdout[-300:])
    for d, _, files in os.walk(out):
        for name in files:
            with open(os.path.join(d, name), "rb") as f:
                data = f.read()
            check(b"progress:" not in data and b"Export succeeded" not in data,
                  "2>&-: %s holds what standard error was given" % os.path.join(d, name))
    check(not any(files for _, _, files in os.walk(out) if "Engine Errors.txt" in files),
          "2>&-: no \"Engine Errors.txt\" for a run without engine lines")
    if window:
        proc = closed("2>&-", [window, "--bogus"])
        check(proc.returncode == 64 and proc.stdout == b"", "window 2>&- --bogus: exit %d" % proc.returncode)


def check_progress_width(tool, root, width):
    """The bar on a pseudo-terminal `width` columns wide: every redraw fits width - 1 columns,
    one line in all, with folder names of East Asian characters, emoji and combining marks
    drawn where the line is cut."""
    import fcntl
    import pty
    import struct
    import termios
    # Every folder's name holds them, whichever redraws the 10-a-second limit lets through; the
    # number and an odd "x" in front move the wide characters across the line's end.
    src = make_mbox_tree(os.path.join(root, "wide-src-%d" % width), 150, 10)
    for n, old in enumerate(sorted(os.listdir(src))):
        name = "%s%03d %s" % ("x" * (n % 3), n, (EMOJI + MARKED + "\u4f1a\u8b70") * 5)
        os.rename(os.path.join(src, old), os.path.join(src, name + ".mbox"))
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, width, 0, 0))
    env = dict(ENV, LC_ALL="C.UTF-8")
    env.pop("COLUMNS", None)
    proc = subprocess.Popen([tool, "--source", src, "--out", os.path.join(root, "wide-out-%d" % width),
                             "--format", "mbox"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    drawn = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side closed: the program ended
            break
        if not chunk:
            break
        drawn += chunk
    os.close(master)
    proc.stdout.read()
    check(proc.wait(timeout=600) == 0, "%d columns: exit %d" % (width, proc.returncode))
    text = drawn.decode("utf-8")
    body = text[:-2] if text.endswith("\r\n") else text
    redraws = [r for r in body.split("\r") if r]
    check(redraws and "\n" not in body, "%d columns: the bar left lines behind: %r" % (width, text[-300:]))
    widths = [terminal_columns(r) for r in redraws]
    check(all(w <= width - 1 for w in widths), "%d columns: redraws %d columns wide: %r" % (
        width, max(widths or [0]), [r for r, w in zip(redraws, widths) if w >= width][:2]))
    # On 120 columns the names are drawn (on 80 the counts take the line), so the widths above
    # measured them.
    for kind in ("\u4f1a", "\U0001f680", "\u0301") if width >= 120 else ():
        check(any(kind in r for r in redraws), "%d columns: no redraw shows %r" % (width, kind))


def check_pasted_paths(tool, root):
    """The summary's paths pasted into bash name the files written, whatever their bytes."""
    out = os.path.join(os.fsencode(root), b"out \xe9\xe2\x80\xae'\\")
    src = make_mbox_tree(os.path.join(root, "paste-src"), 1, 10)
    proc = subprocess.run([tool, "--source", src, "--out", out, "--format", "mbox", "--quiet"],
                          capture_output=True, env=ENV, timeout=600)
    check(proc.returncode == 0, "pasted paths: exit %d %r" % (proc.returncode, proc.stderr[-300:]))
    lines = dict(l.split(b": ", 1) for l in proc.stdout.splitlines())
    log = lines.get(b"Log", b"")
    check(log.startswith(b"$'") and b"\\xe9\\xe2\\x80\\xae\\'\\\\" in log, "pasted paths: the log shown %r" % log)
    shell = subprocess.run(["/bin/bash", "-c", b"cat -- " + log], capture_output=True, env=ENV)
    check(shell.returncode == 0 and b"Begin processing Folder" in shell.stdout,
          "pasted paths: bash reads the log from %r: %r" % (log, shell.stderr))


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    tool, shipped = sys.argv[1:3]
    window = sys.argv[3] if len(sys.argv) > 3 else None
    root = tempfile.mkdtemp(prefix="cv-conventions-")
    os.chmod(root, 0o755)
    # Mode bits bind only an ordinary user: as root the cases that need one run as nobody.
    as_user = []
    if os.geteuid() == 0:
        as_user = AS_NOBODY if shutil.which("setpriv") else None
    try:
        check_escaping(tool, root)
        check_log_reading(tool, root)
        if as_user is None:
            print("SKIP: no setpriv to run as an ordinary user: the unreadable item is not tried")
        else:
            check_unreadable_item(tool, root, as_user)
        check_command_lines(tool, shipped, window, root, as_user)
        check_standard_output(tool, root)
        check_closed_streams(tool, window, root)
        for width in (80, 120):
            check_progress_width(tool, root, width)
        check_pasted_paths(tool, root)
        if window:
            check_window_platform(window)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
