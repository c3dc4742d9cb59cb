"""The assistant's web server (aiohttp): the page, the images given on the command line, uploads,
and the searches, heat maps, galleries and exports the page asks for.

It listens on the loopback interface unless told otherwise, and answers only requests that carry
its token (in the query, as the printed link does; in the X-Quillet-Token header, as the page's
requests do; or in the path of the page's own files, /static/<token>/<file>, as the page's
scripts import each other); everything else, the page and its scripts included, is 403. The page names
images by source and name (catalog.py), never by path; uploads are held to the size given and
decoded within the decoders' pixel limit; models are read by Finder.load, which runs nothing.
"""
from __future__ import annotations

import asyncio
import base64
import dataclasses
import io
import ipaddress
import itertools
import json
import math
import os
import secrets
import signal
import sys
import tempfile
import time
import webbrowser
from collections import OrderedDict
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np
from aiohttp import web

import quillet
from quillet.finder import OWN_SETTINGS, check_count
from quillet.images import IMAGE_SUFFIXES, Gray, alpha_mask
from quillet.ui import recipe
from quillet.ui.catalog import Catalog, Outside

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, Sequence

    Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]

__all__ = ["TOKEN_HEADER", "make_app", "serve"]

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
# The page's scripts and style, served from /static/<token>/: a module's imports are fetched by
# URLs relative to its own, which keep its path but neither its query nor the page's headers.
_PAGE_FILES = frozenset(name for name in os.listdir(STATIC) if name.endswith((".js", ".css")))
TOKEN_HEADER = "X-Quillet-Token"
LOOPBACK = "127.0.0.1"
# Uploads and templates kept at once; the oldest are forgotten, and their files deleted.
_KEPT = 32
# Gallery thumbnails fit in a square of this many pixels.
_THUMB = 320
# What a search may be given: every Finder setting but the mask, which comes as its own field.
_SETTINGS = {*OWN_SETTINGS, *(name for name, *_ in quillet.SETTINGS)} - {"mask"}
# Each export's file name and type; the code and command lines name the files of the first three.
_EXPORTS = {"model": ("template.qtm", "application/octet-stream"), "template": ("template.png", "image/png"),
            "mask": ("mask.png", "image/png"), "python": ("find.py", "text/x-python; charset=utf-8"),
            "command": ("find.sh", "text/plain; charset=utf-8")}
# No script, style or image from anywhere else, no framing, no forms posted elsewhere.
_POLICY = ("default-src 'self'; img-src 'self' blob: data:; script-src 'self'; style-src 'self'; connect-src 'self'; "
           "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


@dataclass(frozen=True, eq=False)
class _Template:
    pixels: Gray
    mask: Optional[Gray]  # 1 where a pixel counts; None when all do
    name: str
    settings: Dict[str, Any] = dataclasses.field(default_factory=dict)  # a model's


@dataclass
class _State:
    catalog: Catalog
    token: str
    folder: str  # uploads live here
    scenes: "OrderedDict[str, Tuple[str, str]]" = dataclasses.field(default_factory=OrderedDict)  # id -> (file, name)
    templates: "OrderedDict[str, _Template]" = dataclasses.field(default_factory=OrderedDict)
    ids: "itertools.count[int]" = dataclasses.field(default_factory=lambda: itertools.count(1))

    def keep_scene(self, key: str, path: str, name: str) -> None:
        self.scenes[key] = (path, name)
        while len(self.scenes) > _KEPT:
            old, _ = self.scenes.popitem(last=False)[1]
            os.unlink(old)

    def keep_template(self, template: _Template) -> str:
        key = f"t{next(self.ids)}"
        self.templates[key] = template
        while len(self.templates) > _KEPT:
            self.templates.popitem(last=False)
        return key


_STATE = "quillet.state"


def _state(request: web.Request) -> _State:
    state: _State = request.app[_STATE]
    return state


# ---- conversions ----

def _png(pixels: Gray) -> bytes:
    from PIL import Image  # type: ignore[import]

    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "PNG", compress_level=1)
    return out.getvalue()


def _ms(start: float) -> float:
    return (time.perf_counter() - start) * 1000.0


