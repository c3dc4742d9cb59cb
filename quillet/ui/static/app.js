// The matching assistant's page: pick a scene, cut and mask a template, search, look at the
// matches, the coarse heat map and a folder's gallery, and export what reproduces the search.
// Every request carries the token the page was opened with.
"use strict";

const TOKEN = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);

const state = {
  sources: [],
  uploads: [],       // scenes opened from files: {ref, label}
  scene: null,       // {ref, label, width, height, bitmap}
  template: null,    // {id, width, height, bitmap, box, name}
  mask: null,        // Uint8Array, one byte per template pixel, 1 where it counts
  extra: {},         // settings of a loaded model that the form does not show
  matches: [],
  request: null,     // the search the matches answer
  chosen: -1,
  heat: null,        // {request, canvas, step, x0, y0, width, height, scores, lo, hi, level}
  findMs: null,
};

// ---- requests ----

async function api(path, options = {}) {
  const headers = Object.assign({"X-Quillet-Token": TOKEN}, options.headers || {});
  const response = await fetch(path, Object.assign({}, options, {headers}));
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`;
    try {
      message = (await response.json()).error || message;
    } catch (e) { /* not JSON */ }
    throw new Error(message);
  }
  return response;
}

async function postJSON(path, body) {
  const response = await api(path, {method: "POST", body: JSON.stringify(body), headers: {"Content-Type": "application/json"}});
  return response.json();
}

function query(ref) {
  return "upload" in ref ? `upload=${encodeURIComponent(ref.upload)}`
    : `source=${ref.source}&name=${encodeURIComponent(ref.name)}`;
}

// A number for people to read: no "-0.0" for what rounds to zero.
function fixed(value, digits) {
  const text = value.toFixed(digits);
  return Number(text) === 0 ? (0).toFixed(digits) : text;
}

function setStatus(text, kind = "") {
  const status = $("status");
  status.textContent = text;
  status.className = kind;
}

async function busy(text, work) {
  setStatus(text, "busy");
  try {
    const result = await work();
    if ($("status").className === "busy") setStatus("");
    return result;
  } catch (error) {
    setStatus(error.message, "error");
    return undefined;
  }
}

// ---- scene ----

function sceneOptions() {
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

async function openScene(ref) {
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

async function upload(file, kind) {
  const path = `/api/upload?kind=${kind}&name=${encodeURIComponent(file.name)}`;
  return (await api(path, {method: "POST", body: file, headers: {"Content-Type": "application/octet-stream"}})).json();
}

async function openSceneFile(file) {
  const answer = await busy(`Opening ${file.name}…`, () => upload(file, "scene"));
  if (!answer) return;
  state.uploads.push({ref: {upload: answer.upload}, label: answer.name});
  sceneOptions();
  await openScene({upload: answer.upload});
}

// ---- template and mask ----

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

async function cutTemplate(box) {
  await busy("Cutting the template…", async () => {
    const record = await postJSON("/api/template", {scene: state.scene.ref, box});
    await useTemplate(record, box);
    setStatus(`Template ${box[2]}×${box[3]} at (${box[0]}, ${box[1]}): paint out what should not count, then press Find.`);
  });
  viewer.tool("pan");
}

async function openTemplateFile(file, kind) {
  await busy(`Opening ${file.name}…`, async () => {
    const record = await upload(file, kind);
    await useTemplate(record);
    setStatus(`${kind === "model" ? "Model" : "Template"} ${file.name} (${record.width}×${record.height}) loaded.`);
  });
}

const templateView = {scale: 1};

function drawTemplate() {
  const t = state.template;
  const canvas = $("template-canvas");
  if (!t) return;
  const room = 276;
  const scale = Math.min(room / t.width, room / t.height, 16);
  templateView.scale = scale;
  canvas.width = Math.max(1, Math.round(t.width * scale));
  canvas.height = Math.max(1, Math.round(t.height * scale));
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

function paint(event) {
  const t = state.template;
  const rect = $("template-canvas").getBoundingClientRect();
  const cx = (event.clientX - rect.left) / templateView.scale;
  const cy = (event.clientY - rect.top) / templateView.scale;
  const r = Number($("brush-size").value) / 2;
  const value = Number(document.querySelector("input[name=brush]:checked").value);
  for (let y = Math.max(0, Math.floor(cy - r)); y < Math.min(t.height, Math.ceil(cy + r)); ++y) {
    for (let x = Math.max(0, Math.floor(cx - r)); x < Math.min(t.width, Math.ceil(cx + r)); ++x) {
      if ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r) state.mask[y * t.width + x] = value;
    }
  }
  drawTemplate();
}

function maskBase64() {
  if (!state.mask || state.mask.every((v) => v === 1)) return null;
  let text = "";
  for (let i = 0; i < state.mask.length; i += 8192) text += String.fromCharCode(...state.mask.subarray(i, i + 8192));
  return btoa(text);
}

// ---- settings ----

function numberOf(id) {
  const value = $(id).value.trim();
  if (value === "") return null;
  const number = Number(value);
  if (!Number.isFinite(number)) throw new Error(`${id.replace("-", " ")} must be a number`);
  return number;
}

function settings() {
  const out = Object.assign({}, state.extra);
  out.rotation = $("rotation").checked;
  const lo = numberOf("angle-lo"), hi = numberOf("angle-hi");
  if (out.rotation && !(lo === -180 && hi === 180)) out.angle_range = [lo, hi];
  if ($("scaled").checked) out.scale_range = [numberOf("scale-lo"), numberOf("scale-hi")];
  out.metric = $("metric").value;
  const minScore = numberOf("min-score");
  if (minScore !== null) out.min_score = minScore;
  out.parallel = $("parallel").checked;
  return out;
}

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
function searchRequestOrSay() {
  try {
    return searchRequest();
  } catch (error) {
    setStatus(error.message, "error");
    return null;
  }
}

function applySettings(given) {
  const rest = Object.assign({}, given);
  $("rotation").checked = Boolean(rest.rotation);
  const arc = rest.angle_range || [-180, 180];
  [$("angle-lo").value, $("angle-hi").value] = arc;
  $("scaled").checked = Boolean(rest.scale_range);
  if (rest.scale_range) [$("scale-lo").value, $("scale-hi").value] = rest.scale_range;
  if (rest.metric) $("metric").value = rest.metric;
  $("min-score").value = rest.min_score ?? "";
  $("parallel").checked = Boolean(rest.parallel);
  for (const name of ["rotation", "angle_range", "scale_range", "metric", "min_score", "parallel"]) delete rest[name];
  state.extra = rest;
  const shown = Object.entries(rest).map(([k, v]) => `${k}=${JSON.stringify(v)}`).join(", ");
  $("extra-settings").hidden = !shown;
  $("extra-settings").textContent = shown ? `Also from the model: ${shown}` : "";
  refreshButtons();
}

function refreshButtons() {
  $("find").disabled = !(state.scene && state.template);
  for (const button of document.querySelectorAll("[data-export]")) button.disabled = !state.template;
  $("gallery-run").disabled = !(state.template && $("gallery-folder").length);
  $("angle-lo").disabled = $("angle-hi").disabled = !$("rotation").checked;
  $("scale-lo").disabled = $("scale-hi").disabled = !$("scaled").checked;
  $("k").disabled = $("k-all").checked;
}

// ---- find ----

function forgetResults() {
  state.matches = [];
  state.request = null;
  state.heat = null;
  state.chosen = -1;
  fillTable();
  $("legend").hidden = true;
}

async function find() {
  const started = performance.now();
  state.findMs = null;
  const request = searchRequestOrSay();
  if (!request) return;
  $("find").disabled = true;
  const answer = await busy("Searching…", () => postJSON("/api/find", request));
  refreshButtons();
  if (!answer) return;
  state.matches = answer.matches;
  state.request = request;
  state.chosen = -1;
  state.heat = null;
  const drawing = performance.now();
  viewer.draw();
  fillTable();
  const drawn = performance.now();
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  state.findMs = performance.now() - started;
  const t = answer.timings;
  showTimings([["decode", t.decode], ["compile", t.compile], ["search", t.search], ["draw", drawn - drawing]],
    ["Find → drawn", state.findMs]);
  const n = answer.matches.length;
  $("summary").textContent = n ? `${n} match${n > 1 ? "es" : ""}, best first.` : "No match reaches the minimum score.";
  setStatus(n ? `Found ${n} in ${state.findMs.toFixed(0)} ms.` : "Nothing found.");
  if ($("heat").checked) await loadHeat();
}

function showTimings(stages, total) {
  const body = $("timings").tBodies[0];
  body.textContent = "";
  for (const [name, ms] of stages) {
    const row = body.insertRow();
    row.insertCell().textContent = name;
    row.insertCell().textContent = `${ms.toFixed(1)} ms`;
    row.dataset.stage = name;
  }
  if (total) {
    const row = body.insertRow();
    row.className = "total";
    row.id = "find-ms";
    row.dataset.ms = total[1];
    row.insertCell().textContent = total[0];
    row.insertCell().textContent = `${total[1].toFixed(1)} ms`;
  }
}

function addTiming(name, ms) {
  const body = $("timings").tBodies[0];
  const row = body.insertRow();
  row.insertCell().textContent = name;
  row.insertCell().textContent = `${ms.toFixed(1)} ms`;
  row.dataset.stage = name;
}

function fillTable() {
  const body = $("matches").tBodies[0];
  body.textContent = "";
  state.matches.forEach((m, i) => {
    const row = body.insertRow();
    const values = [i + 1, m.x, m.y, m.angle, m.score, m.scale];
    values.forEach((v, j) => { row.insertCell().textContent = j === 0 ? v : v.toFixed(4); });
    Object.assign(row.dataset, {x: m.x, y: m.y, angle: m.angle, score: m.score, scale: m.scale});
    if (i === state.chosen) row.className = "chosen";
    row.addEventListener("click", () => {
      state.chosen = state.chosen === i ? -1 : i;
      fillTable();
      if (state.chosen >= 0) viewer.centre(m.center[0], m.center[1]);
      viewer.draw();
    });
  });
  if (!state.matches.length) $("summary").textContent = state.request ? "No match reaches the minimum score." : "Press Find to search.";
}

// ---- heat map ----

// A perceptual ramp, dark to bright: low scores recede, the competitors glow.
const RAMP = [[0, 0, 4], [87, 16, 110], [188, 55, 84], [249, 142, 9], [252, 255, 164]];

function rampColour(t) {
  const at = Math.min(Math.max(t, 0), 1) * (RAMP.length - 1);
  const i = Math.min(Math.floor(at), RAMP.length - 2), f = at - i;
  return RAMP[i].map((c, j) => Math.round(c + (RAMP[i + 1][j] - c) * f));
}

async function loadHeat() {
  const request = state.request;
  if (!request || (state.heat && state.heat.request === request)) return;
  const answer = await busy("Scoring every coarse placement…", () => postJSON("/api/heat", request));
  if (!answer || state.request !== request) return;
  const raw = atob(answer.data);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
  const scores = new Float32Array(bytes.buffer);
  const image = new ImageData(Math.max(1, answer.width), Math.max(1, answer.height));
  // The better half of the placements, from the median up: the rest stays clear over the
  // photograph, and the higher a score, the brighter and more opaque.
  const span = answer.hi - answer.median || 1;
  scores.forEach((v, i) => {
    const t = (v - answer.median) / span;
    if (t >= 0) image.data.set([...rampColour(t), Math.round(90 + 165 * t)], 4 * i);
  });
  const canvas = new OffscreenCanvas(image.width, image.height);
  canvas.getContext("2d").putImageData(image, 0, 0);
  state.heat = Object.assign({request, canvas, scores}, answer);
  $("legend-lo").textContent = answer.median.toFixed(3);
  $("legend-hi").textContent = answer.hi.toFixed(3);
  $("legend").hidden = false;
  $("legend").title = `The best score of each placement at pyramid level ${answer.level} (one every ${answer.step} px), `
    + `over every angle and scale searched, coloured from the median (${answer.median.toFixed(3)}) to the best; `
    + `the lower half is left clear. Scores there run from ${answer.lo.toFixed(3)} to ${answer.hi.toFixed(3)}.`;
  addTiming("heat map", answer.timings.heat);
  setStatus(`Heat map: the coarse search's scores at level ${answer.level}, a placement every ${answer.step} px; `
    + "bright places compete with the best.");
  viewer.draw();
}

