"""Fixtures of the Python package's tests: the project's programs (zuv-cli, zuv-emulator,
zuv-feed) from ZUV_BIN_DIR, a zuv-emulator serving TCP on loopback and a zuv-feed serving its
share on a socket in a temporary folder. Everything waits for an event (a line, a process
ending), never for a fixed time."""

import os
import queue
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

BIN = Path(os.environ.get("ZUV_BIN_DIR", Path(__file__).resolve().parents[2] / "build" / "bin"))
# The longest any awaited event may take on a busy machine before the test fails instead of hanging.
PATIENCE = 120


def program(name):
    path = BIN / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


def zuv_cli(*arguments):
    """Runs zuv-cli; its completed process."""
    return subprocess.run([program("zuv-cli"), *arguments], capture_output=True, timeout=PATIENCE)


def wait_until_gone(pid):
    """Waits for a process that is not our child to end."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        if Path(f"/proc/{pid}/stat").exists() and Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z":
            return True
        time.sleep(0.01)
    return False


@pytest.fixture
def emulator(tmp_path):
    """A zuv-emulator serving TCP on loopback: a function taking its settings, giving its address."""
    pids = []

    def start(settings=""):
        pid_file = tmp_path / f"zuv-emulator-{len(pids)}.pid"
        arguments = [program("zuv-emulator"), "--background", "--pid-file", str(pid_file), "--tcp", "127.0.0.1:0"]
        if settings:
            arguments += ["--set", settings]
        # It returns once it serves: its line printed, the pid file written, the port bound.
        started = subprocess.run(arguments, capture_output=True, text=True, timeout=PATIENCE)
        assert started.returncode == 0, started.stderr
        line = started.stdout.splitlines()[0]
        assert line.startswith("zuv-emulator: serving tcp "), started.stdout
        pids.append(int(pid_file.read_text()))
        return line[len("zuv-emulator: serving tcp "):]

    yield start
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
        assert wait_until_gone(pid), "zuv-emulator did not end"


class Feed:
    """zuv-feed in the background, its log read line by line in a thread."""

    def __init__(self, arguments):
        self.process = subprocess.Popen([program("zuv-feed"), *arguments], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern):
        """Waits for a log line matching pattern; fails the test with the log when none comes."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                break
            self.log.append(line)
            if re.search(pattern, line):
                return line
        pytest.fail(f"no log line matching {pattern!r}; the log:\n{''.join(self.log)}")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=PATIENCE)


@pytest.fixture
def share_feed(tmp_path):
    """A zuv-feed serving the share of emu:seed=SEED on a socket in a temporary folder: a
    function taking the seed, giving the socket's path once zuv-feed serves on it."""
    feeds = []

    def start(seed):
        path = tmp_path / "share.sock"
        feed = Feed(["-d", f"emu:seed={seed}", "--serve", str(path), "-v"])
        feeds.append(feed)
        feed.wait_for("serving on ")
        return str(path)

    yield start
    for feed in feeds:
        assert feed.stop() == 0, "".join(feed.log)
