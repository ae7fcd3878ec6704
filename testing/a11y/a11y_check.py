#!/usr/bin/python3
"""The app through the desktop's accessibility bus, as a screen reader uses
it. Run by a11y_check.sh inside a private X server, session bus and
accessibility bus; starts the real Orvane (which starts kelvod) twice on
prepared journals and checks, failing with a message on the first fault:
  - the Reply field is named after its card, and the kept text that takes
    the keys when the card goes is named as the user's kept text for that
    card, holds the text and reads as read-only, not editable;
  - the strip is one button whose press opens the inbox;
  - pressing an answer button queues the answer and says "Ctrl+Z to undo";
  - pressing a section button switches the settings' section;
  - the settings' pickers are radio buttons with the chosen one checked,
    the undo window a spin box that says its value, a button that cannot
    be used is not sensitive, a button lists each action once, the key
    field is named after its provider, and the ask panel's Send is not
    sensitive while the task is empty and says "Point at it" once;
  - the folder for new tasks is a link whose "Choose folder" opens the
    chooser, and after the chooser the focus is back on it;
  - the app's windows carry its icon;
  - no control of the inbox, the settings or the ask panel is unnamed;
  - each card holds its texts as readable elements (place, title, the
    question and its quoted detail, the quoted summary, the status line),
    the empty inbox reads its sentences and working rows, and the ask
    panel's task field is editable text named "Task";
  - Tab goes through the settings' controls in the order they show;
  - a result card's Continue opens the continue field and Clear clears it;
  - the settings' and the ask panel's Choose folder return at once and the
    folder chooser then shows;
  - the desktop portal switching reduced motion stops the strip's ring and
    starts it again.
  a11y_check.py <build-dir>
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

BUILD = sys.argv[1]
APP = os.path.join(BUILD, "kelvod", "Orvane")
FIXTURE = os.path.join(BUILD, "testing", "screens", "journal_fixture_tool")
HERE = os.path.dirname(os.path.abspath(__file__))
WORK = tempfile.mkdtemp(prefix="a11y-")
LOG = os.path.join(WORK, "log")

# The roles of what a user operates or reads as a name; each needs one.
NAMED_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON,
    pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_HEADING, pyatspi.ROLE_LINK,
    pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_LIST,
}

names_heard = []
processes = []


class Failure(Exception):
    pass


def say(text):
    print("a11y:", text, flush=True)


def pump(seconds):
    """Runs the accessibility events' main loop for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def wait(what, test, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pump(0.1)
        try:
            found = test()
        except Exception:  # an object gone while it was read
            found = None
        if found:
            return found
    if what.endswith("section button"):
        return None
    log = open(LOG).read()[-3000:] if os.path.exists(LOG) else ""
    raise Failure("gave up waiting for " + what + "\n--- the app's windows: " + windows() +
                  "\n--- the app's log ends:\n" + log)


def heard(event):
    try:
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_NOTIFICATION and event.source.name:
            names_heard.append(event.source.name)
    except Exception:  # gone since
        pass


def walk(node, depth=0):
    """The node and everything under it that is shown."""
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def tree(root):
    """The roles and names under root, for a failure's message."""
    return "\n".join("%s %r" % (n.getRoleName(), n.name[:50]) for n in walk(root) if shown(n))


def shown(node):
    return node.getState().contains(pyatspi.STATE_VISIBLE)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "Orvane":
            return app
    return None


def windows():
    app = application()
    if app is None:
        return "(no app)"
    out = []
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None:
            out.append("%s %r%s" % (w.getRoleName(), w.name, "" if shown(w) else " (hidden)"))
    return ", ".join(out)


def strip():
    """The strip: the app's one top-level button (it is named by its marks)."""
    app = application()
    for i in range(app.childCount if app else 0):
        w = app.getChildAtIndex(i)
        if w is not None and w.getRole() == pyatspi.ROLE_PUSH_BUTTON and shown(w):
            return w
    return None


def window(title):
    app = application()
    if app is None:
        return None
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is not None and w.name == title and shown(w):
            return w
    return None


