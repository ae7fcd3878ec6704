#!/usr/bin/python3
"""The keyboard alone, read as a screen reader reads it: run by
a11y_check.sh (`a11y_check.sh <build-dir> keys_check.py`) in its private
desktop, with the real Orvane and kelvod as a11y_check.py starts them.
Keys go in through the X server (xdotool); after each one the check reads
the focused element's role, name, description and states, and what was
announced, through the accessibility bus. Failing on the first fault:
  - first run: the welcome window opens on "Connect my agents", which says
    the page; Return connects, the agents page puts the focus on "Start",
    which says the agents found; Return starts (the ask panel opens, the
    welcome window goes); when the helper cannot start, the focus stays on
    the button, now "Try again", and the helper's sentence is announced;
  - settings: the window opens with the focus on the chosen section; the
    arrows move the focus through a picker's radio buttons
    (round at the ends) without choosing; Return chooses a section and it
    is announced; Space on an Agents box keeps the focus on the box, which
    says its new state, and Check Again keeps it while it looks; Return on
    Save Rules puts the focus on the rules and "Rules saved." is announced;
    a server's Check again keeps the focus and its new status is announced;
    Return on Add Server with a host that refuses puts the focus on the
    host field and announces ssh's sentence, and the server's Remove puts
    it there too; Return on the key's Save puts the focus on the key field
    and announces the keyring's sentence;
  - About opens on a panel that names the app, and Escape closes About,
    the settings and the inbox;
  - inbox: an answer by key is said with its card before the focus goes
    to the next card; a card back above is the list's first child; a late
    Ctrl+Z says so.
  keys_check.py <build-dir>
"""
import functools
import json
import os
import shutil
import sys

# The modules of this folder it imports leave no compiled copies in the source tree.
sys.dont_write_bytecode = True

import a11y_check as app  # noqa: E402
import pyatspi  # noqa: E402

ROLES = {pyatspi.ROLE_PUSH_BUTTON: "push button", pyatspi.ROLE_RADIO_BUTTON: "radio button",
         pyatspi.ROLE_CHECK_BOX: "check box", pyatspi.ROLE_TEXT: "text", pyatspi.ROLE_ENTRY: "entry",
         pyatspi.ROLE_PASSWORD_TEXT: "password text", pyatspi.ROLE_PANEL: "panel"}


focus_moves = []  # (role, name) of each element that took the focus since the last key
timeline = []  # ("focus", role, name) and ("said", text), in the order they came


def focus_moved(event):
    try:
        if event.detail1 and event.source is not None:
            focus_moves.append((event.source.getRoleName(), event.source.name))
            timeline.append(("focus", event.source.getRoleName(), event.source.name))
    except Exception:  # gone since
        pass


def key(name):
    focus_moves.clear()
    app.key(name)


focus_in = app.focus_in
describe = app.describe
# The focus events of the raise have come in before the next key.
activate = functools.partial(app.activate, settle=0.5)


def expect_focus(root_of, role, name, what, description=None, seconds=10):
    """Waits until the focused element under root_of() is a `role` named
    `name` (and whose description starts with `description`); returns it."""
    def matches():
        node = focus_in(root_of())
        if node is None or node.getRole() != role or node.name != name:
            return None
        if description is not None and not node.description.startswith(description):
            return None
        return node
    try:
        node = app.wait(what, matches, seconds)
    except app.Failure:
        raise app.Failure("%s: the focus is on %s, not the %s %r%s" % (
            what, describe(focus_in(root_of())), ROLES.get(role, role), name,
            "" if description is None else " saying %r" % description))
    app.say("%s: %s" % (what, describe(node)))
    expect_never_unnamed(what)
    return node


def expect_never_unnamed(what):
    """Since the last key the focus was never on an element without a name
    (where Orca reads the whole window), not even for a moment."""
    app.pump(0.3)
    unnamed = [move for move in focus_moves if not move[1].strip()]
    if unnamed:
        raise app.Failure("%s: the focus went to %s on the way %r" % (what, unnamed[0][0], focus_moves))


announced = []  # what each notification said as it showed, in order


def announcement(event):
    """A notification showing is what a screen reader speaks, with the name
    it has then."""
    try:
        if event.detail1 and event.source is not None and event.source.getRole() == pyatspi.ROLE_NOTIFICATION:
            announced.append(event.source.name)
            timeline.append(("said", event.source.name))
    except Exception:  # gone since
        pass


