"""The package against a real wzdisplay: images sent over tev's protocol come
back over HTTP bit for bit, whole or in tiles, with any channel count; bad
shapes and unknown images are refused clearly."""

import os
import struct
import tempfile
import unittest

import numpy as np

import wzdisplay
from wzdisplay_process import ServerProcess, eventually


def special_pixels(height, width, channels, seed):
    """Random floats of every magnitude and sign, with the values a lossy path would change."""
    bits = np.random.default_rng(seed).integers(0, 2**32, size=(height, width, channels), dtype=np.uint64)
    values = bits.astype(np.uint32).view(np.float32)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, 1e-45, -3.4028235e38, 65504.0, 65520.0, 1.0 / 3.0],
                        dtype=np.float32)
    values.reshape(-1)[:specials.size] = specials
    # NaN patterns aside: a server may keep them or make them quiet, and either is the same NaN.
    values[np.isnan(values)] = 0.5
    return values


class AgainstWzdisplay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess()
        # Found as a script of the same user finds it: by the server file, token and all.
        cls.client = wzdisplay.Client(environ=cls.server.environ)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def sender(self):
        return wzdisplay.Sender("127.0.0.1", self.server.protocol_port)

    def test_the_running_server_is_found_by_its_file_and_wants_its_token(self):
        self.assertEqual((self.client.url, self.client.token), (self.server.url, self.server.token))
        self.assertTrue(self.server.token)
        with self.assertRaises(wzdisplay.HttpError) as caught:
            wzdisplay.Client(self.server.url, token="not-the-token").images()
        self.assertEqual(caught.exception.status, 401)
        self.assertIsInstance(wzdisplay.Client(self.server.url, token=self.server.token).images(), list)

    def wait_for_pixels(self, name, expected):
        """The image's pixels once they are expected, bit for bit (the protocol is one-way, so they arrive later)."""
        def arrived():
            try:
                got = self.client.pixels(name)
            except LookupError:
                return None
            return got.shape == expected.shape and np.array_equal(got.view(np.uint32), expected.view(np.uint32))
        eventually(arrived, f"the pixels of {name!r}")

    def test_images_come_back_bit_for_bit_whole_or_in_tiles(self):
        cases = [  # name, height, width, channels, names, tile
            ("grey", 33, 47, 1, None, 256),
            ("colour in tiles", 70, 130, 3, None, 16),
            ("rgba in odd tiles", 61, 45, 4, None, 7),
            ("aovs", 20, 24, 7, ["R", "G", "B", "A", "Z", "N.X", "N.Y"], 5),
            ("a row", 1, 300, 2, ["U", "V"], 64),
        ]
        with self.sender() as sender:
            for seed, (name, height, width, channels, names, tile) in enumerate(cases):
                pixels = special_pixels(height, width, channels, seed)
                sender.send_image(name, pixels, channels=names, tile=tile)
        for seed, (name, height, width, channels, names, tile) in enumerate(cases):
            with self.subTest(name):
                self.wait_for_pixels(name, special_pixels(height, width, channels, seed))
                entry = self.client.image(name)
                self.assertEqual((entry["width"], entry["height"]), (width, height))
                defaults = {1: ["Y"], 3: ["R", "G", "B"], 4: ["R", "G", "B", "A"]}
                self.assertEqual(entry["channels"], names or defaults[channels])
                self.assertEqual(entry["source"], "protocol")

    def test_updates_draw_where_they_are_placed_and_close_drops_the_image(self):
        expected = np.zeros((40, 50, 2), dtype=np.float32)
        corner = np.arange(12 * 9 * 2, dtype=np.float32).reshape(12, 9, 2) + 0.25
        depth = np.full((5, 6), 7.5, dtype=np.float32)
        expected[20:32, 33:42] = corner
        expected[1:6, 2:8, 1] = depth
        with self.sender() as sender:
            sender.create_image("placed", 50, 40, ["A", "Z"])
            sender.update_image("placed", corner, x=33, y=20, tile=4)
            sender.update_image("placed", depth, x=2, y=1, channels=["Z"])  # one channel of two
        self.wait_for_pixels("placed", expected)
        with self.sender() as sender:
            sender.close_image("placed")

        def gone():
            return all(entry["name"] != "placed" for entry in self.client.images())
        eventually(gone, "the closed image leaving the list")

    def test_waiting_for_the_updates_sent_gives_the_whole_image(self):
        pixels = special_pixels(90, 110, 4, 7)
        with self.sender() as sender:
            self.assertEqual(sender.send_image("waited for", np.zeros_like(pixels)), 1)
            updates = sender.send_image("waited for", pixels, tile=10)  # replaces the first
        self.assertEqual(updates, 9 * 11)
        entry = self.client.wait("waited for", updates)
        got = self.client.pixels(entry)
        self.assertTrue(np.array_equal(got.view(np.uint32), pixels.view(np.uint32)))
        with self.assertRaises(TimeoutError):
            self.client.wait("waited for", updates + 1, timeout=0.1)

    def test_export_writes_an_openexr_file(self):
        pixels = special_pixels(16, 24, 3, 99)
        with self.sender() as sender:
            sender.send_image("to export", pixels)
        self.wait_for_pixels("to export", pixels)
        with tempfile.TemporaryDirectory() as folder:
            path = self.client.export("to export", os.path.join(folder, "out.exr"))
            with open(path, "rb") as file:
                data = file.read()
        self.assertEqual(struct.unpack_from("<I", data)[0], 20000630, "OpenEXR's magic number")
        for channel in (b"R\0", b"G\0", b"B\0"):
            self.assertIn(channel, data[:400])

    def test_bad_input_is_refused_before_anything_is_sent(self):
        with self.sender() as sender:
            sender.create_image("small", 8, 4, ["R", "G", "B"])
            cases = [  # what, call, error, part of the message
                ("four dimensions", lambda: sender.send_image("x", np.zeros((2, 2, 2, 2))), ValueError, "shape"),
                ("nothing in it", lambda: sender.send_image("x", np.zeros((0, 4, 3))), ValueError, "nothing"),
                ("channels and names differ", lambda: sender.send_image("x", np.zeros((2, 2, 3)), ["R", "G"]),
                 ValueError, "3 channels"),
                ("five channels unnamed", lambda: sender.send_image("x", np.zeros((2, 2, 5))), ValueError, "name"),
                ("a channel twice", lambda: sender.create_image("x", 2, 2, ["R", "R"]), ValueError, "twice"),
                ("an empty channel name", lambda: sender.create_image("x", 2, 2, ["R", ""]), ValueError, "empty"),
                ("a str for channels", lambda: sender.create_image("x", 2, 2, "RGB"), TypeError, "list"),
                ("no name", lambda: sender.send_image("", np.zeros((2, 2))), ValueError, "empty"),
                ("a NUL in the name", lambda: sender.send_image("a\0b", np.zeros((2, 2))), ValueError, "NUL"),
                ("no width", lambda: sender.create_image("x", 0, 2), ValueError, "width"),
                ("text pixels", lambda: sender.send_image("x", np.array([["a"]])), TypeError, "numbers"),
                ("beyond the image", lambda: sender.update_image("small", np.zeros((2, 2, 3)), x=7), ValueError,
                 "do not fit"),
                ("a channel it lacks", lambda: sender.update_image("small", np.zeros((2, 2)), channels=["Z"]),
                 ValueError, "no channels"),
                ("channels of an unknown image", lambda: sender.update_image("unknown", np.zeros((2, 2))),
                 ValueError, "name the channels"),
            ]
            for what, call, error, part in cases:
                with self.subTest(what):
                    with self.assertRaises(error) as caught:
                        call()
                    self.assertIn(part, str(caught.exception))
            # Nothing half sent: the connection still carries a whole image.
            pixels = np.ones((4, 8, 3), dtype=np.float32)
            sender.update_image("small", pixels)
        self.wait_for_pixels("small", pixels)
        with self.assertRaises(LookupError):
            self.client.pixels("no such image")
        with self.assertRaises(wzdisplay.HttpError) as caught:
            self.client._json("api/images?limit=abc")
        self.assertEqual(caught.exception.status, 400)


class WithoutAServer(unittest.TestCase):
    def test_a_port_where_nothing_listens_is_named(self):
        stopped = ServerProcess()
        port, url = stopped.protocol_port, stopped.url
        stopped.stop()
        with self.assertRaises(ConnectionError) as caught:
            wzdisplay.Sender("127.0.0.1", port)
        self.assertIn(f"127.0.0.1:{port}", str(caught.exception))
        with self.assertRaises(ConnectionError) as caught:
            wzdisplay.Client(url).images()
        self.assertIn(url, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
