#!/usr/bin/env python3
"""The tests that run a program as nobody, from a build in a folder only its owner enters (as a
clone in a folder made by mktemp -d is), each run as its CTest test runs it with the build's
files copied there: the denied-port cases pass from a copy of halvedo-send in a folder made for
the run and removed after; where nobody cannot enter that folder either, and for the staged
install (cmake --install reads the build tree where it is), the test is skipped by its own skip
property, saying which folder stopped it and its mode. And closed_folder.sh, which finds that
folder, on a table of folders. With TMPDIR on a closed way itself, this test is skipped (exit
status 77), saying which folder closes it.
  closed_folder_test.py CTEST TESTS_BUILD_DIR SOURCE_DIR WORK_DIR
TESTS_BUILD_DIR is the build folder of tests/, whose CTestTestfile.cmake registers them."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ctest, tests_build, source, work = sys.argv[1:5]
root = os.geteuid() == 0
failures = 0


def check(name, passed, what, output=""):
    global failures
    print(("ok   " if passed else "FAIL ") + name + ": " + what)
    if not passed:
        failures += 1
        print("".join("     | " + line + "\n" for line in output.splitlines()[-15:]), end="")


def tests():
    # Listed from a copy of the tests' CTestTestfile.cmake: a ctest in the build tree itself
    # would write its empty log over that of the ctest running this test.
    listed = os.path.join(work, "listed")
    os.makedirs(listed)
    shutil.copy(os.path.join(tests_build, "CTestTestfile.cmake"), listed)
    listing = json.loads(subprocess.run([ctest, "--show-only=json-v1", "--test-dir", listed],
                                        check=True, capture_output=True, text=True).stdout)
    found = {}
    for test in listing["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        found[test["name"]] = (test["command"], properties)
    return found


def run(command, env):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, **env))
    return done.returncode, done.stdout + done.stderr


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
registered = tests()
tmp = os.environ.get("TMPDIR") or "/tmp"
closed = tempfile.mkdtemp(prefix="halvedo-closed.", dir=tmp)  # mode 700, as mktemp -d makes
opened = tempfile.mkdtemp(prefix="halvedo-open.", dir=tmp)
os.chmod(opened, 0o755)
finder = os.path.join(source, "tests", "support", "closed_folder.sh")
# A TMPDIR on a closed way (in a home folder of mode 700) has no folder nobody reaches.
way = subprocess.run(["sh", finder, opened], capture_output=True, text=True).stdout.strip() \
    if root else ""
if way:
    shutil.rmtree(closed)
    shutil.rmtree(opened)
    print("not run as nobody: nobody cannot enter %s, on the way to %s, where these runs need a "
          "folder every user may enter; set TMPDIR to one" % (way, tmp))
    sys.exit(77)
clone_build = os.path.join(closed, "clone", "build")
os.makedirs(clone_build)
closed_at = closed + " (mode 700)"

# The denied-port cases with the build's halvedo-send and libraries in the closed clone.
command, properties = registered["halvedo_send_port_denied"]
skip = properties.get("SKIP_REGULAR_EXPRESSION", [])
skip = skip if isinstance(skip, list) else [skip]
moved = []
for argument in command:
    match = re.match(r"-D(PROGRAM|LIBRARY|API_COM)=(.*)", argument)
    if match:
        copy = os.path.join(clone_build, os.path.basename(match.group(2)))
        shutil.copy(match.group(2), copy)  # the file a link names, as a clone's build has it
        argument = "-D%s=%s" % (match.group(1), copy)
    elif argument.startswith("-DWORK="):
        argument = "-DWORK=" + os.path.join(clone_build, "port_denied")
    moved.append(argument)
status, output = run(moved, {"TMPDIR": opened})
skipped = any(re.search(pattern, output) for pattern in skip)
left = os.listdir(opened)
check("port_denied_from_a_closed_clone",
      status == 0 and "ok   port_denied_file" in output and "FAIL" not in output and not skipped
      and not left,
      "exit status %d, %s, %s, left in TMPDIR: %s" % (
          status, "port_denied_file ok" if "ok   port_denied_file" in output else "no port_denied_file ok",
          "skipped" if skipped else "not skipped", left or "nothing"), output)

if not root:
    print("     the skips and closed_folder.sh need root, who alone runs programs as nobody")
    sys.exit(1 if failures else 0)

# The folder for those runs closed too: skipped, naming it.
status, output = run(moved, {"TMPDIR": closed})
skipped = any(re.search(pattern, output) for pattern in skip)
check("port_denied_with_a_closed_tmpdir",
      status == 0 and skipped and closed_at in output and "ok   port_denied" not in output,
      "exit status %d, %s by %s, %s" % (status, "skipped" if skipped else "not skipped", skip,
                                      "names " + closed_at if closed_at in output else "does not name " + closed_at),
      output)

# The staged install from the closed clone's build tree: skipped, naming the folder.
command, properties = registered["staged_install"]
skip_code = int(properties.get("SKIP_RETURN_CODE", -1))
status, output = run([command[0], clone_build, command[2], os.path.join(work, "staged")], {})
check("staged_install_from_a_closed_clone", status == skip_code and closed_at in output,
      "exit status %d, skip code %d, %s" % (status, skip_code,
                                            "names " + closed_at if closed_at in output else "does not name " + closed_at),
      output)

# closed_folder.sh: the first folder on the way that nobody cannot enter, with its mode.
table = [
    ("a 700", "a (mode 700)"),
    ("a 711, b 700", "a/b (mode 700)"),
    ("a 755, b 750", "a/b (mode 750)"),  # the group's x is not nobody's
    ("a 700, b 755", "a (mode 700)"),    # the first on the way
    ("a 701, b 711", None),              # others' x alone lets nobody through
]
for case, expected in table:
    base = tempfile.mkdtemp(prefix="halvedo-way.", dir=opened)
    os.chmod(base, 0o755)
    folder = base
    for part in case.split(", "):
        name, mode = part.split()
        folder = os.path.join(folder, name)
        os.mkdir(folder)
        os.chmod(folder, int(mode, 8))
    done = subprocess.run([finder, os.path.join(folder, "build")], capture_output=True, text=True)
    got = done.stdout.strip() or None
    want = os.path.join(base, expected) if expected else None
    check("closed_folder " + case, got == want and (done.returncode == 0) == (want is not None),
          "names %s (exit status %d), expected %s" % (got, done.returncode, want))

shutil.rmtree(closed)
shutil.rmtree(opened)
sys.exit(1 if failures else 0)
