#!/usr/bin/python3
"""What the Orca screen reader says, line by line, for the accessibility
check. Run as a program, it is Orca itself: Orca's own main() in this
process, its settings in memory, speech through speech-dispatcher into a
null audio driver, and its debug stream cut down to the lines it speaks,
each written to stdout the moment it is said (Orca's --debug-file is
written only at exit). Imported, OrcaSpeech starts that program and waits
for, and collects, what it says after each key.

It never uses `orca --replace` and never looks for other Orca processes:
those belong to whoever started them. The process is not named orca.

  orca_speech.py [--all]     (--all: every debug line, to see why)
"""
import os
import queue
import re
import subprocess
import sys
import threading
import time

# The spoken text, then a voice's name and its settings.
SAID = re.compile(r"SPEECH OUTPUT: '(.*?)'(?= voice=|\{|$)")


def prepare_speech(home, config):
    """speech-dispatcher with espeak-ng into libao's null driver: speech
    is made as on a desktop and goes nowhere."""
    os.makedirs(os.path.join(config, "speech-dispatcher"), exist_ok=True)
    with open(os.path.join(config, "speech-dispatcher", "speechd.conf"), "w") as f:
        f.write('AudioOutputMethod "libao"\n'
                'AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"\n'
                'DefaultModule espeak-ng\n'
                'LogLevel 1\n')
    with open(os.path.join(home, ".libao"), "w") as f:
        f.write("default_driver=null\n")


class SpokenLines:
    """Orca's debug file: passes the spoken lines (or all) to stdout at once."""

    def __init__(self, everything):
        self.everything = everything
        self.name = "/dev/stdout"
        self.pending = ""

    def writelines(self, parts):
        self.write("".join(parts))

    def write(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            if self.everything or "SPEECH OUTPUT:" in line:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()

    def flush(self):
        sys.stdout.flush()

    def fileno(self):
        return sys.stdout.fileno()


def run_orca(everything):
    prepare_speech(os.environ["HOME"], os.environ.get("XDG_CONFIG_HOME", os.path.join(os.environ["HOME"], ".config")))
    from orca import debug
    debug.debugLevel = debug.LEVEL_ALL if everything else debug.LEVEL_INFO
    debug.eventDebugLevel = debug.LEVEL_OFF
    debug.debugFile = SpokenLines(everything)
    from orca import orca
    manager = orca.getSettingsManager()
    # A user's defaults but for the echo of each key, which would only
    # stand between a key and what the app says about it.
    manager.activate(None, {"enableKeyEcho": False})
    sys.path.insert(0, manager.getPrefsDir())
    return orca.main()


class OrcaSpeech:
    """Orca in the current desktop (DISPLAY, session bus and accessibility
    bus already up): start() waits until it has said it is on; then
    after(action, expect) runs the action and returns the lines said until
    one contains expect."""

    READY = "Screen reader on."

    def __init__(self, log_path=None, everything=False):
        self.log_path = log_path
        self.everything = everything
        self.process = None
        self.lines = queue.Queue()
        self.heard = []  # everything said, in order
        self.last = []  # what was said before an `after` gave up

    def launch(self):
        """Starts Orca; ready() waits for it. Between the two the app can
        start: both take seconds."""
        env = dict(os.environ, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        args = ["/usr/bin/python3", os.path.abspath(__file__)] + (["--all"] if self.everything else [])
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def ready(self, seconds=60):
        if not self.wait_for(self.READY, seconds):
            raise RuntimeError("Orca did not start:\n" + "\n".join(self.heard[-20:]))
        self.settle()
        return self

    def start(self, seconds=60):
        return self.launch().ready(seconds)

    def _read(self):
        log = open(self.log_path, "w") if self.log_path else None
        for line in self.process.stdout:
            if log:
                log.write(line)
                log.flush()
            match = SAID.search(line)
            if match:
                self.lines.put(match.group(1))
        self.lines.put(None)

    def _next(self, until):
        try:
            line = self.lines.get(timeout=max(0.0, until - time.monotonic()))
        except queue.Empty:
            return None
        if line is None:
            raise RuntimeError("Orca ended; it said last:\n" + "\n".join(self.heard[-20:]))
        self.heard.append(line)
        return line

    def settle(self, quiet=0.4, seconds=5):
        """Drops what is said until Orca has been quiet for `quiet` seconds;
        returns it."""
        out = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            line = self._next(min(end, time.monotonic() + quiet))
            if line is None:
                break
            out.append(line)
        return out

    def wait_for(self, expect, seconds=10):
        out = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            line = self._next(end)
            if line is None:
                break
            out.append(line)
            if expect in line:
                return out
        return None

    def after(self, action, expect, seconds=10, then=0.5):
        """Runs action (a key sent to the app) and returns the lines said
        until one contains expect and `then` seconds more; None (with what
        was said in self.last) when expect is not said in time."""
        self.settle(quiet=0.2, seconds=2)
        action()
        said = self.wait_for(expect, seconds)
        if said is None:
            self.last = self.heard[-10:]
            return None
        return said + self.settle(quiet=then, seconds=then + 2)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


if __name__ == "__main__":
    sys.exit(run_orca("--all" in sys.argv[1:]))
