#!/usr/bin/python3
"""What the Orca screen reader says on the first run and in the settings,
key by key: run by a11y_check.sh (`a11y_check.sh <build-dir>
orca_settings_check.py`) in its private desktop, with the real Orvane and
kelvod as a11y_check.py starts them. Checks, failing with what Orca said on
the first fault:
  - the first run by Return alone: the welcome window opens on "Connect my
    agents", said with the page's words; Return says the agents page's
    "Start" with the agent found; Return on Start says the ask panel;
  - the settings open with the focus on the chosen section, said after
    the window's name; so does every reopen, and Ctrl+, in the ask panel,
    while a window brought forward from behind says its name and the
    control it was left on;
  - the section picker and the Ask shortcut are radio buttons said
    "selected" or "not selected", and Space on a section says "selected"
    as it switches;
  - the undo window says "Undo window", its seconds and "spin button", and
    the new seconds after the Up key;
  - the folder for new tasks is said as its folder and "link";
  - the API key field is said "Anthropic API key" and "password text";
  - a section changed by the arrows and Return: Left says the neighbour
    "not selected", Return says it "selected";
  - a rules line that is not understood is said once typing pauses, and
    Tab reaches each reading ("make it nice. Not understood. ...");
  - Return on Save Rules says the rules field and "Rules saved.";
  - Return on Add Server with a host that refuses says ssh's sentence.
  orca_settings_check.py <build-dir>
"""
import os
import re
import sys

import a11y_check as app
from orca_speech import OrcaSpeech

orca = OrcaSpeech(os.path.join(app.WORK, "orca.log"))


def hear(name, expect, what, seconds=10):
    """What Orca said after the key `name`, as one line."""
    return " ".join(app.hear(orca, name, expect, "%s (%s)" % (name, what), seconds))


def expect(said, pattern, what):
    if not re.search(pattern, said):
        raise app.Failure("%s: Orca said %r" % (what, said))
    app.say("Orca said %r" % said)


def welcome_by_return():
    started = []

    def first_start():
        started.extend(app.start_app("empty", onboarded=False))
        app.wait("the welcome window", lambda: app.window("Welcome"))
        app.activate("Welcome")

    said = " ".join(app.hear(orca, first_start, "Connect my agents", "the welcome window opening", 60))
    expect(said, r"Connect my agents push button.*Say it once\. It picks the agent", "the welcome window opening")
    said = hear("Return", "Start", "Return on Connect my agents", 40)
    expect(said, r"Start push button.*Your agents\..*Claude Code, Signed in", "the agents page")
    hear("Return", "Task", "Return on Start", 20)
    app.wait("the welcome window to close", lambda: app.window("Welcome") is None, 10)
    app.stop_app(started[0], started[2])


