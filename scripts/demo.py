"""Finds the astronaut's face in her photograph turned 30 degrees clockwise by Pillow (bicubic,
about the photograph's centre, enlarged to hold the corners), and checks the match against
where the turn put the face. Writes into the folder given: template.png (the face, cut from
the upright photograph), scene.png (the turned photograph) and demo.png (the scene with the
match's outline and the template in its top-left corner)."""
import math
import pathlib
import sys

import numpy as np
from PIL import Image
from skimage import data

import quillet

X, Y, W, H = 176, 60, 96, 112  # the face, from her hair to her chin
ANGLE = 30.0                   # clockwise on screen, as quillet's angles are


def expected_center(photo_size, scene_size):
    """Where the turn takes the face's centre. Pillow turns about the photograph's centre and
    puts it at the enlarged scene's centre; a pixel's centre is at its index plus one half."""
    (w, h), (sw, sh) = photo_size, scene_size
    dx, dy = X + (W - 1) / 2 - (w - 1) / 2, Y + (H - 1) / 2 - (h - 1) / 2
    c, s = math.cos(math.radians(ANGLE)), math.sin(math.radians(ANGLE))
    return (sw - 1) / 2 + c * dx - s * dy, (sh - 1) / 2 + s * dx + c * dy


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    photo = Image.fromarray(data.astronaut())
    template = np.asarray(photo)[Y:Y + H, X:X + W]
    scene = photo.rotate(-ANGLE, resample=Image.Resampling.BICUBIC, expand=True)  # Pillow turns anticlockwise
    Image.fromarray(template).save(out / "template.png")
    scene.save(out / "scene.png")

    m = quillet.find(quillet.to_gray(np.asarray(scene)), quillet.to_gray(template), rotation=True)

    picture = Image.fromarray(quillet.draw(np.asarray(scene), m, color=(40, 255, 40)))
    picture.paste(Image.fromarray(np.pad(template, ((2, 2), (2, 2), (0, 0)), constant_values=255)), (6, 6))
    picture.save(out / "demo.png")

    want = expected_center(photo.size, scene.size)
    off = math.dist(m.center, want)
    print(f"template: the face, astronaut[{Y}:{Y + H}, {X}:{X + W}]; scene: the photograph turned {ANGLE:g} degrees "
          f"clockwise by Pillow, {scene.width}x{scene.height}")
    print(f"found:    centre ({m.center[0]:.1f}, {m.center[1]:.1f}), angle {m.angle_deg:.2f}, score {m.score:.3f}")
    print(f"expected: centre ({want[0]:.1f}, {want[1]:.1f}), angle {ANGLE:g}")
    if off > 2.0 or abs(m.angle_deg - ANGLE) > 1.0:
        print(f"the match is {off:.1f} px and {abs(m.angle_deg - ANGLE):.2f} degrees from where the face is")
        return 1
    print(f"wrote {out / 'demo.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "out"))
