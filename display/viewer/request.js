// The view asked of the server: the shown channels (one to three of the image's), the
// visible rectangle in image pixels and the level of detail, plus what features add
// (a reference to compare with). It is asked again once zoom, pan, size and channels have
// settled for a moment, at once for a new image; the tiles of what it asked before are
// let go of as it does.
import { requestTypes } from "./frames.js";
import { tileSize } from "./levels.js";

export function install(core) {
  const { state } = core;

  function requestView(now = false) {
    if (state.viewsHeld) return; // asked for once the view is set up
    if (now) {
      clearTimeout(state.viewTimer);
      state.viewTimer = null;
      sendView();
    } else if (!state.viewTimer) {
      state.viewTimer = setTimeout(() => {
        state.viewTimer = null;
        sendView();
      }, 40);
    }
  }

  // What the tiles hold: the shown channels, and what features add (what they are compared with).
  function contentKey(shown) {
    return shown.names.join("\u0000") + core.collect("contentKey").join("");
  }

  // The level asked for: the view's, or another a feature asks for first (a coarse one
  // while the page holds nothing of what it shows, one of CSS pixels until the link is idle).
  function askedLevel(shown) {
    const cur = state.current;
    const sharp = core.fittingLevel();
    const content = contentKey(shown);
    // What the page holds already needs no step: the zoom's own level, or the one fitting the link.
    const device = core.viewLevel();
    if (core.holdsView(cur, content, device, core.visibleRect(), tileSize)) return device;
    if (content === cur.content && !cur.refining) return sharp;
    if (core.holdsView(cur, content, sharp, core.visibleRect(), tileSize)) return sharp;
    const view = {
      sharp,
      covers: core.covered(),
      coarsest: cur.coarsest,
      rect: core.visibleRect(),
      tileSize,
      drawn: core.liveState(cur.info).revision > 0,
    };
    const levels = core.collect("firstLevel", view).filter((l) => l !== undefined);
    return levels.length ? levels[0] : sharp;
  }

  // The view message for what the page shows now (without its number), as text.
  function wantedView() {
    const cur = state.current;
    const shown = cur ? core.shownChannels() : null;
    if (!shown) return JSON.stringify({ type: requestTypes.view, image: null });
    return JSON.stringify(
      Object.assign(
        {
          type: requestTypes.view,
          image: cur.id,
          channels: shown.names,
          rect: core.visibleRect(),
          level: askedLevel(shown),
        },
        ...core.collect("viewFields"),
      ),
    );
  }

  function sendView() {
    const text = wantedView();
    const message = JSON.parse(text);
    const cur = state.current;
    if (cur && message.image === cur.id) {
      const shown = core.shownChannels();
      const content = contentKey(shown);
      if (content !== cur.content) {
        core.keepTiles(cur);
        cur.content = content;
        cur.tiles.clear();
        cur.contentView = state.views + 1;
        cur.refining = message.level !== core.fittingLevel();
        cur.overCoarse = false;
      }
      if (message.level !== cur.level) {
        // The tiles of the level being left stay underneath until the new ones come.
        for (const [key, tile] of cur.tiles) {
          if (tile.level === cur.level) continue;
          core.keepTile(cur, tile);
          cur.tiles.delete(key);
        }
        cur.level = message.level;
        cur.overCoarse = false;
      }
      cur.shown = shown;
      core.restoreTiles(cur, message.level);
    }
    core.queuePresent();
    if (text === state.sentView) return;
    state.sentView = text;
    message.view = ++state.views;
    // What the page holds of it is not sent again, unless it changed since.
    if (cur && message.image === cur.id) {
      const held = core.heldTiles(cur, message.level, tileSize);
      if (held.length) message.held = held;
    }
    core.send(message);
  }

  // Each frame: a view that moved is asked for once it settles.
  core.hook("beforeDraw", () => {
    if (wantedView() !== state.sentView) requestView();
  });
  // After a reconnect the view is asked again and its tiles come anew.
  core.hook("open", () => {
    state.sentView = "";
    if (state.current) state.current.content = "";
  });
  core.hook("opened", () => requestView(true));

  core.provide({ requestView });
}
