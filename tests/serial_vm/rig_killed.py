#!/usr/bin/env python3
"""A rig killed while its guest runs leaves no QEMU behind: starts rig.py, kills it (SIGKILL,
which nothing can catch) once its guest has booted, and fails while a QEMU of that work folder is
still running 10 s later (which it then ends). Its guest runs a case that waits.

  rig_killed.py --kernel TREE --work DIR
"""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def qemus(work):
    """The QEMU processes whose command line names the work folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]).startswith(b"qemu-system") and \
                any(work.encode() in w for w in words):
            found.append(int(pid))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    suite = os.path.join(work, "waits.py")  # a guest still busy when its rig is killed
    with open(suite, "w") as f:
        f.write("import time\ncases = [lambda guest: time.sleep(120)]\n")
    rig = subprocess.Popen([sys.executable, os.path.join(HERE, "rig.py"), "--kernel", args.kernel,
                            "--work", work, "--accel", "tcg", "--suite", suite, "--", "build=" + work],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    limit = time.monotonic() + 60
    console = os.path.join(work, "console.log")
    while not (qemus(work) and os.path.exists(console) and "@rig 0 booted" in open(console).read()):
        if rig.poll() is not None or time.monotonic() > limit:
            print("rig_killed: the rig's guest never booted (the rig ended %s)" % rig.poll())
            return 1
        time.sleep(0.1)
    rig.kill()
    rig.wait()
    limit = time.monotonic() + 10
    while qemus(work) and time.monotonic() < limit:
        time.sleep(0.1)
    left = qemus(work)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    if left:
        print("rig_killed: FAILED: QEMU (pid %s) still ran 10 s after its rig was killed"
              % " ".join(map(str, left)))
        return 1
    print("rig_killed: QEMU ended with its rig")
    return 0


if __name__ == "__main__":
    sys.exit(main())
