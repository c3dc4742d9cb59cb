"""The images the assistant may read: those given on the command line, and the images directly
inside the folders given. The page names an image by its source's index and a name relative to
that folder, never by a path; a name is resolved (symbolic links and all) and refused unless it
stays inside its folder."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, List

from quillet.images import image_names

if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = ["Catalog", "Outside"]


class Outside(PermissionError):
    """A name that leads outside its folder."""


@dataclass(frozen=True)
class _Source:
    label: str  # as given on the command line
    root: str   # resolved
    folder: bool


class Catalog:
    """The folders and images given, in order; each is a source, named by its index."""

    def __init__(self, paths: Sequence[str]) -> None:
        self._sources: List[_Source] = []
        for path in paths:
            root = os.path.realpath(path)
            if os.path.isdir(root):
                self._sources.append(_Source(path, root, True))
            elif os.path.isfile(root):
                self._sources.append(_Source(path, root, False))
            else:
                raise FileNotFoundError(2, "No such file or directory", path)

    def listing(self) -> List[Dict[str, Any]]:
        """Every source with its images, for the page."""
        return [{"id": index, "label": source.label, "folder": source.folder,
                 "images": self.names(index) if source.folder else [""]} for index, source in enumerate(self._sources)]

    def _source(self, index: object) -> _Source:
        if isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < len(self._sources):
            raise KeyError(f"no image source {index!r}")
        return self._sources[index]

    def is_folder(self, index: object) -> bool:
        return self._source(index).folder

    def names(self, index: object) -> List[str]:
        """The images directly inside a folder source, sorted; those that lead outside it are left out."""
        source = self._source(index)
        if not source.folder:
            raise KeyError(f"image source {index!r} is not a folder")
        names = []
        for name in image_names(source.root):
            try:
                self.path(index, name)
            except (Outside, FileNotFoundError):
                continue
            names.append(name)
        return names

    def path(self, index: object, name: object) -> str:
        """The resolved path of image `name` of a source ("" for an image given itself): inside
        the folder, a file. Outside when the name leads anywhere else (an absolute path, `..`,
        a symbolic link out); FileNotFoundError when it names no file."""
        source = self._source(index)
        if not isinstance(name, str) or "\0" in name:
            raise TypeError("an image name must be a string")
        if not source.folder:
            if name:
                raise Outside(f"image source {index} is a single image; it has no image {name!r}")
            return source.root
        if os.path.isabs(name):
            raise Outside(f"{name!r} leads outside {source.label!r}: names are relative to it")
        path = os.path.realpath(os.path.join(source.root, name))
        if os.path.commonpath([source.root, path]) != source.root or path == source.root:
            raise Outside(f"{name!r} leads outside {source.label!r}")
        if not os.path.isfile(path):
            raise FileNotFoundError(2, "No such file", name)
        return path

    def shown(self, index: object, name: str) -> str:
        """The image as the command line named it: the folder as given, joined with the name."""
        source = self._source(index)
        return os.path.join(source.label, name) if source.folder else source.label
