"""Starts `kalvex-cli serve` in a fresh temporary folder and stops it again.

Shared by the remote tests that talk to the real binary over loopback.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time


class ServeProcess:
    """`kalvex-cli serve ARGS --port 0` in its own folder; `port` is the one it chose."""

    def __init__(self, cli, *args):
        self.folder = tempfile.mkdtemp(prefix="kalvex-serve-")
        self.process = subprocess.Popen(
            [cli, "serve", "--port", "0", *args],
            cwd=self.folder,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stdout.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.process.kill()
            raise RuntimeError("serve did not start: %r %r" % (line, self.process.stderr.read()))
        self.port = int(match.group(1))

    def alive(self):
        return self.process.poll() is None

    def settings(self):
        path = os.path.join(self.folder, "Kalvex.ini")
        with open(path, encoding="latin-1") as f:
            return f.read()

    def stop(self, patience=30):
        """Ctrl-C, as a user stops it; returns (exit status, standard error)."""
        if self.alive():
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=patience)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None, "did not end within %d s after SIGINT" % patience
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)
        err = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.alive():
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()
