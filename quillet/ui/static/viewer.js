// The scene viewer: the scene with the template's box, the matches and the heat map drawn on
// it; zoom with the wheel, move by dragging, and drag a box to cut a template. Also the tabs
// that show it or the gallery.
import {$, fixed} from "./page.js";
import {state} from "./state.js";

export const viewer = {
  canvas: null,
  scale: 1, ox: 0, oy: 0,
  mode: "box",
  drag: null,
  onBox: null,

  // onBox([x, y, width, height]) is called with each box dragged on the scene.
  init(onBox) {
    this.onBox = onBox;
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
      if (box) this.onBox(box);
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
    let text = `#${i + 1}  ${fixed(m.score, 3)}  ${fixed(m.angle_deg, 1)}°`;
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

export function showTab(name) {
  for (const button of document.querySelectorAll("[data-tab]")) button.classList.toggle("active", button.dataset.tab === name);
  $("viewer").hidden = name !== "viewer";
  $("gallery").hidden = name !== "gallery";
  if (name === "viewer") viewer.draw();
}
