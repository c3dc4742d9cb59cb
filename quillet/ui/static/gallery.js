// The gallery: the search over every image of a folder given to `quillet ui`, a card each with
// its matches drawn on a thumbnail; clicking a card opens its image as the scene.
import {api, postJSON, query} from "./api.js";
import {$, busy, fixed, setStatus} from "./page.js";
import {openScene} from "./scene.js";
import {searchRequestOrSay} from "./search.js";

export async function runGallery() {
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

// An image's card: its thumbnail with the matches drawn, its name, and its best match or error.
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
    line.textContent = best ? `best ${fixed(best.score, 3)} at (${fixed(best.x, 1)}, ${fixed(best.y, 1)}) ${fixed(best.angle_deg, 1)}°`
      + (image.matches.length > 1 ? ` · ${image.matches.length} matches` : "") : "no match";
    if (best) card.dataset.score = best.score;
  }
  card.addEventListener("click", () => openScene({source: folder, name: image.name}));
  try {
    const response = await api(`/api/thumb?${query({source: folder, name: image.name})}`);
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