def find(root, role, name=None, contains=None):
    for node in walk(root):
        if node.getRole() != role or not shown(node):
            continue
        if name is not None and node.name != name:
            continue
        if contains is not None and contains not in node.name:
            continue
        return node
    return None


def press(node, names=("press", "click", "Press")):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in names:
            return action.doAction(i)
    raise Failure("%s %r has no %s action" % (node.getRoleName(), node.name, names[0]))


def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def sensitive(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def radio_group(root, group):
    """The radio buttons under root whose parent is named group, and the
    names of those checked."""
    buttons = [n for n in walk(root) if n.getRole() == pyatspi.ROLE_RADIO_BUTTON and shown(n)
               and n.parent is not None and n.parent.name == group]
    return buttons, [b.name for b in buttons if checked(b)]


def expect_chosen(root, group, chosen):
    buttons, picked = radio_group(root, group)
    if len(buttons) < 3 or picked != [chosen]:
        raise Failure("the %r picker: %d radio buttons, checked %r (not %r):\n%s"
                      % (group, len(buttons), picked, chosen, tree(root)))


def expect_each_action_once(root, where):
    for node in walk(root):
        names = actions(node) if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and shown(node) else []
        if len(set(names)) != len(names):
            raise Failure("%s %r in %s lists its actions as %s" % (node.getRoleName(), node.name, where, names))


def expect_unusable(root, name, role=pyatspi.ROLE_PUSH_BUTTON):
    node = wait("%r" % name, lambda: find(root, role, name), 10)
    if sensitive(node):
        raise Failure("%r reads as usable: %s" % (name, node.getState().getStates()))


def window_icon(title):
    """The size of the icon the X window titled `title` carries (0: none)."""
    wid = x_window(title)
    if not wid:
        return 0
    out = subprocess.run(["xprop", "-id", wid, "-notype", "32c", "_NET_WM_ICON"], capture_output=True, text=True).stdout
    numbers = out.split("=", 1)[1].replace(",", " ").split() if "=" in out else []
    return int(numbers[0]) if len(numbers) > 2 and numbers[0].isdigit() else 0


def expect_icon(title):
    size = wait("the %s window's icon" % title, lambda: window_icon(title), 10)
    say("the %s window carries the app's icon (%d px)" % (title, size))


def unnamed(root):
    out = []
    for node in walk(root):
        if node.getRole() in NAMED_ROLES and shown(node) and not node.name.strip():
            path = []
            parent = node.parent
            while parent is not None and len(path) < 4:
                path.append("%s %r" % (parent.getRoleName(), parent.name[:40]))
                parent = parent.parent
            out.append("%s under %s" % (node.getRoleName(), " < ".join(path)))
    return out


def expect_all_named(title, root):
    missing = unnamed(root)
    if missing:
        raise Failure("unnamed in %s:\n  %s" % (title, "\n  ".join(missing)))
    say("every control of %s has a name" % title)


def readable(root):
    """The texts a screen reader reads under root: the names, and the
    characters, of the shown static and editable texts."""
    out = []
    for node in walk(root):
        if node.getRole() not in (pyatspi.ROLE_LABEL, pyatspi.ROLE_TEXT) or not shown(node):
            continue
        out.append(node.name)
        try:
            out.append(node.queryText().getText(0, -1))
        except NotImplementedError:
            pass
    return [t for t in out if t]


def expect_read(root, what, texts):
    """Each of texts is read, whole or as the start of a longer text, under
    root (in any case: a caption's capitals are only its font's)."""
    heard = readable(root)
    for text in texts:
        if not any(h.casefold().startswith(text.casefold()) for h in heard):
            raise Failure("%s does not read %r; it reads:\n  %s" % (what, text, "\n  ".join(heard)))
    say("%s reads %d of its texts" % (what, len(texts)))


def card(inbox, name):
    return find(inbox, pyatspi.ROLE_LIST_ITEM, name)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def x_window(title):
    ids = xdotool("search", "--all", "--onlyvisible", "--name", "^%s$" % title).split()
    return ids[0] if ids else None


def key(*names, delay=None):
    """Types keys through the X server into the focused window; delay: the
    milliseconds between them, where xdotool's own is too quick."""
    xdotool("key", *(("--delay", str(delay)) if delay is not None else ()), *names)


def typing(*names, delay=None):
    """key as an action to run later (hear's)."""
    return lambda: key(*names, delay=delay)


def activate(title, settle=0):
    """Raises and focuses the app's X window titled `title`, then runs the
    accessibility events for `settle` seconds; returns the window's id."""
    wid = wait("the %s X window" % title, lambda: x_window(title))
    xdotool("windowactivate", "--sync", wid)
    if settle:
        pump(settle)
    return wid


def focus_in(root):
    """The deepest element under root that has the keyboard focus."""
    found = None
    for node in walk(root):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            found = node
    return found


def focused(root):
    """The name of the element under root that has the keyboard focus."""
    node = focus_in(root)
    return None if node is None else node.name


def describe(node):
    """A focused element as a failure's message says it."""
    if node is None:
        return "nothing"
    return "%s %r (%r)%s" % (node.getRoleName(), node.name, node.description, " checked" if checked(node) else "")


def hear(reader, action, expect, what, seconds=10):
    """Runs action (a callable, or a key's name to type); fails unless the
    screen reader (an orca_speech.OrcaSpeech) then says a line containing
    expect. Returns all that was said until it was quiet again."""
    said = reader.after(typing(action) if isinstance(action, str) else action, expect, seconds)
    if said is None:
        raise Failure("after %s Orca did not say %r; it said last:\n  %s" % (what, expect, "\n  ".join(reader.last)))
    say("after %s Orca said %r" % (what, said))
    return said


def strip_picture():
    """The strip's pixels, from the X server: a breathing ring changes them."""
    wid = x_window("Orvane agents")
    if not wid:
        return None
    # What the screen shows where the strip is.
    shape = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", wid).splitlines() if "=" in line)
    crop = "%sx%s+%s+%s" % (shape["WIDTH"], shape["HEIGHT"], shape["X"], shape["Y"])
    out = subprocess.run(["import", "-window", "root", "-crop", crop, "rgb:-"], capture_output=True)
    return out.stdout if out.returncode == 0 else None


def breathing(samples=8):
    pictures = []
    for _ in range(samples):
        pictures.append(strip_picture())
        pump(0.17)
    if not any(pictures):
        raise Failure("no picture of the strip from the X server")
    return len(set(p for p in pictures if p)) > 1


def write_standin(folder, turns):
    """A `claude` that answers the detection probes and, asked to work, waits."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "claude")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nturns='%s'\n" % turns)
        f.write("""case "$1" in
  --version) echo '2.1.0 (Claude Code)'; exit 0;;
  auth) echo '{"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max"}'; exit 0;;
