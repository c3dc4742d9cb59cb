"""One template in many images: in this process, or on a Dask cluster.

    >>> results = quillet.match_many(["a.png", "b.png"], "part.png", rotation=True)   # doctest: +SKIP
    >>> [(r.path, r.matches[0].score if r.error is None else r.error) for r in results]  # doctest: +SKIP

Every image gets a result, its matches or the error that stopped it, so one bad file never
stops a batch. Given a `distributed.Client`, the images are matched on its cluster: paths are
read by the workers, and each worker compiles the template once, not once per image. Small
images travel several to a task, so that Dask's cost per task does not outweigh their matching.
A batch gives the same results, errors included, in this process and on a cluster: files are
read by their absolute path in both, and errors name them as given.
"""
from __future__ import annotations

import contextlib
import functools
import hashlib
import os
import pickle
import threading
import uuid
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

from quillet.finder import Finder, Region, check_count, check_region, check_timeout
from quillet.images import Gray, ImageLike, to_gray
from quillet.match import Match
from quillet.overlap import MAX_OVERLAP, check_max_overlap

if TYPE_CHECKING:
    from collections.abc import Callable, Generator, Iterable, Iterator

__all__ = ["ImageResult", "match_many", "match_as_completed"]


@dataclass(frozen=True)
class ImageResult:
    """What one image of a batch gave: its matches, best first, or the error that stopped it."""

    index: int                    # the image's place in the batch
    path: Optional[str]           # the image's path as given, or None for an array
    matches: Tuple[Match, ...] = ()
    error: Optional[str] = None

    def to_dict(self) -> Dict[str, Any]:
        """The result as a line of `quillet match-many`'s JSON Lines: {"image": path, "matches":
        [Match.to_dict(), ...]}, or {"image": path, "error": text} for an image that failed."""
        if self.error is not None:
            return {"image": self.path, "error": self.error}
        return {"image": self.path, "matches": [m.to_dict() for m in self.matches]}


