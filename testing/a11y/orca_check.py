#!/usr/bin/python3
"""What a blind user hears: the real Orvane and kelvod driven by keys (xdotool)
while the Orca screen reader runs (orca_speech.py), and what Orca says after
each key read from its speech, with where the focus is read through the
accessibility bus. Run by a11y_check.sh, which gives it a private X server,
session bus and accessibility bus:
  - opening the inbox says the selected card: its kind, title, question and
    the keys that answer it; j and k say the card they move to; Where am I
    says its place among the cards ("1 of 2");
  - Tab from a card goes through its reply field (named after its card),
    its option buttons and
    Open, each said by name, and back to the card; Shift+Tab goes back; j
    and k work from a button;
  - a refused reply is said, and said again when Return is pressed again;
  - 1 says the answer with its card and undo hint, once, then the next card;
  - Ctrl+Z says the undo, and the card back above says "1 of 2"; the
    inbox emptied by answers says its sentence;
  - in the ask panel, a typed task says where it goes once the route
    settles, and Tab says the pick, the focus staying in the task field; a
    refused send is said each time, the panel staying; a send is said
    ("Sent to Claude, ...") after the panel has closed and the desktop has
    said where the focus went: the inbox, or another program's window;
  - a result card says its status and summary, and Tab goes through
    Continue, Clear, Open and the open continue field;
  - E on a question that offers no Done leaves it selected and says why;
  - a terminal session row is read as a card, with its actions on Tab;
  - the empty inbox opens saying its sentence and what to press, and Tab
    goes to the small line and back;
  - three cards that ask the same, answered, taken back and moved between:
    after each key the card said is the card with the focus, and an answer
    names the card said last;
  - the card whose Reply field has the keys goes: its kept text's note is
    said as it takes the keys, and the rest of the sentence typed on acts on
    no card and goes on into the kept text, the first letter answered with
    whose text is kept and the key back to the cards; the note is said
    once, and the kept text is read as the user's kept text for that card,
    with what it holds;
  - Return in the continue field of the last card says the emptied inbox's
    sentence once, and nothing of the list around it;
  - Ctrl+, in the ask panel over the inbox says the settings only: the
    inbox is never made active between.
Without Orca, a11y_check.sh skips it (and fails in CI) before it starts.
  orca_check.py <build-dir>
"""
import functools
import json
import os
import re
import shutil
import subprocess
import sys
import time

# The modules of this folder it imports leave no compiled copies in the source tree.
sys.dont_write_bytecode = True

import a11y_check as base
import pyatspi
from a11y_check import Failure, say, wait, window, xdotool
from orca_speech import OrcaSpeech

reader = OrcaSpeech(log_path=os.path.join(base.WORK, "orca.log"))
key = functools.partial(base.typing, delay=60)
hear = functools.partial(base.hear, reader)
activate = base.activate


def once(said, expect, what):
    count = sum(expect in line for line in said)
    if count != 1:
        raise Failure("after %s Orca said %r %d times:\n  %s" % (what, expect, count, "\n  ".join(said)))


def expect_focus(title, role, name, what):
    """The focus settles on the element of that role whose name starts with name."""
    focus = lambda: (lambda n: None if n is None else (n.getRoleName(), n.name))(base.focus_in(window(title)))
    matches = lambda: (lambda f: f is not None and f[0] == role and f[1].startswith(name))(focus())
    if base.wait("the focus on %s %r after %s" % (role, name, what), matches, 10) is None:
        raise Failure("after %s the focus is on %r" % (what, focus()))


def step(keys, expect, role, name, what, title="Inbox"):
    """A key said as expected, with the focus where the screen reader says."""
    said = hear(key(*keys.split()), expect, what)
    expect_focus(title, role, name, what)
    return said


def where_am_i(expect, what):
    """Orca's Where am I (keypad Enter) says the focused element's place."""
    said = hear(key("KP_Enter"), expect, "Where am I on " + what)
    if not any(expect in line for line in said):
        raise Failure("Where am I on %s said %r" % (what, said))


