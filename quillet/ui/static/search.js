// What a search asks the server: the scene, the template and its mask, the settings, how many
// matches and how far apart. Find, the gallery and the exports all send it.
import {$, setStatus} from "./page.js";
import {numberOf, settings} from "./settings.js";
import {state} from "./state.js";
import {maskBase64} from "./template.js";

function searchRequest() {
  return {
    scene: state.scene ? state.scene.ref : null,
    template: state.template.id,
    mask: maskBase64(),
    settings: settings(),
    k: $("k-all").checked ? null : numberOf("k"),
    max_overlap: numberOf("max-overlap"),
  };
}

// The request, or null after showing why the form cannot make one.
export function searchRequestOrSay() {
  try {
    return searchRequest();
  } catch (error) {
    setStatus(error.message, "error");
    return null;
  }
}
