"""Finding the user's running wzdisplay by the server file it writes.

The folder is $XDG_RUNTIME_DIR/wzdisplay when XDG_RUNTIME_DIR is set and
absolute, otherwise $XDG_STATE_HOME/wzdisplay (when absolute), otherwise
$HOME/.local/state/wzdisplay. Each running server writes server-HTTPPORT.json
there: {"url", "viewer", "token" (absent with --no-token), "httpPort",
"protocolPort", "protocolHost", "pid"}. A server is the one of a given HTTP
port, or else the newest file (by modification time) whose pid is alive.

Only a folder that is the user's own and closed to others is read, and only
regular files of the user's in it: another user of the machine must not be
able to point this user's scripts at a server of theirs.
"""

import json
import os
import stat


class ServerNotFound(LookupError):
    """No running wzdisplay of this user could be found; the message says where it looked."""


def server_folder(environ=None):
    """The folder the server files are in, by the rule above."""
    environ = os.environ if environ is None else environ
    runtime = environ.get("XDG_RUNTIME_DIR", "")
    if os.path.isabs(runtime):
        return os.path.join(runtime, "wzdisplay")
    state = environ.get("XDG_STATE_HOME", "")
    if os.path.isabs(state):
        return os.path.join(state, "wzdisplay")
    home = environ.get("HOME") or os.path.expanduser("~")
    return os.path.join(home, ".local", "state", "wzdisplay")


def _pid_alive(pid):
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # there, though not ours to signal
    return True


def _check_private(path, kind):
    """Refuses a path that is a link, not the user's, or open to others."""
    info = os.lstat(path)
    wanted = stat.S_ISDIR if kind == "folder" else stat.S_ISREG
    if not wanted(info.st_mode):
        raise ServerNotFound(f"{path} is not a {'real folder' if kind == 'folder' else 'regular file'}; "
                             "it is not read")
    if info.st_uid != os.getuid():
        raise ServerNotFound(f"{path} belongs to another user; it is not read")
    if kind == "folder" and info.st_mode & 0o077:
        raise ServerNotFound(f"{path} is open to other users (mode {stat.S_IMODE(info.st_mode):o}); it is not read")


def _read_server_file(path):
    _check_private(path, "file")
    try:
        with open(path, "rb") as file:
            entry = json.loads(file.read(65536).decode("utf-8"))
    except (OSError, ValueError) as error:
        raise ServerNotFound(f"{path} cannot be read: {error}") from error
    if not isinstance(entry, dict) or not isinstance(entry.get("viewer") or entry.get("url"), str):
        raise ServerNotFound(f"{path} is not a server file (no \"url\")")
    return entry


def find_server(http_port=None, environ=None):
    """The server file's entry (a dict) of the user's running wzdisplay: the
    one on http_port when given, else the newest live one. ServerNotFound
    when there is none."""
    folder = server_folder(environ)
    if not os.path.lexists(folder):
        raise ServerNotFound(f"no wzdisplay is running: {folder} does not exist")
    _check_private(folder, "folder")
    if http_port is not None:
        path = os.path.join(folder, f"server-{int(http_port)}.json")
        if not os.path.lexists(path):
            raise ServerNotFound(f"no wzdisplay on HTTP port {http_port}: {path} does not exist")
        entry = _read_server_file(path)
        if not _pid_alive(entry.get("pid")):
            raise ServerNotFound(f"the wzdisplay of {path} (pid {entry.get('pid')}) is no longer running")
        return entry
    candidates = []
    for name in os.listdir(folder):
        if not (name.startswith("server-") and name.endswith(".json")):
            continue
        path = os.path.join(folder, name)
        try:
            entry = _read_server_file(path)
            modified = os.lstat(path).st_mtime_ns
        except (ServerNotFound, OSError):
            continue  # another's, a link, half written, gone meanwhile
        if _pid_alive(entry.get("pid")):
            candidates.append((modified, name, entry))
    if not candidates:
        raise ServerNotFound(f"no wzdisplay is running: no server file in {folder} names a live process")
    return max(candidates, key=lambda candidate: (candidate[0], candidate[1]))[2]
