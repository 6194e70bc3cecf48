// A small stand-in for `wzrender --display`, for working on the viewer without the
// real renderer: sends CreateImage and then 16×16 buckets as UpdateImageV3 packets
// of a simple gradient pattern. Understands the flags the browser test uses.
//
//   node tests/browser/dev/fake-render.mjs --resolution 64x48 --output "RGBA RGBA" \
//     --output "Z FLOAT" --driver-type display --param int:displayPort=14158 --param imageName=x
import net from "node:net";

import { imagePackets } from "../harness.mjs";

const args = process.argv.slice(2);
let width = 640;
let height = 480;
const outputs = [];
const params = {};
let delay = 0;
for (let i = 0; i < args.length; ++i) {
  const a = args[i];
  if (a === "--resolution") [width, height] = args[++i].split("x").map(Number);
  else if (a === "--output") outputs.push(args[++i]);
  else if (a === "--param") {
    const [key, value] = args[++i].split("=");
    params[key.replace(/^\w+:/, "")] = value;
  } else if (a === "--bucket-delay") delay = Number(args[++i]);
  else if (a === "--driver-type") ++i;
}
const port = Number(params.displayPort || 14158);
const name = params.imageName || `fake-${process.pid}`;

const channels = [];
for (const o of outputs) {
  const [aov, type] = o.split(" ");
  if (aov === "RGBA") channels.push("R", "G", "B", "A");
  else if (type === "FLOAT") channels.push(aov);
  else channels.push(`${aov}.R`, `${aov}.G`, `${aov}.B`);
}

function value(channel, x, y) {
  const inside = (x - width / 2) ** 2 + (y - height / 2) ** 2 < (height / 3) ** 2;
  switch (channel) {
    case "R":
      return x / width;
    case "G":
      return y / height;
    case "B":
      return inside ? 2.5 : 0.05;
    case "A":
      return inside ? 1 : 0;
    case "Z":
      return inside ? 3 + x / width : 1e9;
    default:
      return (x * 7 + y * 3) / (width * 10);
  }
}

const socket = net.connect(port, "127.0.0.1");
socket.on("error", (e) => {
  console.error(`fake wzrender: ${e.message}`);
  process.exit(1);
});
socket.on("connect", async () => {
  for (const packet of imagePackets({ name, width, height, channels, value, bucket: 16 })) {
    socket.write(packet);
    if (delay) await new Promise((r) => setTimeout(r, delay));
  }
  socket.end();
});