// ---- the scene viewer: zoom with the wheel, move by dragging ----

const viewer = {
  canvas: null,
  scale: 1, ox: 0, oy: 0,
  mode: "box",
  drag: null,

  init() {
    this.canvas = $("scene-canvas");
    new ResizeObserver(() => this.draw()).observe(this.canvas);
    this.canvas.addEventListener("wheel", (e) => this.wheel(e), {passive: false});
    this.canvas.addEventListener("pointerdown", (e) => this.down(e));
    this.canvas.addEventListener("pointermove", (e) => this.move(e));
    this.canvas.addEventListener("pointerup", (e) => this.up(e));
    this.canvas.addEventListener("pointercancel", () => { this.drag = null; this.draw(); });
    this.canvas.addEventListener("contextmenu", (e) => e.preventDefault());
    this.tool("box");
  },

  tool(mode) {
    this.mode = mode;
    document.querySelector(`input[name=tool][value=${mode}]`).checked = true;
    this.canvas.className = mode;
  },

  fit() {
    if (!state.scene) return;
    const w = this.canvas.clientWidth, h = this.canvas.clientHeight;
    this.scale = Math.min(w / state.scene.width, h / state.scene.height) * 0.96;
    this.ox = (w - state.scene.width * this.scale) / 2;
    this.oy = (h - state.scene.height * this.scale) / 2;
    this.draw();
  },

  centre(x, y) {
    this.ox = this.canvas.clientWidth / 2 - (x + 0.5) * this.scale;
    this.oy = this.canvas.clientHeight / 2 - (y + 0.5) * this.scale;
  },

  // Screen to image coordinates, where pixel (i, j) covers [i, i + 1) x [j, j + 1).
  toImage(e) {
    const rect = this.canvas.getBoundingClientRect();
    return [(e.clientX - rect.left - this.ox) / this.scale, (e.clientY - rect.top - this.oy) / this.scale];
  },

  wheel(e) {
    if (!state.scene) return;
    e.preventDefault();
    const rect = this.canvas.getBoundingClientRect();
    const px = e.clientX - rect.left, py = e.clientY - rect.top;
    const factor = Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015));
    const scale = Math.min(Math.max(this.scale * factor, 0.02), 64);
    this.ox = px - (px - this.ox) * (scale / this.scale);
    this.oy = py - (py - this.oy) * (scale / this.scale);
    this.scale = scale;
    this.draw();
  },

  down(e) {
    if (!state.scene) return;
    this.canvas.setPointerCapture(e.pointerId);
    const panning = this.mode === "pan" || e.button === 1 || e.shiftKey;
    this.drag = panning ? {pan: true, x: e.clientX, y: e.clientY, ox: this.ox, oy: this.oy}
      : {pan: false, from: this.toImage(e), to: this.toImage(e)};
    if (panning) this.canvas.classList.add("dragging");
  },

  move(e) {
    this.hover(e);
    if (!this.drag) return;
    if (this.drag.pan) {
      this.ox = this.drag.ox + e.clientX - this.drag.x;
      this.oy = this.drag.oy + e.clientY - this.drag.y;
    } else {
      this.drag.to = this.toImage(e);
    }
    this.draw();
  },

  up(e) {
    const drag = this.drag;
    this.drag = null;
    this.canvas.classList.remove("dragging");
    if (drag && !drag.pan) {
      drag.to = this.toImage(e);
      const box = this.box(drag);
      if (box) cutTemplate(box);
    }
    this.draw();
  },

  // The dragged rectangle as whole pixels inside the scene, or null when too small to match.
  box(drag) {
    const s = state.scene;
    const x0 = Math.max(0, Math.floor(Math.min(drag.from[0], drag.to[0])));
    const y0 = Math.max(0, Math.floor(Math.min(drag.from[1], drag.to[1])));
    const x1 = Math.min(s.width, Math.ceil(Math.max(drag.from[0], drag.to[0])));
    const y1 = Math.min(s.height, Math.ceil(Math.max(drag.from[1], drag.to[1])));
    return x1 - x0 >= 6 && y1 - y0 >= 6 ? [x0, y0, x1 - x0, y1 - y0] : null;
  },

  hover(e) {
    if (!state.scene) return;
    const [x, y] = this.toImage(e);
    let text = x >= 0 && y >= 0 && x < state.scene.width && y < state.scene.height ? `(${Math.floor(x)}, ${Math.floor(y)})` : "";
    const heat = state.heat;
    if (text && heat && $("heat").checked) {
      // The placement whose template centre lies nearest.
      const j = Math.round((x - 0.5 - heat.x0) / heat.step), i = Math.round((y - 0.5 - heat.y0) / heat.step);
      if (i >= 0 && j >= 0 && i < heat.height && j < heat.width) {
        const v = heat.scores[i * heat.width + j];
        text += Number.isFinite(v) ? `  coarse score ${v.toFixed(3)}` : "  no score";
      }
    }
    $("hover").textContent = text;
  },

  point(x, y) {  // image coordinates (pixel centres at .5) to the screen
    return [x * this.scale + this.ox, y * this.scale + this.oy];
  },

  draw() {
    const canvas = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = canvas.clientWidth, h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    if (!state.scene) {
      ctx.fillStyle = "#9aa3ad";
      ctx.font = "16px system-ui, sans-serif";
      ctx.textAlign = "center";
      ctx.fillText("Pick a scene on the left, or drop an image file here.", w / 2, h / 2);
      ctx.textAlign = "left";
      return;
    }
    ctx.save();
    ctx.translate(this.ox, this.oy);
    ctx.scale(this.scale, this.scale);
    ctx.imageSmoothingEnabled = this.scale < 2;
    ctx.drawImage(state.scene.bitmap, 0, 0);
    const heat = state.heat;
    if (heat && $("heat").checked && heat.width > 0) {
      ctx.globalAlpha = Number($("heat-opacity").value) / 100;
      ctx.imageSmoothingEnabled = true;
      const half = heat.step / 2;
      ctx.drawImage(heat.canvas, heat.x0 + 0.5 - half, heat.y0 + 0.5 - half, heat.width * heat.step, heat.height * heat.step);
      ctx.globalAlpha = 1;
    }
    ctx.restore();
    const t = state.template;
    if (t && t.box && t.sceneRef === JSON.stringify(state.scene.ref)) {
      this.outline(ctx, [[t.box[0], t.box[1]], [t.box[0] + t.box[2], t.box[1]], [t.box[0] + t.box[2], t.box[1] + t.box[3]],
        [t.box[0], t.box[1] + t.box[3]]], "#4fb3ff", [5, 4]);
    }
    if (this.drag && !this.drag.pan) {
      const [a, b] = [this.drag.from, this.drag.to];
      this.outline(ctx, [[a[0], a[1]], [b[0], a[1]], [b[0], b[1]], [a[0], b[1]]], "#4fb3ff", [5, 4]);
    }
    state.matches.forEach((m, i) => this.match(ctx, m, i));
  },

  outline(ctx, corners, colour, dash = [], width = 2) {
    ctx.beginPath();
    corners.forEach(([x, y], i) => {
      const [sx, sy] = this.point(x, y);
      if (i) ctx.lineTo(sx, sy); else ctx.moveTo(sx, sy);
    });
    ctx.closePath();
    ctx.setLineDash(dash);
    ctx.lineWidth = width;
    ctx.strokeStyle = colour;
    ctx.stroke();
    ctx.setLineDash([]);
  },

  // A match: its turned outline (corners on the pixels' outer edges), a tick from its centre to
  // its top edge, a cross at its centre and a label.
  match(ctx, m, i) {
    const colour = i === state.chosen ? "#ffd24d" : "#ff4d4d";
    const corners = m.corners.map(([x, y]) => [x + 0.5, y + 0.5]);
    this.outline(ctx, corners, colour, [], i === state.chosen ? 3 : 2);
    const [cx, cy] = this.point(m.center[0] + 0.5, m.center[1] + 0.5);
    const [tx, ty] = this.point((corners[0][0] + corners[1][0]) / 2, (corners[0][1] + corners[1][1]) / 2);
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(tx, ty);
    ctx.moveTo(cx - 6, cy); ctx.lineTo(cx + 6, cy);
    ctx.moveTo(cx, cy - 6); ctx.lineTo(cx, cy + 6);
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = colour;
    ctx.stroke();
    const top = corners.map((p) => this.point(p[0], p[1])).reduce((a, b) => (b[1] < a[1] ? b : a));
    let text = `#${i + 1}  ${fixed(m.score, 3)}  ${fixed(m.angle, 1)}°`;
    if (m.scale !== 1) text += `  ×${fixed(m.scale, 3)}`;
    ctx.font = "12px system-ui, sans-serif";
    ctx.textAlign = "left";
    const width = ctx.measureText(text).width + 8;
    const lx = top[0] - width / 2, ly = top[1] - 22;
    ctx.fillStyle = "rgba(0, 0, 0, 0.7)";
    ctx.fillRect(lx, ly, width, 17);
    ctx.fillStyle = colour;
    ctx.fillText(text, lx + 4, ly + 13);
  },
};

