"""Images sent over tev's TCP protocol: to wzdisplay's protocol port or to any
server that speaks it (docs/display-protocol.md).

The stream is one-way: the server never answers, so a packet it refuses is
only seen in its log. What can be checked here is checked before anything is
sent: shapes, names, rectangles inside the image this sender created.
"""

import socket
import struct

import numpy as np

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 14158
DEFAULT_TILE = 256

CLOSE_IMAGE = 2
CREATE_IMAGE = 4
UPDATE_IMAGE_V2 = 5

# Beyond 32 bits a packet's length cannot be written.
_MAX_PACKET_BYTES = 2**32 - 1


def _string(text, what):
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    if not text:
        raise ValueError(f"{what} must not be empty")
    if "\0" in text:
        raise ValueError(f"{what} {text!r} holds a NUL character, which the protocol cannot carry")
    return text.encode("utf-8") + b"\0"


def _channel_names(channels):
    if isinstance(channels, str):
        raise TypeError(f"channels must be a list of names, not the str {channels!r}")
    names = list(channels)
    if not names:
        raise ValueError("an image needs at least one channel")
    if len(set(names)) != len(names):
        raise ValueError(f"the channels {names} name one channel twice")
    return names, b"".join(_string(name, "a channel name") for name in names)


def _packet(kind, payload):
    length = 5 + len(payload)
    if length > _MAX_PACKET_BYTES:
        raise ValueError(f"a packet of {length} bytes is beyond the protocol's 4 GiB; send smaller tiles")
    return struct.pack("<IB", length, kind) + payload


def create_image_packet(name, width, height, channels, grab_focus=False):
    """The bytes of a CreateImage packet."""
    for value, what in ((width, "width"), (height, "height")):
        if not isinstance(value, (int, np.integer)) or isinstance(value, bool) or value < 1:
            raise ValueError(f"the image's {what} must be a whole number of at least 1, not {value!r}")
        if value > 2**31 - 1:
            raise ValueError(f"the image's {what} {value} is beyond a 32-bit size")
    names, encoded = _channel_names(channels)
    payload = (struct.pack("<?", grab_focus) + _string(name, "the image's name") +
               struct.pack("<iii", width, height, len(names)) + encoded)
    return _packet(CREATE_IMAGE, payload)


def as_pixels(pixels, channel_count=None):
    """pixels as a float32 array of height x width x channels: a 2-D array is
    one channel. ValueError for any other shape, an empty one, or a channel
    count other than channel_count (when given)."""
    array = np.asarray(pixels)
    if array.dtype.kind not in "fiub":
        raise TypeError(f"pixels must be numbers, not an array of {array.dtype}")
    if array.ndim == 2:
        array = array[:, :, np.newaxis]
    if array.ndim != 3:
        raise ValueError(f"pixels must be height x width or height x width x channels, not of shape {array.shape}")
    if 0 in array.shape:
        raise ValueError(f"pixels of shape {array.shape} hold nothing")
    if channel_count is not None and array.shape[2] != channel_count:
        raise ValueError(f"pixels of shape {array.shape} have {array.shape[2]} channels, "
                         f"where {channel_count} channel names are given")
    return array.astype(np.float32, copy=False)


def update_image_packet(name, pixels, x, y, channels, grab_focus=False):
    """The bytes of one UpdateImageV2 packet: pixels (height x width x
    channels, float32) at (x, y), channels named by channels."""
    names, encoded = _channel_names(channels)
    array = as_pixels(pixels, len(names))
    height, width, _ = array.shape
    # V2 carries the floats channel by channel, each row by row.
    planes = np.ascontiguousarray(array.transpose(2, 0, 1), dtype="<f4")
    payload = (struct.pack("<?", grab_focus) + _string(name, "the image's name") + struct.pack("<i", len(names)) +
               encoded + struct.pack("<iiii", x, y, width, height) + planes.tobytes())
    return _packet(UPDATE_IMAGE_V2, payload)


def close_image_packet(name):
    """The bytes of a CloseImage packet."""
    return _packet(CLOSE_IMAGE, _string(name, "the image's name"))


