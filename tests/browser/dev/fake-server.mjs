// A small stand-in for wzdisplay, for working on the viewer without the real server:
// takes CreateImage and UpdateImageV2/V3 packets on the protocol port and serves the
// viewer's files from the source tree, the JSON catalogue, pixel frames and the
// WebSocket feed (views answered with whole tiles, pixel values, state, pongs) on the
// HTTP port. Loopback only. Not used by the committed test. Its frames and messages are
// made from the viewer protocol's description, display/protocol/viewer-protocol.json, and
// the page's protocol.js from it as the build makes it (with python3).
//
//   node tests/browser/dev/fake-server.mjs --port 14158 --http-port 14159 [--http-bind 127.0.0.2]
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const viewerDir = path.resolve(here, "../../../display/viewer");
const protocolDir = path.resolve(here, "../../../display/protocol");
const contentTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// ---- The viewer protocol, from its description.
const descriptionFile = path.join(protocolDir, "viewer-protocol.json");
const description = JSON.parse(readFileSync(descriptionFile, "utf8"));
// The page's protocol.js, made once and kept in memory.
const protocolModule = (() => {
  const folder = mkdtempSync(path.join(os.tmpdir(), "wz-fake-server-"));
  try {
    const file = path.join(folder, "protocol.js");
    execFileSync("python3", [path.join(protocolDir, "generate-protocol.py"), descriptionFile, "--js", file]);
    return readFileSync(file);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
})();

// A message to the page: of a type the description has, with only fields it names and
// every one it requires.
function message(type, fields) {
  const rule = description.toPage[type];
  if (!rule) throw new Error(`fake-server: no message "${type}" goes to the page`);
  return Buffer.from(JSON.stringify({ type, ...checked(rule, type, fields) }));
}
function checked(rule, what, fields) {
  for (const name of Object.keys(fields)) {
    if (!(name in rule.fields)) throw new Error(`fake-server: ${what} has no field "${name}"`);
  }
  for (const [name, field] of Object.entries(rule.fields)) {
    if (!field.optional && !(name in fields)) throw new Error(`fake-server: ${what} needs "${name}"`);
  }
  return fields;
}
const fieldWriters = { u8: "writeUInt8", u16: "writeUInt16LE", u32: "writeUInt32LE", i32: "writeInt32LE", f64: "writeDoubleLE" };
const valueBytes = { f16: 2, f32: 4 };
// A frame's header from its fields by name (those left out are 0), with room for the values after it.
function frameBuffer(name, fields, valueCount) {
  const layout = description.frames[name];
  const known = new Set(layout.fields.map((f) => f.name));
  for (const field of Object.keys(fields)) if (!known.has(field)) throw new Error(`fake-server: a ${name} frame has no ${field}`);
  const buf = Buffer.alloc(layout.headerBytes + valueBytes[layout.values] * valueCount);
  for (const f of layout.fields) buf[fieldWriters[f.type]](fields[f.name] ?? 0, f.offset);
  return { buf, at: layout.headerBytes };
}

function flag(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}
const protocolPort = Number(flag("--port", 14158));
const httpPort = Number(flag("--http-port", 14159));
const httpBind = flag("--http-bind", "127.0.0.1");
// Like the real server: listening anywhere but 127.0.0.1 needs a token, printed once.
const token = httpBind === "127.0.0.1" ? "" : createHash("sha256").update(String(Math.random())).digest("hex");
if (token) console.log(`wzdisplay: viewer at http://${httpBind}:${httpPort}/?token=${token}`);

let nextId = 1;
const images = new Map(); // id -> image
const sockets = new Set(); // WebSocket clients: { socket, view }

function describe(img) {
  const { id, name, width, height, channels, created, updated, revision } = img;
  const entry = { id, name, width, height, channels, created, updated, revision, pixelAspect: 1, source: "protocol" };
  return checked(description.http.image, "an image", entry);
}
function catalogue() {
  return [...images.values()].sort((a, b) => b.created - a.created || b.id - a.id).map(describe);
}

function frame(img, x, y, w, h) {
  const n = img.channels.length;
  const { buf, at } = frameBuffer("pixels", { imageId: img.id, x, y, width: w, height: h, channelCount: n }, n * w * h);
  let o = at;
  for (let c = 0; c < n; ++c) {
    for (let r = 0; r < h; ++r) {
      for (let i = 0; i < w; ++i, o += 4) buf.writeFloatLE(img.planes[c][(y + r) * img.width + x + i], o);
    }
  }
  return buf;
}

// ---- Tiles of a view: 256-pixel squares at a level of detail, box-filtered, as halves.
// Plain and slow; the real server sends only the changed cells and paces its rounds.
const tileSize = 256;

function toHalf(v) {
  const f = new Float32Array([v]);
  const x = new Uint32Array(f.buffer)[0];
  const sign = (x >>> 16) & 0x8000;
  const e = (x >>> 23) & 0xff;
  const m = x & 0x7fffff;
  if (e === 255) return sign | 0x7c00 | (m ? 0x200 | (m >>> 13) : 0);
  if (e >= 143) return sign | 0x7c00;
  if (e >= 113) {
    let h = ((e - 112) << 10) | (m >>> 13);
    const rest = m & 0x1fff;
    if (rest > 0x1000 || (rest === 0x1000 && h & 1)) ++h;
    return sign | h;
  }
  if (e < 102) return sign;
  const full = m | 0x800000;
  const shift = 126 - e;
  let h = full >>> shift;
  const rest = full & ((1 << shift) - 1);
  const half = 1 << (shift - 1);
  if (rest > half || (rest === half && h & 1)) ++h;
  return sign | h;
}

function tileFrame(img, view, tx, ty) {
  const s = 2 ** view.level;
  const lw = Math.ceil(img.width / s);
  const lh = Math.ceil(img.height / s);
  const w = Math.min(tileSize, lw - tx * tileSize);
  const h = Math.min(tileSize, lh - ty * tileSize);
  const n = view.channels.length;
  const header = {
    kind: description.frames.tile.kinds.image,
    level: view.level,
    channelCount: n,
    imageId: img.id,
    tileX: tx,
    tileY: ty,
    tileWidth: w,
    tileHeight: h,
    view: view.number,
    revision: img.revision,
    serverTime: Date.now(),
    partWidth: w,
    partHeight: h,
  };
  const { buf, at } = frameBuffer("tile", header, n * w * h);
  let o = at;
  for (const c of view.channels) {
    const plane = img.planes[c];
    for (let j = 0; j < h; ++j) {
      for (let i = 0; i < w; ++i, o += 2) {
        const x0 = (tx * tileSize + i) * s;
        const y0 = (ty * tileSize + j) * s;
        let sum = 0;
        let count = 0;
        for (let y = y0; y < Math.min(y0 + s, img.height); ++y) {
          for (let x = x0; x < Math.min(x0 + s, img.width); ++x, ++count) sum += plane[y * img.width + x];
        }
        buf.writeUInt16LE(toHalf(sum / count), o);
      }
    }
  }
  return buf;
}

// The view's tiles that a rectangle of full-resolution pixels touches.
function sendTiles(client, img, x, y, w, h) {
  const v = client.view;
  if (!v || v.image !== img.id) return;
  const span = tileSize * 2 ** v.level;
  const x0 = Math.max(x, v.rect[0]);
  const y0 = Math.max(y, v.rect[1]);
  const x1 = Math.min(x + w, v.rect[0] + v.rect[2], img.width);
  const y1 = Math.min(y + h, v.rect[1] + v.rect[3], img.height);
  for (let ty = Math.floor(y0 / span); ty * span < y1; ++ty) {
    for (let tx = Math.floor(x0 / span); tx * span < x1; ++tx) wsSend(client.socket, 2, tileFrame(img, v, tx, ty));
  }
}

function broadcastState() {
  const now = Date.now();
  const list = catalogue().map((i) => ({ id: i.id, updated: i.updated, revision: i.revision, drawing: now - i.updated < 1500 }));
  const text = message("state", { now, images: list });
  for (const c of sockets) wsSend(c.socket, 1, text);
}

function exact(v) {
  return Number.isNaN(v) ? "NaN" : v === Infinity ? "inf" : v === -Infinity ? "-inf" : v;
}

// ---- WebSocket (RFC 6455), just what the viewer uses.
function wsSend(socket, opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) head = Buffer.from([0x80 | opcode, len]);
  else if (len < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  socket.write(Buffer.concat([head, payload]));
}
function catalogueMessage() {
  const images = catalogue();
  return message("catalogue", { images, total: images.length });
}
function broadcastCatalogue() {
  const text = catalogueMessage();
  for (const c of sockets) wsSend(c.socket, 1, text);
}
function onClientMessage(client, text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return;
  }
  const reply = (type, fields) => wsSend(client.socket, 1, message(type, fields));
  if (m.type === "view") {
    const img = images.get(m.image);
    if (!img) {
      client.view = null;
      return;
    }
    const channels = (m.channels || []).map((name) => img.channels.indexOf(name));
    if (!channels.length || channels.length > 4 || channels.includes(-1)) {
      return reply("error", { message: "view: bad channels" });
    }
    client.view = { image: img.id, channels, level: m.level | 0, rect: m.rect, number: m.view | 0 };
    sendTiles(client, img, 0, 0, img.width, img.height);
  } else if (m.type === "pixel") {
    const img = images.get(m.image);
    if (!img || !(m.x >= 0 && m.y >= 0 && m.x < img.width && m.y < img.height)) {
      return reply("pixel", { request: m.request, error: "no such pixel" });
    }
    const values = img.planes.map((p) => exact(p[m.y * img.width + m.x]));
    reply("pixel", { request: m.request, image: img.id, x: m.x, y: m.y, revision: img.revision, values });
  } else if (m.type === "ping") {
    reply("pong", { t: m.t, now: Date.now() });
  }
}
function upgrade(req, socket) {
  const accept = createHash("sha1")
    .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
    .digest("base64");
  socket.write(
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  const client = { socket, view: null };
  sockets.add(client);
  let pending = Buffer.alloc(0);
  socket.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let len = pending[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (pending.length < 4) return;
        len = pending.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (pending.length < 10) return;
        len = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      if (pending.length < at + 4 + len) return;
      const mask = pending.subarray(at, at + 4);
      const payload = Buffer.from(pending.subarray(at + 4, at + 4 + len));
      for (let i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
      pending = pending.subarray(at + 4 + len);
      if (opcode === 1) onClientMessage(client, payload.toString());
      else if (opcode === 8) socket.end();
      else if (opcode === 9) wsSend(socket, 10, payload);
    }
  });
  socket.on("close", () => sockets.delete(client));
  socket.on("error", () => sockets.delete(client));
  wsSend(socket, 1, catalogueMessage());
}

