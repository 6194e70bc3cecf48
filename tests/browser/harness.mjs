// What the browser test needs around the page: the server and renderer processes on
// free loopback ports, the browser, pixel frames and the display maths, written here
// independently of the viewer so that the two can disagree.
import { spawn } from "node:child_process";
import { accessSync, constants, existsSync } from "node:fs";
import { mkdtemp, rename, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { inflateSync } from "node:zlib";

// A program given by the environment; a .mjs file runs under this node.
function command(envName) {
  const program = process.env[envName];
  if (!program) throw new Error(`${envName} is not set: give the path of the program (ctest sets it)`);
  return program.endsWith(".mjs") ? [process.execPath, program] : [program];
}

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("no chromium on PATH; install Debian's chromium or set CHROMIUM");
}

export const chromiumArgs = [
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// Headless Chromium, as every suite drives it. The browser driver is loaded only here, so
// that the dev tools that take other helpers of this file run without the node modules.
export async function launchBrowser(args = chromiumArgs) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// A page of the viewer as the suites open it: in a context of its own (closed with the
// page, or by page.context().close()), one device pixel per CSS pixel unless told, a bound on every wait, and the
// page's errors on the test's output, or into `errors` (with console errors too when
// `consoleErrors`). `path`: what to load from `server`; null to load nothing yet, for a
// caller that routes or hooks the page first.
export async function viewerPage(
  browser,
  server,
  { viewport = { width: 1280, height: 800 }, deviceScaleFactor = 1, timeout = 20000, path = "/", errors, consoleErrors = false } = {},
) {
  const context = await browser.newContext({ viewport, deviceScaleFactor });
  const page = await context.newPage();
  // Its context goes with it, as a page of browser.newPage's would.
  page.once("close", () => context.close().catch(() => {}));
  page.setDefaultTimeout(timeout);
  if (errors) {
    page.on("pageerror", (err) => errors.push(err.message));
    if (consoleErrors) page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  } else {
    page.on("pageerror", (err) => console.error("page error:", err.message));
  }
  if (path !== null) await server.open(page, path);
  return page;
}

// Closes what a suite's before() started, each only if it got that far: the browser first,
// so that no page is left talking to a server that is going.
export async function closeAll(browser, server) {
  if (browser) await browser.close();
  if (server) await server.stop();
}

export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, host, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A request to the server that gets no answer fails after this long instead of waiting for
// the suite's own limit.
const requestTimeoutMs = 20000;

// Polls until check() returns something truthy; fails with what was last seen.
export async function eventually(what, check, { tries = 200, every = 50 } = {}) {
  let last;
  for (let i = 0; i < tries; ++i) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await sleep(every);
  }
  throw new Error(`gave up waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

// Every server's log, shown when the run fails (pipes are written synchronously on exit).
const servers = [];
process.on("exit", (code) => {
  if (code === 0) return;
  for (const s of servers) process.stderr.write(`--- wzdisplay on ${s.base}:\n${s.output}\n`);
});

// A running wzdisplay on free ports. stdout and stderr are kept for failure messages.
export class DisplayServer {
  static async start({ extraArgs = [], httpHost = "127.0.0.1" } = {}) {
    const server = new DisplayServer();
    servers.push(server);
    server.port = await freePort();
    server.httpPort = await freePort(httpHost);
    server.httpHost = httpHost;
    const [program, ...pre] = command("WZDISPLAY");
    const args = [...pre, "--port", String(server.port), "--http-port", String(server.httpPort), ...extraArgs];
    server.output = "";
    // Its server file goes to a folder of its own, not the user's.
    server.runtimeFolder = await mkdtemp(path.join(os.tmpdir(), "wzdisplay-browser-"));
    server.child = spawn(program, args, {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, XDG_RUNTIME_DIR: server.runtimeFolder },
    });
    server.child.stdout.on("data", (d) => (server.output += d));
    server.child.stderr.on("data", (d) => (server.output += d));
    server.exited = new Promise((resolve) => server.child.once("exit", (code, signal) => resolve({ code, signal })));
    let gone = null;
    server.exited.then((e) => (gone = e));
    await eventually("wzdisplay to answer on its HTTP port", async () => {
      if (gone) throw new Error(`wzdisplay exited (${JSON.stringify(gone)}): ${server.output}`);
      const res = await fetch(server.url("/api/images"), {
        headers: server.headers(),
        signal: AbortSignal.timeout(requestTimeoutMs),
      });
      return res.status === 200 || res.status === 401;
    });
    // The viewer's URL, with its token unless started with --no-token, printed once it listens.
    server.viewerUrl = await eventually("the viewer's URL on wzdisplay's output", async () => {
      const m = /viewer at (http:\/\/\S+)/.exec(server.output);
      return m ? m[1] : null;
    });
    const token = /[?&]token=([^\s&]+)/.exec(server.viewerUrl);
    server.token = token ? decodeURIComponent(token[1]) : undefined;
    return server;
  }

  // Opens path (with its fragment) in the page. The printed URL's token is
  // traded for the server's cookie first, in the page's browser context but
  // without loading the viewer, so that the page loads once, at path.
  async open(page, p = "/") {
    if (this.token) {
      const exchange = await page
        .context()
        .request.get(this.url(`/?token=${encodeURIComponent(this.token)}`), { maxRedirects: 0 });
      if (exchange.status() !== 303) throw new Error(`the token's exchange answered ${exchange.status()}`);
    }
    return page.goto(this.url(p));
  }

  // A server whose page is reached at 127.0.0.2, an address beyond loopback to it.
  static async startBehindToken() {
    const server = await DisplayServer.start({
      httpHost: "127.0.0.2",
      extraArgs: ["--http-bind", "127.0.0.2", "--allow-network", "127.0.0.0/8"],
    });
    await server.readToken();
    return server;
  }

  get base() {
    return `http://${this.httpHost}:${this.httpPort}`;
  }

  headers() {
    return this.token ? { Authorization: `Bearer ${this.token}` } : {};
  }

  url(p) {
    return this.base + p;
  }

  // The token the server prints once: "...?token=T".
  async readToken() {
    this.token = await eventually("the access token on wzdisplay's output", async () => {
      const m = /[?&]token=([^\s&]+)/.exec(this.output);
      return m ? decodeURIComponent(m[1]) : null;
    });
    return this.token;
  }

  async catalogue() {
    const res = await fetch(this.url("/api/images"), {
      headers: this.headers(),
      signal: AbortSignal.timeout(requestTimeoutMs),
    });
    if (res.status !== 200) throw new Error(`GET /api/images: ${res.status}`);
    return (await res.json()).images;
  }

  async imageNamed(name) {
    return eventually(`image "${name}" in the catalogue`, async () =>
      (await this.catalogue()).find((i) => i.name === name),
    );
  }

  // The image once its revision stops moving: the renderer has exited by then, so the
  // server is only draining what was already sent.
  async settledImage(name) {
    let previous = null;
    let steady = 0;
    return eventually(`image "${name}" to settle`, async () => {
      const image = (await this.catalogue()).find((i) => i.name === name);
      if (image && previous && image.id === previous.id && image.revision === previous.revision) ++steady;
      else steady = 0;
      previous = image;
      return steady >= 3 ? image : null;
    });
  }

  async pixels(id) {
    const res = await fetch(this.url(`/api/images/${id}/pixels`), {
      headers: this.headers(),
      signal: AbortSignal.timeout(requestTimeoutMs),
    });
    if (res.status !== 200) throw new Error(`GET /api/images/${id}/pixels: ${res.status}`);
    return parseFrame(await res.arrayBuffer());
  }

  // Stops the server and fails unless it shut down cleanly: a sanitizer build reports
  // what it found through the exit status.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    const { code, signal } = await this.exited;
    await rm(this.runtimeFolder, { recursive: true, force: true });
    if (code !== 0) throw new Error(`wzdisplay ended with ${code ?? signal}: ${this.output}`);
  }
}

