// The image panel: name, size, channels, times, revision and tiles of the image shown,
// brought up to date on every frame. The last few times' texts are kept, as the locale's
// formatting is slow; its first use costs tens of milliseconds, so a page opening shows
// its picture first and the times once it is idle.
import { setIfChanged } from "./dom.js";

export function install(core) {
  const { state } = core;
  const info = document.getElementById("image-info");
  const timeTexts = new Map();
  let timesReady = false;
  let timesAwaited = false;

  function awaitTimes() {
    if (timesAwaited) return;
    timesAwaited = true;
    const ready = () => {
      timesReady = true;
      updateInfo();
    };
    if (window.requestIdleCallback) requestIdleCallback(ready, { timeout: 1000 });
    else setTimeout(ready, 100);
  }

  function formatTime(ms) {
    if (!Number.isFinite(ms)) return "–";
    if (!timesReady) {
      awaitTimes();
      return "…";
    }
    let text = timeTexts.get(ms);
    if (text === undefined) {
      if (timeTexts.size >= 16) timeTexts.clear();
      text = new Date(ms).toLocaleTimeString();
      timeTexts.set(ms, text);
    }
    return text;
  }

  function updateInfo() {
    const cur = state.current;
    const live = cur ? core.liveState(cur.info) : null;
    const rows = cur
      ? [
          ["name", cur.name],
          ["id", String(cur.id)],
          ["size", cur.width + " × " + cur.height],
          ["channels", String(cur.channels.length)],
          ["created", formatTime(cur.info.created)],
          ["updated", formatTime(live.updated)],
          ["revision", String(live.revision)],
          ["drawing", live.drawing ? "yes" : "no"],
          ["tiles", String(cur.frames)],
          ...core.collect("infoRows").flat(),
        ]
      : [];
    const text = rows.map((r) => r.join(":")).join("\n");
    if (info.dataset.text === text) return;
    const names = rows.map((r) => r[0]).join("\n");
    info.dataset.text = text;
    if (info.dataset.names === names) {
      // The same rows: only the values that changed are written.
      info.querySelectorAll("dd").forEach((dd, k) => setIfChanged(dd, "textContent", rows[k][1]));
      return;
    }
    info.dataset.names = names;
    info.textContent = "";
    for (const [k, v] of rows) {
      const dt = document.createElement("dt");
      dt.textContent = k;
      const dd = document.createElement("dd");
      dd.textContent = v;
      dd.dataset.testid = "image-info-" + k.replace(/ /g, "-");
      info.append(dt, dd);
    }
  }

  core.hook("frame", updateInfo);
  core.subscribe(["live", "crop"], updateInfo);
}