// ---- HTTP.
function authorised(url, req) {
  return !token || url.searchParams.get("token") === token || req.headers.authorization === `Bearer ${token}`;
}
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (!authorised(url, req)) return res.writeHead(401).end();
  const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
  // The page's own files by plain name, and the protocol's module as the build makes it.
  if (name === "protocol.js") {
    res.writeHead(200, { "Content-Type": contentTypes[".js"] });
    return res.end(protocolModule);
  }
  if (/^[A-Za-z0-9_-]+\.(html|js|css)$/.test(name) && existsSync(path.join(viewerDir, name))) {
    res.writeHead(200, { "Content-Type": contentTypes[path.extname(name)] });
    return res.end(readFileSync(path.join(viewerDir, name)));
  }
  if (url.pathname === "/api/images") {
    res.writeHead(200, { "Content-Type": "application/json" });
    const images = catalogue();
    return res.end(JSON.stringify(checked(description.http.imageList, "the image list", { images, total: images.length, next: null })));
  }
  const m = /^\/api\/images\/(\d+)\/pixels$/.exec(url.pathname);
  const img = m && images.get(Number(m[1]));
  if (img) {
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    return res.end(frame(img, 0, 0, img.width, img.height));
  }
  const e = /^\/api\/images\/(\d+)\/exr$/.exec(url.pathname);
  if (e && images.get(Number(e[1]))) {
    // Only the magic number: enough for the page's link, not a real file.
    res.writeHead(200, { "Content-Disposition": 'attachment; filename="fake.exr"' });
    return res.end(Buffer.from([0x76, 0x2f, 0x31, 0x01]));
  }
  res.writeHead(404).end();
});
server.on("upgrade", (req, socket) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname !== "/ws" || !authorised(url, req)) return socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
  upgrade(req, socket);
});
server.listen(httpPort, httpBind);

