// The page's core, which every feature installs itself on and which names none of them:
// - a store: what the page shows, read as core.state and changed with core.set(), which
//   tells the subscribers of the keys that changed;
// - a bus: the server's messages, each handed to the handlers of its type (core.on), and
//   its binary frames to those of core.onFrame;
// - hooks: named points where the features add to what the core does (the view asked
//   for, where a tile may be drawn, what a frame publishes), collected in install order;
// - the keys: rows of the one table that the key handler and the help read;
// - a frame scheduler: features ask for the picture to be presented, the picture's own
//   module draws it.
// Features lend each other functions through core.provide, so none imports another.

export function createCore(initial) {
  const state = { ...initial };
  const subscribers = [];
  const handlers = new Map();
  const frameHandlers = [];
  const hooks = new Map();
  const keyTable = [];

  const core = {
    state,

    // Sets the keys given; each subscriber to any that changed runs once, after all are set.
    set(patch) {
      const changed = new Set();
      for (const key of Object.keys(patch)) {
        if (state[key] !== patch[key]) {
          state[key] = patch[key];
          changed.add(key);
        }
      }
      if (!changed.size) return;
      for (const s of subscribers.slice()) if (s.keys.some((k) => changed.has(k))) s.fn(state, changed);
    },

    subscribe(keys, fn) {
      subscribers.push({ keys, fn });
    },

    // A handler that returns true has taken the message: the handlers after it do not see it.
    on(type, fn) {
      if (!handlers.has(type)) handlers.set(type, []);
      handlers.get(type).push(fn);
    },

    dispatch(message) {
      for (const fn of handlers.get(message.type) || []) if (fn(message) === true) return true;
      return false;
    },

    onFrame(fn) {
      frameHandlers.push(fn);
    },

    dispatchFrame(buffer) {
      for (const fn of frameHandlers) fn(buffer);
    },

    hook(name, fn) {
      if (!hooks.has(name)) hooks.set(name, []);
      hooks.get(name).push(fn);
    },

    // Every result of the hook's functions, in the order they were added.
    collect(name, ...args) {
      const list = hooks.get(name);
      return list ? list.map((fn) => fn(...args)) : [];
    },

    // rows: {keys (KeyboardEvent.key values), label (as the help writes them), does, run(key)}.
    keys(rows) {
      keyTable.push(...rows);
    },

    keyTable,

    // Functions a feature lends the others, by what they do.
    provide(functions) {
      for (const [name, fn] of Object.entries(functions)) {
        if (name in core) throw new Error("wzdisplay: " + name + " is provided twice");
        core[name] = fn;
      }
    },
  };
  return core;
}
