"""`quillet ui`: the page in a real browser finds what the package finds and exports what
reproduces it; the server answers only with its token, reads no image outside the folders given,
refuses oversized uploads and foreign model files, and listens on loopback unless told."""
import base64
import io
import json
import os
import pathlib
import pickle
import shlex
import struct
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
import zlib

import numpy as np
import pytest
from PIL import Image
from skimage import data

import quillet
from quillet import cli
from quillet.ui import recipe
from support.scenes import textured

CAMERA = data.camera()
STATIC = pathlib.Path(quillet.ui.__file__).parent / "static"
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"


def start(*args):
    """`quillet ui` in a subprocess, and the link it prints first."""
    server = subprocess.Popen([sys.executable, "-m", "quillet", "ui", "--port", "0", *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    return server, server.stdout.readline().strip()


def stop(server):
    server.terminate()
    _, err = server.communicate(timeout=30)
    return server.returncode, err


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("ui")
    photos = root / "photos"
    photos.mkdir()
    Image.fromarray(CAMERA).save(photos / "camera.png")
    Image.fromarray(textured(120, 160, seed=2)).save(photos / "texture.png")
    Image.fromarray(CAMERA[:64, :64]).save(root / "outside.png")
    (photos / "link-out.png").symlink_to(root / "outside.png")
    return photos


@pytest.fixture(scope="module")
def served(folders):
    server, url = start("--max-upload", "1", str(folders))
    assert url.startswith("http://127.0.0.1:"), url
    yield url.split("/?token=")[0], url.split("token=")[1]
    returncode, err = stop(server)
    assert (returncode, err) == (0, "")


def request(base, path, token=None, body=None, header=True):
    """(status, body bytes) of a GET, or a POST of `body` (bytes, or JSON)."""
    headers = {"X-Quillet-Token": token} if token and header else {}
    if token and not header:
        path += ("&" if "?" in path else "?") + "token=" + token
    if body is not None and not isinstance(body, bytes):
        body, headers["Content-Type"] = json.dumps(body).encode(), "application/json"
    try:
        with urllib.request.urlopen(urllib.request.Request(base + path, data=body, headers=headers), timeout=60) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


SETTINGS = [
    {},
    {"rotation": True, "angle_range": (-40.5, 30.0), "min_score": 0.25, "parallel": True},
    {"scale_range": (0.9, 1.1), "scale_step": 0.04, "metric": "ssd", "min_score": -2.5e6, "max_levels": 3,
     "precompute_coarsest": False, "nms_radius": 5, "min_var_i": 0.5},
]


@pytest.mark.parametrize("given", SETTINGS, ids=["defaults", "turned", "scaled"])
def test_exported_code_and_command_line_rebuild_the_search(given, tmp_path, monkeypatch, capsys):
    template, mask = CAMERA[60:160, 200:290], np.ones((100, 90), bool)
    mask[:30, :20] = False
    finder = quillet.Finder(template, mask=mask, **given)
    Image.fromarray(template).save(tmp_path / "template.png")
    Image.fromarray(mask.astype(np.uint8) * 255).save(tmp_path / "mask.png")
    finder.save(tmp_path / "template.qtm")
    Image.fromarray(CAMERA).save(tmp_path / "scene.png")
    k = None if "min_score" in given else 2
    expected = finder.find_all(CAMERA, k, max_overlap=0.3)
    monkeypatch.chdir(tmp_path)
    names = ("scene.png", "template.png", "mask.png", "template.qtm")
    code = recipe.python_code(finder.settings, k, 0.3, *names)
    namespace = {}
    exec(code, namespace)
    assert namespace["finder"].settings == finder.settings
    printed = [[float(v) for v in line.split()] for line in capsys.readouterr().out.splitlines()]
    assert printed == [[round(v, 4) for v in (m.x, m.y, m.angle_deg, m.score, m.scale)] for m in expected]
    files_line, _, model_line = recipe.command_line(finder.settings, k, 0.3, *names).splitlines()
    for line in (files_line, model_line):
        words = shlex.split(line)
        assert words[:2] == ["quillet", "match"]
        args = cli._parser().parse_args(words[1:])
        assert (args.top, args.max_overlap) == (k, 0.3)
        assert cli._finder(args).settings == finder.settings


ENDPOINTS = ["/", "/api/sources", "/api/scene?source=0&name=camera.png"]


@pytest.mark.parametrize("path", ENDPOINTS)
def test_every_request_needs_the_token(served, path):
    base, token = served
    assert request(base, path)[0] == 403
    assert request(base, path, "x" + token)[0] == 403
    assert request(base, path, token[:-1])[0] == 403
    assert request(base, path, token, header=False)[0] == 200
    assert request(base, "/api/find", body={})[0] == 403


@pytest.mark.parametrize("name", sorted(path.name for path in STATIC.iterdir() if path.suffix in (".js", ".css")))
def test_the_page_files_carry_the_token_in_their_path(served, name):
    """The page's modules import each other by relative URLs, which keep the path's token."""
    base, token = served
    for wrong in ("", "x" + token, token[:-1]):
        assert request(base, f"/static/{wrong}/{name}")[0] == 403
    assert request(base, f"/static/{name}", token)[0] == 404
    assert request(base, f"/static/{token}/{name}") == (200, (STATIC / name).read_bytes())


@pytest.mark.parametrize("name", ["index.html", "..%2F__init__.py", "..%2F..%2Fcli.py", "nothing.js"])
def test_only_the_page_files_are_served(served, name):
    base, token = served
    status, body = request(base, f"/static/{token}/{name}")
    assert status == 404 and b"no page file" in body, body


@pytest.mark.parametrize("name", ["../outside.png", "sub/../../outside.png", "link-out.png", "/etc/passwd", "."])
def test_no_image_outside_the_folders_is_read(served, folders, name):
    base, token = served
    listing = json.loads(request(base, "/api/sources", token)[1])
    assert listing == [{"id": 0, "label": str(folders), "folder": True, "images": ["camera.png", "texture.png"]}]
    quoted = urllib.parse.quote(name)
    for path in (f"/api/scene?source=0&name={quoted}", f"/api/thumb?source=0&name={quoted}"):
        status, body = request(base, path, token)
        assert status == 403 and b"outside" in body, body
    status, body = request(base, "/api/template", token, {"scene": {"source": 0, "name": name}, "box": [0, 0, 8, 8]})
    assert status == 403 and b"outside" in body, body


def test_uploads_beyond_the_limits_and_foreign_models_are_refused(served, tmp_path):
    base, token = served
    # More bytes than --max-upload 1 allows: refused before the body is read in full.
    assert request(base, "/api/upload?kind=scene&name=big.png", token, bytes(2 << 20))[0] == 413
    # A PNG whose header claims 2^28 pixels: refused from the header, before any pixel.
    header = struct.pack(">IIBBBBB", 16384, 16384, 8, 0, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + header + struct.pack(">I", zlib.crc32(b"IHDR" + header))
    status, body = request(base, "/api/upload?kind=scene&name=huge.png", token, png + bytes(64))
    assert status == 400 and b"exceeds the limit" in body, body
    # A pickle offered as a model is never loaded: loading this one would create the marker.
    marker = tmp_path / "ran"

    class Payload:
        def __reduce__(self):
            return open, (str(marker), "w")

    status, body = request(base, "/api/upload?kind=model&name=part.qtm", token, pickle.dumps(Payload()))
    assert status == 400 and not marker.exists(), body
    good = io.BytesIO()
    Image.fromarray(CAMERA[:100, :120]).save(good, "PNG")
    status, body = request(base, "/api/upload?kind=scene&name=small.png", token, good.getvalue())
    assert status == 200 and json.loads(body)["width"] == 120


def test_the_assistant_writes_matches_as_the_package_does(served):
    base, token = served
    camera = {"source": 0, "name": "camera.png"}
    status, body = request(base, "/api/template", token, {"scene": camera, "box": [200, 60, 90, 100]})
    assert status == 200, body
    search = {"template": json.loads(body)["id"], "settings": {"rotation": True}}
    finder = quillet.Finder(CAMERA[60:160, 200:290], rotation=True)
    for k in (2, 0):
        status, body = request(base, "/api/find", token, {**search, "scene": camera, "k": k})
        assert status == 200 and json.loads(body)["matches"] == [m.to_dict() for m in finder.find_all(CAMERA, k)], body
    status, body = request(base, "/api/gallery", token, {**search, "folder": 0, "k": 2})
    images = {image["name"]: image for image in json.loads(body)["images"]}
    assert images["camera.png"]["matches"] == [m.to_dict() for m in finder.find_all(CAMERA, 2)]
    status, body = request(base, "/api/find", token, {**search, "scene": camera, "k": -1})
    assert (status, json.loads(body)) == (400, {"error": "k must not be negative, not -1"})


def listening_addresses(port):
    """The local addresses of the sockets listening on `port`, from the kernel's tables."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                local, state = line.split()[1], line.split()[3]
                address, hex_port = local.split(":")
                if state == "0A" and int(hex_port, 16) == port:  # LISTEN
                    found.append(address)
    return found


def test_it_listens_on_loopback_unless_a_host_is_given(served, folders):
    base, _ = served
    assert listening_addresses(int(base.rsplit(":", 1)[1])) == ["0100007F"]  # 127.0.0.1, nothing else
    server, url = start("--host", "0.0.0.0", str(folders))
    try:
        assert url.startswith("http://0.0.0.0:")
        assert listening_addresses(int(url.split(":")[2].split("/")[0])) == ["00000000"]
    finally:
        returncode, err = stop(server)
    assert returncode == 0 and err.startswith("quillet: warning: serving on 0.0.0.0, beyond this machine")


@pytest.fixture
def browser(tmp_path):
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("needs chromium and chromium-driver")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"download.default_directory": str(tmp_path)})
    # The browser keeps its own allocator: none of the sanitizer runtimes the test pass may preload.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    yield driver
    driver.quit()


def test_the_page_finds_what_the_package_finds(served, folders, browser, tmp_path):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    base, token = served
    wait = WebDriverWait(browser, 20)
    state = lambda: browser.execute_script("return window.quilletState()")  # noqa: E731
    browser.get(f"{base}/?token={token}")
    wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
    Select(browser.find_element(By.ID, "scene-select")).select_by_visible_text("camera.png")
    wait.until(lambda d: state()["scene"] is not None)

    # Drag a box around the photographer's head, in the fitted view.
    canvas = browser.find_element(By.ID, "scene-canvas")
    view = state()["view"]
    scale, ox, oy = view["scale"], view["ox"], view["oy"]
    width, height = browser.execute_script("return [arguments[0].clientWidth, arguments[0].clientHeight]", canvas)
    (x0, y0), (x1, y1) = [(round(x * scale + ox - width / 2), round(y * scale + oy - height / 2)) for x, y in [(195, 45), (300, 165)]]
    ActionChains(browser).move_to_element_with_offset(canvas, x0, y0).click_and_hold().move_by_offset(x1 - x0, y1 - y0) \
        .release().perform()
    wait.until(lambda d: state()["template"] is not None)
    x, y, w, h = state()["box"]
    assert abs(x - 195) <= 2 and abs(y - 45) <= 2 and abs(x + w - 300) <= 2 and abs(y + h - 165) <= 2

    # Paint a stroke of the mask out, across the template's top-left corner.
    editor = browser.find_element(By.ID, "template-canvas")
    side_w, side_h = editor.size["width"], editor.size["height"]
    ActionChains(browser).move_to_element_with_offset(editor, -side_w // 2 + 3, -side_h // 2 + 3).click_and_hold() \
        .move_by_offset(side_w // 3, side_h // 3).release().perform()
    wait.until(lambda d: int(editor.get_attribute("data-counted")) < w * h)

    # By default, the one match that reaches 0.8: the cut itself.
    browser.find_element(By.ID, "find").click()
    wait.until(lambda d: state()["findMs"] is not None)
    page = state()
    assert (page["request"]["k"], page["request"]["settings"]["min_score"]) == (1, 0.8)
    assert [(round(m["x"]), round(m["y"]), m["score"]) for m in page["matches"]] == [(x, y, 1.0)]

    browser.find_element(By.ID, "rotation").click()
    browser.find_element(By.ID, "min-score").clear()
    k = browser.find_element(By.ID, "k")
    k.clear()
    k.send_keys("3")
    browser.find_element(By.ID, "find").click()
    wait.until(lambda d: state()["findMs"] is not None)
    page = state()
    mask = np.frombuffer(base64.b64decode(page["mask"]), np.uint8).reshape(h, w) != 0
    assert 0 < mask.sum() < w * h and page["request"]["k"] == 3
    expected = quillet.Finder(CAMERA[y:y + h, x:x + w], mask=mask, rotation=True).find_all(CAMERA, 3)
    assert page["matches"] == [m.to_dict() for m in expected]
    rows = browser.find_elements(By.CSS_SELECTOR, "#matches tbody tr")
    assert expected and len(rows) == len(expected)
    for row, m in zip(rows, expected):
        values = (m.x, m.y, m.angle_deg, m.score, m.scale)
        shown = [float(row.get_attribute(f"data-{name}")) for name in ("x", "y", "angle", "score", "scale")]
        assert shown == list(values)
        cells = [float(cell.text) for cell in row.find_elements(By.TAG_NAME, "td")[1:]]
        assert np.allclose(cells, values, rtol=0, atol=0.5e-4 + 1e-9)

    # The heat map and the gallery, over the folder's images through the batch path.
    browser.find_element(By.ID, "heat").click()
    wait.until(lambda d: state()["heat"])
    browser.find_element(By.CSS_SELECTOR, "[data-tab=gallery]").click()
    browser.find_element(By.ID, "gallery-run").click()
    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#gallery-grid .card canvas[width]")) == 2)
    card = browser.find_element(By.CSS_SELECTOR, "#gallery-grid .card[data-name='camera.png']")
    assert float(card.get_attribute("data-score")) == expected[0].score

    # The exported model, through the page's button, reproduces the search on the command line.
    browser.find_element(By.CSS_SELECTOR, "[data-export=model]").click()
    model = tmp_path / "template.qtm"
    wait.until(lambda d: model.exists() and model.stat().st_size > 0)
    out = subprocess.run([sys.executable, "-m", "quillet", "match", "--model", str(model), str(folders / "camera.png"),
                          "--top", "3", "--json"], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert [(m["x"], m["y"], m["angle_deg"], m["score"], m["scale"]) for m in json.loads(out.stdout)] == \
        [(m.x, m.y, m.angle_deg, m.score, m.scale) for m in expected]
