#!/usr/bin/env python3
"""The coroutine check against planted files: each line marked
`// expect: FORM...` must be flagged with exactly those forms, no other
line may be, and clean.cpp not at all. The files in tree/ are checked as the
tree is, from a compile_commands.json: the check picks which to parse."""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import coroutine_check  # noqa: E402

fixtures = os.path.join(HERE, "coroutine_check")
files = sorted(glob.glob(os.path.join(fixtures, "*.cpp")))
tree = sorted(glob.glob(os.path.join(fixtures, "tree", "*")))
expected = set()
for path in files + tree:
    with open(path) as f:
        for number, line in enumerate(f, 1):
            m = re.search(r"// expect: (.*)$", line)
            if m:
                expected |= {(path, number, form) for form in m.group(1).split()}

found, failures = coroutine_check.check([(f, ["-std=c++20"], fixtures) for f in files], fixtures)
with tempfile.TemporaryDirectory() as build:
    with open(os.path.join(build, "compile_commands.json"), "w") as f:
        json.dump([{"directory": build, "file": unit, "arguments": ["c++", "-std=c++20", "-I" + fixtures, "-c", unit]}
                   for unit in tree if unit.endswith(".cpp")], f)
    units = coroutine_check.tree_units(build, build, root=fixtures, folders=["tree"])
    found_in_tree, failures_in_tree = coroutine_check.check(units, os.path.join(fixtures, "tree"))
found |= found_in_tree
failures += failures_in_tree
for failure in failures:
    print(failure)
missed = sorted(expected - found)
extra = sorted(found - expected)
for path, line, form in missed:
    print(f"missed: {os.path.relpath(path, fixtures)}:{line}: {form}")
for path, line, form in extra:
    print(f"flagged wrongly: {os.path.relpath(path, fixtures)}:{line}: {form}")
wrong = len(missed) + len(extra) + len(failures)

# The compiler's side: the Stop form built by g++ under AddressSanitizer. The
# named form must run clean; whether this g++ still frees twice is reported.
compiler = os.environ.get("CXX", "g++")
witness = os.path.join(fixtures, "stop_witness.cpp")
with tempfile.TemporaryDirectory() as scratch:
    binary = os.path.join(scratch, "stop")
    subprocess.run([compiler, "-std=c++20", "-O2", "-g", "-fsanitize=address", witness, "-o", binary], check=True)
    fixed = subprocess.run([binary], capture_output=True, text=True)
    unfixed = subprocess.run([binary, "unfixed"], capture_output=True, text=True)
if fixed.returncode != 0:
    print("the named request fails under AddressSanitizer:\n" + fixed.stderr[-2000:])
    wrong += 1
print("coroutine check: " + compiler + (" frees twice" if "double-free" in unfixed.stderr else " no longer frees twice") +
      " what an aggregate built in a co_await's expression holds")
print(f"coroutine check fixtures: {len(expected) - len(missed)} passed, {wrong} failed")
sys.exit(1 if wrong else 0)
