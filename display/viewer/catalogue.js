// The image list: the server's catalogue, newest first, with each image's live state
// (updated, revision, drawing), filtered by name; choosing an image by click or key,
// following new renders, and the notice of images the server let go to make room.
import { messageTypes } from "./frames.js";

function sortNewestFirst(images) {
  return images.slice().sort((a, b) => b.created - a.created || b.id - a.id);
}

function validImage(i) {
  return (
    i &&
    Number.isInteger(i.id) &&
    typeof i.name === "string" &&
    Number.isInteger(i.width) &&
    Number.isInteger(i.height) &&
    i.width >= 0 &&
    i.height >= 0 &&
    Array.isArray(i.channels) &&
    i.channels.every((c) => typeof c === "string")
  );
}

export function install(core) {
  const { state } = core;
  const $ = (id) => document.getElementById(id);
  const ui = {
    list: $("catalogue"),
    empty: $("catalogue-empty"),
    filter: $("catalogue-filter"),
    notice: $("catalogue-notice"),
    follow: $("follow"),
    stageMessage: $("stage-message"),
  };

  // The images the list's filter lets through, in the list's order.
  function listedImages() {
    const text = ui.filter.value.trim().toLowerCase();
    return text ? state.images.filter((i) => i.name.toLowerCase().includes(text)) : state.images;
  }

  // The user chose an image: what waited to be opened (the view in the URL) waits no more.
  function choose(info) {
    core.collect("chosen");
    if (info) core.openImage(info);
  }

  function selectRelative(step) {
    const listed = listedImages();
    if (!listed.length) return;
    const at = state.current ? listed.findIndex((i) => i.id === state.current.id) : -1;
    // From an image the filter hides, a step goes to the first or last one listed.
    const next = at < 0 ? (step > 0 ? 0 : listed.length - 1) : Math.max(0, Math.min(listed.length - 1, at + step));
    core.openImage(listed[next]);
  }

  // The n-th image listed (from 1), as tev's number keys choose.
  function selectListed(n) {
    const listed = listedImages();
    if (n >= 1 && n <= listed.length) core.openImage(listed[n - 1]);
  }

  // An image's "updated", "revision" and "drawing" as the server last told them.
  function liveState(info) {
    const live = state.live.get(info.id);
    // A snapshot is never drawn into, though it was made a moment ago.
    if (live && live.revision >= info.revision) return info.snapshotOf ? { ...live, drawing: false } : live;
    return { updated: info.updated, revision: info.revision, drawing: false };
  }

  // A feature may hold the list's choice until an image it waits for comes (the view in
  // the URL): {open, then} opens that image and then runs then(); {waitingFor} holds it.
  function heldChoice(images) {
    return core.collect("catalogueArrived", images).find(Boolean) || null;
  }

  function applyCatalogue(list) {
    const images = sortNewestFirst(list.filter(validImage));
    const known = new Set(state.images.map((i) => i.id));
    const firstLoad = !state.catalogueSeen;
    core.set({ images, catalogueSeen: true });

    const held = heldChoice(images);
    if (held && held.open) {
      // Only the view that was waited for is asked for, not the ones on the way to it.
      state.viewsHeld = true;
      core.openImage(held.open);
      held.then();
      state.viewsHeld = false;
      core.requestView(true);
    } else if (held) {
      ui.stageMessage.textContent = "Waiting for the image \u201c" + held.waitingFor + "\u201d…";
      renderCatalogue();
      core.queuePresent();
      return;
    }
    const cur = state.current;
    if (cur) {
      const same = images.find((i) => i.id === cur.id);
      if (same) {
        core.openImage(same); // a new shape: new tiles
      } else {
        // A replaced image may come back under a new id; follow it by name.
        const byName = images.find((i) => i.name === cur.name);
        if (byName) core.openImage(byName, { keepView: core.sameGeometry(cur, byName) });
        else core.closeImage("The image was dropped from the server");
      }
    }
    if (ui.follow.checked && !firstLoad) {
      // A snapshot is kept, not followed: the render goes on in its own image.
      const fresh = images.find((i) => !known.has(i.id) && !i.snapshotOf);
      if (fresh && (!state.current || fresh.id !== state.current.id)) core.openImage(fresh);
    }
    if (!state.current && images.length && (firstLoad || ui.follow.checked)) core.openImage(images[0]);
    core.collect("catalogue", images);
    renderCatalogue();
    core.queuePresent();
  }

  function applyState(message) {
    const live = new Map();
    for (const i of message.images) {
      if (i && Number.isInteger(i.id)) {
        live.set(i.id, { updated: Number(i.updated), revision: Number(i.revision), drawing: i.drawing === true });
      }
    }
    const cur = state.current;
    const before = cur && state.live.get(cur.id);
    core.set({ live });
    renderCatalogue();
    // The inspector's pixel may have changed.
    if (cur && (!before || !live.get(cur.id) || before.revision !== live.get(cur.id).revision)) core.queuePresent();
  }

  function age(ms) {
    const s = Math.max(0, (core.serverNow() - ms) / 1000);
    if (!Number.isFinite(s)) return "";
    if (s < 5) return "just now";
    if (s < 60) return Math.floor(s) + " s ago";
    if (s < 3600) return Math.floor(s / 60) + " min ago";
    if (s < 86400) return Math.floor(s / 3600) + " h ago";
    return new Date(ms).toLocaleDateString();
  }

  const entries = new Map(); // id -> list item, updated in place so clicks never hit a stale node
  let scrolledTo = null; // the selected image the list was last scrolled to

  function entryFor(image) {
    let li = entries.get(image.id);
    if (li) return li;
    li = document.createElement("li");
    li.dataset.testid = "catalogue-entry";
    li.dataset.imageId = String(image.id);
    const name = document.createElement("span");
    name.className = "name";
    const meta = document.createElement("span");
    meta.className = "meta";
    li.append(name, meta);
    li.addEventListener("click", () => choose(state.images.find((i) => i.id === image.id)));
    entries.set(image.id, li);
    return li;
  }

  function renderCatalogue() {
    const ids = new Set(state.images.map((i) => i.id));
    const listed = new Set(listedImages().map((i) => i.id));
    for (const [id, li] of entries) {
      if (!ids.has(id)) {
        li.remove();
        entries.delete(id);
      }
    }
    let previous = null;
    for (const image of state.images) {
      const li = entryFor(image);
      li.dataset.imageName = image.name;
      li.title = image.name + "\n" + image.channels.join(" ");
      li.firstChild.textContent = image.name;
      li.hidden = !listed.has(image.id);
      const live = liveState(image);
      li.lastChild.textContent =
        image.width + "×" + image.height + " · " + image.channels.length + " ch · " + age(live.updated);
      li.classList.toggle("selected", !!state.current && state.current.id === image.id);
      li.firstChild.classList.toggle("live", live.drawing);
      li.dataset.drawing = live.drawing ? "1" : "0";
      li.dataset.revision = String(live.revision);
      li.dataset.snapshotOf = image.snapshotOf ? String(image.snapshotOf) : "";
      const at = previous ? previous.nextSibling : ui.list.firstChild;
      if (at !== li) ui.list.insertBefore(li, at);
      previous = li;
    }
    ui.empty.hidden = state.images.length > 0;
    // The list follows the selection (the keys move it), but not the pointer's own scrolling.
    const selectedId = state.current ? state.current.id : null;
    if (selectedId !== scrolledTo) {
      scrolledTo = selectedId;
      const li = entries.get(selectedId);
      if (li && !li.hidden) li.scrollIntoView({ block: "nearest" });
    }
    core.collect("entries", entries);
  }

  // Images the server let go to make room: said above the list, naming them and the limit,
  // until clicked away. What went before the page first heard from this server is not news.
  let dropsSeen = null; // the latest drop's number this page has heard of
  function announceDrops(drops) {
    if (!Array.isArray(drops)) return;
    const latest = drops.reduce((most, d) => Math.max(most, Number(d.sequence) || 0), 0);
    // A server started again counts from 1 again.
    if (dropsSeen === null || latest < dropsSeen) {
      dropsSeen = latest;
      return;
    }
    const fresh = drops.filter((d) => Number(d.sequence) > dropsSeen && typeof d.name === "string");
    dropsSeen = latest;
    if (!fresh.length) return;
    const names = fresh.map((d) => "\u201c" + d.name + "\u201d");
    const last = fresh[fresh.length - 1];
    ui.notice.textContent =
      (fresh.length === 1 ? names[0] + " was" : names.join(", ") + " were") +
      " dropped from the server to make room: " + last.why;
    ui.notice.hidden = false;
  }

  ui.notice.addEventListener("click", () => (ui.notice.hidden = true));
  ui.filter.addEventListener("input", () => renderCatalogue());
  ui.filter.addEventListener("keydown", (e) => {
    // Escape clears the filter; the arrows go on choosing images as they do outside it.
    if (e.key === "Escape" && ui.filter.value) {
      ui.filter.value = "";
      renderCatalogue();
      e.stopPropagation();
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      core.collect("chosen");
      selectRelative(e.key === "ArrowUp" ? -1 : 1);
    }
  });

  core.on(messageTypes.catalogue, (message) => {
    if (!Array.isArray(message.images)) return;
    announceDrops(message.dropped);
    applyCatalogue(message.images);
  });
  core.on(messageTypes.state, (message) => {
    if (Array.isArray(message.images)) applyState(message);
  });
  core.subscribe(["current"], renderCatalogue);
  core.hook("start", () => {
    renderCatalogue();
    setInterval(renderCatalogue, 1000); // ages and the live marks
  });

  core.provide({
    listedImages,
    liveState,
    renderCatalogue,
    // Shows the image of that id once the catalogue has it; false while it has not.
    showImage(id) {
      const info = state.images.find((i) => i.id === id);
      if (info) core.openImage(info);
      return !!info;
    },
    // The image of that name, the newest if several have it.
    imageNamed: (name) => sortNewestFirst(state.images).find((i) => i.name === name),
    retryCatalogue: () => applyCatalogue(state.images),
  });
  core.keys([
    {
      keys: ["ArrowUp"],
      label: "↑",
      does: "previous image in the list",
      run: () => {
        core.collect("chosen");
        selectRelative(-1);
      },
    },
    {
      keys: ["ArrowDown"],
      label: "↓",
      does: "next image in the list",
      run: () => {
        core.collect("chosen");
        selectRelative(1);
      },
    },
    {
      keys: ["1", "2", "3", "4", "5", "6", "7", "8", "9"],
      label: "1 … 9",
      does: "the first … ninth image in the list",
      run: (key) => {
        core.collect("chosen");
        selectListed(Number(key));
      },
    },
  ]);
}
