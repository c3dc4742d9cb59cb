"""Deterministic synthetic scenes for the tests and the benchmarks."""
import numpy as np


def textured(height, width, seed=0, passes=3, radius=2):
    """Smoothed random noise stretched to 0..255: every window has its own structure."""
    rng = np.random.default_rng(seed)
    field = rng.random((height, width))
    for _ in range(passes):
        for axis in (0, 1):  # circular box blur
            field = sum(np.roll(field, shift, axis) for shift in range(-radius, radius + 1)) / (2 * radius + 1)
    field -= field.min()
    field *= 255.0 / field.max()
    return np.rint(field).astype(np.uint8)


def paste_turned(scene, part, x, y, angle_deg):
    """Pastes `part` turned angle_deg clockwise about its centre, every pixel of it, into `scene`
    with the centre where the upright part at (x, y) has its centre; quillet's own bilinear
    rotation, on a canvas grown so that no corner is cut off."""
    import _quillet

    h, w = part.shape
    reach = int(np.ceil(np.hypot(w - 1, h - 1) / 2))
    px, py = reach - (w - 1) // 2, reach - (h - 1) // 2
    turned, mask = _quillet.rotate_u8_bilinear_masked(np.pad(part, ((py, py), (px, px)), mode="edge"), angle_deg)
    inside = np.pad(np.ones_like(part, bool), ((py, py), (px, px)))
    counted = (mask == 1) & (_quillet.rotate_u8_bilinear_masked(inside.astype(np.uint8) * 255, angle_deg)[0] == 255)
    window = scene[y - py:y - py + h + 2 * py, x - px:x - px + w + 2 * px]
    window[counted] = turned[counted]
