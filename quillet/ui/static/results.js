// Find and its answer: the matches drawn on the scene and listed in the table, best first.
import {postJSON} from "./api.js";
import {$, busy, refreshButtons, setStatus} from "./page.js";
import {loadHeat} from "./heat.js";
import {searchRequestOrSay} from "./search.js";
import {state} from "./state.js";
import {showTimings} from "./timings.js";
import {viewer} from "./viewer.js";

export function forgetResults() {
  state.matches = [];
  state.request = null;
  state.heat = null;
  state.chosen = -1;
  fillTable();
  $("legend").hidden = true;
}

export async function find() {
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

// The table of matches; clicking a row picks its match out on the scene (again: lets it go).
function fillTable() {
  const body = $("matches").tBodies[0];
  body.textContent = "";
  state.matches.forEach((m, i) => {
    const row = body.insertRow();
    const values = [i + 1, m.x, m.y, m.angle_deg, m.score, m.scale];
    values.forEach((v, j) => { row.insertCell().textContent = j === 0 ? v : v.toFixed(4); });
    Object.assign(row.dataset, {x: m.x, y: m.y, angle: m.angle_deg, score: m.score, scale: m.scale});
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
