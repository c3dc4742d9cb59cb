// The heat map: the coarse search's best score at each placement, coloured over the scene, so
// that what competes with the match shows.
import {postJSON} from "./api.js";
import {$, busy, setStatus} from "./page.js";
import {state} from "./state.js";
import {addTiming} from "./timings.js";
import {viewer} from "./viewer.js";

// A perceptual ramp, dark to bright: low scores recede, the competitors glow.
const RAMP = [[0, 0, 4], [87, 16, 110], [188, 55, 84], [249, 142, 9], [252, 255, 164]];

function rampColour(t) {
  const at = Math.min(Math.max(t, 0), 1) * (RAMP.length - 1);
  const i = Math.min(Math.floor(at), RAMP.length - 2), f = at - i;
  return RAMP[i].map((c, j) => Math.round(c + (RAMP[i + 1][j] - c) * f));
}

// Asks for the heat map of the last search, unless it is already here.
export async function loadHeat() {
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