esac
cat >/dev/null
echo $$ >>"$turns"
printf '%s\\n' '{"type":"system","subtype":"init","cwd":"'"$PWD"'","session_id":"5f0c2a1e-7d1b-4c8e-9a35-2e8f4b6d9c10","tools":["Bash"],"model":"claude-sonnet-5-5","permissionMode":"default"}'
exec sleep 3600
""")
    os.chmod(path, 0o700)


def start_app(scene, onboarded=True, prepare=None, name=None):
    """The app on a prepared journal; not onboarded, it opens its welcome
    window and starts its daemon only when told to. prepare(data_root), when
    given, changes the prepared data before the app starts. name, when given,
    names the run's folder, so a scene can be used twice."""
    run = os.path.join(WORK, (name or scene) + ("" if onboarded else "-first-run"))
    home = os.path.join(run, "home")
    os.makedirs(os.path.join(home, "src", "orchard"), exist_ok=True)
    os.makedirs(os.path.join(run, "config", "Orvane"), exist_ok=True)
    subprocess.run([FIXTURE, scene, os.path.join(run, "data"), os.path.join(home, "src")], check=True)
    if prepare:
        prepare(os.path.join(run, "data"))
    turns = os.path.join(run, "turns")
    write_standin(os.path.join(home, ".local", "bin"), turns)
    with open(os.path.join(run, "config", "Orvane", "Orvane.conf"), "w") as f:
        f.write("[General]\n%sworkspace=%s\n" % ("onboarded=true\n" if onboarded else "", os.path.join(home, "src")))
    env = dict(os.environ, KELVO_HOME=os.path.join(run, "data"), HOME=home,
               XDG_CONFIG_HOME=os.path.join(run, "config"), SHELL="/bin/sh", PATH="/usr/local/bin:/usr/bin:/bin",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    log = open(LOG, "w")
    app = subprocess.Popen([APP], env=env, stdout=log, stderr=subprocess.STDOUT)
    processes.append(app)
    wait("the app on the accessibility bus", application, 60)
    if onboarded:
        wait("the app's daemon", lambda: "connected to the daemon" in open(LOG).read(), 60)
    return app, env, turns


def stop_app(app, turns):
    app.terminate()
    try:
        app.wait(20)
    except subprocess.TimeoutExpired:
        app.kill()
    if os.path.exists(turns):
        for pid in open(turns).read().split():
            try:
                os.kill(int(pid), 15)
            except (ProcessLookupError, ValueError):
                pass


def daemon_request(env, request):
    """One request to the app's daemon on its socket, as another client of
    it would send one (another window, a notification); returns the reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(30)
        client.connect(os.path.join(env["KELVO_HOME"], "kelvod.sock"))
        client.sendall((json.dumps({"id": 1, "request": request}) + "\n").encode())
        with client.makefile("r", encoding="utf-8") as lines:
            for line in lines:
                reply = json.loads(line).get("reply")
                if reply is not None and reply.get("id") == 1:
                    return reply.get("_1")


def second(env, *args):
    subprocess.run([APP, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def press_opens_chooser(root, where, link=None):
    """Presses root's Choose folder (the link's named action, when given):
    the press returns at once, the folder chooser then shows, and its Cancel
    closes it."""
    began = time.monotonic()
    if link is not None:
        press(link, ("Choose folder",))
    else:
        button = wait("%s Choose folder" % where, lambda: find(root, pyatspi.ROLE_PUSH_BUTTON, "Choose folder"), 10)
        began = time.monotonic()
        press(button)
    took = time.monotonic() - began
    if took > 2:
        raise Failure("the press of %s Choose folder returned after %.1f s" % (where, took))
    chooser = wait("the folder chooser", lambda: window("Choose folder"), 10)
    cancel = wait("the chooser's Cancel", lambda: find(chooser, pyatspi.ROLE_PUSH_BUTTON, "Cancel"), 10)
    press(cancel)
    wait("the chooser to close", lambda: window("Choose folder") is None, 10)
    say("the press of %s Choose folder returned in %.2f s and the chooser showed" % (where, took))


def questions():
    app, env, turns = start_app("question")

    # The strip: one button, named by its marks, whose press opens the inbox.
    button = wait("the strip as a button", strip)
    if button.name != "Add proration to the billing export, Needs you; Fix the flaky login test, Needs you":
        raise Failure("the strip's name reads %r" % button.name)
    if window("Inbox"):
        raise Failure("the inbox is open before the strip is pressed")
    press(button)
    inbox = wait("the inbox opened by the strip's press", lambda: window("Inbox"))
    say("the strip's press opened the inbox")

    # Pressing an answer: the first card is selected and shows its two pills.
    done = wait("the first card's Done button", lambda: find(inbox, pyatspi.ROLE_PUSH_BUTTON, "Done"))
    expect_all_named("the inbox", inbox)
    # Each card holds what it shows, the agent's words among them: the
    # older question is selected (its answers are buttons), the other one
    # lists its choices.
    expect_read(wait("the selected question's card",
                     lambda: card(inbox, "Named files were not edited, Fix the flaky login test")),
                "the selected question's card",
                ["harbor", "Fix the flaky login test", "Named files were not edited",
                 "tests/login.spec.ts was named but not edited.", "Reply to Claude (Fix the flaky login test)"])
    expect_read(wait("the other question's card", lambda: card(inbox, "Agent is asking, Add proration to the billing export")),
                "the other question's card",
                ["ledger", "Add proration to the billing export", "Agent is asking",
                 "I added proration to the export in src/export/billing.ts. Should I also backfill last month's invoices?",
                 "Reply", "Done"])
    names_heard.clear()
    press(done)
    said = wait("an announcement of the undo", lambda: [n for n in names_heard if "Ctrl+Z to undo" in n])
    say("heard %r" % said[0])
    if not said[0].startswith("Done: Fix the flaky login test. Ctrl+Z to undo."):
        raise Failure("the announcement reads %r" % said[0])
    # The answer waits in the undo window under its bar.
    wait("the undo bar", lambda: find(inbox, pyatspi.ROLE_PUSH_BUTTON, contains="Undo")
         or find(inbox, pyatspi.ROLE_LABEL, contains="Ctrl+Z")
         or "Ctrl+Z" in " ".join(n.name for n in walk(inbox)), 10)

    # The settings: each section through its button, every control named.
    wid = activate("Inbox")
    xdotool("key", "--window", wid, "ctrl+comma")
    settings = wait("the settings", lambda: window("Settings"))
    # The window opens on the chosen section; Tab goes from there through
    # the General section's controls in the order they show (Longer is off:
    # the undo window is at its longest).
    activate("Settings")
    pump(1.0)
    order = [focused(settings)]
    for _ in range(13):
        key("Tab")
        pump(0.3)
        order.append(focused(settings))
    shown_order = ["General", "Agents", "Servers", "Rules", "Privacy", "Alt+Space", "Ctrl+Alt+Space",
                   "Shift+Super+Space", "Double-tap Alt", "Undo window", "~/src", "Notify me",
                   "Check for updates automatically", "About Orvane"]
    if order != shown_order:
        raise Failure("Tab goes %s" % order)
    say("Tab follows the settings' visual order")
    expect_icon("Settings")
    expect_icon("Inbox")
    expect_chosen(settings, "Section", "General")
    expect_chosen(settings, "Ask shortcut", "Alt+Space")
    for section in ["Agents", "Servers", "Rules", "Privacy", "General"]:
        tab = wait("the %s section button" % section, lambda: find(settings, pyatspi.ROLE_RADIO_BUTTON, section), 10)
        if tab is None:
            raise Failure("no %s section button in\n%s" % (section, tree(settings)))
        press(tab)
        wait("the %s section after its press" % section,
             lambda: find(settings, pyatspi.ROLE_HEADING, section), 10)
        pump(0.5)
        expect_chosen(settings, "Section", section)
        expect_all_named("the settings' %s section" % section, settings)
        expect_each_action_once(settings, "the settings' %s section" % section)
        if section == "Rules":
            expect_chosen(settings, "Strategy", "Balanced")
        if section == "Servers":
            expect_unusable(settings, "Add Server")
        if section == "Privacy":
            expect_chosen(settings, "Ask before a plan limit", "95%")
            expect_chosen(settings, "Provider", "Anthropic")
            wait("the key field named after its provider",
                 lambda: find(settings, pyatspi.ROLE_PASSWORD_TEXT, "Anthropic API key"), 10)
            expect_unusable(settings, "Save")
            expect_unusable(settings, "Remove")
    say("each section button switched the section, and the pickers say what is chosen")
    # This build has no updater.
    expect_unusable(settings, "Check for Updates")
    spin = wait("the undo window's spin box", lambda: find(settings, pyatspi.ROLE_SPIN_BUTTON, "Undo window"), 10)
    value = spin.queryText().getText(0, -1)
    if value != "%d seconds" % spin.queryValue().currentValue:
        raise Failure("the undo window says %r for %r" % (value, spin.queryValue().currentValue))
    say("the undo window says %r" % value)
    link = wait("the folder's link", lambda: find(settings, pyatspi.ROLE_LINK, "~/src"), 10)
    if "Choose folder" not in actions(link):
        raise Failure("the folder's link offers %s" % actions(link))
    press_opens_chooser(settings, "the settings'", link)
    # By the keys: Return on the link opens the chooser, and after it the
    # focus is back on the link.
    activate("Settings")
    link.queryComponent().grabFocus()
    wait("the focus on the folder's link", lambda: focused(settings) == "~/src", 10)
    key("Return")
    wait("the folder chooser", lambda: window("Choose folder"), 10)
    key("Escape")
    wait("the chooser to close", lambda: window("Choose folder") is None, 10)
    wait("the focus back on the folder's link", lambda: focused(settings) == "~/src", 10)
    say("after the chooser the focus is back on the folder's link")

    # The ask panel's named actions, and its controls' names.
    second(env, "--toggle-ask")
    ask = wait("the ask panel", lambda: window("Ask"))
    for name in ["Choose folder", "Point at it"]:
        wait("the panel's %r" % name, lambda: find(ask, pyatspi.ROLE_PUSH_BUTTON, name), 10)
    expect_all_named("the ask panel", ask)
    expect_icon("Ask")
    expect_unusable(ask, "Send")
    expect_each_action_once(ask, "the ask panel")
    said = [n for n in walk(ask) if shown(n) and n.name == "Point at it"]
    if len(said) != 1:
        raise Failure("the ask panel says 'Point at it' %d times:\n%s" % (len(said), tree(ask)))
    task = find(ask, pyatspi.ROLE_TEXT, "Task")
    if task is None or not task.getState().contains(pyatspi.STATE_EDITABLE):
        raise Failure("the ask panel's task field is not editable text named 'Task':\n%s" % tree(ask))
    say("the task field is editable text named 'Task'")
    press_opens_chooser(ask, "the ask panel's")
    stop_app(app, turns)


def results(portal):
    app, env, turns = start_app("results")
    second(env)
    inbox = wait("the inbox", lambda: window("Inbox"))
    cards = lambda: [n for n in walk(inbox) if n.getRole() == pyatspi.ROLE_LIST_ITEM and shown(n)]
    wait("the result cards", lambda: len(cards()) >= 3)
    expect_all_named("the inbox with results", inbox)
    expect_read(card(inbox, "Finished, Cache the exchange rates for an hour"), "a result's card",
                ["ledger", "Cache the exchange rates for an hour", "Exchange rates are now cached for an hour", "Done · "])
    expect_read(card(inbox, "Failed, Find why the deploy job times out"), "a failed result's card",
                ["The tool exited with status 1.", "Failed: The tool exited with status 1."])

    # Clear on the first card clears it.
    first = cards()[0].name
    clear = wait("a Clear button", lambda: find(inbox, pyatspi.ROLE_PUSH_BUTTON, "Clear"))
    press(clear)
    wait("the first card to go", lambda: first not in [c.name for c in cards()], 10)
    say("Clear cleared %r" % first[:40])
    # Continue opens the continue field on its card.
    cont = wait("a Continue button", lambda: find(inbox, pyatspi.ROLE_PUSH_BUTTON, "Continue"))
    press(cont)
    field = wait("the continue field", lambda: [n for n in walk(inbox)
                                                 if n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
                                                 and shown(n) and n.name.startswith("Tell Claude (")
                                                 and n.name.endswith(") what to do next")], 10)
    say("Continue opened the field %r" % field[0].name)

    # A working agent: an ask through the panel starts the stand-in tool.
    second(env, "--toggle-ask")
    wait("the ask panel", lambda: window("Ask"))
    activate("Ask")
    xdotool("type", "--delay", "15", "write the release notes")
    pump(2.0)
    key("Return")
    wait("the agent tool to start", lambda: os.path.exists(turns) and os.path.getsize(turns) > 0, 60)
    wait("the strip", lambda: x_window("Orvane agents"))
    wait("a working agent on the strip", lambda: "Working" in (strip().name if strip() else ""), 30)
    pump(1.5)
    if not breathing():
        raise Failure("the working ring does not breathe before reduced motion (%r)" % strip().name)
    portal.stdin.write("org.gnome.desktop.interface enable-animations b false\n")
    portal.stdin.flush()
    pump(1.0)
    if breathing():
        raise Failure("the working ring still breathes with reduced motion")
    portal.stdin.write("org.gnome.desktop.interface enable-animations b true\n")
    portal.stdin.flush()
    pump(1.0)
    if not breathing():
        raise Failure("the working ring does not breathe again after reduced motion")
    say("the portal's reduced motion stopped the ring and let it go again")

    # The empty inbox: its sentences and the working agent are read.
    for _ in range(5):
        clear = find(inbox, pyatspi.ROLE_PUSH_BUTTON, "Clear")
        if clear is None:
            break
        press(clear)
        pump(0.5)
    wait("the empty inbox's sentence", lambda: find(inbox, pyatspi.ROLE_LABEL, "Nothing needs you."), 10)
    expect_read(inbox, "the empty inbox", ["Nothing needs you.", "Working"])
    line = [t for t in readable(inbox) if t.endswith("to hand something off. Questions and finished work land here.")]
    if not line:
        raise Failure("the empty inbox does not read its small line:\n%s" % tree(inbox))
    row = find(inbox, pyatspi.ROLE_LIST_ITEM, contains="write the release notes")
    if row is None or not readable(row):
        raise Failure("the working agent's row reads nothing:\n%s" % tree(inbox))
    say("the empty inbox reads %r, %r and the working row %r" % ("Nothing needs you.", line[0], readable(row)))
    stop_app(app, turns)


def kept_text():
    """The Reply field names its card; when the card goes while the user
    types, the kept text that takes the keys is named as the user's kept
    text for that card, holds the text, and reads as read-only, not
    editable."""
    app, env, turns = start_app("question", name="question-kept")
    second(env)
    inbox = wait("the inbox", lambda: window("Inbox"))
    activate("Inbox")
    wait("the first card", lambda: focused(inbox) == "Named files were not edited, Fix the flaky login test", 10)
    key("j")
    wait("the second card", lambda: focused(inbox) == "Agent is asking, Add proration to the billing export", 10)
    key("r")
    name = "Reply to Claude (Add proration to the billing export)"
    field = wait("the Reply field named after its card", lambda: (lambda n: n if n is not None and n.name == name
                                                                    else None)(focus_in(inbox)), 10)
    xdotool("type", "--delay", "40", "use port")
    wait("the typed text", lambda: field.queryText().getText(0, -1) == "use port", 10)
    daemon_request(env, {"remove": {"_0": "billing"}})
    kept = "Kept text for Claude (Add proration to the billing export)"
    node = wait("the kept text with the focus", lambda: (lambda n: n if n is not None and n.name.startswith(kept)
                                                         else None)(focus_in(inbox)), 10)
    if (node.getRole() != pyatspi.ROLE_TEXT or node.name != kept + ": use port"
            or node.queryText().getText(0, -1) != "use port"):
        raise Failure("the kept text reads as %s holding %r" % (describe(node), node.queryText().getText(0, -1)))
    states = node.getState()
    if states.contains(pyatspi.STATE_EDITABLE) or not states.contains(pyatspi.STATE_READ_ONLY):
        raise Failure("the kept text's states: %s" % [s.value_nick for s in states.getStates()])
    say("the kept text is %r, holds its text and is read-only" % kept)
    stop_app(app, turns)


def main():
    pyatspi.Registry.registerEventListener(heard, "object:property-change:accessible-name")
    portal = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "portals", "settings_portal.py"),
                               # Dark: light marks, which show on any ground.
                               "org.freedesktop.appearance", "color-scheme", "u", "1",
                               "org.gnome.desktop.interface", "enable-animations", "b", "true"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    processes.append(portal)
    if portal.stdout.readline().strip() != "ready":
        raise Failure("the portal stand-in did not start")
    kept_text()
    questions()
    results(portal)


def run(checks, passed, finish=None):
    """Runs the checks in order, then exits 0 with `passed` said, or 1 on the
    first failure with its message; either way finish() runs, the processes
    started are ended and the work folder goes."""
    status = 0
    try:
        for check in checks:
            check()
        say(passed)
    except (Failure, RuntimeError) as failure:
        print("FAIL:", failure, flush=True)
        status = 1
    finally:
        if finish:
            finish()
        for p in processes:
            if p.poll() is None:
                p.kill()
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    run([main], "all checks passed")