// Renders into the server with wzrender and resolves when it has exited cleanly. `hold`
// ({ gate, letThrough }) routes it through the throttled receiver, which holds the regions
// after the first `letThrough` until the file `gate` exists (see heldRender).
export function render(server, { name, resolution = "96x64", outputs, extraArgs = [], hold }) {
  const [program, ...pre] = command("WZRENDER");
  const args = [...pre, "--resolution", resolution, ...extraArgs];
  for (const o of outputs) args.push("--output", o);
  const env = { ...process.env };
  if (hold) {
    args.push("--driver-type", "throttled", "--param", "throttledType=display");
    args.push("--param", `throttleGate=${hold.gate}`, "--param", `int:throttleAfter=${hold.letThrough}`);
    const receiver = process.env.WZ_THROTTLED_RECEIVER;
    if (!receiver) throw new Error("WZ_THROTTLED_RECEIVER is not set: give the path of the module (ctest sets it)");
    env.LD_PRELOAD = receiver;
  } else {
    args.push("--driver-type", "display");
  }
  args.push("--param", `int:displayPort=${server.port}`, "--param", `imageName=${name}`);
  if (process.env.WZPLUGIN) args.push("--plugin", process.env.WZPLUGIN);
  args.push("--quiet");
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"], env });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    child.once("error", reject);
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(output);
      else reject(new Error(`wzrender ${args.join(" ")} failed (${code ?? signal}): ${output}`));
    });
  });
}

