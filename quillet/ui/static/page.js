// The page's common parts: elements by id, the status line, numbers for people to read, and
// which buttons can be used with what the page holds.
import {state} from "./state.js";

export const $ = (id) => document.getElementById(id);

// A number for people to read: no "-0.0" for what rounds to zero.
export function fixed(value, digits) {
  const text = value.toFixed(digits);
  return Number(text) === 0 ? (0).toFixed(digits) : text;
}

export function setStatus(text, kind = "") {
  const status = $("status");
  status.textContent = text;
  status.className = kind;
}

// Runs `work` with `text` on the status line; its error, if any, replaces it, and the result
// is undefined.
export async function busy(text, work) {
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

export function refreshButtons() {
  $("find").disabled = !(state.scene && state.template);
  for (const button of document.querySelectorAll("[data-export]")) button.disabled = !state.template;
  $("gallery-run").disabled = !(state.template && $("gallery-folder").length);
  $("angle-lo").disabled = $("angle-hi").disabled = !$("rotation").checked;
  $("scale-lo").disabled = $("scale-hi").disabled = !$("scaled").checked;
  $("k").disabled = $("k-all").checked;
}
