// The scene: picked from the images given to `quillet ui` or opened from a file.
import {api, query, upload} from "./api.js";
import {$, busy, refreshButtons, setStatus} from "./page.js";
import {forgetResults} from "./results.js";
import {state} from "./state.js";
import {showTab, viewer} from "./viewer.js";

// The scene picker's options and the gallery's folders, from the sources and the uploads.
export function sceneOptions() {
  const select = $("scene-select");
  select.length = 1;
  for (const source of state.sources) {
    if (!source.folder) {
      select.add(new Option(source.label, JSON.stringify({source: source.id, name: ""})));
      continue;
    }
    const group = document.createElement("optgroup");
    group.label = source.label + "/";
    for (const name of source.images) group.append(new Option(name, JSON.stringify({source: source.id, name})));
    select.append(group);
  }
  if (state.uploads.length) {
    const group = document.createElement("optgroup");
    group.label = "opened";
    for (const upload of state.uploads) group.append(new Option(upload.label, JSON.stringify(upload.ref)));
    select.append(group);
  }
  const folders = $("gallery-folder");
  folders.length = 0;
  for (const source of state.sources) if (source.folder) folders.add(new Option(source.label + "/", source.id));
  if (!folders.length) $("gallery-info").textContent = "Give quillet ui a folder to run the search over its images.";
}

function labelOf(ref) {
  if ("upload" in ref) return state.uploads.find((u) => u.ref.upload === ref.upload).label;
  const source = state.sources[ref.source];
  return source.folder ? ref.name : source.label;
}

export async function openScene(ref) {
  await busy("Reading the scene…", async () => {
    const blob = await (await api(`/api/scene?${query(ref)}`)).blob();
    const bitmap = await createImageBitmap(blob);
    state.scene = {ref, label: labelOf(ref), width: bitmap.width, height: bitmap.height, bitmap};
    $("scene-select").value = JSON.stringify(ref);
    forgetResults();
    showTab("viewer");
    viewer.fit();
    setStatus(state.template ? `${state.scene.label}: press Find.` : `${state.scene.label}: drag a box around the part to find.`);
    refreshButtons();
  });
}

export async function openSceneFile(file) {
  const answer = await busy(`Opening ${file.name}…`, () => upload(file, "scene"));
  if (!answer) return;
  state.uploads.push({ref: {upload: answer.upload}, label: answer.name});
  sceneOptions();
  await openScene({upload: answer.upload});
}
