"""Image files for quillet: PNG and JPEG read as 8-bit luminance."""
from typing import Union

import numpy as np
import numpy.typing as npt

def load_gray(path: Union[str, bytes]) -> npt.NDArray[np.uint8]: ...
