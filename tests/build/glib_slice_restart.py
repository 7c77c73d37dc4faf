#!/usr/bin/python3
"""A program linked with the programs' allocator file starts once more with G_SLICE=always-malloc
for GLib to read while it loads (GLib takes its small blocks from malloc then), keeps its arguments, and leaves nothing in the environment of what it
opens. Left as they are: a G_SLICE the user set, a run under valgrind, and a program started
through the dynamic loader (whose /proc/self/exe is the loader).

usage: glib_slice_restart.py PROBE
"""
import os
import subprocess
import sys


LOADER = "/lib64/ld-linux-x86-64.so.2"


def run(probe, env_extra, through_loader=False):
    env = {k: v for k, v in os.environ.items() if k not in ("G_SLICE", "CORVANE_GLIB_SLICE_RESTARTED")}
    env.update(env_extra)
    args = ["two words", "--x=ä", ""]
    command = ([LOADER] if through_loader else []) + [probe] + args
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    return lines[:3], [a[len("arg="):] for a in lines[3:]], args


def main():
    probe = sys.argv[1]
    failures = []
    restarted = ["started with G_SLICE=always-malloc", "G_SLICE=(unset)", "marker=(unset)"]
    left = ["started with G_SLICE=(unset)", "G_SLICE=(unset)", "marker=(unset)"]
    cases = [
        ({}, False, restarted),
        ({"G_SLICE": "debug-blocks"}, False,
         ["started with G_SLICE=debug-blocks", "G_SLICE=debug-blocks", "marker=(unset)"]),
        # valgrind names its preload libraries so; a missing one is only warned about
        ({"LD_PRELOAD": "/nonexistent/vgpreload_core-amd64-linux.so"}, False, left),
        ({}, True, left),
    ]
    for env_extra, through_loader, want in cases:
        if through_loader and not os.path.exists(LOADER):
            continue
        got, got_args, args = run(probe, env_extra, through_loader)
        if got != want:
            failures.append(f"{env_extra} loader={through_loader}: {got}, expected {want}")
        if got_args != args:
            failures.append(f"{env_extra} loader={through_loader}: arguments {got_args}, expected {args}")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
