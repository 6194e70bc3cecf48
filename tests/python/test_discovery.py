"""Finding the user's running wzdisplay by its server file, and the token
going with every request. The server files are written here, into a
temporary folder standing for the user's, as wzdisplay writes them."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

import wzdisplay
from wzdisplay.discovery import server_folder


def dead_pid():
    """The pid of a process that has ended."""
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


class ServerFolder(unittest.TestCase):
    def test_the_folder_follows_the_environment(self):
        cases = [  # environment, folder
            ({"XDG_RUNTIME_DIR": "/run/user/7", "XDG_STATE_HOME": "/s", "HOME": "/h"}, "/run/user/7/wzdisplay"),
            ({"XDG_RUNTIME_DIR": "run/user/7", "XDG_STATE_HOME": "/s", "HOME": "/h"}, "/s/wzdisplay"),
            ({"XDG_RUNTIME_DIR": "", "XDG_STATE_HOME": "/s", "HOME": "/h"}, "/s/wzdisplay"),
            ({"XDG_STATE_HOME": "state", "HOME": "/h"}, "/h/.local/state/wzdisplay"),
            ({"HOME": "/h"}, "/h/.local/state/wzdisplay"),
        ]
        for environment, folder in cases:
            with self.subTest(environment):
                self.assertEqual(server_folder(environment), folder)


class FindServer(unittest.TestCase):
    def setUp(self):
        self._runtime = tempfile.TemporaryDirectory(prefix="wzdisplay-discovery-")
        self.environ = {"XDG_RUNTIME_DIR": self._runtime.name, "HOME": "/nonexistent"}
        self.folder = os.path.join(self._runtime.name, "wzdisplay")
        os.mkdir(self.folder, 0o700)
        self.mtime = 1_700_000_000

    def tearDown(self):
        self._runtime.cleanup()

    def write(self, port, pid, token="T", age=0, mode=0o600):
        """A server file as wzdisplay writes it, modified age seconds before the newest."""
        entry = {"url": f"http://127.0.0.1:{port}/" + (f"?token={token}" if token else ""),
                 "viewer": f"http://127.0.0.1:{port}/", "httpPort": port, "protocolPort": port - 1,
                 "protocolHost": "127.0.0.1", "pid": pid}
        if token:
            entry["token"] = token
        path = os.path.join(self.folder, f"server-{port}.json")
        with open(path, "w") as file:
            json.dump(entry, file)
        os.chmod(path, mode)
        os.utime(path, (self.mtime - age, self.mtime - age))
        return path

    def write_text(self, name, text):
        with open(os.path.join(self.folder, name), "w") as file:
            file.write(text)

    def test_the_newest_live_server_or_the_one_of_a_port(self):
        live, dead = os.getpid(), dead_pid()
        self.write(14159, live, token="older", age=30)
        self.write(14161, dead, token="stale", age=0)  # newest, but its server is gone
        self.write(14163, live, token="newest", age=10)
        self.write(14165, live, token=None, age=20)  # --no-token
        self.assertEqual(wzdisplay.find_server(environ=self.environ)["token"], "newest")
        client = wzdisplay.Client(environ=self.environ)
        self.assertEqual((client.url, client.token), ("http://127.0.0.1:14163/", "newest"))
        self.assertEqual(wzdisplay.find_server(14159, environ=self.environ)["token"], "older")
        untokened = wzdisplay.Client(http_port=14165, environ=self.environ)
        self.assertEqual((untokened.url, untokened.token), ("http://127.0.0.1:14165/", None))
        with self.assertRaises(wzdisplay.ServerNotFound) as caught:
            wzdisplay.find_server(14161, environ=self.environ)
        self.assertIn("no longer running", str(caught.exception))
        with self.assertRaises(wzdisplay.ServerNotFound) as caught:
            wzdisplay.find_server(14167, environ=self.environ)
        self.assertIn("server-14167.json", str(caught.exception))

    def test_nothing_live_is_a_clear_error(self):
        for what, prepare in [
            ("an empty folder", lambda: None),
            ("only stale files", lambda: self.write(14159, dead_pid())),
            ("a file that is no server file", lambda: self.write_text("server-1.json", "{")),
        ]:
            with self.subTest(what):
                prepare()
                with self.assertRaises(wzdisplay.ServerNotFound) as caught:
                    wzdisplay.Client(environ=self.environ)
                self.assertIn(self.folder, str(caught.exception))

    def test_what_others_could_have_placed_is_not_read(self):
        live = os.getpid()
        target = self.write(14159, live, token="planted")
        link = os.path.join(self.folder, "server-14171.json")
        os.symlink(target, link)
        os.remove(target)
        os.symlink(link, target)  # both names now links
        with self.assertRaises(wzdisplay.ServerNotFound):
            wzdisplay.find_server(14171, environ=self.environ)
        with self.assertRaises(wzdisplay.ServerNotFound):
            wzdisplay.find_server(environ=self.environ)
        os.remove(link)
        os.remove(target)
        self.write(14159, live, token="mine")
        os.chmod(self.folder, 0o770)
        with self.assertRaises(wzdisplay.ServerNotFound) as caught:
            wzdisplay.find_server(environ=self.environ)
        self.assertIn("open to other users", str(caught.exception))
        os.chmod(self.folder, 0o700)
        self.assertEqual(wzdisplay.find_server(environ=self.environ)["token"], "mine")


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers an empty list, or a redirect to Recorder.redirect when set, and
    keeps each request's port and Authorization header."""
    seen = []
    redirect = None

    def do_GET(self):
        Recorder.seen.append((self.server.server_address[1], self.path, self.headers.get("Authorization")))
        if Recorder.redirect and self.server.server_address[1] != Recorder.redirect[1]:
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{Recorder.redirect[1]}/api/images")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"images": [], "total": 0, "next": None}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


