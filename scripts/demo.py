"""Makes the demo's pictures from scikit-image's astronaut photograph: a 64x64 template cut
from the upright photograph (the shuttle behind her), and the scene, the photograph turned 30 degrees
about the badge, so the template appears there turned 30 degrees clockwise. Writes
scene.png and template.png into the folder given."""
import math
import pathlib
import sys

import numpy as np
from PIL import Image
from skimage import data

X, Y, SIZE, ANGLE = 330, 120, 64, 30.0


def turned(img, cx, cy, angle_deg):
    """Content turned clockwise on screen by angle_deg about (cx, cy), bilinear."""
    h, w = img.shape
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    t = math.radians(angle_deg)
    sx = math.cos(t) * (xx - cx) + math.sin(t) * (yy - cy) + cx
    sy = -math.sin(t) * (xx - cx) + math.cos(t) * (yy - cy) + cy
    x0, y0 = np.clip(np.floor(sx).astype(int), 0, w - 2), np.clip(np.floor(sy).astype(int), 0, h - 2)
    fx, fy = np.clip(sx - x0, 0, 1), np.clip(sy - y0, 0, 1)
    f = img.astype(np.float64)
    top = f[y0, x0] * (1 - fx) + f[y0, x0 + 1] * fx
    bottom = f[y0 + 1, x0] * (1 - fx) + f[y0 + 1, x0 + 1] * fx
    return np.rint(top * (1 - fy) + bottom * fy).astype(np.uint8)


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rgb = data.astronaut()
    gray = ((77 * rgb[..., 0].astype(np.uint32) + 150 * rgb[..., 1] + 29 * rgb[..., 2] + 128) >> 8).astype(np.uint8)
    Image.fromarray(gray[Y:Y + SIZE, X:X + SIZE]).save(out / "template.png")
    Image.fromarray(turned(gray, X + (SIZE - 1) / 2, Y + (SIZE - 1) / 2, ANGLE)).save(out / "scene.png")
    print(f"template: astronaut[{Y}:{Y + SIZE}, {X}:{X + SIZE}]; scene: the photograph turned {ANGLE:g} degrees "
          f"about its centre, so expect x={X}, y={Y}, angle={ANGLE:g}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "out")
