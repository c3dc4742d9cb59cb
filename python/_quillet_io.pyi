"""Image files for quillet: PNG and JPEG read as 8-bit luminance."""
import os
from typing import Union

import numpy as np
import numpy.typing as npt

MAX_PIXELS: int

class UnknownFormatError(ValueError): ...

def load_gray(path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]) -> npt.NDArray[np.uint8]: ...