def _json(value: Any, status: int = 200) -> web.Response:
    return web.json_response(value, status=status, dumps=lambda v: json.dumps(v, allow_nan=False))


def _template_json(key: str, template: _Template) -> Dict[str, Any]:
    mask = None if template.mask is None else base64.b64encode(template.mask.tobytes()).decode()
    height, width = template.pixels.shape
    return {"id": key, "width": width, "height": height, "mask": mask, "name": template.name,
            "settings": recipe.given(template.settings) if template.settings else None}


def _object(value: object, what: str) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise TypeError(f"{what} must be a JSON object")
    return value


def _integer(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an integer, not {value!r}")
    return value


# ---- what the page names ----

def _scene_path(state: _State, ref: object) -> Tuple[str, str]:
    """A scene the page names, {"source": index, "name": name} or {"upload": id}: its file and
    its name as code and command lines write it."""
    ref = _object(ref, "scene")
    if "upload" in ref:
        if ref["upload"] not in state.scenes:
            raise KeyError(f"no opened image {ref['upload']!r}")
        return state.scenes[ref["upload"]]
    source, name = ref.get("source"), ref.get("name", "")
    return state.catalog.path(source, name), state.catalog.shown(source, str(name))


def _query_scene(request: web.Request) -> Tuple[str, str]:
    query = request.query
    if "upload" in query:
        return _scene_path(_state(request), {"upload": query["upload"]})
    try:
        source = int(query.get("source", ""))
    except ValueError:
        raise KeyError("an image is named by source and name, or by upload") from None
    return _scene_path(_state(request), {"source": source, "name": query.get("name", "")})


def _mask(value: object, shape: Tuple[int, ...]) -> Optional[Gray]:
    """The page's mask: base64 of one byte per template pixel, non-zero where it counts; or None."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("mask must be base64 text or null")
    raw = base64.b64decode(value, validate=True)
    if len(raw) != shape[0] * shape[1]:
        raise ValueError(f"the mask has {len(raw)} pixels; the template {shape[1]}x{shape[0]} has {shape[0] * shape[1]}")
    counted: Gray = (np.frombuffer(raw, np.uint8).reshape(shape) != 0).astype(np.uint8)
    return counted


@dataclass(frozen=True)
class _Search:
    template: _Template
    mask: Optional[Gray]
    settings: Dict[str, Any]
    k: Optional[int]
    max_overlap: float

    def finder(self) -> quillet.Finder:
        return quillet.Finder(self.template.pixels, mask=self.mask, **self.settings)


def _search(state: _State, body: Dict[str, Any]) -> _Search:
    key = body.get("template")
    if not isinstance(key, str) or key not in state.templates:
        raise KeyError(f"no template {key!r}")
    template = state.templates[key]
    settings = dict(_object(body.get("settings", {}), "settings"))
    unknown = sorted(set(settings) - _SETTINGS)
    if unknown:
        raise TypeError(f"unknown setting {unknown[0]!r}")
    for name, value in settings.items():
        if isinstance(value, list):
            settings[name] = tuple(value)
    k = body.get("k")
    if k is not None:
        check_count("k", k)
    max_overlap = body.get("max_overlap", 0.5)
    if isinstance(max_overlap, bool) or not isinstance(max_overlap, (int, float)):
        raise TypeError(f"max_overlap must be a number, not {max_overlap!r}")
    return _Search(template, _mask(body.get("mask"), template.pixels.shape), settings, k, float(max_overlap))


async def _body(request: web.Request) -> Dict[str, Any]:
    try:
        value = await request.json()
    except ValueError:
        raise ValueError("the request is not JSON") from None
    return _object(value, "the request")


def _work(function: Callable[..., Any], *args: Any) -> Awaitable[Any]:
    """Runs a search, decode or encode on a worker thread; the extension releases the GIL, so
    the server keeps answering meanwhile."""
    return asyncio.to_thread(function, *args)


# ---- handlers ----

async def _index(request: web.Request) -> web.Response:
    with open(os.path.join(STATIC, "index.html"), encoding="utf-8") as page:
        text = page.read().replace("{{token}}", _state(request).token)
    return web.Response(text=text, content_type="text/html")


async def _page_file(request: web.Request) -> web.FileResponse:
    name = request.match_info["name"]
    if name not in _PAGE_FILES:
        raise KeyError(f"no page file {name!r}")
    return web.FileResponse(os.path.join(STATIC, name))


async def _sources(request: web.Request) -> web.Response:
    return _json(await _work(_state(request).catalog.listing))


async def _scene(request: web.Request) -> web.Response:
    path, _ = _query_scene(request)
    return web.Response(body=await _work(lambda: _png(quillet.load_image(path))), content_type="image/png")


def _thumbnail(path: str) -> Tuple[bytes, int, int]:
    from PIL import Image

    pixels = quillet.load_image(path)
    picture = Image.fromarray(pixels)
    picture.thumbnail((_THUMB, _THUMB), Image.BILINEAR)
    out = io.BytesIO()
    picture.save(out, "PNG", compress_level=1)
    return out.getvalue(), pixels.shape[1], pixels.shape[0]


async def _thumb(request: web.Request) -> web.Response:
    path, _ = _query_scene(request)
    png, width, height = await _work(_thumbnail, path)
    return web.Response(body=png, content_type="image/png",
                        headers={"X-Quillet-Width": str(width), "X-Quillet-Height": str(height)})


def _read_upload(kind: str, path: str, name: str) -> Tuple[_Template, Dict[str, Any]]:
    if kind == "model":
        finder = quillet.Finder.load(path)
        mask = None if finder.mask is None else finder.mask.astype(np.uint8)
        return _Template(np.ascontiguousarray(finder.template), mask, name, dict(finder.settings)), {}
    pixels = quillet.load_image(path)  # refused from its header when beyond the pixel limit
    height, width = pixels.shape
    if kind == "scene":
        return _Template(pixels, None, name), {"width": width, "height": height}
    return _Template(pixels, alpha_mask(path), name), {}


async def _upload(request: web.Request) -> web.Response:
    """An image or model file from the page, as the request's body: kind=scene, template or model."""
    state = _state(request)
    kind = request.query.get("kind", "")
    if kind not in ("scene", "template", "model"):
        raise ValueError("kind must be scene, template or model")
    name = os.path.basename(request.query.get("name", "")) or "upload"
    data = await request.read()  # 413 beyond client_max_size, before anything is decoded
    if not data:
        raise ValueError("the file is empty")
    suffix = os.path.splitext(name)[1].lower()
    suffix = ".qtm" if kind == "model" else suffix if suffix in IMAGE_SUFFIXES else ".img"
    key = f"u{next(state.ids)}"
    path = os.path.join(state.folder, key + suffix)
    with open(path, "wb") as out:
        out.write(data)
    try:
        template, size = await _work(_read_upload, kind, path, name)
    except BaseException:
        os.unlink(path)
        raise
    if kind == "scene":
        state.keep_scene(key, path, name)
        return _json({"upload": key, "name": name, **size})
    os.unlink(path)
    return _json(_template_json(state.keep_template(template), template))


async def _cut(request: web.Request) -> web.Response:
    """A template cut from a scene: {"scene": ..., "box": [x, y, width, height]}."""
    state = _state(request)
    body = await _body(request)
    path, name = _scene_path(state, body.get("scene"))
    box = body.get("box")
    if not isinstance(box, list) or len(box) != 4:
        raise TypeError("box must be [x, y, width, height]")
    x, y, w, h = (_integer(v, "box") for v in box)
    scene = await _work(quillet.load_image, path)
    height, width = scene.shape
    if not (0 <= x and 0 <= y and w >= 1 and h >= 1 and x + w <= width and y + h <= height):
        raise ValueError(f"the box {box} does not lie inside the scene ({width}x{height})")
    template = _Template(scene[y:y + h, x:x + w].copy(), None, f"{name} [{x}, {y}, {w}, {h}]")
    return _json(_template_json(state.keep_template(template), template))


async def _template_png(request: web.Request) -> web.Response:
    template = _state(request).templates.get(request.query.get("id", ""))
    if template is None:
        raise KeyError("no such template")
    return web.Response(body=await _work(_png, template.pixels), content_type="image/png")


def _run_find(search: _Search, path: str) -> Dict[str, Any]:
    start = time.perf_counter()
    scene = quillet.load_image(path)
    decoded = time.perf_counter()
    finder = search.finder()
    compiled = time.perf_counter()
    matches = finder.find_all(scene, search.k, max_overlap=search.max_overlap)
    return {"matches": [m.to_dict() for m in matches],
            "timings": {"decode": (decoded - start) * 1000, "compile": (compiled - decoded) * 1000, "search": _ms(compiled)}}




def _run_heat(search: _Search, path: str) -> Dict[str, Any]:
    start = time.perf_counter()
    scene = quillet.load_image(path)
    finder = search.finder()
    scores, step = finder.coarse_scores(scene)
    finite = scores[np.isfinite(scores)]
    lo, median, hi = (float(v) for v in np.percentile(finite, [0, 50, 100])) if finite.size else (0.0, 0.0, 0.0)
    return {"width": scores.shape[1], "height": scores.shape[0], "step": step, "level": int(math.log2(step)),
            # The centre of placement (0, 0) in the scene; the others lie `step` apart.
            "x0": (finder.width - 1) / 2, "y0": (finder.height - 1) / 2, "lo": lo, "median": median, "hi": hi,
            "data": base64.b64encode(scores.astype("<f4").tobytes()).decode(), "timings": {"heat": _ms(start)}}


def _on_scene(run: Callable[[_Search, str], Dict[str, Any]]) -> Handler:
    """A handler that runs `run` on a worker thread with the search and the scene the body names."""
    async def handler(request: web.Request) -> web.Response:
        body = await _body(request)
        search = _search(_state(request), body)
        path, _ = _scene_path(_state(request), body.get("scene"))
        return _json(await _work(run, search, path))
    return handler


def _run_gallery(search: _Search, paths: List[str], names: List[str]) -> Dict[str, Any]:
    start = time.perf_counter()
    finder = search.finder()
    compiled = time.perf_counter()
    results = quillet.match_many(paths, finder, search.k, max_overlap=search.max_overlap, progress=False)
    images = [{"name": name, "matches": [m.to_dict() for m in result.matches], "error": result.error}
              for name, result in zip(names, results)]
    return {"images": images, "timings": {"compile": (compiled - start) * 1000, "batch": _ms(compiled)}}


async def _gallery(request: web.Request) -> web.Response:
    """The search over every image of a folder given on the command line, in this process."""
    state = _state(request)
    body = await _body(request)
    search = _search(state, body)
    folder = body.get("folder")
    if not state.catalog.is_folder(folder):
        raise ValueError(f"image source {folder!r} is not a folder")
    names = await _work(state.catalog.names, folder)
    paths = [state.catalog.path(folder, name) for name in names]
    return _json(await _work(_run_gallery, search, paths, names))


def _export(kind: str, search: _Search, scene: str, folder: str) -> bytes:
    template, mask, model = (_EXPORTS[name][0] for name in ("template", "mask", "model"))
    if kind == "template":
        return _png(search.template.pixels)
    if kind == "mask":
        return _png((search.mask if search.mask is not None else np.ones_like(search.template.pixels)) * np.uint8(255))
    finder = search.finder()
    if kind == "model":
        with tempfile.TemporaryDirectory(dir=folder) as saved:
            finder.save(os.path.join(saved, model))
            with open(os.path.join(saved, model), "rb") as file:
                return file.read()
    write = recipe.python_code if kind == "python" else recipe.command_line
    return write(finder.settings, search.k, search.max_overlap, scene, template,
                 mask if search.mask is not None else None, model).encode()


async def _export_file(request: web.Request) -> web.Response:
    """What reproduces the search: the model file, the template and mask as PNG files, Python
    code or a command line (which name the exported files and the scene)."""
    state = _state(request)
    kind = request.match_info["kind"]
    if kind not in _EXPORTS:
        raise KeyError(f"no export {kind!r}")
    body = await _body(request)
    search = _search(state, body)
    scene = _scene_path(state, body["scene"])[1] if body.get("scene") else "scene.png"
    data = await _work(_export, kind, search, scene, state.folder)
    filename, content_type = _EXPORTS[kind]
    return web.Response(body=data, headers={"Content-Type": content_type,
                                            "Content-Disposition": f'attachment; filename="{filename}"'})


# ---- middleware ----

@web.middleware
async def _guard(request: web.Request, handler: Handler) -> web.StreamResponse:
    """Only requests with the token, whatever they ask for; and what the page may load."""
    given = request.match_info.get("token") or request.query.get("token") or request.headers.get(TOKEN_HEADER) or ""
    if not secrets.compare_digest(given.encode(), _state(request).token.encode()):
        raise web.HTTPForbidden(text="quillet ui: open the link `quillet ui` printed, with its token\n")
    response = await handler(request)
    response.headers.update({"Content-Security-Policy": _POLICY, "X-Content-Type-Options": "nosniff",
                             "Referrer-Policy": "no-referrer", "Cache-Control": "no-store"})
    return response


@web.middleware
async def _errors(request: web.Request, handler: Handler) -> web.StreamResponse:
    """The page's mistakes and bad files as JSON {"error": ...} with a status that says whose."""
    try:
        return await handler(request)
    except web.HTTPException:
        raise
    except Outside as exc:
        return _json({"error": str(exc)}, 403)
    except (KeyError, FileNotFoundError) as exc:
        return _json({"error": str(exc.args[0]) if isinstance(exc, KeyError) else str(exc)}, 404)
    except (ValueError, TypeError, OSError) as exc:
        return _json({"error": str(exc) or type(exc).__name__}, 400)


def make_app(catalog: Catalog, token: str, folder: str, max_upload: int) -> web.Application:
    """The application: `folder` holds uploads; no request body may exceed max_upload bytes."""
    app = web.Application(middlewares=[_guard, _errors], client_max_size=max_upload)
    app[_STATE] = _State(catalog, token, folder)
    app.router.add_get("/", _index)
    app.router.add_get("/static/{token}/{name}", _page_file)
    app.router.add_get("/api/sources", _sources)
    app.router.add_get("/api/scene", _scene)
    app.router.add_get("/api/thumb", _thumb)
    app.router.add_get("/api/template", _template_png)
    app.router.add_post("/api/upload", _upload)
    app.router.add_post("/api/template", _cut)
    app.router.add_post("/api/find", _on_scene(_run_find))
    app.router.add_post("/api/heat", _on_scene(_run_heat))
    app.router.add_post("/api/gallery", _gallery)
    app.router.add_post("/api/export/{kind}", _export_file)
    return app


def _is_loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


async def _run(app: web.Application, host: str, port: int, token: str, open_browser: bool) -> None:
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    try:
        await web.TCPSite(runner, host, port).start()
        bound = runner.addresses[0][1]
        shown = f"[{host}]" if ":" in host else host
        url = f"http://{shown}:{bound}/?token={token}"
        print(url, flush=True)
        if open_browser:
            webbrowser.open(url)
        await stop.wait()
    finally:
        await runner.cleanup()


def serve(paths: Sequence[str], host: Optional[str] = None, port: int = 0, open_browser: bool = False,
          max_upload: int = 256 << 20) -> None:
    """Serves the assistant over the images and folders in `paths` until interrupted (Ctrl-C,
    SIGTERM), printing its link first. On 127.0.0.1 unless `host` is given; a host beyond this
    machine is served with a warning on standard error."""
    catalog = Catalog(paths)
    if host is None:
        host = LOOPBACK
    elif not _is_loopback(host):
        print(f"quillet: warning: serving on {host}, beyond this machine: anyone who can reach it and has the link "
              "can read the images given and upload files", file=sys.stderr, flush=True)
    token = secrets.token_urlsafe(32)
    with tempfile.TemporaryDirectory(prefix="quillet-ui-") as folder:
        asyncio.run(_run(make_app(catalog, token, folder, max_upload), host, port, token, open_browser))
