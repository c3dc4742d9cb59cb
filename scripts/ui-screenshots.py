#!/usr/bin/python3
"""Screenshots of the matching assistant at work on scikit-image's photographs, in headless
Chromium: a search with rotation and the heat map on, and a folder's gallery.

    PYTHONPATH=build/python:. scripts/ui-screenshots.py FIND.png GALLERY.png

Needs chromium, chromium-driver and python3-selenium. Prints the time from pressing Find to
the drawn result, as the page measured it, over a few searches.
"""
import os
import statistics
import subprocess
import sys
import tempfile

from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait
from skimage import data

from support.photos import gray_u8, turned


def main(find_png, gallery_png):
    with tempfile.TemporaryDirectory() as folder:
        camera = data.camera()
        Image.fromarray(camera).save(os.path.join(folder, "camera.png"))
        Image.fromarray(turned(camera, 256, 256, 30.0)).save(os.path.join(folder, "camera-turned-30.png"))
        Image.fromarray(turned(camera, 256, 256, -75.0)).save(os.path.join(folder, "camera-turned-75.png"))
        Image.fromarray(gray_u8(data.astronaut())).save(os.path.join(folder, "astronaut.png"))
        Image.fromarray(data.coins()).save(os.path.join(folder, "coins.png"))
        server = subprocess.Popen([sys.executable, "-m", "quillet", "ui", "--port", "0", folder], stdout=subprocess.PIPE, text=True)
        options = webdriver.ChromeOptions()
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1500,900"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.get(server.stdout.readline().strip())
            wait = WebDriverWait(driver, 30)
            wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
            state = lambda: driver.execute_script("return window.quilletState()")  # noqa: E731
            scenes = Select(driver.find_element(By.ID, "scene-select"))

            def show(name):
                scenes.select_by_visible_text(name)
                wait.until(lambda d: (state()["scene"] or {}).get("name") == name)

            def cut(left, top, right, bottom):  # a box in the scene, dragged in the fitted view
                canvas = driver.find_element(By.ID, "scene-canvas")
                scale, ox, oy, width, height = driver.execute_script(
                    "const v = window.quilletState().view;"
                    "return [v.scale, v.ox, v.oy, arguments[0].clientWidth, arguments[0].clientHeight]", canvas)
                (x0, y0), (x1, y1) = [(round(x * scale + ox - width / 2), round(y * scale + oy - height / 2))
                                      for x, y in [(left, top), (right, bottom)]]
                driver.find_element(By.CSS_SELECTOR, "input[name=tool][value=box]").click()
                ActionChains(driver).move_to_element_with_offset(canvas, x0, y0).click_and_hold() \
                    .move_by_offset(x1 - x0, y1 - y0).release().perform()
                wanted = [left, top, right - left, bottom - top]
                wait.until(lambda d: state()["box"] and max(abs(a - b) for a, b in zip(state()["box"], wanted)) <= 2)

            def find(times=5):
                elapsed = []
                for _ in range(times):
                    driver.find_element(By.ID, "find").click()
                    wait.until(lambda d: state()["findMs"] and (state()["heat"] or not d.find_element(By.ID, "heat").is_selected()))
                    elapsed.append(state()["findMs"])
                return f"median {statistics.median(elapsed):.1f} ms of {', '.join(f'{t:.0f}' for t in elapsed)}"

            # The photographer's head, cut from the upright photograph and found in the turned one,
            # then in every image of the folder, where it scores 0.9 or more.
            show("camera.png")
            cut(195, 45, 300, 165)
            show("camera-turned-30.png")
            driver.find_element(By.ID, "rotation").click()
            print(f"Find -> drawn, the head turned in the camera photograph: {find()}")
            driver.find_element(By.ID, "min-score").clear()
            driver.find_element(By.ID, "min-score").send_keys("0.9")
            driver.find_element(By.CSS_SELECTOR, "[data-tab=gallery]").click()
            driver.find_element(By.ID, "gallery-run").click()
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#gallery-grid .card canvas[width]")) == 5)
            driver.save_screenshot(gallery_png)
            # A coin among coins, every turned copy above 0.85, with the heat map.
            show("coins.png")
            cut(81, 104, 125, 147)
            driver.find_element(By.ID, "min-score").clear()
            driver.find_element(By.ID, "min-score").send_keys("0.85")
            driver.find_element(By.ID, "k-all").click()
            driver.find_element(By.ID, "heat").click()
            print(f"Find -> drawn, every coin of the coins photograph: {find()}")
            driver.save_screenshot(find_png)
        finally:
            driver.quit()
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main(*sys.argv[1:3])