class Sender:
    """A connection to a server of tev's protocol.

        with Sender() as sender:
            sender.send_image("noise", np.random.rand(480, 640, 3), channels=["R", "G", "B"])

    The images this sender created are remembered (their size and channels),
    so that updates of them are checked against them and need no channel
    names. ConnectionError names the address when the server cannot be
    reached or goes away.
    """

    def __init__(self, host=DEFAULT_HOST, port=DEFAULT_PORT, timeout=10.0):
        self.address = (host, port)
        try:
            self._socket = socket.create_connection(self.address, timeout=timeout)
        except OSError as error:
            raise ConnectionError(f"cannot connect to {host}:{port}: {error.strerror or error}; "
                                  "wzdisplay (or another server of tev's protocol) must be running there") from error
        self._images = {}

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def _send(self, data):
        if self._socket is None:
            raise ValueError("the sender is closed")
        try:
            self._socket.sendall(data)
        except OSError as error:
            host, port = self.address
            raise ConnectionError(f"lost the connection to {host}:{port}: {error.strerror or error}") from error

    def create_image(self, name, width, height, channels=("R", "G", "B", "A"), grab_focus=False):
        """Creates (or replaces) the image name of width x height pixels
        with the given channels, all zero."""
        packet = create_image_packet(name, width, height, channels, grab_focus)
        self._send(packet)
        self._images[name] = (int(width), int(height), list(channels))

    def update_image(self, name, pixels, x=0, y=0, channels=None, tile=DEFAULT_TILE, grab_focus=False):
        """Draws pixels (height x width x channels, or height x width for one
        channel) into the image at (x, y), in tiles of at most tile x tile
        pixels. channels: the names of the array's channels, by default those
        the image was created with here."""
        known = self._images.get(name)
        if channels is None:
            if known is None:
                raise ValueError(f"name the channels of the update of {name!r}: this sender did not create it")
            channels = known[2]
        names, _ = _channel_names(channels)
        array = as_pixels(pixels, len(names))
        height, width, _ = array.shape
        for value, what in ((x, "x"), (y, "y")):
            if not isinstance(value, (int, np.integer)) or isinstance(value, bool):
                raise TypeError(f"{what} must be a whole number, not {value!r}")
        if not isinstance(tile, int) or tile < 1:
            raise ValueError(f"tile must be a whole number of at least 1, not {tile!r}")
        if known is not None:
            image_width, image_height, image_channels = known
            if x < 0 or y < 0 or x + width > image_width or y + height > image_height:
                raise ValueError(f"pixels of {width} x {height} at ({x}, {y}) do not fit in {name!r}, "
                                 f"of {image_width} x {image_height}")
            missing = [c for c in names if c not in image_channels]
            if missing:
                raise ValueError(f"{name!r} has no channels {missing} (it has {image_channels})")
        packets = 0
        for top in range(0, height, tile):
            for left in range(0, width, tile):
                self._send(update_image_packet(name, array[top:top + tile, left:left + tile], x + left, y + top,
                                               names, grab_focus))
                packets += 1
        return packets

    def send_image(self, name, pixels, channels=None, tile=DEFAULT_TILE, grab_focus=False):
        """Creates the image at the array's size and draws it whole. channels
        defaults to "R", "G", "B", "A" for 4 channels, "R", "G", "B" for 3
        and "Y" for 1. Returns the number of update packets sent."""
        array = as_pixels(pixels)
        if channels is None:
            defaults = {1: ["Y"], 3: ["R", "G", "B"], 4: ["R", "G", "B", "A"]}
            if array.shape[2] not in defaults:
                raise ValueError(f"name the {array.shape[2]} channels of {name!r}")
            channels = defaults[array.shape[2]]
        names, _ = _channel_names(channels)
        if len(names) != array.shape[2]:
            raise ValueError(f"pixels of shape {array.shape} have {array.shape[2]} channels, "
                             f"where {len(names)} channel names are given")
        self.create_image(name, array.shape[1], array.shape[0], names, grab_focus)
        return self.update_image(name, array, 0, 0, names, tile)

    def close_image(self, name):
        """Closes the image in the server (wzdisplay drops it)."""
        self._send(close_image_packet(name))
        self._images.pop(name, None)

    def close(self):
        """Sends what is queued and closes the connection."""
        if self._socket is not None:
            try:
                self._socket.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self._socket.close()
            self._socket = None
