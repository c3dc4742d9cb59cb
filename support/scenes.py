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