def settings_by_keys():
    started, env, turns = app.start_app("question")
    app.second(env)
    wid = app.activate("Inbox")

    # The window opens with the focus on the chosen section, which Orca says.
    def open_settings():
        app.xdotool("key", "--window", wid, "ctrl+comma")
        app.wait("the settings", lambda: app.window("Settings"))
        app.activate("Settings")

    said = app.hear(orca, open_settings, "radio button", "the settings opening", 20)
    expect(" ".join(said), r"Settings frame\..*General.*(?<!not )selected radio button",
           "the window, then the chosen section, as the settings open")
    said = hear("Tab", "radio button", "the next section")
    expect(said, r"Agents.*not selected radio button", "a section not chosen")
    said = hear("space", "selected", "the section picked")
    expect(said, r"(?<!not )\bselected\b", "Space on a section")
    app.wait("the Agents section", lambda: app.find(app.window("Settings"), app.pyatspi.ROLE_HEADING, "Agents"), 10)
    said = hear("shift+Tab", "radio button", "back to General")
    expect(said, r"General.*not selected radio button", "General after Agents was chosen")
    said = hear("space", "selected", "General picked again")
    app.wait("the General section", lambda: app.find(app.window("Settings"), app.pyatspi.ROLE_HEADING, "General"), 10)

    for _ in range(4):  # Agents ... Privacy
        hear("Tab", "radio button", "a section")
    said = hear("Tab", "radio button", "the first shortcut")
    expect(said, r"Alt\+Space.*(?<!not )selected radio button", "the chosen shortcut")
    for _ in range(3):
        hear("Tab", "radio button", "a shortcut")
    said = hear("Tab", "spin button", "the undo window")
    match = re.search(r"Undo window.*?(\d+) seconds? spin button", said)
    if not match:
        raise app.Failure("the undo window: Orca said %r" % said)
    app.say("Orca said %r" % said)
    seconds = int(match.group(1))
    # It steps within 0 to 10: from a stored 20, Down gives 10.
    step, then = ("Up", seconds + 1) if seconds < 10 else ("Down", min(seconds - 1, 10))
    said = hear(step, "%d second" % then, "the undo window after %s" % step)
    app.say("after %s Orca said %r" % (step, said))

    said = hear("Tab", "link", "the folder for new tasks")
    expect(said, r"~/src.*link", "the folder's link")

    # The key field, on the Privacy section: its picker, then its fields.
    privacy = app.find(app.window("Settings"), app.pyatspi.ROLE_RADIO_BUTTON, "Privacy")
    app.press(privacy)
    field = app.wait("the key field",
                     lambda: app.find(app.window("Settings"), app.pyatspi.ROLE_PASSWORD_TEXT, "Anthropic API key"), 10)
    said = app.hear(orca, lambda: field.queryComponent().grabFocus(), "password text", "the focus on the key field")
    expect(" ".join(said), r"Anthropic API key.*password text", "the key field")

    # A section by the arrows and Return: from Privacy, Left says Rules not
    # chosen, Return chooses it and says so.
    settings = app.window("Settings")
    said = orca.after(lambda: app.find(settings, app.pyatspi.ROLE_RADIO_BUTTON, "Privacy").queryComponent().grabFocus(),
                      "radio button")
    said = hear("Left", "radio button", "Left from Privacy")
    expect(said, r"Rules.*not selected radio button", "Left from Privacy")
    said = hear("Return", "selected", "Return on Rules")
    expect(said, r"Rules selected", "Return on Rules")
    if said.count("Rules selected") != 1:
        raise app.Failure("Return on Rules: Orca said the choice more than once: %r" % said)
    app.wait("the Rules section", lambda: app.find(app.window("Settings"), app.pyatspi.ROLE_HEADING, "Rules"), 10)

    # A saved rule: Return on Save Rules says where the focus went and that
    # the rules were saved.
    editor = app.wait("the rules field", lambda: app.find(app.window("Settings"), app.pyatspi.ROLE_TEXT, "Routing rules"))
    orca.after(lambda: editor.queryComponent().grabFocus(), "Routing rules")
    # A line the rules cannot read is said once typing pauses, and Tab
    # reaches each reading before Save Rules.
    def type_rules():
        app.xdotool("type", "--delay", "15", "Use Codex for tests.")
        app.xdotool("key", "Return")
        app.xdotool("type", "--delay", "15", "make it nice")

    said = app.hear(orca, type_rules, "Not understood", "typing a line the rules cannot read", 20)
    expect(" ".join(said), r"Not understood: .make it nice.\. Name an agent", "a line not understood")
    said = hear("Tab", "prefer Codex", "Tab to the first reading")
    expect(said, r"Use Codex for tests\. When test tasks: prefer Codex", "the first reading")
    said = hear("Tab", "Not understood", "Tab to the second reading")
    expect(said, r"make it nice\. Not understood\. Name an agent", "the second reading")
    hear("Tab", "Save Rules", "Tab to Save Rules")
    said = hear("Return", "Rules saved.", "Return on Save Rules")
    expect(said, r"Routing rules", "Return on Save Rules")

    # A failed server: Return on Add Server with a host that refuses.
    said = orca.after(lambda: app.find(app.window("Settings"), app.pyatspi.ROLE_RADIO_BUTTON,
                                       "Rules").queryComponent().grabFocus(), "radio button")
    hear("Left", "Servers", "Left from Rules")
    hear("Return", "selected", "Return on Servers")
    host = app.wait("the host field", lambda: app.find(app.window("Settings"), app.pyatspi.ROLE_TEXT, "ssh host"))
    orca.after(lambda: host.queryComponent().grabFocus(), "ssh host")
    orca.after(lambda: app.xdotool("type", "--delay", "15", "127.0.0.1"), "1", then=1.0)
    hear("Tab", "Folder", "Tab to the folder")
    hear("Tab", "Add Server", "Tab to Add Server")
    said = hear("Return", "Connection refused", "Return on Add Server", 60)
    expect(said, r"127\.0\.0\.1: ssh: .*Connection refused", "the failed server")
    app.stop_app(started, turns)


def settings_each_open():
    """Every open says the window's name, then the focused control: a
    reopen after the focus moved on and one after it stayed (each on the
    chosen section), a window brought forward from behind the inbox (where
    it was left), and Ctrl+, in the ask panel."""
    started, env, turns = app.start_app("empty")
    app.second(env)

    # Qt hands each key to Orca first and waits 100 ms for its word; a key
    # sent while Orca is still busy with a window's events comes late, out
    # of order with the next. So each key here waits for Orca to be quiet.
    def quiet_key(name, expect, what):
        orca.settle(quiet=1.0)
        return " ".join(app.hear(orca, name, expect, what, 20))

    # Ctrl+, typed into the window in front: a key sent to a given window
    # (xdotool --window) has its releases sent there too, after the settings
    # took the keyboard, and the X server keeps Ctrl down.
    def open_settings(what):
        app.activate("Inbox")
        return quiet_key("ctrl+comma", "radio button", what)

    def close_settings():
        orca.settle(quiet=1.0)
        app.key("Escape")
        app.wait("the settings to close", lambda: app.x_window("Settings") is None, 10)

    chosen = r"Settings frame\..*General\. selected radio button"
    open_settings("the first open")
    quiet_key("Tab", "radio button", "the next section")
    close_settings()
    expect(open_settings("a reopen"), chosen, "a reopen after Tab")
    close_settings()
    expect(open_settings("a reopen"), chosen, "a reopen with the focus where it was")

    quiet_key("Tab", "radio button", "the next section")
    expect(open_settings("the settings brought forward"), r"Settings frame\..*Agents\. not selected radio button",
           "the settings brought forward from behind the inbox")
    close_settings()

    app.hear(orca, lambda: app.second(env, "--toggle-ask"), "Task", "the ask panel", 20)
    app.wait("the keyboard in the ask panel", lambda: app.xdotool("getwindowfocus", "getwindowname") == "Ask", 10)
    expect(quiet_key("ctrl+comma", "radio button", "Ctrl+, in the ask panel"), chosen, "Ctrl+, in the ask panel")
    app.stop_app(started, turns)


if __name__ == "__main__":
    app.run([orca.start, welcome_by_return, settings_by_keys, settings_each_open], "Orca: all checks passed",
            orca.stop)