def expect_heard(text, what, seconds=20):
    """Waits until an announcement holding `text` is made; it must be made
    once."""
    app.wait("%s announced" % what, lambda: [n for n in announced if text in n], seconds)
    app.pump(1.0)
    said = [n for n in announced if text in n]
    if len(said) != 1:
        raise app.Failure("%s was announced %d times: %r" % (what, len(said), announced))
    app.say("announced %r" % said[0])
    return said[0]


def tab_to(root_of, role, name, back=False, most=30):
    """Tab (or Shift+Tab) until the focus is on the `role` named `name`."""
    for _ in range(most):
        node = focus_in(root_of())
        if node is not None and node.getRole() == role and node.name == name:
            return node
        key("shift+Tab" if back else "Tab")
        app.pump(0.25)
    raise app.Failure("Tab never reached the %s %r; the focus is on %s" % (
        ROLES.get(role, role), name, describe(focus_in(root_of()))))


def submit_by_return(settings, role, field, text, button, heard, what, seconds=20):
    """Types text into the field, Tabs to the button and presses Return: the
    focus must be on the field then, and `heard` announced once; returns
    the announcement."""
    tab_to(settings, role, field)
    app.xdotool("type", "--delay", "15", text)
    tab_to(settings, pyatspi.ROLE_PUSH_BUTTON, button)
    announced.clear()
    key("Return")
    expect_focus(settings, role, field, "after Return on %s" % button)
    return expect_heard(heard, what, seconds)


def choose_section(settings, arrows, name):
    """From the section picker's chosen radio button, the arrows ((key,
    section reached) in turn) to `name`, which Return then chooses."""
    tab_to(settings, pyatspi.ROLE_RADIO_BUTTON, chosen_section(settings()), back=True)
    for arrow, reached in arrows:
        key(arrow)
        expect_focus(settings, pyatspi.ROLE_RADIO_BUTTON, reached, "%s to %s" % (arrow, reached))
    key("Return")
    app.wait("the %s section" % name, lambda: app.find(settings(), pyatspi.ROLE_HEADING, name), 10)


def chosen_section(settings):
    return app.radio_group(settings, "Section")[1][0]


def first_run():
    started, env, turns = app.start_app("empty", onboarded=False)
    welcome = lambda: app.window("Welcome")
    app.wait("the welcome window", welcome)
    activate("Welcome")
    expect_focus(welcome, pyatspi.ROLE_PUSH_BUTTON, "Connect my agents", "the welcome window as it opens",
                 "Say it once. It picks the agent")
    key("Return")
    expect_focus(welcome, pyatspi.ROLE_PUSH_BUTTON, "Start", "the agents page after Return", "Your agents.", 40)
    focused = focus_in(welcome())
    if "Claude Code, Signed in" not in focused.description:
        raise app.Failure("Start does not say the agent found: %r" % focused.description)
    key("Return")
    app.wait("the ask panel after Return on Start", lambda: app.window("Ask"), 20)
    app.wait("the welcome window to close", lambda: app.window("Welcome") is None, 10)
    app.say("Return on Start opened the ask panel and closed the welcome window")
    app.stop_app(started, turns)


def no_daemon(data):
    """A data root the daemon cannot use: a file where its folder would be."""
    shutil.rmtree(data)
    open(data, "w").close()


def first_run_stuck():
    started, env, turns = app.start_app("question", onboarded=False, prepare=no_daemon)
    welcome = lambda: app.window("Welcome")
    app.wait("the welcome window", welcome)
    activate("Welcome")
    expect_focus(welcome, pyatspi.ROLE_PUSH_BUTTON, "Connect my agents", "the welcome window as it opens")
    announced.clear()
    key("Return")
    node = expect_focus(welcome, pyatspi.ROLE_PUSH_BUTTON, "Try again", "after the helper did not start", seconds=90)
    # The model announces the supervision's sentence as its notice (each
    # time the supervision reports it).
    said = app.wait("the helper's sentence announced", lambda: [n for n in announced if "helper" in n], 10)[0]
    if said not in node.description:
        raise app.Failure("Try again does not say the helper's sentence %r: %r" % (said, node.description))
    app.say("announced %r" % said)
    app.stop_app(started, turns)


