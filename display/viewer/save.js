// Save as EXR: the toolbar's link to the image shown as a float OpenEXR file, and its key.
import { withToken } from "./token.js";

export function install(core) {
  const { state } = core;
  const link = document.getElementById("save-exr");

  function showLink() {
    const cur = state.current;
    link.href = cur ? withToken("/api/images/" + cur.id + "/exr") : "#";
    link.classList.toggle("disabled", !cur);
  }

  core.subscribe(["current"], showLink);
  core.hook("start", showLink);
  core.keys([
    {
      keys: ["s"],
      label: "S",
      does: "save as EXR",
      run: () => {
        if (state.current) link.click();
      },
    },
  ]);
}