class Token(unittest.TestCase):
    def setUp(self):
        Recorder.seen.clear()
        Recorder.redirect = None
        self.servers = []
        for _ in range(2):
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            self.servers.append((server, thread))
        self.ports = [server.server_address[1] for server, _ in self.servers]

    def tearDown(self):
        Recorder.redirect = None
        for server, thread in self.servers:
            server.shutdown()
            server.server_close()
            thread.join()

    def test_the_token_goes_as_a_bearer_header_and_never_in_the_query(self):
        base = f"http://127.0.0.1:{self.ports[0]}/"
        cases = [  # client, the header expected
            (wzdisplay.Client(base, token="abc"), "Bearer abc"),
            (wzdisplay.Client(base + "?token=fromurl"), "Bearer fromurl"),
            (wzdisplay.Client(base + "?token=fromurl", token="given"), "Bearer given"),
            (wzdisplay.Client(base), None),
        ]
        for client, header in cases:
            with self.subTest(header):
                Recorder.seen.clear()
                self.assertEqual(client.images(), [])
                self.assertEqual(Recorder.seen, [(self.ports[0], "/api/images?limit=1000", header)])

    def test_the_token_follows_no_redirect_and_no_proxy(self):
        Recorder.redirect = ("127.0.0.1", self.ports[1])
        client = wzdisplay.Client(f"http://127.0.0.1:{self.ports[0]}/", token="secret")
        with self.assertRaises(wzdisplay.HttpError) as caught:
            client.images()
        self.assertEqual(caught.exception.status, 302)
        self.assertEqual([port for port, _, _ in Recorder.seen], [self.ports[0]], "the redirect was followed")
        # A proxy named by the environment (the second server) is not used.
        Recorder.redirect = None
        Recorder.seen.clear()
        proxy = f"http://127.0.0.1:{self.ports[1]}"
        saved = {name: os.environ.get(name) for name in ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY")}
        os.environ.update(http_proxy=proxy, HTTP_PROXY=proxy, no_proxy="", NO_PROXY="")
        try:
            proxied = wzdisplay.Client(f"http://127.0.0.1:{self.ports[0]}/", token="secret")
            self.assertEqual(proxied.images(), [])
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.assertEqual([port for port, _, _ in Recorder.seen], [self.ports[0]], "the proxy was used")

    def test_a_url_that_is_no_viewer_is_refused(self):
        for url in ["127.0.0.1:14159", "ftp://127.0.0.1/", "http:///"]:
            with self.subTest(url):
                with self.assertRaises(ValueError):
                    wzdisplay.Client(url)


if __name__ == "__main__":
    unittest.main()
