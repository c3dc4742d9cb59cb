// The Time table: how long each stage of the last search took.
import {$} from "./page.js";

function addRow(body, name, ms) {
  const row = body.insertRow();
  row.insertCell().textContent = name;
  row.insertCell().textContent = `${ms.toFixed(1)} ms`;
  return row;
}

// Replaces the table with `stages`, [name, ms] each, and a total row [name, ms] if given.
export function showTimings(stages, total) {
  const body = $("timings").tBodies[0];
  body.textContent = "";
  for (const [name, ms] of stages) addRow(body, name, ms).dataset.stage = name;
  if (total) {
    const row = addRow(body, ...total);
    row.className = "total";
    row.id = "find-ms";
    row.dataset.ms = total[1];
  }
}

export function addTiming(name, ms) {
  addRow($("timings").tBodies[0], name, ms).dataset.stage = name;
}
