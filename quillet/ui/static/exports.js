// The exports: what reproduces the search outside the page, as files to save; the code and
// the command line are shown on the page too.
import {api} from "./api.js";
import {$, busy, setStatus} from "./page.js";
import {searchRequestOrSay} from "./search.js";

const EXPORT_FILES = {model: "template.qtm", template: "template.png", mask: "mask.png", python: "find.py", command: "find.sh"};

export async function exportFile(kind) {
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
