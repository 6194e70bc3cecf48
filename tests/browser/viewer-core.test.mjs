// The page's core on its own (no browser): the store tells each subscriber once of the
// keys that changed, the bus stops at the handler that takes a message, hooks run in the
// order they were added, and a function is provided once.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createCore } from "../../display/viewer/core.js";

describe("the viewer's core", () => {
  test("set tells each subscriber once, and only of keys that changed", () => {
    const cases = [
      { patch: { exposure: 1 }, calls: { display: 1, image: 0 } },
      { patch: { exposure: 0 }, calls: { display: 0, image: 0 } }, // unchanged
      { patch: { exposure: 2, offset: 1, current: {} }, calls: { display: 1, image: 1 } },
      { patch: {}, calls: { display: 0, image: 0 } },
    ];
    for (const { patch, calls } of cases) {
      const core = createCore({ exposure: 0, offset: 0, current: null });
      const seen = { display: [], image: [] };
      core.subscribe(["exposure", "offset"], (state, changed) => seen.display.push([...changed].sort()));
      core.subscribe(["current"], (state) => seen.image.push(state.current));
      core.set(patch);
      assert.equal(seen.display.length, calls.display, JSON.stringify(patch));
      assert.equal(seen.image.length, calls.image, JSON.stringify(patch));
      for (const [key, value] of Object.entries(patch)) assert.equal(core.state[key], value);
      // What changed, all of it: a subscriber may care how its keys changed with the others.
      if (calls.display) assert.deepEqual(seen.display[0], Object.keys(patch).sort());
    }
  });

  test("a subscriber sees every key of the patch set, even one set after its own", () => {
    const core = createCore({ layerName: "", mode: "colour" });
    let seen = null;
    core.subscribe(["layerName"], (state) => (seen = { layerName: state.layerName, mode: state.mode }));
    core.set({ layerName: "diffuse", mode: "alpha" });
    assert.deepEqual(seen, { layerName: "diffuse", mode: "alpha" });
  });

  test("a message goes to its type's handlers in order, until one takes it", () => {
    const core = createCore({});
    const got = [];
    core.on("error", (m) => (got.push("reference"), /reference/.test(m.message)));
    core.on("error", () => got.push("log"));
    core.on("state", () => got.push("state"));
    assert.equal(core.dispatch({ type: "error", message: "no such reference" }), true);
    assert.deepEqual(got, ["reference"]);
    assert.equal(core.dispatch({ type: "error", message: "other" }), false);
    assert.deepEqual(got, ["reference", "reference", "log"]);
    assert.equal(core.dispatch({ type: "unknown" }), false);
    assert.deepEqual(got, ["reference", "reference", "log"]);
  });

  test("hooks are collected in the order they were added; provide refuses a name twice", () => {
    const core = createCore({});
    assert.deepEqual(core.collect("viewFields"), []);
    core.hook("viewFields", (n) => ({ a: n }));
    core.hook("viewFields", (n) => ({ b: n + 1 }));
    assert.deepEqual(core.collect("viewFields", 1), [{ a: 1 }, { b: 2 }]);
    core.provide({ fit: () => "fitted" });
    assert.equal(core.fit(), "fitted");
    assert.throws(() => core.provide({ fit: () => "again" }), /fit/);
    assert.throws(() => core.provide({ set: () => {} }), /set/);
  });
});