// ---- The image protocol: CreateImage (4), UpdateImageV2 (5), UpdateImageV3 (6).
function reader(buf) {
  let at = 0;
  return {
    u8: () => buf[at++],
    i32: () => ((at += 4), buf.readInt32LE(at - 4)),
    i64: () => ((at += 8), Number(buf.readBigInt64LE(at - 8))),
    f32: (i) => buf.readFloatLE(i),
    str: () => {
      const end = buf.indexOf(0, at);
      const s = buf.toString("utf8", at, end);
      at = end + 1;
      return s;
    },
    get at() {
      return at;
    },
  };
}
function onPacket(type, body) {
  const r = reader(body);
  r.u8(); // grab focus
  const name = r.str();
  if (type === 4) {
    const width = r.i32();
    const height = r.i32();
    const n = r.i32();
    const channels = [];
    for (let i = 0; i < n; ++i) channels.push(r.str());
    for (const [id, old] of images) if (old.name === name) images.delete(id);
    const now = Date.now();
    const img = { id: nextId++, name, width, height, channels, created: now, updated: now, revision: 0 };
    img.planes = channels.map(() => new Float32Array(width * height));
    images.set(img.id, img);
    broadcastCatalogue();
  } else if (type === 5 || type === 6) {
    const img = [...images.values()].find((i) => i.name === name);
    const n = r.i32();
    const names = [];
    for (let i = 0; i < n; ++i) names.push(r.str());
    const x = r.i32();
    const y = r.i32();
    const w = r.i32();
    const h = r.i32();
    let offsets = names.map((_, c) => c * w * h);
    let strides = names.map(() => 1);
    if (type === 6) {
      offsets = names.map(() => r.i64());
      strides = names.map(() => r.i64());
    }
    if (!img) return;
    const base = r.at;
    names.forEach((channel, c) => {
      const plane = img.planes[img.channels.indexOf(channel)];
      if (!plane) return;
      for (let p = 0; p < w * h; ++p) {
        plane[(y + Math.floor(p / w)) * img.width + x + (p % w)] = r.f32(base + 4 * (offsets[c] + p * strides[c]));
      }
    });
    img.revision += 1;
    img.updated = Date.now();
    for (const c of sockets) sendTiles(c, img, x, y, w, h);
    broadcastState();
  }
}
net
  .createServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 5 && pending.length >= pending.readUInt32LE(0)) {
        const len = pending.readUInt32LE(0);
        onPacket(pending[4], pending.subarray(5, len));
        pending = pending.subarray(len);
      }
    });
    socket.on("error", () => {});
  })
  .listen(protocolPort, "127.0.0.1");

console.error(`fake wzdisplay: protocol ${protocolPort}, http ${httpPort}`);
