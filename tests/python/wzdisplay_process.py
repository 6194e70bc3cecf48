"""wzdisplay as a child process on free loopback ports, for the Python
package's tests. WZDISPLAY: the program's path, given by the build."""

import os
import re
import subprocess
import tempfile
import threading
import time

_PORTS = re.compile(r"display protocol on [^ ]*:(\d+), viewer on (http://[^ ]*/)")
# The viewer's URL with its token, on standard output once the server file is written.
_VIEWER = re.compile(r"wzdisplay: viewer at (http://\S+)")


def eventually(condition, what, seconds=30.0):
    """condition()'s first true answer, polled until the deadline; AssertionError naming what otherwise."""
    deadline = time.monotonic() + seconds
    while True:
        answer = condition()
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(0.02)


class ServerProcess:
    def __init__(self, *arguments):
        program = os.environ["WZDISPLAY"]
        # A folder of its own for anything the server writes of the user's.
        self._state = tempfile.TemporaryDirectory(prefix="wzdisplay-python-")
        environment = dict(os.environ, XDG_RUNTIME_DIR=self._state.name, XDG_STATE_HOME=self._state.name)
        # Where a client of the same user looks for the server's file.
        self.environ = {"XDG_RUNTIME_DIR": self._state.name, "HOME": self._state.name}
        self._child = subprocess.Popen([program, "--port", "0", "--http-port", "0", *arguments],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
                                       text=True)
        self.log = []
        first = threading.Event()

        def read():
            for line in self._child.stdout:
                self.log.append(line)
                first.set()
            first.set()

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        match = eventually(lambda: first.is_set() and _PORTS.search("".join(self.log)),
                           "wzdisplay printing its ports", 60.0)
        self.protocol_port = int(match.group(1))
        self.url = match.group(2)
        viewer = eventually(lambda: _VIEWER.search("".join(self.log)), "wzdisplay printing its viewer's URL", 60.0)
        token = re.search(r"[?&]token=([^&\s]+)", viewer.group(1))
        self.token = token.group(1) if token else None

    def stop(self):
        self._child.terminate()
        try:
            self._child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._child.kill()
            self._child.wait()
        self._reader.join(timeout=30)
        self._state.cleanup()
        return self._child.returncode
