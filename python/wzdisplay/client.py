"""wzdisplay's HTTP API from Python: list its images, fetch one's pixels as a
numpy array, export one as an OpenEXR file (docs/wzdisplay.md, "HTTP and
WebSocket")."""

import json
import shutil
import struct
import time
import urllib.error
import urllib.parse
import urllib.request

import numpy as np

from .discovery import find_server

_PIXEL_HEADER = struct.Struct("<IiiIII")  # id, x, y, width, height, channels


class HttpError(RuntimeError):
    """wzdisplay answered with an error status; status and the server's text are kept."""

    def __init__(self, status, url, text):
        super().__init__(f"{url}: {status} {text}".strip())
        self.status = status
        self.text = text


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    """A redirect is answered as an error: followed, it would carry the token to wherever it points."""

    def redirect_request(self, *arguments):
        return None


def _split_url(url):
    """The base URL (scheme, host, port, "/") and the token in its query, if any."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise ValueError(f"{url!r} is no http URL of a wzdisplay viewer")
    token = urllib.parse.parse_qs(parts.query).get("token", [None])[0]
    return f"{parts.scheme}://{parts.netloc}/", token


class Client:
    """wzdisplay's images over HTTP.

    Client() finds the user's running server (its server file: the newest
    live one, or the one of http_port); Client(url, token) takes them as
    given, and a url with "?token=T" (as wzdisplay prints it) gives the token
    too. The token goes with every request as "Authorization: Bearer T",
    straight to the server: no proxy of the environment is used and no
    redirect is followed (one is an HttpError).
    """

    def __init__(self, url=None, token=None, http_port=None, timeout=30.0, environ=None):
        if url is None:
            entry = find_server(http_port, environ)
            url = entry.get("viewer") or entry["url"]
            if token is None:
                token = entry.get("token")
        self.url, url_token = _split_url(url)
        self.token = token if token is not None else url_token
        self.timeout = timeout
        # No proxy from the environment either: the token is for wzdisplay alone.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirects)

    def _open(self, path):
        request = urllib.request.Request(urllib.parse.urljoin(self.url, path))
        if self.token:
            request.add_header("Authorization", f"Bearer {self.token}")
        try:
            return self._opener.open(request, timeout=self.timeout)
        except urllib.error.HTTPError as error:
            text = error.read(4096).decode("utf-8", "replace").strip()
            error.close()
            raise HttpError(error.code, request.full_url, text) from None
        except urllib.error.URLError as error:
            raise ConnectionError(f"cannot reach wzdisplay at {self.url}: {error.reason}") from error

    def _json(self, path):
        with self._open(path) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def images(self):
        """Every image's entry, newest first: dicts of "id", "name", "width",
        "height", "channels", "created", "updated", "revision",
        "pixelAspect", "source"."""
        entries, after = [], None
        while True:
            page = self._json("api/images?limit=1000" + ("" if after is None else f"&after={after}"))
            entries.extend(page["images"])
            after = page.get("next")
            if after is None:
                return entries

    def image(self, image):
        """The entry of an image given by its id (an int), its name (a str:
        the newest of that name) or its entry. LookupError when there is none."""
        if isinstance(image, dict):
            return image
        for entry in self.images():
            if (isinstance(image, str) and entry["name"] == image) or \
                    (not isinstance(image, str) and entry["id"] == image):
                return entry
        raise LookupError(f"wzdisplay at {self.url} has no image {image!r}")

    def wait(self, name, updates=1, timeout=30.0):
        """The entry of the image name once it holds at least updates
        updates (its revision), polling the list until timeout seconds have
        passed; then TimeoutError. Sender's update_image and send_image give
        the count they sent, so that what was sent is read back whole: the
        protocol is one-way, and the server stores pixels after they are sent."""
        deadline = time.monotonic() + timeout
        while True:
            for entry in self.images():
                if entry["name"] == name and entry["revision"] >= updates:
                    return entry
            if time.monotonic() >= deadline:
                raise TimeoutError(f"wzdisplay at {self.url} has no image {name!r} of {updates} updates "
                                   f"after {timeout} s")
            time.sleep(0.02)

    def pixels(self, image):
        """The image's pixels as a float32 array of height x width x
        channels, in the order of its entry's "channels"."""
        entry = self.image(image)
        with self._open(f"api/images/{int(entry['id'])}/pixels") as answer:
            data = answer.read()
        if len(data) < _PIXEL_HEADER.size:
            raise HttpError(200, self.url, f"a pixel frame of {len(data)} bytes has no header")
        _, _, _, width, height, channels = _PIXEL_HEADER.unpack_from(data)
        expected = _PIXEL_HEADER.size + width * height * channels * 4
        if len(data) != expected:
            raise HttpError(200, self.url, f"a pixel frame of {len(data)} bytes, where {width} x {height} x "
                                           f"{channels} floats take {expected}")
        planes = np.frombuffer(data, dtype="<f4", offset=_PIXEL_HEADER.size).reshape(channels, height, width)
        return np.ascontiguousarray(planes.transpose(1, 2, 0), dtype=np.float32)

    def export(self, image, path):
        """Writes the image as an OpenEXR file of float channels to path and
        returns path."""
        entry = self.image(image)
        with self._open(f"api/images/{int(entry['id'])}/exr") as answer, open(path, "wb") as file:
            shutil.copyfileobj(answer, file)
        return path