// A render held midway, so that a test sees it under way on any machine however fast or
// loaded: its first `letThrough` regions arrive, then it waits. `held()` resolves once the
// receiver holds a region (bounded by `timeout` ms); `more(n)` lets n more regions through,
// for a test that needs regions arriving while it looks (what the page shows as live
// fades when nothing comes); `release()` lets the rest go and resolves with the render's
// output.
export async function heldRender(server, { letThrough, timeout = 60000, ...options }) {
  const folder = await mkdtemp(path.join(os.tmpdir(), "wzrender-held-"));
  const gate = path.join(folder, "gate");
  const rendering = render(server, { ...options, hold: { gate, letThrough } });
  let ended = null;
  rendering.then(
    () => (ended = "ended"),
    (e) => (ended = e),
  );
  // The receiver reads the gate while it may be written: it is replaced whole.
  const setGate = async (text) => {
    await writeFile(`${gate}.next`, text);
    await rename(`${gate}.next`, gate);
  };
  let allowed = letThrough;
  return {
    rendering,
    async held() {
      const end = Date.now() + timeout;
      for (;;) {
        if (existsSync(`${gate}.held`)) return;
        if (ended) throw new Error(`the render ended before it was held: ${ended}`);
        if (Date.now() > end) throw new Error(`the render was not held within ${timeout} ms`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async more(n) {
      allowed += n;
      await setGate(`${allowed}\n`);
    },
    async release() {
      await setGate("go\n");
      try {
        return await rendering;
      } finally {
        await rm(folder, { recursive: true, force: true });
      }
    },
  };
}

// The binary frame of the viewer's feed: a 24-byte header, then the planes.
export function parseFrame(buffer) {
  const dv = new DataView(buffer);
  if (buffer.byteLength < 24) throw new Error(`frame of ${buffer.byteLength} bytes`);
  const frame = {
    id: dv.getUint32(0, true),
    x: dv.getInt32(4, true),
    y: dv.getInt32(8, true),
    width: dv.getInt32(12, true),
    height: dv.getInt32(16, true),
    channels: dv.getUint32(20, true),
  };
  const count = frame.width * frame.height;
  if (buffer.byteLength !== 24 + 4 * frame.channels * count) {
    throw new Error(`frame of ${buffer.byteLength} bytes for ${JSON.stringify(frame)}`);
  }
  frame.planes = [];
  for (let c = 0; c < frame.channels; ++c) {
    const plane = new Float32Array(count);
    for (let p = 0; p < count; ++p) plane[p] = dv.getFloat32(24 + 4 * (c * count + p), true);
    frame.planes.push(plane);
  }
  frame.at = (c, x, y) => frame.planes[c][y * frame.width + x];
  return frame;
}

// The mean of the full-resolution pixels a pixel of level L covers (fewer at the right
// and bottom edges), computed in double.
export function boxFiltered(frame, c, level, x, y) {
  const s = 2 ** level;
  let sum = 0;
  let count = 0;
  for (let yy = y * s; yy < Math.min((y + 1) * s, frame.height); ++yy) {
    for (let xx = x * s; xx < Math.min((x + 1) * s, frame.width); ++xx) {
      sum += frame.at(c, xx, yy);
      ++count;
    }
  }
  return sum / count;
}

// The half float nearest a value (ties to even) as a number: what a tile holds of it.
export function nearestHalf(value) {
  const f = Math.fround(value);
  const a = Math.abs(f);
  if (!Number.isFinite(f) || a === 0) return f;
  if (a >= 65520) return f < 0 ? -Infinity : Infinity;
  let e = Math.floor(Math.log2(a));
  if (2 ** e > a) e -= 1;
  if (2 ** (e + 1) <= a) e += 1;
  const ulp = 2 ** (Math.max(e, -14) - 10); // subnormals below 2^-14 are 2^-24 apart
  const q = a / ulp;
  let r = Math.floor(q);
  if (q - r > 0.5 || (q - r === 0.5 && r % 2 === 1)) r += 1;
  const half = r * ulp;
  return f < 0 ? -half : half;
}

// Whether a value the page decoded from a half float is the half nearest the expected one.
export function closeToHalf(shown, expected) {
  if (!Number.isFinite(expected)) return Object.is(shown, expected);
  return Math.abs(shown - expected) <= 1e-3 * Math.abs(expected) + 1e-6;
}

// What an 8-bit display shows for a linear value: exposure in stops and the offset, then
// sRGB's encoding or 1/gamma, clamped.
export function displayByte(value, { exposure = 0, offset = 0, transfer = "srgb", gamma = 2.2 } = {}) {
  const v = value * Math.pow(2, exposure) + offset;
  if (!(v > 0)) return 0;
  const encoded =
    transfer === "srgb" ? (v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055) : Math.pow(v, 1 / gamma);
  return Math.round(Math.min(1, encoded) * 255);
}

// ---------------------------------------------------------------------------
// The page: the canvas publishes its view as data attributes: scale (device pixels per image
// pixel) and the device position of the image's top left corner.

// The viewer draws on the next animation frame; reading after one shows what was asked.
export async function view(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return page.getByTestId("canvas").evaluate((c) => ({
    imageId: c.dataset.imageId,
    frames: Number(c.dataset.frames),
    pending: c.dataset.pending,
    scale: Number(c.dataset.scale),
    ox: Number(c.dataset.originX),
    oy: Number(c.dataset.originY),
    dpr: window.devicePixelRatio,
  }));
}

export async function drawn(page, id) {
  const v = await view(page);
  return v.imageId === String(id) && v.frames > 0 && v.pending === "0";
}

// An uncompressed single-part OpenEXR file of float channels, written here from the
// format's description, independently of the server's reader: channels maps a name
// to value(x, y). The pixel aspect ratio goes into its header. The windows, [x0, y0, x1, y1]
// with both corners inside, are the whole width x height unless given (then width and
// height are the data window's, and value(x, y) is called with the file's coordinates).
export function exrFile({ width, height, channels, pixelAspect = 1, dataWindow, displayWindow }) {
  const data = dataWindow || [0, 0, width - 1, height - 1];
  const frame = displayWindow || data;
  width = data[2] - data[0] + 1;
  height = data[3] - data[1] + 1;
  const names = Object.keys(channels).sort();
  const bytes = [];
  const u8 = (v) => bytes.push(v & 0xff);
  const i32 = (v) => {
    for (let k = 0; k < 4; ++k) u8(v >> (8 * k));
  };
  const f32 = (v) => {
    const b = new Uint8Array(new Float32Array([v]).buffer);
    for (const x of b) u8(x);
  };
  const text = (s) => {
    for (const c of Buffer.from(s, "latin1")) u8(c);
    u8(0);
  };
  const attribute = (name, type, size, write) => {
    text(name);
    text(type);
    i32(size);
    write();
  };
  const box = (corners) => () => corners.forEach(i32);
  i32(20000630);
  i32(2);
  const chlistSize = names.reduce((n, c) => n + Buffer.byteLength(c, "latin1") + 1 + 16, 1);
  attribute("channels", "chlist", chlistSize, () => {
    for (const c of names) {
      text(c);
      i32(2); // FLOAT
      for (let k = 0; k < 4; ++k) u8(0); // pLinear and reserved
      i32(1);
      i32(1);
    }
    u8(0);
  });
  attribute("compression", "compression", 1, () => u8(0));
  attribute("dataWindow", "box2i", 16, box(data));
  attribute("displayWindow", "box2i", 16, box(frame));
  attribute("lineOrder", "lineOrder", 1, () => u8(0));
  attribute("pixelAspectRatio", "float", 4, () => f32(pixelAspect));
  attribute("screenWindowCenter", "v2f", 8, () => {
    f32(0);
    f32(0);
  });
  attribute("screenWindowWidth", "float", 4, () => f32(1));
  u8(0);
  const lineBytes = 8 + 4 * width * names.length;
  const tableEnd = bytes.length + 8 * height;
  for (let y = 0; y < height; ++y) {
    const offset = BigInt(tableEnd + y * lineBytes);
    for (let k = 0n; k < 8n; ++k) u8(Number((offset >> (8n * k)) & 0xffn));
  }
  for (let y = 0; y < height; ++y) {
    i32(data[1] + y);
    i32(4 * width * names.length);
    for (const c of names) for (let x = 0; x < width; ++x) f32(channels[c](data[0] + x, data[1] + y));
  }
  return Buffer.from(bytes);
}

// Until the canvas shows the image of that id with every tile of its view drawn.
export async function waitDrawn(page, id) {
  await page.waitForFunction((id) => {
    const c = document.querySelector('[data-testid="canvas"]');
    return c.dataset.imageId === String(id) && Number(c.dataset.frames) > 0 && c.dataset.pending === "0";
  }, id);
}

// The displayed colour of each image pixel, read back from the visible canvas at the
// pixel's centre, with the horizontal and vertical scales apart (pixels that are not
// square are drawn stretched by their aspect).
export async function canvasColours(page, points) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return page.getByTestId("canvas").evaluate((c, points) => {
    const sx = Number(c.dataset.scaleX);
    const sy = Number(c.dataset.scaleY);
    const ox = Number(c.dataset.originX);
    const oy = Number(c.dataset.originY);
    const ctx = c.getContext("2d");
    return points.map(([x, y]) => {
      const d = ctx.getImageData(Math.floor(ox + (x + 0.5) * sx), Math.floor(oy + (y + 0.5) * sy), 1, 1).data;
      return [d[0], d[1], d[2]];
    });
  }, points);
}

export function samplePoints(width, height) {
  const points = [];
  for (let j = 0; j < 5; ++j) {
    for (let i = 0; i < 6; ++i) points.push([Math.round((i * (width - 1)) / 5), Math.round((j * (height - 1)) / 4)]);
  }
  return points;
}

export function expectedColours(frame, channels, points, settings) {
  return points.map(([x, y]) => channels.map((c) => (c < 0 ? 0 : displayByte(frame.at(c, x, y), settings))));
}

export function mismatches(points, shown, expected, tolerance = 1) {
  const bad = [];
  points.forEach((p, k) => {
    if (shown[k].some((v, i) => Math.abs(v - expected[k][i]) > tolerance)) {
      bad.push(`(${p}) shown ${shown[k]} expected ${expected[k]}`);
    }
  });
  return bad;
}

// The display protocol, written here so a test can send an image of exactly chosen
// values (and the stand-in renderer in dev/ can send its pattern).

export function protocolPacket(type, parts) {
  const body = Buffer.concat(parts);
  const head = Buffer.alloc(5);
  head.writeUInt32LE(5 + body.length, 0);
  head[4] = type;
  return Buffer.concat([head, body]);
}

export const wire = {
  str: (s) => Buffer.from(s + "\0"),
  i32: (v) => {
    const b = Buffer.alloc(4);
    b.writeInt32LE(v);
    return b;
  },
  i64: (v) => {
    const b = Buffer.alloc(8);
    b.writeBigInt64LE(BigInt(v));
    return b;
  },
};

// CreateImage, then UpdateImageV3 packets of interleaved floats, bucket by bucket.
export function imagePackets({ name, width, height, channels, value, bucket = 64 }) {
  const { str, i32, i64 } = wire;
  const n = channels.length;
  const packets = [
    protocolPacket(4, [Buffer.from([0]), str(name), i32(width), i32(height), i32(n), ...channels.map(str)]),
  ];
  for (let by = 0; by < height; by += bucket) {
    for (let bx = 0; bx < width; bx += bucket) {
      const w = Math.min(bucket, width - bx);
      const h = Math.min(bucket, height - by);
      const data = Buffer.alloc(4 * n * w * h);
      for (let p = 0; p < w * h; ++p) {
        const x = bx + (p % w);
        const y = by + Math.floor(p / w);
        channels.forEach((c, k) => data.writeFloatLE(value(c, x, y), 4 * (p * n + k)));
      }
      packets.push(
        protocolPacket(6, [
          Buffer.from([0]),
          str(name),
          i32(n),
          ...channels.map(str),
          i32(bx),
          i32(by),
          i32(w),
          i32(h),
          ...channels.map((_, k) => i64(k)),
          ...channels.map(() => i64(n)),
          data,
        ]),
      );
    }
  }
  return packets;
}

// Sends an image straight over the display protocol, for pixels no render makes (NaN,
// infinities, negatives, a pixel's own coordinates): value(c, x, y) gives channel c's
// float (c its name), `bucket` the size of the updates. Resolves with its catalogue entry once the
// server holds every pixel.
export async function sendImage(server, image) {
  const packets = imagePackets(image);
  await new Promise((resolve, reject) => {
    const socket = net.connect(server.port, "127.0.0.1");
    // The server never writes: a socket quiet this long after the last packet went is stuck.
    socket.setTimeout(requestTimeoutMs, () => socket.destroy(new Error(`sending "${image.name}" stalled`)));
    socket.once("error", reject);
    socket.once("close", resolve);
    socket.on("connect", () => {
      for (const p of packets) socket.write(p);
      socket.end();
    });
  });
  const updates = packets.length - 1;
  return eventually(`image "${image.name}" stored`, async () => {
    const entry = (await server.catalogue()).find((i) => i.name === image.name);
    return entry && entry.revision >= updates ? entry : null;
  });
}

// The pixels of a PNG (8-bit RGB or RGBA, not interlaced: what Chromium's screenshots
// are) as {width, height, rgb(x, y)}, decoded here rather than by the browser under test.
export function decodePng(buffer) {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (!signature.every((b, i) => buffer[i] === b)) throw new Error("not a PNG");
  let at = 8;
  let header = null;
  const idat = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const data = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      header = {
        width: data.readUInt32BE(0),
        height: data.readUInt32BE(4),
        depth: data[8],
        colour: data[9],
        interlace: data[12],
      };
    } else if (type === "IDAT") idat.push(data);
    else if (type === "IEND") break;
    at += 12 + length;
  }
  if (!header || header.depth !== 8 || header.interlace !== 0 || ![2, 6].includes(header.colour)) {
    throw new Error(`PNG not 8-bit RGB(A): ${JSON.stringify(header)}`);
  }
  const bpp = header.colour === 6 ? 4 : 3;
  const stride = header.width * bpp;
  const raw = inflateSync(Buffer.concat(idat));
  const out = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = out.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? out.subarray((y - 1) * stride, y * stride) : null;
    for (let i = 0; i < stride; ++i) {
      const a = i >= bpp ? row[i - bpp] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= bpp ? up[i - bpp] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = v & 0xff;
    }
  }
  return {
    width: header.width,
    height: header.height,
    rgb: (x, y) => {
      const o = y * stride + x * bpp;
      return [out[o], out[o + 1], out[o + 2]];
    },
  };
}

// Where, in page coordinates, a point inside an image pixel is drawn (at its centre
// by default; within is the fraction of the pixel from its top left corner).
export async function pagePoint(page, x, y, within = 0.5) {
  const v = await view(page);
  const box = await page.getByTestId("canvas").boundingBox();
  return {
    x: box.x + (v.ox + (x + within) * v.scale) / v.dpr,
    y: box.y + (v.oy + (y + within) * v.scale) / v.dpr,
  };
}

// Drops files on the page's stage as a user's drag would: a DataTransfer built in the
// page holding each file's bytes, through dragenter, dragover and drop.
export async function dropFiles(page, files) {
  await page.evaluate((files) => {
    const transfer = new DataTransfer();
    for (const f of files) transfer.items.add(new File([new Uint8Array(f.bytes)], f.name));
    const stage = document.querySelector("#stage");
    for (const type of ["dragenter", "dragover", "drop"]) {
      stage.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }
  }, files.map((f) => ({ name: f.name, bytes: Array.from(f.bytes) })));
}