// ---- gallery ----

async function runGallery() {
  const request = searchRequestOrSay();
  if (!request) return;
  delete request.scene;
  request.folder = Number($("gallery-folder").value);
  const grid = $("gallery-grid");
  grid.textContent = "";
  const answer = await busy("Finding the template in every image of the folder…", () => postJSON("/api/gallery", request));
  if (!answer) return;
  const found = answer.images.filter((image) => image.matches && image.matches.length).length;
  $("gallery-info").textContent = `${found} of ${answer.images.length} images have a match; `
    + `compile ${answer.timings.compile.toFixed(0)} ms, batch ${answer.timings.batch.toFixed(0)} ms.`;
  setStatus("");
  for (const image of answer.images) grid.append(await galleryCard(request.folder, image));
}

async function galleryCard(folder, image) {
  const card = document.createElement("div");
  card.className = "card";
  card.dataset.name = image.name;
  const canvas = document.createElement("canvas");
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = image.name;
  const line = document.createElement("div");
  card.append(canvas, name, line);
  const best = image.matches && image.matches[0];
  if (image.error) {
    line.className = "error";
    line.textContent = image.error;
  } else {
    line.className = "best";
    line.textContent = best ? `best ${fixed(best.score, 3)} at (${fixed(best.x, 1)}, ${fixed(best.y, 1)}) ${fixed(best.angle, 1)}°`
      + (image.matches.length > 1 ? ` · ${image.matches.length} matches` : "") : "no match";
    if (best) card.dataset.score = best.score;
  }
  card.addEventListener("click", () => openScene({source: folder, name: image.name}));
  try {
    const response = await api(`/api/thumb?source=${folder}&name=${encodeURIComponent(image.name)}`);
    const width = Number(response.headers.get("X-Quillet-Width"));
    const bitmap = await createImageBitmap(await response.blob());
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    const k = bitmap.width / width;
    (image.matches || []).forEach((m, i) => {
      ctx.beginPath();
      m.corners.forEach(([x, y], j) => (j ? ctx.lineTo((x + 0.5) * k, (y + 0.5) * k) : ctx.moveTo((x + 0.5) * k, (y + 0.5) * k)));
      ctx.closePath();
      ctx.lineWidth = i === 0 ? 2.5 : 1.5;
      ctx.strokeStyle = i === 0 ? "#ff4d4d" : "rgba(255, 77, 77, 0.6)";
      ctx.stroke();
    });
  } catch (error) {
    line.className = "error";
    line.textContent = error.message;
  }
  return card;
}

// ---- export ----

const EXPORT_FILES = {model: "template.qtm", template: "template.png", mask: "mask.png", python: "find.py", command: "find.sh"};

async function exportFile(kind) {
  const request = searchRequestOrSay();
  if (!request) return;
  await busy(`Exporting ${EXPORT_FILES[kind]}…`, async () => {
    const response = await api(`/api/export/${kind}`, {method: "POST", body: JSON.stringify(request),
      headers: {"Content-Type": "application/json"}});
    const blob = await response.blob();
    if (kind === "python" || kind === "command") {
      $("export-text").textContent = await blob.text();
      $("export-text").hidden = false;
    }
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = EXPORT_FILES[kind];
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    setStatus(`Saved ${EXPORT_FILES[kind]}.`);
  });
}

// ---- tabs, drops, wiring ----

function showTab(name) {
  for (const button of document.querySelectorAll("[data-tab]")) button.classList.toggle("active", button.dataset.tab === name);
  $("viewer").hidden = name !== "viewer";
  $("gallery").hidden = name !== "gallery";
  if (name === "viewer") viewer.draw();
}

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
});

async function start() {
  viewer.init();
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
