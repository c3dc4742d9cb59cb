"""What the accuracy and speed benchmarks and the photograph tests do to scikit-image's photographs."""
import math

import numpy as np
from skimage import color


def gray_u8(img):
    """A photograph as 2-D uint8 luminance."""
    img = np.asarray(img)
    if img.ndim == 3:
        img = color.rgb2gray(img[..., :3]) * 255.0
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def turned(img, cx, cy, angle_deg):
    """Content turned clockwise on screen by angle_deg about (cx, cy), bilinear; samples
    from outside the picture take its nearest edge."""
    if angle_deg == 0.0:
        return img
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
