// What the page holds: the images to pick from, the scene and template in use, the mask, and
// the last search's answer. Every module reads and changes this one object.
export const state = {
  sources: [],
  uploads: [],       // scenes opened from files: {ref, label}
  scene: null,       // {ref, label, width, height, bitmap}
  template: null,    // {id, width, height, bitmap, box, sceneRef, name}
  mask: null,        // Uint8Array, one byte per template pixel, 1 where it counts
  extra: {},         // settings of a loaded model that the form does not show
  matches: [],       // as Match.to_dict writes them
  request: null,     // the search the matches answer
  chosen: -1,
  heat: null,        // {request, canvas, step, x0, y0, width, height, scores, lo, hi, level}
  findMs: null,
};
