// The template: cut from the scene or loaded from a file, and its mask, painted over it in the
// editor (one byte per template pixel, 1 where the pixel counts).
import {api, postJSON, upload} from "./api.js";
import {$, busy, refreshButtons, setStatus} from "./page.js";
import {applySettings} from "./settings.js";
import {state} from "./state.js";
import {viewer} from "./viewer.js";

// The editor's canvas leaves this many pixels for the template, enlarged at most 16 times.
const ROOM = 276;
let editorScale = 1;

// Takes the template the server answered with (and the box it was cut from, if it was).
async function useTemplate(record, box = null) {
  const sceneRef = box ? JSON.stringify(state.scene.ref) : null;
  const blob = await (await api(`/api/template?id=${encodeURIComponent(record.id)}`)).blob();
  const bitmap = await createImageBitmap(blob);
  state.template = {id: record.id, width: record.width, height: record.height, bitmap, box, sceneRef, name: record.name};
  state.mask = new Uint8Array(record.width * record.height).fill(1);
  if (record.mask) {
    const bytes = atob(record.mask);
    for (let i = 0; i < bytes.length; ++i) state.mask[i] = bytes.charCodeAt(i) ? 1 : 0;
  }
  if (record.settings) applySettings(record.settings);
  $("brush-size").max = Math.max(2, Math.ceil(Math.max(record.width, record.height) / 3));
  $("brush-size").value = Math.max(1, Math.round(Math.min(record.width, record.height) / 10));
  $("template-editor").hidden = false;
  drawTemplate();
  viewer.draw();
  refreshButtons();
}

export async function cutTemplate(box) {
  await busy("Cutting the template…", async () => {
    const record = await postJSON("/api/template", {scene: state.scene.ref, box});
    await useTemplate(record, box);
    setStatus(`Template ${box[2]}×${box[3]} at (${box[0]}, ${box[1]}): paint out what should not count, then press Find.`);
  });
  viewer.tool("pan");
}

// An image or model file (kind "template" or "model") as the template.
export async function openTemplateFile(file, kind) {
  await busy(`Opening ${file.name}…`, async () => {
    const record = await upload(file, kind);
    await useTemplate(record);
    setStatus(`${kind === "model" ? "Model" : "Template"} ${file.name} (${record.width}×${record.height}) loaded.`);
  });
}

export function drawTemplate() {
  const t = state.template;
  const canvas = $("template-canvas");
  if (!t) return;
  editorScale = Math.min(ROOM / t.width, ROOM / t.height, 16);
  canvas.width = Math.max(1, Math.round(t.width * editorScale));
  canvas.height = Math.max(1, Math.round(t.height * editorScale));
  const ctx = canvas.getContext("2d");
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(t.bitmap, 0, 0, canvas.width, canvas.height);
  const overlay = new ImageData(t.width, t.height);
  let counted = 0;
  for (let i = 0; i < state.mask.length; ++i) {
    if (state.mask[i]) { ++counted; continue; }
    overlay.data.set([255, 40, 40, 150], 4 * i);
  }
  const layer = new OffscreenCanvas(t.width, t.height);
  layer.getContext("2d").putImageData(overlay, 0, 0);
  ctx.drawImage(layer, 0, 0, canvas.width, canvas.height);
  const whence = t.box ? `cut at (${t.box[0]}, ${t.box[1]})` : t.name;
  $("template-info").textContent = `${t.width}×${t.height} px, ${whence}; ${counted} of ${state.mask.length} pixels count.`;
  canvas.dataset.counted = counted;
}

// One dab of the brush where the pointer is: the pixels whose centres it covers are set to
// the brush's value.
export function paint(event) {
  const t = state.template;
  const rect = $("template-canvas").getBoundingClientRect();
  const cx = (event.clientX - rect.left) / editorScale;
  const cy = (event.clientY - rect.top) / editorScale;
  const r = Number($("brush-size").value) / 2;
  const value = Number(document.querySelector("input[name=brush]:checked").value);
  for (let y = Math.max(0, Math.floor(cy - r)); y < Math.min(t.height, Math.ceil(cy + r)); ++y) {
    for (let x = Math.max(0, Math.floor(cx - r)); x < Math.min(t.width, Math.ceil(cx + r)); ++x) {
      if ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r) state.mask[y * t.width + x] = value;
    }
  }
  drawTemplate();
}

// The mask as the server takes it: base64 of its bytes, or null when every pixel counts.
export function maskBase64() {
  if (!state.mask || state.mask.every((v) => v === 1)) return null;
  let text = "";
  for (let i = 0; i < state.mask.length; i += 8192) text += String.fromCharCode(...state.mask.subarray(i, i + 8192));
  return btoa(text);
}
