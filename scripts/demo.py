"""Makes the demo's pictures from scikit-image's astronaut photograph: a 64x64 template cut
from the upright photograph (the shuttle behind her), and the scene, the photograph turned 30 degrees
about the badge, so the template appears there turned 30 degrees clockwise. Writes
scene.png and template.png into the folder given."""
import pathlib
import sys

import numpy as np
from PIL import Image
from skimage import data

from photos import turned

X, Y, SIZE, ANGLE = 330, 120, 64, 30.0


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