def with_server(data):
    """A server whose host refuses ssh, in the prepared settings."""
    path = os.path.join(data, "journal.jsonl")
    lines = open(path).read().splitlines()
    first = json.loads(lines[0])
    first["event"]["settingsChanged"]["_0"]["servers"] = [{"name": "build-01", "host": "127.0.0.1", "folder": "~"}]
    lines[0] = json.dumps(first, separators=(",", ":"))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def settings_by_keys():
    started, env, turns = app.start_app("question", prepare=with_server)
    app.second(env)
    wid = activate("Inbox")
    app.xdotool("key", "--window", wid, "ctrl+comma")
    settings = lambda: app.window("Settings")
    app.wait("the settings", settings)
    activate("Settings")
    RADIO = pyatspi.ROLE_RADIO_BUTTON

    # The section picker: the arrows move the focus, round at both ends,
    # and choose nothing; Return chooses, and the choice is announced.
    # The window opens with the focus on the chosen section.
    expect_focus(settings, RADIO, "General", "the settings as they open")
    for arrow, name in [("Right", "Agents"), ("Left", "General"), ("Left", "Privacy"), ("Down", "General"),
                        ("Up", "Privacy"), ("Right", "General"), ("Down", "Agents")]:
        key(arrow)
        node = expect_focus(settings, RADIO, name, "after %s" % arrow)
        if app.checked(node) != (name == "General"):
            raise app.Failure("after %s the section %r reads %s" % (arrow, name, describe(node)))
    if app.find(settings(), pyatspi.ROLE_HEADING, "General") is None:
        raise app.Failure("the arrows changed the section")
    announced.clear()
    key("Return")
    app.wait("the Agents section after Return", lambda: app.find(settings(), pyatspi.ROLE_HEADING, "Agents"), 10)
    node = expect_focus(settings, RADIO, "Agents", "the section chosen by Return")
    if not app.checked(node):
        raise app.Failure("the chosen section reads %s" % describe(node))
    expect_heard("Agents selected.", "the section chosen by Return")

    # A routing box: Space changes it and the focus stays on it, which now
    # says its new state.
    app.wait("the routing box", lambda: app.find(settings(), pyatspi.ROLE_CHECK_BOX, "Claude Code"), 30)
    box = tab_to(settings, pyatspi.ROLE_CHECK_BOX, "Claude Code")
    was = app.checked(box)
    key("space")
    app.wait("the box's new state", lambda: (lambda n: n is not None and n.getRole() == pyatspi.ROLE_CHECK_BOX
                                             and n.name == "Claude Code" and app.checked(n) != was)(
                                                 focus_in(settings())), 10)
    expect_never_unnamed("Space on the box")
    app.say("Space on the box: the focus stayed on %s" % describe(focus_in(settings())))
    # Check Again is busy while it looks, and keeps the focus.
    tab_to(settings, pyatspi.ROLE_PUSH_BUTTON, "Check Again")
    key("Return")
    app.pump(2.0)
    expect_focus(settings, pyatspi.ROLE_PUSH_BUTTON, "Check Again", "after Return on Check Again", seconds=30)

    # Save Rules, by Return: the focus goes to the rules, "Rules saved.".
    choose_section(settings, [("Right", "Servers"), ("Right", "Rules")], "Rules")
    submit_by_return(settings, pyatspi.ROLE_TEXT, "Routing rules", "Use cheap models for docs.\n", "Save Rules",
                     "Rules saved.", "the saved rules")

    # Add Server with a host that refuses, by Return: the focus goes to the
    # host field, and ssh's sentence is announced.
    choose_section(settings, [("Left", "Servers")], "Servers")
    # A server's Check again, by Return: the focus stays on it while its
    # row changes, and the new status is announced.
    app.wait("the server's status", lambda: app.find(settings(), pyatspi.ROLE_LIST_ITEM, contains="refused"), 60)
    tab_to(settings, pyatspi.ROLE_PUSH_BUTTON, "Check again")
    announced.clear()
    key("Return")
    said = expect_heard("@build-01: ", "the server's new status", 60)
    if "Connection refused" not in said:
        raise app.Failure("the server's new status reads %r" % said)
    expect_focus(settings, pyatspi.ROLE_PUSH_BUTTON, "Check again", "after Return on a server's Check again")
    said = submit_by_return(settings, pyatspi.ROLE_TEXT, "ssh host", "127.0.0.1", "Add Server", "127.0.0.1: ",
                            "the server's failure", 60)
    if "Connection refused" not in said:
        raise app.Failure("the server's failure reads %r" % said)
    # Its Remove, by Return: the row goes, and the focus to the host field.
    tab_to(settings, pyatspi.ROLE_PUSH_BUTTON, "Remove", back=True)
    key("Return")
    expect_focus(settings, pyatspi.ROLE_TEXT, "ssh host", "after Return on a server's Remove")
    app.wait("the server's row to go",
             lambda: app.find(settings(), pyatspi.ROLE_LIST_ITEM, contains="@build-01") is None, 10)

    # The key's Save, by Return, with no keyring: the focus goes to the key
    # field, and the keyring's sentence is announced.
    choose_section(settings, [("Right", "Rules"), ("Right", "Privacy")], "Privacy")
    submit_by_return(settings, pyatspi.ROLE_PASSWORD_TEXT, "Anthropic API key", "sk-ant-test-key", "Save", "the key",
                     "the keyring's answer")

    # About, by Return on its button: it opens on a panel naming the app;
    # Escape closes it, then the settings, then the inbox.
    choose_section(settings, [("Right", "General")], "General")
    tab_to(settings, pyatspi.ROLE_PUSH_BUTTON, "About Orvane")
    key("Return")
    about = lambda: app.window("About Orvane")
    app.wait("the About window after Return", about, 10)
    activate("About Orvane")
    node = app.wait("the focus in About", lambda: focus_in(about()), 10)
    if node.getRole() != pyatspi.ROLE_PANEL or not node.name.startswith("Orvane, Version "):
        raise app.Failure("About opens with the focus on %s" % describe(node))
    app.say("About opens with the focus on %s" % describe(node))
    for title in ["About Orvane", "Settings", "Inbox"]:
        activate(title)
        key("Escape")
        app.wait("the %s window to close on Escape" % title, lambda: app.window(title) is None, 10)
        app.say("Escape closed %s" % title)
    app.stop_app(started, turns)


