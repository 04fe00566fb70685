#!/usr/bin/env python3
"""Compiler bridge of the developer agent: one request in, one reply out.

Reads {"source": <contract text>} from standard input, compiles it with tavro-compiler and
prints exactly one JSON reply on standard output:
  {"ok": true, "program": <compiled program>}
  {"ok": false, "error_type": <class>, "error": <message>}
The daemon passes "--tree <dir>"; the compiler needs no source tree, so it is accepted and
not used. The compiler is $KWP_TAVRO_COMPILER, else the tavro-compiler of the layout this
script ships in (beside the daemon, or the build tree's toolchain folder), else the one on
the search path.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

# Below the daemon's own 30 s limit, so a stuck compiler is reported rather than killed.
COMPILE_TIMEOUT_S = 25
HERE = os.path.dirname(os.path.abspath(__file__))
CANDIDATES = (
    os.path.join(HERE, "..", "tavro-compiler"),
    os.path.join(HERE, "..", "..", "toolchain", "tavro-compiler"),
)


def reply(value):
    sys.stdout.write(json.dumps(value))
    sys.stdout.write("\n")
    sys.stdout.flush()


def refuse(error_type, message):
    reply({"ok": False, "error_type": error_type, "error": message})


def find_compiler():
    named = os.environ.get("KWP_TAVRO_COMPILER")
    if named:
        return named
    for path in CANDIDATES:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.normpath(path)
    return shutil.which("tavro-compiler")


def main():
    try:
        request = json.loads(sys.stdin.read())
    except ValueError as e:
        return refuse("BridgeError", "request is not JSON: %s" % e)
    source = request.get("source") if isinstance(request, dict) else None
    if not isinstance(source, str):
        return refuse("BridgeError", 'request must be an object with a text member "source"')
    compiler = find_compiler()
    if not compiler:
        return refuse("BridgeError", "tavro-compiler not found (set KWP_TAVRO_COMPILER)")
    # The source goes through a private temporary file: the compiler reads a path, and the
    # text is never put on a command line or into a shell.
    with tempfile.TemporaryDirectory(prefix="tavro-bridge-") as work:
        path = os.path.join(work, "contract.tavro")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        try:
            done = subprocess.run([compiler, "compile", path], capture_output=True, timeout=COMPILE_TIMEOUT_S)
        except OSError as e:
            return refuse("BridgeError", "cannot run %s: %s" % (compiler, e))
        except subprocess.TimeoutExpired:
            return refuse("BridgeError", "tavro-compiler timed out after %ds" % COMPILE_TIMEOUT_S)
    out = done.stdout.decode("utf-8", "replace").strip()
    err = done.stderr.decode("utf-8", "replace").strip()
    if done.returncode != 0:
        return refuse("CompileError", err or "compilation failed")
    try:
        program = json.loads(out)
    except ValueError as e:
        return refuse("BridgeError", "tavro-compiler printed no program: %s" % e)
    reply({"ok": True, "program": program})


if __name__ == "__main__":
    main()
