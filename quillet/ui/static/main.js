// The matching assistant's page: pick a scene, cut and mask a template, search, look at the
// matches, the coarse heat map and a folder's gallery, and export what reproduces the search.
// This module wires the page's controls to the modules that do each of these.
import {api} from "./api.js";
import {exportFile} from "./exports.js";
import {runGallery} from "./gallery.js";
import {loadHeat} from "./heat.js";
import {$, busy, refreshButtons, setStatus} from "./page.js";
import {find} from "./results.js";
import {openScene, openSceneFile, sceneOptions} from "./scene.js";
import {metricChanged} from "./settings.js";
import {state} from "./state.js";
import {cutTemplate, drawTemplate, maskBase64, openTemplateFile, paint} from "./template.js";
import {showTab, viewer} from "./viewer.js";

// A file dropped on the scene opens as the scene, on the template's section as the template;
// a model file, anywhere, as the template.
function dropped(e, onTemplate) {
  e.preventDefault();
  const file = e.dataTransfer.files[0];
  if (!file) return;
  if (file.name.toLowerCase().endsWith(".qtm")) openTemplateFile(file, "model");
  else if (onTemplate) openTemplateFile(file, "template");
  else openSceneFile(file);
}

// What the page holds, for scripts driving it (and the tests).
window.quilletState = () => ({
  scene: state.scene && state.scene.ref,
  box: state.template && state.template.box,
  template: state.template && state.template.id,
  mask: maskBase64(),
  request: state.request,
  matches: state.matches,
  findMs: state.findMs,
  heat: Boolean(state.heat),
  view: {scale: viewer.scale, ox: viewer.ox, oy: viewer.oy},
});

function wire() {
  viewer.init(cutTemplate);
  $("scene-select").addEventListener("change", (e) => e.target.value && openScene(JSON.parse(e.target.value)));
  $("open-scene").addEventListener("change", (e) => e.target.files[0] && openSceneFile(e.target.files[0]));
  $("open-template").addEventListener("change", (e) => e.target.files[0] && openTemplateFile(e.target.files[0], "template"));
  $("open-model").addEventListener("change", (e) => e.target.files[0] && openTemplateFile(e.target.files[0], "model"));
  for (const input of document.querySelectorAll("input[type=file]")) input.addEventListener("click", (e) => { e.target.value = ""; });
  const editor = $("template-canvas");
  editor.addEventListener("pointerdown", (e) => { editor.setPointerCapture(e.pointerId); paint(e); });
  editor.addEventListener("pointermove", (e) => { if (e.buttons) paint(e); });
  $("mask-all").addEventListener("click", () => { state.mask.fill(1); drawTemplate(); });
  $("mask-invert").addEventListener("click", () => { state.mask.forEach((v, i) => { state.mask[i] = 1 - v; }); drawTemplate(); });
  for (const id of ["rotation", "scaled", "k-all"]) $(id).addEventListener("change", refreshButtons);
  $("metric").addEventListener("change", metricChanged);
  $("find").addEventListener("click", find);
  $("fit").addEventListener("click", () => viewer.fit());
  for (const radio of document.querySelectorAll("input[name=tool]")) radio.addEventListener("change", (e) => viewer.tool(e.target.value));
  $("heat").addEventListener("change", () => {
    $("legend").hidden = !($("heat").checked && state.heat);
    if ($("heat").checked) loadHeat();
    viewer.draw();
  });
  $("heat-opacity").addEventListener("input", () => viewer.draw());
  for (const button of document.querySelectorAll("[data-tab]")) button.addEventListener("click", () => showTab(button.dataset.tab));
  $("gallery-run").addEventListener("click", runGallery);
  for (const button of document.querySelectorAll("[data-export]")) button.addEventListener("click", () => exportFile(button.dataset.export));
  $("viewer").addEventListener("dragover", (e) => e.preventDefault());
  $("viewer").addEventListener("drop", (e) => dropped(e, false));
  $("template-editor").parentElement.addEventListener("dragover", (e) => e.preventDefault());
  $("template-editor").parentElement.addEventListener("drop", (e) => dropped(e, true));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target.tagName === "INPUT" && !$("find").disabled) find();
  });
}

async function start() {
  wire();
  const sources = await busy("Listing the images…", async () => (await api("/api/sources")).json());
  if (!sources) return;
  state.sources = sources;
  sceneOptions();
  refreshButtons();
  const total = sources.reduce((n, s) => n + s.images.length, 0);
  setStatus(total ? `${total} image${total > 1 ? "s" : ""} to pick from; or open or drop your own.` : "Open or drop an image to begin.");
  document.body.dataset.ready = "1";
}

start();
