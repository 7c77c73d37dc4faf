#!/usr/bin/python3
"""The window's display check: each way of naming a display ends in a window or in one line and
status 69, never in Qt's abort (134) and its advice.

  window_display_e2e.py CORVANE-MAIL-EXPORT

Cases: no display at all; a stale DISPLAY=localhost:N left by an old ssh session; a
WAYLAND_DISPLAY with no compositor behind it (alone, with QT_QPA_PLATFORM=wayland, with
XDG_SESSION_TYPE=wayland, and beside a working X display); -display=:N, -display :N and
--display=:N naming a display that is not there and one that is; a display reachable only on
its abstract socket (no file under /tmp/.X11-unix, as in a sandbox whose socket folder is
private). A window is seen on the X server by its title, then SIGTERM closes it (status 1).
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

FAILURES = []
TITLE = "Corvane Mail Export"
ONE_LINE = re.compile(r"\Acorvane-mail-export: no display to open the window on [^\n]*\n\Z")


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what)


def display_in_use(n):
    """Whether anything answers as X display :n (file socket, abstract socket or TCP)."""
    if os.path.exists("/tmp/.X11-unix/X%d" % n):
        return True
    with open("/proc/net/unix") as table:
        if any(line.rstrip().endswith("@/tmp/.X11-unix/X%d" % n) for line in table):
            return True
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", 6000 + n)) == 0


def unused_display():
    for n in range(87, 300):
        if not display_in_use(n):
            return n
    raise SystemExit("no unused display number")


def start_xvfb(extra):
    """An Xvfb on a display number it picks itself; returns (process, number).

    -noreset: an X server resets when its last client leaves, and a client whose connection
    arrives during the reset has it closed, so it "cannot connect". Here the last client leaves
    all the time (each xwininfo that looks for the window, each window closed), and a window
    starting then was refused a display that is there (status 69), the more often the slower
    its start. A desktop session never loses its last client; the test's servers must not either."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset", "-screen", "0",
                             "800x600x24"] + extra, pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise SystemExit("Xvfb did not start")
    return proc, int(number)


def window_on(display):
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True)
    return ('"%s"' % TITLE) in tree.stdout


def run_window(program, args, env, display_to_watch):
    """Runs the window program. Returns ("window", status after SIGTERM) once its window shows
    on `display_to_watch`, else ("ended", status, stdout, stderr) when it ends first."""
    proc = subprocess.Popen([program] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120  # a bound for a slow (sanitized) start, not a measure
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            out, err = proc.communicate()
            return ("ended", proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
        if display_to_watch and window_on(display_to_watch):
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=120)
            return ("window", proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
        time.sleep(0.2)
    proc.kill()
    proc.communicate()
    return ("hung", None, "", "")


def main():
    program = sys.argv[1]
    for tool in ("Xvfb", "xwininfo"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            print("%s is not installed: the display cases are not run" % tool)
            return 0
    home = tempfile.mkdtemp(prefix="window-display-")
    runtime = os.path.join(home, "runtime")
    os.mkdir(runtime, 0o700)
    base = {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")}
    # Its settings (the licence agreed or not) stay in the test's own home.
    base.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime)
    # A sanitized build: the X keyboard library reads strings that are not NUL-terminated with
    # strndup, which strict string checks report (later options win), as scripts/screenshots.sh says.
    if "ASAN_OPTIONS" in base:
        base["ASAN_OPTIONS"] += ":strict_string_checks=0"

    plain, plain_n = start_xvfb([])
    # Only the abstract socket: no file under /tmp/.X11-unix, no TCP.
    abstract, abstract_n = start_xvfb(["-nolisten", "unix"])
    try:
        gone = unused_display()
        check(not os.path.exists("/tmp/.X11-unix/X%d" % abstract_n),
              "the abstract-only display :%d has a file socket" % abstract_n)
        live, hidden = ":%d" % plain_n, ":%d" % abstract_n
        cases = [
            # (name, args, extra environment, expected: "refused" or the display the window shows on)
            ("no display at all", [], {}, "refused"),
            ("a stale DISPLAY=localhost:%d" % gone, [], {"DISPLAY": "localhost:%d" % gone}, "refused"),
            ("a stale DISPLAY=:%d" % gone, [], {"DISPLAY": ":%d" % gone}, "refused"),
            ("WAYLAND_DISPLAY without a compositor", [], {"WAYLAND_DISPLAY": "wayland-gone"}, "refused"),
            ("WAYLAND_DISPLAY without a compositor, the wayland platform asked for", [],
             {"WAYLAND_DISPLAY": "wayland-gone", "QT_QPA_PLATFORM": "wayland"}, "refused"),
            ("WAYLAND_DISPLAY without a compositor in a Wayland session", [],
             {"WAYLAND_DISPLAY": "wayland-gone", "XDG_SESSION_TYPE": "wayland"}, "refused"),
            ("-display=:%d not there" % gone, ["-display=:%d" % gone], {}, "refused"),
            ("-display :%d not there" % gone, ["-display", ":%d" % gone], {}, "refused"),
            ("--display=:%d not there, DISPLAY live" % gone, ["--display=:%d" % gone], {"DISPLAY": live}, "refused"),
            ("xcb asked for, DISPLAY stale", ["--platform", "xcb"], {"DISPLAY": "localhost:%d" % gone}, "refused"),
            ("DISPLAY live", [], {"DISPLAY": live}, live),
            ("-display=%s, no DISPLAY" % live, ["-display=" + live], {}, live),
            ("-display %s, DISPLAY stale" % live, ["-display", live], {"DISPLAY": "localhost:%d" % gone}, live),
            ("--display=%s" % live, ["--display=" + live], {}, live),
            ("a display reachable on its abstract socket only", [], {"DISPLAY": hidden}, hidden),
            ("-display=%s, abstract socket only" % hidden, ["-display=" + hidden], {}, hidden),
            ("WAYLAND_DISPLAY without a compositor beside a live DISPLAY", [],
             {"WAYLAND_DISPLAY": "wayland-gone", "DISPLAY": live}, live),
        ]
        for name, args, extra, expected in cases:
            env = dict(base, **extra)
            watch = None if expected == "refused" else expected
            outcome = run_window(program, args, env, watch)
            kind, status, out, err = outcome
            if expected == "refused":
                check(kind == "ended" and status == 69, "%s: %s with status %r, expected 69; stderr %r"
                      % (name, kind, status, err[-400:]))
                check(ONE_LINE.match(err) is not None, "%s: stderr is not the one line: %r" % (name, err[-400:]))
                check(out == "", "%s: stdout %r" % (name, out[-200:]))
            else:
                check(kind == "window", "%s: no window on %s (%s, status %r, stderr %r)"
                      % (name, expected, kind, status, err[-400:]))
                # SIGTERM closes the window as its close button does: status 1, said in one line.
                check(status == 1, "%s: status %r after SIGTERM, expected 1; stderr %r" % (name, status, err[-400:]))
            print("ok" if not FAILURES else "..", name, kind, status)
    finally:
        for proc in (plain, abstract):
            proc.terminate()
            proc.wait()
    if FAILURES:
        print("%d failures" % len(FAILURES))
        return 1
    print("all display cases hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