def _error_text(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


@dataclass(frozen=True)
class _Ask:
    """What find_all is asked of each image."""

    k: Optional[int]
    max_overlap: float
    region: Optional[Region]
    timeout: Optional[float]


def _readable(image: ImageLike, path: Optional[str]) -> ImageLike:
    """What is searched for an image: its file by an absolute path, made against this process's
    directory rather than whatever directory a worker runs in; or the array."""
    return os.path.abspath(path) if path is not None else image


def _image_result(finder: Finder, index: int, path: Optional[str], source: ImageLike, ask: _Ask) -> ImageResult:
    """The result for the image given as `path` (None for an array), searched as `source` (see _readable)."""
    try:
        return ImageResult(index, path, tuple(finder.find_all(source, ask.k, max_overlap=ask.max_overlap, region=ask.region,
                                                                          timeout=ask.timeout)))
    except Exception as exc:  # whatever stops one image is that image's result
        text = _error_text(exc)
        if path is not None:  # the file as given, not as it was read: quillet's errors name files by repr
            text = text.replace(repr(source), repr(path))
        return ImageResult(index, path, error=text)


# Workers keep the last few templates they were sent, keyed on their pickled bytes; the lock
# makes the threads of a worker that start together wait for one compile.
_finders_lock = threading.Lock()


@functools.lru_cache(maxsize=8)
def _unpickled_finder(spec: bytes) -> Finder:
    finder: Finder = pickle.loads(spec)
    return finder


def _match_on_worker(indices: List[int], paths: List[Optional[str]], sources: List[ImageLike], *, spec: bytes,
                     ask: _Ask) -> List[ImageResult]:
    with _finders_lock:
        finder = _unpickled_finder(spec)
    return [_image_result(finder, index, path, source, ask) for index, path, source in zip(indices, paths, sources)]


def _in_process(finder: Finder, images: List[ImageLike], paths: List[Optional[str]],
                ask: _Ask) -> Generator[ImageResult, None, None]:
    for index, (image, path) in enumerate(zip(images, paths)):
        yield _image_result(finder, index, path, _readable(image, path), ask)


def _failed_task(value: Any) -> str:
    # as_completed hands over a failed task as (type, exception, traceback) and a cancelled
    # one as its CancelledError.
    return _error_text(value[1]) if isinstance(value, tuple) else "cancelled"


def _shipped(image: ImageLike, path: Optional[str]) -> Union[str, Gray]:
    """What a worker is sent for an image: its absolute path (see _readable), or its array
    reduced to gray here: that ships a third of an RGB image, and only plain arrays, which any
    worker can load (a task whose arguments fail to load on the worker never finishes)."""
    source = _readable(image, path)
    return source if isinstance(source, str) else to_gray(source, "scene")


# Dask spends about 2.4 ms on a task, as long as matching some 100,000 pixels takes, so a task
# carries images of up to _TASK_PIXELS pixels in all; an image that large, or whose size is not
# known here, goes alone. A batch is cut into at least _TASKS_PER_THREAD tasks per worker
# thread, so that the workers finish together and results keep coming as the batch runs.
_TASK_PIXELS = 1_000_000
_TASKS_PER_THREAD = 4


def _pixel_count(source: Union[str, Gray]) -> Optional[int]:
    """How many pixels a shipped image holds: an array's size, a file's from its header when
    Pillow reads it here (the workers may see files this process does not), else None."""
    if not isinstance(source, str):
        return source.size
    try:
        from PIL import Image  # type: ignore[import]

        with warnings.catch_warnings():  # a file too large to match is refused by the worker that reads it
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            with Image.open(source) as picture:  # reads the header only
                width, height = picture.size
    except Exception:
        return None
    return int(width * height)


def _chunks(pixels: List[Optional[int]], threads: int) -> List[List[int]]:
    """The positions of images, in order, cut into the tasks that carry them."""
    most = -(-len(pixels) // (_TASKS_PER_THREAD * max(threads, 1)))  # images per task
    chunks: List[List[int]] = []
    load = 0
    for position, size in enumerate(pixels):
        size = _TASK_PIXELS if size is None else size
        if not chunks or load + size > _TASK_PIXELS or len(chunks[-1]) == most:
            chunks.append([])
            load = 0
        chunks[-1].append(position)
        load += size
    return chunks


def _on_cluster(client: Any, finder: Finder, images: List[ImageLike], paths: List[Optional[str]],
                ask: _Ask) -> Generator[ImageResult, None, None]:
    """Submits the batch at once, and returns its results as they finish."""
    spec = pickle.dumps(finder)
    # The template goes out as a task rather than scattered data: a task's result is computed
    # again when the worker holding it dies, scattered data would be lost.
    spec_future = client.submit(bytes, spec, key=f"quillet-template-{hashlib.sha256(spec).hexdigest()}")
    refused, shipped = [], {}
    for index, (image, path) in enumerate(zip(images, paths)):
        try:
            shipped[index] = _shipped(image, path)
        except Exception as exc:  # as it would fail on a worker
            refused.append(ImageResult(index, path, error=_error_text(exc)))
    indices = list(shipped)
    chunks = [[indices[position] for position in chunk]
              for chunk in _chunks([_pixel_count(source) for source in shipped.values()], sum(client.nthreads().values()))]
    batch = uuid.uuid4().hex
    futures = client.map(_match_on_worker, chunks, [[paths[i] for i in chunk] for chunk in chunks],
                         [[shipped[i] for i in chunk] for chunk in chunks], spec=spec_future, ask=ask,
                         key=[f"quillet-match-{batch}-{chunk[0]}-{chunk[-1]}" for chunk in chunks])
    return _finished(refused, dict(zip(futures, chunks)), paths)


def _finished(refused: List[ImageResult], chunks: Dict[Any, List[int]],
              paths: List[Optional[str]]) -> Generator[ImageResult, None, None]:
    """The images refused before submission, then the others as their tasks finish. The futures
    live in this generator only: closing it early releases them, and the cluster drops the
    tasks nobody will collect."""
    from distributed import as_completed

    yield from refused
    for future, value in as_completed(list(chunks), with_results=True, raise_errors=False):
        if isinstance(value, list):
            yield from value
        else:  # the task itself failed: its workers died, or it was cancelled
            yield from (ImageResult(index, paths[index], error=_failed_task(value)) for index in chunks[future])


@contextlib.contextmanager
def _progress(total: int, progress: Optional[bool]) -> Iterator[Callable[[], Any]]:
    """One tick per finished image: a tqdm bar on standard error, when tqdm is installed. By
    default only on a terminal, and only once the batch has taken a second."""
    try:
        from tqdm import tqdm  # type: ignore[import]
    except ImportError:
        progress = False
    if progress is False:
        yield lambda: None
        return
    with tqdm(total=total, unit="image", disable=None if progress is None else False,
              delay=1.0 if progress is None else 0.0) as bar:
        yield bar.update


def _reported(results: Generator[ImageResult, None, None], total: int,
              progress: Optional[bool]) -> Iterator[ImageResult]:
    with _progress(total, progress) as tick, contextlib.closing(results):
        for result in results:
            tick()
            yield result


def _as_finder(template: Union[ImageLike, Finder], options: dict[str, Any]) -> Finder:
    if not isinstance(template, Finder):
        return Finder(template, **options)
    if options:
        raise TypeError(f"a Finder carries its own options; got {', '.join(sorted(options))} as well")
    return template


def match_as_completed(images: Iterable[ImageLike], template: Union[ImageLike, Finder], k: Optional[int] = 1, *,
                       max_overlap: float = MAX_OVERLAP, region: Optional[Region] = None,
                       timeout: Optional[float] = None, client: Any = None, progress: Optional[bool] = None,
                       **options: Any) -> Iterator[ImageResult]:
    """Up to k matches of `template` in each image (k None: all that reach the Finder's
    min_score), at distinct places as Finder.find_all's with max_overlap (none where nothing
    reaches min_score; with their centres in `region` of every image, when given; a search
    longer than `timeout` seconds is that image's error), yielded
    as each image finishes (in input order in this process, in any order on a cluster); each
    result names its image.

    template: an image or path with Finder options (rotation, metric, ...), or a Finder.
    client: a distributed.Client to match on its cluster; None matches in this process, one
    image after another (parallel=True spreads each match over this machine's cores). On a
    cluster a task carries images of up to a million pixels in all (files sized by their
    header), at least four tasks per worker thread; larger images go one to a task. A task's
    images are yielded together when it finishes; an image that fails fails alone.
    progress: a progress bar; None (the default) shows one on a terminal once the batch has
    taken a second; it needs tqdm.
    """
    finder = _as_finder(template, options)
    if k is not None:
        check_count("k", k)
    check_timeout(timeout)
    ask = _Ask(k, check_max_overlap(max_overlap), check_region(region), timeout)
    batch = list(images)
    paths = [os.fsdecode(image) if isinstance(image, (str, os.PathLike)) else None for image in batch]
    results = _in_process(finder, batch, paths, ask) if client is None else _on_cluster(client, finder, batch, paths, ask)
    return _reported(results, len(batch), progress)


def match_many(images: Iterable[ImageLike], template: Union[ImageLike, Finder], k: Optional[int] = 1, *,
               max_overlap: float = MAX_OVERLAP, region: Optional[Region] = None, timeout: Optional[float] = None,
               client: Any = None, progress: Optional[bool] = None, **options: Any) -> List[ImageResult]:
    """Up to k matches of `template` in each image, best first, or the error for that image:
    one result per image, in input order. Arguments as for match_as_completed."""
    return sorted(match_as_completed(images, template, k, max_overlap=max_overlap, region=region, timeout=timeout,
                                     client=client, progress=progress, **options),
                  key=lambda result: result.index)
