#!/usr/bin/env python3
"""The coroutine check against planted files: each line marked
`// expect: FORM...` must be flagged with exactly those forms, no other
line may be, and clean.cpp not at all."""
import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import coroutine_check  # noqa: E402

fixtures = os.path.join(HERE, "coroutine_check")
files = sorted(glob.glob(os.path.join(fixtures, "*.cpp")))
expected = set()
for path in files:
    with open(path) as f:
        for number, line in enumerate(f, 1):
            m = re.search(r"// expect: (.*)$", line)
            if m:
                expected |= {(path, number, form) for form in m.group(1).split()}

found, failures = coroutine_check.check([(f, ["-std=c++20"], fixtures) for f in files], fixtures)
for failure in failures:
    print(failure)
missed = sorted(expected - found)
extra = sorted(found - expected)
for path, line, form in missed:
    print(f"missed: {os.path.relpath(path, fixtures)}:{line}: {form}")
for path, line, form in extra:
    print(f"flagged wrongly: {os.path.relpath(path, fixtures)}:{line}: {form}")
wrong = len(missed) + len(extra) + len(failures)
print(f"coroutine check fixtures: {len(expected) - len(missed)} passed, {wrong} failed")
sys.exit(1 if wrong else 0)
