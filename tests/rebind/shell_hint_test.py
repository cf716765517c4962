#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The check's "to rewrite:" hint pasted into the shell as it is: in a
folder whose name holds a space and a quote, each file it names is quoted
so that the shell hands it over whole, and --in-place on the pasted list
rebinds them.

shell_hint_test.py --tool EXE --fixtures DIR --work DIR
"""
import os
import re
import shlex
import shutil
import sys

from rebind_support import begin, finish, report, run


def main():
    context = begin("--tool", "--fixtures", "--work")
    folder = os.path.join(os.path.abspath(context.work), "it's my programs")
    os.makedirs(folder)
    for name in ("app.exe", "keyed.dll", "plain.dll"):
        shutil.copy(os.path.join(context.fixtures, name), folder)
    status, text = run([context.tool, "--check", os.path.join(folder, "app.exe")],
                       os.path.join(context.work, "check.log"))
    problems = [] if status == 1 else [f"--check: exit {status}, not 1"]
    hint = re.search(r": to rewrite: (.*) \(tesmo-rebind --in-place FILE\.\.\.", text)
    if not hint:
        problems.append("no 'to rewrite:' line")
    else:
        command = shlex.quote(context.tool) + " --in-place --no-backup " + hint.group(1)
        status, pasted = run(["/bin/sh", "-c", command], os.path.join(context.work, "pasted.log"))
        if status != 0 or pasted.count(": rebound: ") != 2:
            problems.append(f"the pasted list, {hint.group(1)}: exit {status}, not 0 with two files rebound:\n{pasted}")
    return finish([report("the 'to rewrite:' list pasted into the shell rebinds the files it names", problems, text)])


if __name__ == "__main__":
    sys.exit(main())
