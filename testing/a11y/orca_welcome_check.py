#!/usr/bin/python3
"""What Orca says on the first run, walked by Return alone: run by
a11y_check.sh (`a11y_check.sh <build-dir> orca_welcome_check.py`) in its
private desktop, with the real Orvane (not yet onboarded) and kelvod, and
Orca running (orca_speech.py). Checks, failing with what Orca said:
  - the welcome window opens on "Connect my agents", said with the page's
    words;
  - Return connects: the agents page's "Start" is said with the agent found;
  - Return on Start opens the ask panel, which is said.
Exits 77 (a skip) when Orca is not installed.
  orca_welcome_check.py <build-dir>
"""
import os
import shutil
import sys

sys.dont_write_bytecode = True

try:
    import orca.orca  # noqa: F401 (only whether it is installed)
except ImportError:
    print("SKIPPED: orca is missing (scripts/setup.sh installs it)")
    sys.exit(77)

import a11y_check as app
from orca_speech import OrcaSpeech

orca = OrcaSpeech(os.path.join(app.WORK, "orca.log"))


def hear(action, expect, what, seconds=10):
    said = orca.after(action, expect, seconds)
    if said is None:
        raise app.Failure("after %s Orca did not say %r; it said last:\n  %s" % (what, expect, "\n  ".join(orca.last)))
    app.say("after %s Orca said %r" % (what, said))
    return " ".join(said)


def expect(said, part, what):
    if part not in said:
        raise app.Failure("%s: Orca did not say %r; it said %r" % (what, part, said))


def welcome_by_return():
    orca.launch()
    started, env, turns = app.start_app("empty", onboarded=False)
    orca.ready()

    def show():
        app.wait("the welcome window", lambda: app.window("Welcome"))
        app.xdotool("windowactivate", "--sync", app.wait("its X window", lambda: app.x_window("Welcome")))

    said = hear(show, "Connect my agents", "the welcome window opening", 20)
    expect(said, "push button", "the welcome window opening")
    expect(said, "Say it once. It picks the agent", "the welcome window opening")
    said = hear(lambda: app.xdotool("key", "Return"), "Start", "Return on Connect my agents", 40)
    expect(said, "Your agents.", "the agents page")
    expect(said, "Claude Code, Signed in", "the agents page")
    hear(lambda: app.xdotool("key", "Return"), "Task", "Return on Start", 20)
    app.wait("the welcome window to close", lambda: app.window("Welcome") is None, 10)
    app.stop_app(started, turns)


def main():
    status = 0
    try:
        welcome_by_return()
        app.say("Orca on the first run: all checks passed")
    except (app.Failure, RuntimeError) as failure:
        print("FAIL:", failure, flush=True)
        status = 1
    finally:
        orca.stop()
        for p in app.processes:
            if p.poll() is None:
                p.kill()
        shutil.rmtree(app.WORK, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
