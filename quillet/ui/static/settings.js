// The settings form: what it says as Finder settings, and a model's settings shown in it.
import {$, refreshButtons} from "./page.js";
import {state} from "./state.js";

// The form's own fields; a model's other settings are kept aside, in state.extra.
const SHOWN = ["rotation", "angle_range", "scale_range", "metric", "min_score", "parallel"];

// The minimum score the form offers with each metric, beside one match by default. Templates
// cut from skimage's photographs scored 1.0 on their own copy and 0.8 or more on a degraded
// one 98 times in 100, while the best look-alike elsewhere in the photograph had a median of
// 0.6 (0.7 with rotation) but passed 0.8 for a fifth of them (a third with rotation): one
// match shows the copy without look-alikes beside it, and 0.8 keeps a scene without the part
// empty. SSD's scores scale with the template: no minimum.
const MIN_SCORES = {zncc: "0.8", ssd: ""};
let metricShown = "zncc";

// The metric picked: the minimum score follows it, unless one of the user's own is there.
export function metricChanged() {
  const field = $("min-score");
  if (field.value === MIN_SCORES[metricShown]) field.value = MIN_SCORES[$("metric").value];
  metricShown = $("metric").value;
}

// The number in a field, or null when it is empty.
export function numberOf(id) {
  const value = $(id).value.trim();
  if (value === "") return null;
  const number = Number(value);
  if (!Number.isFinite(number)) throw new Error(`${id.replace("-", " ")} must be a number`);
  return number;
}

export function settings() {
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

export function applySettings(given) {
  const rest = Object.assign({}, given);
  $("rotation").checked = Boolean(rest.rotation);
  const arc = rest.angle_range || [-180, 180];
  [$("angle-lo").value, $("angle-hi").value] = arc;
  $("scaled").checked = Boolean(rest.scale_range);
  if (rest.scale_range) [$("scale-lo").value, $("scale-hi").value] = rest.scale_range;
  if (rest.metric) $("metric").value = rest.metric;
  metricShown = $("metric").value;
  $("min-score").value = rest.min_score ?? "";
  $("parallel").checked = Boolean(rest.parallel);
  for (const name of SHOWN) delete rest[name];
  state.extra = rest;
  const shown = Object.entries(rest).map(([k, v]) => `${k}=${JSON.stringify(v)}`).join(", ");
  $("extra-settings").hidden = !shown;
  $("extra-settings").textContent = shown ? `Also from the model: ${shown}` : "";
  refreshButtons();
}
