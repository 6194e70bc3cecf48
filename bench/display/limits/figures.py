#!/usr/bin/env python3
# The figures of wzdisplay's limits, against any wzdisplay binary (so a build
# of an older commit can be compared):
#   bench/display/limits/figures.py WZDISPLAY bomb|tiny|race-file|race-dir|fifo|fifo-swap|flags
# bomb: peak memory opening a 1.6 MB EXR that decodes to 3 GiB; tiny: 60,000
# 1x1 images, then ten listings; race-*: open packets while a thread swaps a
# file (or a folder) with a link to one outside, counting images stored from
# outside; fifo-swap: a FIFO swapped in, then whether storing and SIGTERM still
# work; flags: the limits' overflow values at start.
import atexit, ctypes, shutil, json, os, re, signal, socket, struct, subprocess, sys, tempfile, threading, time, urllib.request

BIN = os.path.abspath(sys.argv[1])
WHAT = sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
WORK = tempfile.mkdtemp(prefix="wzd-figures-")
GEN = WORK + "/exr-zeros"
subprocess.check_call(["c++", "-O2", "-std=c++17", "-I/usr/include/OpenEXR", "-I/usr/include/Imath",
                       HERE + "/exr-zeros.cpp", "-o", GEN, "-lOpenEXR", "-lImath"])
children = []
@atexit.register
def killChildren():
    for p in children:
        if p.poll() is None: p.kill(); p.wait()
    shutil.rmtree(WORK, ignore_errors=True)
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2

# Each server's token by its HTTP port, from the viewer's URL it prints (older builds print none on loopback).
TOKENS = {}

def start(args):
    err = tempfile.NamedTemporaryFile(delete=False, prefix="log-", suffix=".log", dir=WORK)
    out = tempfile.NamedTemporaryFile(delete=False, prefix="out-", suffix=".log", dir=WORK)
    p = subprocess.Popen([BIN, "--port", "0", "--http-port", "0"] + args, stderr=err, stdout=out)
    children.append(p)
    for _ in range(600):
        text = open(err.name).read()
        m = re.search(r"display protocol on [^ ]*:(\d+), viewer on http://[^ ]*:(\d+)/", text)
        if m:
            # The URL follows the log line; an older build on loopback prints none.
            for _ in range(100):
                if "viewer at" in open(out.name).read(): break
                time.sleep(0.01)
            t = re.search(r"[?&]token=([0-9a-f]+)", open(out.name).read())
            TOKENS[int(m.group(2))] = t.group(1) if t else None
            return p, int(m.group(1)), int(m.group(2)), err.name
        if p.poll() is not None: return p, 0, 0, err.name
        time.sleep(0.01)
    raise RuntimeError("no start")

def status(p, field):
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith(field + ":"): return int(line.split()[1]) * 1024
    return 0

def s(text): return text.encode() + b"\0"
def packet(type_, body):
    return struct.pack("<IB", 5 + len(body), type_) + body
def openv2(path): return packet(7, b"\0" + s(path) + s(""))
def create(name, w, h, channels):
    return packet(4, b"\0" + s(name) + struct.pack("<iii", w, h, len(channels)) + b"".join(s(c) for c in channels))

def get(http, target):
    headers = {"Authorization": f"Bearer {TOKENS[http]}"} if TOKENS.get(http) else {}
    return urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{http}{target}", headers=headers), timeout=60)

def images(http):
    return json.load(get(http, "/api/images"))["images"]

def stop(p, wait=10):
    p.send_signal(signal.SIGTERM)
    try:
        return p.wait(wait)
    except subprocess.TimeoutExpired:
        p.kill(); p.wait(); return "hung (killed after %ds)" % wait

def refused(port, data, wait=0.05):
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(data); c.settimeout(wait)
    try:
        r = c.recv(1) == b""
    except socket.timeout:
        r = False
    except ConnectionResetError:
        r = True
    c.close(); return r

if WHAT == "bomb":
    os.makedirs(WORK + "/allowed")
    subprocess.check_call([GEN, WORK + "/allowed/bomb.exr", "3", "16384"])
    p, port, http, log = start(["--allow-open", WORK + "/allowed"])
    base = status(p, "VmRSS")
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(openv2("bomb.exr")); c.settimeout(120)
    t = time.time()
    try: c.recv(1)
    except Exception: pass
    print("bomb: refused after %.2f s; VmHWM %d MiB (start %d MiB); log: %s" % (time.time() - t, status(p, "VmHWM") >> 20, base >> 20, open(log).read().strip().splitlines()[-1]))
    print("stop:", stop(p))

elif WHAT == "tiny":
    args = sys.argv[3:]
    p, port, http, log = start(args)
    base = status(p, "VmRSS")
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"".join(create("tiny %d" % i, 1, 1, ["R", "G", "B", "A"]) for i in range(60000)))
    while True:
        l = images(http)
        if l and l[0]["name"] == "tiny 59999": break
        time.sleep(0.1)
    after = status(p, "VmRSS")
    t = time.time(); size = 0
    for i in range(10):
        body = get(http, "/api/images").read(); size = len(body)
    dt = (time.time() - t) / 10
    print("tiny: %d images held; RSS after creating %d MiB (start %d); /api/images %.1f MB, %.2f s each; VmHWM after ten listings %d MiB" % (len(json.loads(body)["images"]), after >> 20, base >> 20, size / 1e6, dt, status(p, "VmHWM") >> 20))
    print("stop:", stop(p))