def open_inbox(env):
    def opening():
        base.second(env)
        wait("the inbox", lambda: window("Inbox"))
        activate("Inbox")
    return opening


def open_panel(env):
    def opening():
        base.second(env, "--toggle-ask")
        wait("the ask panel", lambda: window("Ask"))
        activate("Ask")
    return opening


def write_session(home, title):
    """A Claude Code session of the user's own, in a terminal: the inbox
    offers to continue it."""
    folder = os.path.join(home, ".claude", "projects", "-home-src-orchard")
    os.makedirs(folder, exist_ok=True)
    ref = "0b7e2c55-3f1a-4e8b-9d2c-6a1f0e9b4d33"
    with open(os.path.join(folder, ref + ".jsonl"), "w") as f:
        f.write(json.dumps({"type": "user", "cwd": os.path.join(home, "src", "orchard"), "sessionId": ref,
                            "message": {"role": "user", "content": title}}) + "\n")


def other_program():
    """Another program's window the user works in (GTK, as Orca itself is),
    with a text field that has the focus."""
    script = ("import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
              "w = Gtk.Window(title='Notes')\ne = Gtk.Entry()\ne.get_accessible().set_name('Draft')\n"
              "w.add(e)\nw.connect('destroy', Gtk.main_quit)\nw.show_all()\nGtk.main()\n")
    program = subprocess.Popen(["/usr/bin/python3", "-c", script], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    base.processes.append(program)
    return program


def said_last(said, expect, what):
    """expect is said, and nothing after it cuts it short."""
    at = [i for i, line in enumerate(said) if expect in line]
    if not at or at[-1] != len(said) - 1:
        raise Failure("after %s Orca did not say %r last:\n  %s" % (what, expect, "\n  ".join(said)))


BILLING_REPLY = "Reply to Claude (Add proration to the billing export)"


def questions():
    reader.launch()
    app, env, turns = base.start_app("question")
    reader.ready()

    # Opening the inbox: the selected card, the older question, is read
    # with its question and the keys that answer it.
    said = hear(open_inbox(env), "Fix the flaky login test", "opening the inbox")
    spoken = " ".join(said)
    for part in ["Named files were not edited", "tests/login.spec.ts was named but not edited.",
                 "Press 1 for Done, 2 for Send back, R to reply."]:
        if part not in spoken:
            raise Failure("opening the inbox does not say %r; it said:\n  %s" % (part, "\n  ".join(said)))
    # Its place counts the two cards only (not the empty inbox's hidden
    # sentences, nor the scroll bar).
    where_am_i("1 of 2", "the first card")
    hear(key("j"), "Add proration to the billing export", "j")
    where_am_i("2 of 2", "the second card")
    hear(key("k"), "Fix the flaky login test", "k")

    # Tab goes round the card's own controls, each said by name, and Shift+Tab
    # back; the list's keys work from a button.
    flaky = "Named files were not edited, Fix the flaky login test"
    step("Tab", "Reply to Claude (Fix the flaky login test)", "text", "Reply to Claude (Fix the flaky login test)", "Tab from the card")
    step("Tab", "Done push button", "push button", "Done", "Tab from the reply field")
    step("Tab", "Send back push button", "push button", "Send back", "Tab from Done")
    step("Tab", "Open folder push button", "push button", "Open folder", "Tab from Send back")
    step("Tab", "Fix the flaky login test", "list item", flaky, "Tab from Open folder")
    step("shift+Tab", "Open folder push button", "push button", "Open folder", "Shift+Tab from the card")
    step("shift+Tab", "Send back push button", "push button", "Send back", "Shift+Tab from Open folder")
    step("j", "Add proration to the billing export", "list item", "Agent is asking", "j from a button")
    step("Tab", BILLING_REPLY, "text", BILLING_REPLY, "Tab from the second card")

    # A refused reply is said each time Return is pressed, the focus staying.
    for attempt in ("Return in the empty reply field", "Return there again"):
        said = hear(key("Return"), "Type a reply first.", attempt)
        once(said, "Type a reply first.", attempt)
        expect_focus("Inbox", "text", BILLING_REPLY, attempt)
    step("Escape", "Add proration to the billing export", "list item", "Agent is asking", "Escape from the field")
    hear(key("k"), "Fix the flaky login test", "k")

    # 1 answers the selected question: the answer, naming its card, and its
    # undo hint are said once (the first time with where the undo window is
    # set), then the card that is now selected, and nothing between.
    said = hear(key("1"), "Ctrl+Z to undo", "1")
    once(said, "Ctrl+Z to undo", "1")
    if not any("Done: Fix the flaky login test. Ctrl+Z to undo." in line and "Settings, General" in line
               for line in said):
        raise Failure("after 1 Orca said %r" % said)
    if not any("Add proration to the billing export" in line for line in said):
        # Said a moment later, as the answered card leaves: what was said
        # after the key, not what the last lines heard before it held.
        later = reader.wait_for("Add proration to the billing export", 10)
        if later is None:
            raise Failure("after 1 Orca did not say the next card; it said last:\n  %s" % "\n  ".join(reader.heard[-8:]))
        said = said + later
    hint = [i for i, line in enumerate(said) if "Ctrl+Z to undo" in line]
    card = [i for i, line in enumerate(said) if "Add proration to the billing export" in line]
    if not hint or not card or card[0] < hint[0] or any("Cards" in line for line in said):
        raise Failure("after 1 Orca did not say the hint, then the next card:\n  %s" % "\n  ".join(said))

    said = hear(key("ctrl+z"), "Answer taken back", "Ctrl+Z")
    once(said, "Answer taken back", "Ctrl+Z")
    # The card back above is the first: its place is counted as shown.
    if (not any("Fix the flaky login test" in line for line in said)
            and reader.wait_for("Fix the flaky login test", 10) is None):
        raise Failure("the card back after Ctrl+Z is not said; Orca said last:\n  %s" % "\n  ".join(reader.heard[-8:]))
    where_am_i("1 of 2", "the card back above")
    # The last card answered leaves no card to hold the focus: the keys
    # still reach the list, and Ctrl+Z takes the answer back.
    # Done is 1 on the flaky test's question and 2 on the billing one.
    done = {"flaky": "1", "billing": "2"}
    base.pump(1.0)
    first = "flaky" if "flaky" in (base.focused(window("Inbox")) or "") else "billing"
    other = "billing" if first == "flaky" else "flaky"
    hear(key(done[first]), "Ctrl+Z to undo.", "Done on the selected question")
    said = hear(key(done[other]), "Ctrl+Z to undo.", "Done on the last question")
    # The inbox now empty, its sentence takes the focus and is said.
    if not any("Nothing needs you." in line for line in said) and reader.wait_for("Nothing needs you.", 10) is None:
        raise Failure("the emptied inbox does not say its sentence; Orca said last:\n  %s" % "\n  ".join(reader.heard[-8:]))
    expect_focus("Inbox", "list item", "Nothing needs you.", "the last answer")
    hear(key("ctrl+z"), "Answer taken back", "Ctrl+Z in the empty inbox")

    # The ask panel: where the task goes, once it settles, and the pick on Tab.
    hear(open_panel(env), "Task", "opening the ask panel")
    said = hear(lambda: xdotool("type", "--delay", "15", "write the release notes"), "Claude", "typing a task")
    once(said, "Claude", "typing a task")
    said = hear(key("Tab"), "Your pick", "Tab")
    ask = window("Ask")
    if base.focused(ask) != "Task":
        raise Failure("after Tab the focus is on %r, not the task field" % base.focused(ask))

    # A refused send is said each time, and the panel stays with the focus
    # in the task field: here the task's folder has gone.
    folder = os.path.join(base.WORK, "question", "home", "src")
    os.rename(folder, folder + ".away")
    for attempt in ("Return with the folder gone", "Return again"):
        said = hear(key("Return"), "That folder does not exist.", attempt)
        once(said, "That folder does not exist.", attempt)
        if window("Ask") is None or base.focused(window("Ask")) != "Task":
            raise Failure("after %s the panel is gone or the focus left the task field" % attempt)
    os.rename(folder + ".away", folder)

    # The send is said once the panel has closed, after the inbox it went
    # back to, which would cut it short if it came first.
    said = hear(key("Return"), "Sent to Claude, ", "Return that sends")
    said_last(said, "Sent to Claude, ", "Return that sends")
    if window("Ask") is not None:
        raise Failure("the panel still shows after the send")
    if not any("Inbox frame" in line for line in said[:-1]):
        raise Failure("the send was said before the desktop said where the focus went: %r" % said)
    base.stop_app(app, turns)


def capped():
    """A question that offers no Done, and a session in a terminal."""
    app, env, turns = base.start_app("capped")
    write_session(os.path.join(base.WORK, "capped", "home"), "Tidy the import order")
    card = "Claude plan is at its limit, Split the billing module in two"
    said = hear(open_inbox(env), "Split the billing module in two", "opening the inbox with a capped task")

    # E leaves the question selected and says why nothing was cleared, each time.
    for attempt in ("e on a question without Done", "e again"):
        said = hear(key("e"), "Not cleared: this question needs an answer.", attempt)
        once(said, "Not cleared", attempt)
        if not any("Press 1 for Wait for reset, 2 for Cancel." in line for line in said):
            raise Failure("after %s Orca did not say the keys that answer it: %r" % (attempt, said))
        expect_focus("Inbox", "list item", card, attempt)

    # A terminal session row takes the focus and is read as a card is, with
    # its own actions on Tab.
    session = "Terminal session, Claude, Tidy the import order"
    said = step("j", session, "list item", session, "j to the terminal session")
    if not any("In ~/src/orchard, active " in line and "Press R to continue it here" in line for line in said):
        raise Failure("the terminal session row does not say its folder and keys: %r" % said)
    where_am_i("2 of 2", "the terminal session")
    step("Tab", "Continue it here push button", "push button", "Continue it here", "Tab from the session")
    step("Tab", "Open folder push button", "push button", "Open folder", "Tab from Continue it here")
    step("Tab", session, "list item", session, "Tab from the session's Open folder")
    step("k", "Split the billing module in two", "list item", card, "k back to the card")
    base.stop_app(app, turns)


def empty():
    """The empty inbox says its sentence as it opens, and on Tab."""
    app, env, turns = base.start_app("empty")
    said = hear(open_inbox(env), "Nothing needs you.", "opening the empty inbox")
    if not any("Press Alt+Space to hand something off." in line for line in said):
        raise Failure("the empty inbox does not say what to press: %r" % said)
    expect_focus("Inbox", "list item", "Nothing needs you.", "opening the empty inbox")
    step("Tab", "Press Alt+Space to hand something off.", "label", "Press Alt+Space", "Tab in the empty inbox")
    step("Tab", "Nothing needs you.", "list item", "Nothing needs you.", "Tab again")
    base.stop_app(app, turns)


def results():
    app, env, turns = base.start_app("results")

    said = hear(open_inbox(env), "Write the setup section of the README", "opening the inbox with results")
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

    # Tab goes through a result card's actions, and through the continue
    # field while it is open.
    failed = "Failed, Find why the deploy job times out"
    step("Tab", "Continue push button", "push button", "Continue", "Tab from a result card")
    step("Tab", "Clear push button", "push button", "Clear", "Tab from Continue")
    step("Tab", "Open folder push button", "push button", "Open folder", "Tab from Clear")
    # The continue field names the card it continues.
    tell = "Tell Claude (Find why the deploy job times out) what to do next"
    step("r", tell, "text", tell, "r")
    step("Tab", "Find why the deploy job times out", "list item", failed, "Tab from the continue field")
    step("shift+Tab", tell, "text", tell, "Shift+Tab from the card")
    step("Escape", "Find why the deploy job times out", "list item", failed, "Escape from the continue field")

    # The user works in another program, asks, and is back there: the send
    # is said after that program's window.
    xdotool("key", "ctrl+w")
    wait("the inbox to close", lambda: window("Inbox") is None, 10)
    def open_other():
        other_program()
        activate("Notes")

    hear(open_other, "Draft", "the other program's window")

    hear(open_panel(env), "Task", "opening the ask panel over another program")
    hear(lambda: xdotool("type", "--delay", "15", "write the release notes"), "Claude", "typing a task")
    said = hear(key("Return"), "Sent to Claude, ", "Return over another program")
    said_last(said, "Sent to Claude, ", "Return over another program")
    if not any("Notes frame" in line for line in said[:-1]):
        raise Failure("the send was said before the other program's window: %r" % said)
    base.stop_app(app, turns)


CARD = re.compile(r"Rename the (\w+) module")


def focused_card(what):
    """The card the focus rests on after what, once Orca has said it."""
    def card():
        match = CARD.search(base.focused(window("Inbox")) or "")
        return match.group(1) if match else None
    name = wait("the focus on a card after " + what, card, 10)
    said = "Rename the %s module" % name
    if not any(said in line for line in reader.heard[-8:]) and reader.wait_for(said, 5) is None:
        raise Failure("after %s the focus is on the %s card, which Orca did not say; it said last:\n  %s"
                      % (what, name, "\n  ".join(reader.heard[-8:])))
    return name


def field_text(name):
    """The text of the Inbox's text field of that name, read through the bus."""
    node = base.find(window("Inbox"), pyatspi.ROLE_TEXT, name)
    if node is None:
        return None
    text = node.queryText()
    return text.getText(0, text.characterCount)


def held():
    """Three cards asking the same: 1, Ctrl+Z, j, 1, Ctrl+Z, j, 2."""
    app, env, turns = base.start_app("held")
    hear(open_inbox(env), "Rename the alder module", "opening the inbox with three held tasks")
    read = focused_card("opening the inbox")
    for pressed in ["1", "ctrl+z", "j", "1", "ctrl+z", "j", "2"]:
        what = "%s with the %s card said" % (pressed, read)
        said = hear(key(pressed), "Rename the", what)
        if pressed in ("1", "2"):
            answer = next((line for line in said if "Ctrl+Z to undo" in line), None)
            if answer is None or "Rename the %s module" % read not in answer:
                raise Failure("%s answered another card than the one said:\n  %s" % (what, "\n  ".join(said)))
        base.pump(0.5)
        read = focused_card(what)
    where_am_i("1 of 2", "the first card, after the last answer")
    base.stop_app(app, turns)


def lost_reply():
    """The card whose Reply field has the keys goes while the user types."""
    app, env, turns = base.start_app("question", name="question-lost")
    hear(open_inbox(env), "Fix the flaky login test", "opening the inbox")
    hear(key("j"), "Add proration to the billing export", "j")
    step("r", BILLING_REPLY, "text", BILLING_REPLY, "r on the question")
    xdotool("type", "--delay", "40", "use port")
    wait("the typed text in the Reply field", lambda: field_text(BILLING_REPLY) == "use port", 30)
    gone = "Not sent: the card of Claude (Add proration to the billing export) closed."
    said = hear(lambda: base.daemon_request(env, {"remove": {"_0": "billing"}}), gone, "its agent removed")
    # The note is said once; the focus reading that follows says whose kept
    # text it is and what it holds, not the note again.
    name = "Kept text for Claude (Add proration to the billing export)"
    if not any(name in line for line in said):
        later = reader.wait_for(name, 10)
        if later is None:
            raise Failure("the kept text's focus is not said; after the removal Orca said:\n  %s"
                          % "\n  ".join(reader.heard[-10:]))
        said = said + later + reader.settle(quiet=0.5, seconds=3)
    once(said, gone, "the card leaving")
    reading = next(line for line in said if name in line)
    if gone in reading or "use port" not in reading:
        raise Failure("the kept text is read as %r" % reading)
    expect_focus("Inbox", "text", name, "the card leaving")
    kept = ("Your text for Claude (Add proration to the billing export) is kept below the cards, with what you "
            "type now; nothing is sent. Press Escape to go back to the cards.")
    mark = len(reader.heard)
    hear(lambda: xdotool("type", "--delay", "60", " ok, keep 1 file"), kept, "typing on")
    key("Return")()
    reader.settle(quiet=1.0, seconds=4)
    if any("Ctrl+Z to undo" in line for line in reader.heard[mark:]):
        raise Failure("a key typed on answered a card:\n  %s" % "\n  ".join(reader.heard[mark:]))
    step("Up", "Fix the flaky login test", "list item", "Named files were not edited", "Up after the typing")
    base.stop_app(app, turns)


def settings_from_panel():
    """Ctrl+, in the ask panel with the inbox open says the settings window
    only: the inbox never has the focus between."""
    app, env, turns = base.start_app("question", name="question-settings")
    hear(open_inbox(env), "Fix the flaky login test", "opening the inbox")
    inbox = int(base.x_window("Inbox"))
    for attempt in range(2):
        hear(open_panel(env), "Task", "opening the ask panel over the inbox")
        wait("the keyboard in the ask panel", lambda: xdotool("getwindowfocus", "getwindowname") == "Ask", 10)
        reader.settle(quiet=1.0)
        # Every window the window manager makes active, as it does so: Orca
        # at times drops a window's activation that another soon follows.
        spy = subprocess.Popen(["xprop", "-root", "-spy", "_NET_ACTIVE_WINDOW"], stdout=subprocess.PIPE, text=True)
        base.processes.append(spy)
        base.pump(0.5)
        said = hear(key("ctrl+comma"), "radio button", "Ctrl+, in the ask panel", 20)
        said = said + reader.settle(quiet=1.0, seconds=3)
        spy.terminate()
        active = [int(w, 16) for w in re.findall(r"window id # (0x[0-9a-f]+)", spy.communicate()[0])]
        if inbox in active[1:]:
            raise Failure("Ctrl+, in the ask panel made the inbox active on its way to the settings")
        if any("Inbox" in line or "Fix the flaky" in line for line in said):
            raise Failure("Ctrl+, in the ask panel said the inbox:\n  %s" % "\n  ".join(said))
        # The window's name, when said, comes first and once (Orca 43 at
        # times drops a window's activation right after the panel's own,
        # whatever the app does: a check of its own covers the name).
        frames = [i for i, line in enumerate(said) if "Settings frame" in line]
        if frames not in ([], [0]):
            raise Failure("Ctrl+, in the ask panel said the window out of place:\n  %s" % "\n  ".join(said))
        reader.settle(quiet=1.0)
        key("Escape")()
        wait("the settings to close", lambda: base.x_window("Settings") is None, 10)
        activate("Inbox")
        reader.settle(quiet=1.0)
    base.stop_app(app, turns)


def continue_last():
    """Return in the continue field of the last card: the emptied inbox says
    its sentence, once, and nothing of the list around it."""
    app, env, turns = base.start_app("results", name="results-last")
    hear(open_inbox(env), "Write the setup section of the README", "opening the inbox with results")
    for title in ["Cache the exchange rates for an hour", "Find why the deploy job times out"]:
        hear(key("e"), title, "e")
    tell = "Tell Claude (Find why the deploy job times out) what to do next"
    step("r", tell, "text", tell, "r on the last card")
    xdotool("type", "--delay", "40", "try again")
    wait("the typed text in the continue field", lambda: field_text(tell) == "try again", 30)
    said = hear(key("Return"), "Nothing needs you.", "Return in the continue field", 30)
    said = said + reader.settle(quiet=1.5, seconds=5)
    once(said, "Nothing needs you.", "Return in the continue field")
    if any("List with" in line for line in said):
        raise Failure("after Return in the continue field Orca said the list:\n  %s" % "\n  ".join(said))
    base.stop_app(app, turns)


def main():
    began = time.monotonic()
    try:
        questions()
        capped()
        empty()
        results()
        held()
        lost_reply()
        continue_last()
        settings_from_panel()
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
