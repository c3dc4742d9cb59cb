// Requests to the server: each carries the token the page was opened with, and a refusal
// becomes an Error with the server's words.
const TOKEN = new URLSearchParams(location.search).get("token") || "";

export async function api(path, options = {}) {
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

export async function postJSON(path, body) {
  const response = await api(path, {method: "POST", body: JSON.stringify(body), headers: {"Content-Type": "application/json"}});
  return response.json();
}

// A scene as the query of a GET names it: by upload, or by source and name.
export function query(ref) {
  return "upload" in ref ? `upload=${encodeURIComponent(ref.upload)}`
    : `source=${ref.source}&name=${encodeURIComponent(ref.name)}`;
}

export async function upload(file, kind) {
  const path = `/api/upload?kind=${kind}&name=${encodeURIComponent(file.name)}`;
  return (await api(path, {method: "POST", body: file, headers: {"Content-Type": "application/octet-stream"}})).json();
}
