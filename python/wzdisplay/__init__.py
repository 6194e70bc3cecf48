"""wzdisplay from Python.

    import numpy as np, wzdisplay
    image = np.random.rand(480, 640, 4).astype(np.float32)
    with wzdisplay.Sender() as sender:                      # 127.0.0.1:14158, tev's protocol
        updates = sender.send_image("noise", image)
    client = wzdisplay.Client()                             # the running server, found by its file
    back = client.pixels(client.wait("noise", updates))    # as sent, bit for bit

Sender speaks tev's TCP protocol to wzdisplay or any server of it; Client
reads wzdisplay's HTTP API. See docs/python.md in the repository.
"""

from .client import Client, HttpError
from .discovery import ServerNotFound, find_server, server_folder
from .protocol import DEFAULT_HOST, DEFAULT_PORT, Sender

__version__ = "0.1"
__all__ = ["Client", "HttpError", "Sender", "ServerNotFound", "find_server", "server_folder", "DEFAULT_HOST",
           "DEFAULT_PORT"]