elif WHAT in ("race-file", "race-dir"):
    d = tempfile.mkdtemp(prefix="race-", dir=WORK)
    allowed = d + "/allowed"; os.makedirs(allowed + "/d"); os.makedirs(d + "/out")
    g = GEN
    subprocess.check_call([g, allowed + "/a.exr", "1", "4", "inside"])
    subprocess.check_call([g, allowed + "/d/x.exr", "1", "4", "inside"])
    subprocess.check_call([g, d + "/outside.exr", "1", "4", "outside"])
    subprocess.check_call([g, d + "/out/x.exr", "1", "4", "outside"])
    os.symlink(d + "/outside.exr", allowed + "/b.exr"); os.symlink(d + "/out", allowed + "/e")
    if WHAT == "race-file": path, a, b = "a.exr", allowed + "/a.exr", allowed + "/b.exr"
    else: path, a, b = "d/x.exr", allowed + "/d", allowed + "/e"
    p, port, http, log = start(["--allow-open", allowed])
    stopflag = [False]
    def swap():
        while not stopflag[0]: libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE)
    th = threading.Thread(target=swap); th.start()
    attempts = stored = outside = 0; lastid = 0; end = time.time() + 20
    while attempts < 700 and time.time() < end:
        attempts += 1
        if refused(port, openv2(path)): continue
        for _ in range(50):
            l = [i for i in images(http) if i["name"] == path]
            if l and l[0]["id"] != lastid: break
            time.sleep(0.002)
        if l and l[0]["id"] != lastid:
            lastid = l[0]["id"]; stored += 1
            if "outside0" in l[0]["channels"]: outside += 1
    stopflag[0] = True; th.join()
    print("%s: %d attempts, %d stored, %d of them from outside the folder" % (WHAT, attempts, stored, outside))
    print("stop:", stop(p))

elif WHAT == "fifo":
    d = tempfile.mkdtemp(prefix="fifo-", dir=WORK)
    os.mkfifo(d + "/pipe.exr")
    p, port, http, log = start(["--allow-open", d, "--threads", "1"])
    print("fifo open refused within 2 s:", refused(port, openv2("pipe.exr"), 2))
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(create("after", 2, 2, ["R"]))
    time.sleep(1)
    print("image created after it stored:", any(i["name"] == "after" for i in images(http)))
    print("SIGTERM:", stop(p, 5))

elif WHAT == "fifo-swap":
    d = tempfile.mkdtemp(prefix="fifo-", dir=WORK)
    subprocess.check_call([GEN, d + "/a.exr", "1", "4", "inside"])
    os.mkfifo(d + "/pipe.exr")
    p, port, http, log = start(["--allow-open", d, "--threads", "2"])
    stopflag = [False]
    def swap():
        while not stopflag[0]: libc.renameat2(AT_FDCWD, (d + "/a.exr").encode(), AT_FDCWD, (d + "/pipe.exr").encode(), RENAME_EXCHANGE)
    th = threading.Thread(target=swap); th.start()
    for i in range(300): refused(port, openv2("a.exr"), 0.01)
    stopflag[0] = True; th.join()
    ok = 0
    for i in range(4):
        c = socket.create_connection(("127.0.0.1", port)); c.sendall(create("after%d" % i, 2, 2, ["R"]))
    time.sleep(1)
    names = [i["name"] for i in images(http)]
    print("fifo-swap: of 4 images created after 300 opens, %d stored" % sum(("after%d" % i) in names for i in range(4)))
    print("SIGTERM:", stop(p, 5))

elif WHAT == "flags":
    for args in (["--max-image-pixels", "18446744073709551615"], ["--max-packet-bytes", "4294967295"],
                 ["--client-timeout", "1e10"], ["--client-timeout", "nan"], ["--client-timeout", "-1"],
                 ["--client-timeout", "0"], ["--max-channels", "0"], ["--no-such-flag"],
                 ["--allow-network", "::ffff:127.0.0.0/8", "--bind", "127.0.0.2"]):
        p, port, http, log = start(args)
        first = open(log).read().strip().splitlines()[:1]
        extra = ""
        if port and args[0] == "--max-image-pixels":
            c = socket.create_connection(("127.0.0.1", port)); c.sendall(create("wrap", 1 << 30, 1 << 30, ["c%d" % i for i in range(16)]))
            time.sleep(2); extra = "; after a 2^30 x 2^30 x 16 CreateImage: " + ("running" if p.poll() is None else "died, status %s" % p.poll())
        if port and args[0] == "--client-timeout":
            c = socket.create_connection(("127.0.0.1", port)); c.sendall(create("x", 1, 1, ["R"])); time.sleep(1)
            extra = "; log: " + open(log).read().strip().splitlines()[-1]
        if port and args[0] == "--max-packet-bytes":
            c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"); time.sleep(1)
            extra = "; RSS after an HTTP request to the protocol port: %d MiB" % (status(p, "VmRSS") >> 20)
        if port and args[0] == "--allow-network":
            c = socket.create_connection(("127.0.0.2", port), source_address=("127.0.0.1", 0)); time.sleep(0.3)
            extra = "; log: " + open(log).read().strip().splitlines()[-1]
        state = "running" if p.poll() is None else "exit %s" % p.poll()
        print(" ".join(args), "->", state, first, extra)
        if p.poll() is None: stop(p)