def undo_window(seconds):
    """Prepares an undo window of `seconds` in the settings."""
    def prepare(data):
        path = os.path.join(data, "journal.jsonl")
        lines = open(path).read().splitlines()
        first = json.loads(lines[0])
        first["event"]["settingsChanged"]["_0"]["undoSeconds"] = seconds
        lines[0] = json.dumps(first, separators=(",", ":"))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
    return prepare


def inbox_answers():
    """1 on a card: its answer is said with the card's name, before the focus
    goes to the card current next (never by the list); Ctrl+Z brings the card
    back above, where it is the list's first child; a Ctrl+Z after the undo
    window says it came too late."""
    # The settings' check ran on the same scene: a fresh one.
    shutil.rmtree(os.path.join(app.WORK, "question"), ignore_errors=True)
    started, env, turns = app.start_app("question", prepare=undo_window(4))
    app.second(env)
    inbox = lambda: app.window("Inbox")
    app.wait("the inbox", inbox)
    activate("Inbox")
    ITEM = pyatspi.ROLE_LIST_ITEM
    flaky, billing = ("Named files were not edited, Fix the flaky login test",
                      "Agent is asking, Add proration to the billing export")
    expect_focus(inbox, ITEM, flaky, "the inbox as it opens")
    announced.clear()
    timeline.clear()
    key("1")
    expect_focus(inbox, ITEM, billing, "after 1")
    said = expect_heard("Done: Fix the flaky login test. Ctrl+Z to undo.", "the answer")
    if "set the undo window in Settings, General." not in said:
        raise app.Failure("the first answer does not say where the undo window is set: %r" % said)
    first = timeline.index(("said", said))
    if any(entry[0] == "focus" for entry in timeline[:first]):
        raise app.Failure("the focus moved before the answer was said: %r" % timeline)
    if [entry for entry in timeline if entry[0] == "focus" and entry[2] != billing]:
        raise app.Failure("the focus went by another element: %r" % timeline)
    key("ctrl+z")
    expect_heard("Answer taken back.", "the undo")
    node = expect_focus(inbox, ITEM, flaky, "the card back above after Ctrl+Z")
    if node.getIndexInParent() != 0:
        raise app.Failure("the card back on top is child %d of the list" % node.getIndexInParent())
    announced.clear()
    key("1")
    said = expect_heard("Done: Fix the flaky login test. Ctrl+Z to undo.", "the answer again")
    if "Settings, General" in said:
        raise app.Failure("the undo window's place is said again: %r" % said)
    app.pump(5.0)
    key("ctrl+z")
    expect_heard("Too late to undo: the answer was carried out.", "Ctrl+Z after the undo window")
    app.stop_app(started, turns)


if __name__ == "__main__":
    pyatspi.Registry.registerEventListener(announcement, "object:state-changed:showing")
    pyatspi.Registry.registerEventListener(focus_moved, "object:state-changed:focused")
    app.run([first_run, first_run_stuck, settings_by_keys, inbox_answers], "the keys: all checks passed")
