#!/usr/bin/python3
"""What a blind user hears: the real Orvane and kelvod driven by keys (xdotool)
while the Orca screen reader runs (orca_speech.py), and what Orca says after
each key read from its speech. Run by a11y_check.sh, which gives it a private
X server, session bus and accessibility bus:
  - opening the inbox says the selected card: its kind, title, question and
    the keys that answer it; j and k say the card they move to;
  - 1 says the answer with its undo hint, once, and the next card;
  - Ctrl+Z says the undo;
  - in the ask panel, a typed task says where it goes once the route
    settles, and Tab says the pick, the focus staying in the task field;
  - a result card says its status and summary.
Without Orca, a11y_check.sh skips it (and fails in CI) before it starts.
  orca_check.py <build-dir>
"""
import os
import shutil
import sys
import time

# The modules of this folder it imports leave no compiled copies in the source tree.
sys.dont_write_bytecode = True

import a11y_check as base
from a11y_check import Failure, say, wait, window, x_window, xdotool
from orca_speech import OrcaSpeech

reader = None


def key(*keys):
    return lambda: xdotool("key", "--delay", "60", *keys)


def hear(action, expect, what, seconds=10):
    """Runs action; fails unless Orca then says a line containing expect.
    Returns all that was said until it was quiet again."""
    said = reader.after(action, expect, seconds)
    if said is None:
        raise Failure("after %s Orca did not say %r; it said last:\n  %s" % (what, expect, "\n  ".join(reader.last)))
    say("after %s Orca said %r" % (what, said))
    return said


def once(said, expect, what):
    count = sum(expect in line for line in said)
    if count != 1:
        raise Failure("after %s Orca said %r %d times:\n  %s" % (what, expect, count, "\n  ".join(said)))


def activate(title):
    wid = wait("the %s X window" % title, lambda: x_window(title))
    xdotool("windowactivate", "--sync", wid)


def questions():
    reader.launch()
    app, env, turns = base.start_app("question")
    reader.ready()

    # Opening the inbox: the selected card, the older question, is read
    # with its question and the keys that answer it.
    def open_inbox():
        base.second(env)
        wait("the inbox", lambda: window("Inbox"))
        activate("Inbox")

    said = hear(open_inbox, "Fix the flaky login test", "opening the inbox")
    spoken = " ".join(said)
    for part in ["Named files were not edited", "tests/login.spec.ts was named but not edited.",
                 "Press 1 for Done, 2 for Send back, R to reply."]:
        if part not in spoken:
            raise Failure("opening the inbox does not say %r; it said:\n  %s" % (part, "\n  ".join(said)))
    hear(key("j"), "Add proration to the billing export", "j")
    hear(key("k"), "Fix the flaky login test", "k")

    # 1 answers the selected question: the answer and its undo hint are
    # said once, and the card that is now selected.
    said = hear(key("1"), "Ctrl+Z to undo", "1")
    once(said, "Ctrl+Z to undo", "1")
    if not any("Done. Ctrl+Z to undo." in line for line in said):
        raise Failure("after 1 Orca said %r" % said)
    if not any("Add proration to the billing export" in line for line in said):
        # Said a moment later, as the answered card leaves.
        if reader.wait_for("Add proration to the billing export", 10) is None:
            raise Failure("after 1 Orca did not say the next card; it said last:\n  %s" % "\n  ".join(reader.heard[-8:]))

    said = hear(key("ctrl+z"), "Answer taken back", "Ctrl+Z")
    once(said, "Answer taken back", "Ctrl+Z")
    # The last card answered leaves no card to hold the focus: the keys
    # still reach the list, and Ctrl+Z takes the answer back.
    # Done is 1 on the flaky test's question and 2 on the billing one.
    done = {"flaky": "1", "billing": "2"}
    base.pump(1.0)
    first = "flaky" if "flaky" in (base.focused(window("Inbox")) or "") else "billing"
    other = "billing" if first == "flaky" else "flaky"
    hear(key(done[first]), "Done. Ctrl+Z to undo.", "Done on the selected question")
    hear(key(done[other]), "Done. Ctrl+Z to undo.", "Done on the last question")
    hear(key("ctrl+z"), "Answer taken back", "Ctrl+Z in the empty inbox")

    # The ask panel: where the task goes, once it settles, and the pick on Tab.
    def open_panel():
        base.second(env, "--toggle-ask")
        wait("the ask panel", lambda: window("Ask"))
        activate("Ask")

    hear(open_panel, "Task", "opening the ask panel")
    said = hear(lambda: xdotool("type", "--delay", "15", "write the release notes"), "Claude", "typing a task")
    once(said, "Claude", "typing a task")
    said = hear(key("Tab"), "Your pick", "Tab")
    ask = window("Ask")
    if base.focused(ask) != "Task":
        raise Failure("after Tab the focus is on %r, not the task field" % base.focused(ask))
    base.stop_app(app, turns)


def results():
    app, env, turns = base.start_app("results")

    def open_inbox():
        base.second(env)
        wait("the inbox", lambda: window("Inbox"))
        activate("Inbox")

    said = hear(open_inbox, "Write the setup section of the README", "opening the inbox with results")
    spoken = " ".join(said)
    for part in ["Finished", "Done, ", "Wrote the setup section in ", "Press R to continue with this agent",
                 "1 or 2 for a next step"]:
        if part not in spoken:
            raise Failure("a result card does not say %r; it said:\n  %s" % (part, "\n  ".join(said)))
    # e clears the card; the next one is said, and j goes on to a failed one.
    hear(key("e"), "Finished, Cache the exchange rates for an hour", "e")
    said = hear(key("j"), "Failed, Find why the deploy job times out", "j on results")
    if not any("The tool exited with status 1." in line for line in said):
        raise Failure("the failed result does not say why: %r" % said)
    base.stop_app(app, turns)


def main():
    global reader
    reader = OrcaSpeech(log_path=os.path.join(base.WORK, "orca.log"))
    began = time.monotonic()
    try:
        questions()
        results()
    finally:
        reader.stop()
    say("Orca checks took %.0f s" % (time.monotonic() - began))


if __name__ == "__main__":
    status = 0
    try:
        main()
        say("all Orca checks passed")
    except (Failure, RuntimeError) as failure:
        print("FAIL:", failure, flush=True)
        status = 1
    finally:
        for p in base.processes:
            if p.poll() is None:
                p.kill()
        if status:
            # Orca's speech log and the app's log stay for a look.
            print("kept", base.WORK, flush=True)
        else:
            shutil.rmtree(base.WORK, ignore_errors=True)
    sys.exit(status)
