"""The `quillet` command line: find a template in a scene, print the matches, draw them; or find it
in many images, one JSON line per image. `search_flags` writes a search as its options, for
whatever prints a command that repeats one."""
from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
from typing import TYPE_CHECKING, Any, Dict, List, NoReturn, Optional, Set, Tuple, Type

import numpy as np

import quillet
from quillet.finder import OWN_SETTINGS
from quillet.images import image_names
from quillet.overlap import MAX_OVERLAP

if TYPE_CHECKING:
    from collections.abc import Iterator


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"quillet: error: {message}\n")


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


def _region(args: argparse.Namespace) -> Optional[Tuple[int, int, int, int]]:
    if args.region is None:
        return None
    x, y, w, h = args.region
    return x, y, w, h


def _port(text: str) -> int:
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be from 0 to 65535: {value}")
    return value


def _top(text: str) -> Optional[int]:
    """--top: a count, or "all" (None) for every match that reaches --min-score."""
    return None if text == "all" else _count(text)


# The settings that are pairs of numbers, and their options; every other setting's option is
# its name with dashes.
_PAIR_FLAGS = {"angle_range": "--angles", "scale_range": "--scale"}


def _flag(name: str) -> str:
    return _PAIR_FLAGS.get(name, "--" + name.replace("_", "-"))


def _number(value: float) -> str:
    """A number as the command line reads it back exactly, without an exponent, which argparse
    would take for an option after a minus sign."""
    return str(value) if isinstance(value, int) else np.format_float_positional(value, trim="-")


def search_flags(settings: Dict[str, Any], k: Optional[int] = 1, max_overlap: float = MAX_OVERLAP) -> List[str]:
    """The options of `quillet match` and `match-many` that search as find_all(k, max_overlap)
    of a Finder with these settings (Finder keywords, as Finder.settings holds them): one per
    setting, in their order, then --top, and --max-overlap unless it is the default. A setting
    of None, which no option spells, is left out: it is the default of every setting that takes it."""
    flags: List[str] = []
    for name, value in settings.items():
        flag = _flag(name)
        if value is None:
            continue
        if isinstance(value, bool):
            flags.append(flag if value else "--no-" + flag[2:])
        elif isinstance(value, (tuple, list)):
            flags += [flag, *(_number(v) for v in value)]
        elif isinstance(value, (int, float)):
            flags.append(f"{flag}={_number(value)}")
        else:
            flags.append(f"{flag}={value}")
    flags += ["--top", "all" if k is None else str(k)]
    if max_overlap != MAX_OVERLAP:
        flags.append(f"--max-overlap={_number(max_overlap)}")
    return flags


def _add_settings(parser: argparse.ArgumentParser) -> None:
    """An option for every setting a Finder takes, from the extension's own table; an option
    not given leaves the setting at its default."""
    settings = parser.add_argument_group("search settings")
    settings.add_argument("--model", metavar="FILE.qtm",
                          help="the template, mask and settings of a model file (saved by Finder.save) in place of "
                               "TEMPLATE; settings given here replace the model's")
    settings.add_argument("--mask", metavar="FILE", default=argparse.SUPPRESS,
                          help="an image of the template's size, non-zero where a template pixel counts (by default, a "
                               "template with transparency counts its pixels of alpha 128 or more)")
    settings.add_argument(_flag("rotation"), action=argparse.BooleanOptionalAction, dest="rotation",
                          default=argparse.SUPPRESS, help="search angles too")
    settings.add_argument(_flag("angle_range"), nargs=2, type=float, metavar=("LO", "HI"), dest="angle_range",
                          default=argparse.SUPPRESS, help="with --rotation, search and report only the angles from LO to "
                                                          "HI degrees")
    settings.add_argument(_flag("scale_range"), nargs=2, type=float, metavar=("LO", "HI"), dest="scale_range",
                          default=argparse.SUPPRESS, help="search the template's sizes from LO to HI times its own too")
    settings.add_argument(_flag("scale_step"), type=float, metavar="X", dest="scale_step", default=argparse.SUPPRESS,
                          help="with --scale, the ratio less 1 between neighbouring scales (default: one pixel at the "
                               "template's edge)")
    for name, default, doc, choices in quillet.SETTINGS:
        flag = _flag(name)
        shown = "none" if default == -math.inf else format(default, ".7g") if isinstance(default, float) else default
        common: Dict[str, Any] = dict(dest=name, default=argparse.SUPPRESS,
                                      help=doc if default is None else f"{doc} (default: {shown})")
        if isinstance(default, bool):
            settings.add_argument(flag, action=argparse.BooleanOptionalAction, **common)
        elif isinstance(default, int) or default is None:
            settings.add_argument(flag, type=_count, metavar="N", **common)
        elif isinstance(default, float):
            settings.add_argument(flag, type=float, metavar="X", **common)
        else:
            settings.add_argument(flag, choices=choices, **common)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quillet", description="Find where, and at which angle, a template appears in a scene.")
    search = _Parser(add_help=False)
    search.add_argument("--top", type=_top, default=1, metavar="K|all",
                        help="report up to K matches, or all that reach --min-score (default 1)")
    search.add_argument("--region", type=int, nargs=4, metavar=("X", "Y", "W", "H"),
                        help="report only matches whose centre lies in this rectangle of the scene")
    search.add_argument("--timeout", type=float, metavar="SECONDS",
                        help="give up on a scene whose search takes longer (an error for that scene)")
    search.add_argument("--max-overlap", type=float, default=0.5, metavar="F",
                        help="report no match whose outline shares more than the fraction F of the smaller one with "
                             "a better match's (default 0.5)")
    _add_settings(search)
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    match = commands.add_parser("match", parents=[search], help="find TEMPLATE in SCENE (image files)")
    match.add_argument("scene")
    match.add_argument("template", nargs="?")
    match.add_argument("--json", action="store_true", help="print JSON instead of a table")
    match.add_argument("--draw", metavar="OUT.png", help="write the scene with the matches drawn on it")
    many = commands.add_parser("match-many", parents=[search],
                               help="find TEMPLATE in each image (files, or folders of them), one JSON line per "
                                    "image as it finishes")
    many.add_argument("template", help="the template image (with --model, the first of the images)")
    many.add_argument("images", nargs="*", metavar="IMAGE|FOLDER",
                      help="image files, and folders whose image files (PNG, JPEG, BMP, TIFF and WebP, by their "
                           "extension) are matched in the order of their names")
    where = many.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="match on the Dask cluster of this scheduler")
    where.add_argument("--workers", type=int, metavar="N", help="match on a local Dask cluster of N worker processes")
    many.add_argument("--out", metavar="RESULTS.jsonl", help="write the lines to this file instead of standard output")
    many.add_argument("--resume", action="store_true", help="keep the lines already in --out and skip their images")
    many.add_argument("--no-progress", action="store_true", help="no progress bar")
    ui = commands.add_parser("ui", help="a web page on this machine to cut, mask and tune a template by hand, see its "
                                        "matches and export what reproduces them")
    ui.add_argument("paths", nargs="*", metavar="IMAGE|FOLDER", help="images, and folders of images, to pick from")
    ui.add_argument("--port", type=_port, default=0, help="the port to serve on (default 0: any free one)")
    ui.add_argument("--host", help="serve on this address instead of 127.0.0.1, where other machines may reach it")
    ui.add_argument("--open", action="store_true", help="open the page in a web browser")
    ui.add_argument("--max-upload", type=float, default=256, metavar="MB",
                    help="refuse uploads larger than this many megabytes (default 256)")
    return parser


def _table(matches: List[quillet.Match], scaled: bool) -> str:
    """One line per match; a scale column when scales were searched."""
    lines = [f"{'#':>3} {'x':>9} {'y':>9} {'angle':>8} {'score':>9}" + (f" {'scale':>7}" if scaled else "")]
    for i, m in enumerate(matches, 1):
        lines.append(f"{i:>3} {m.x:>9.2f} {m.y:>9.2f} {m.angle_deg:>8.2f} {m.score:>9.4f}" + (f" {m.scale:>7.4f}" if scaled else ""))
    return "\n".join(lines)


# What the command line reports as a one-line error: bad input, bad files.
_USER_ERRORS: Tuple[Type[Exception], ...] = (OSError, ValueError, TypeError)
# The exit status of a match that finds nothing above --min-score: an answer, not an error.
NOT_FOUND = 3


def _finder(args: argparse.Namespace) -> quillet.Finder:
    """The Finder the arguments describe: TEMPLATE with the settings given, or the model file
    with those replaced."""
    names = [*OWN_SETTINGS, *(name for name, *_ in quillet.SETTINGS)]
    options = {name: getattr(args, name) for name in names if hasattr(args, name)}
    for pair in ("angle_range", "scale_range"):
        if pair in options:
            options[pair] = tuple(options[pair])
    model = None if args.model is None else quillet.Finder.load(args.model)
    kept = -math.inf if model is None else model.settings["min_score"]
    if args.top is None and options.get("min_score", kept) == -math.inf:
        raise ValueError("--top all needs --min-score")
    if model is None:
        return quillet.Finder(args.template, **options)
    if not options:
        return model
    given: Dict[str, Any] = {"mask": model.mask, **model.settings, **options}
    return quillet.Finder(model.template, **given)


def _match(args: argparse.Namespace) -> int:
    try:
        if (args.model is None) == (args.template is None):
            raise ValueError("give either TEMPLATE or --model, not both" if args.template else "give TEMPLATE or --model")
        finder = _finder(args)
        scene = quillet.load_image(args.scene)
        matches = finder.find_all(scene, args.top, max_overlap=args.max_overlap, region=_region(args), timeout=args.timeout)
        if args.draw:
            from PIL import Image  # type: ignore[import]

            Image.fromarray(quillet.draw(scene, matches)).save(args.draw)
    except _USER_ERRORS as exc:
        print(f"quillet: error: {exc}", file=sys.stderr)
        return 1
    if args.json:
        print(json.dumps([m.to_dict() for m in matches]))
    elif matches:
        print(_table(matches, finder.scale_range is not None))
    if not matches:
        why = "--top 0 asks for none" if args.top == 0 else quillet.NotFound(finder.settings["min_score"])
        print(f"quillet: {why}", file=sys.stderr)
        return NOT_FOUND
    return 0


def _images(paths: List[str]) -> List[str]:
    """The images the paths name: files as given, and for each folder its image files (see
    quillet.images.image_names), in name order."""
    images: List[str] = []
    for path in paths:
        if not os.path.isdir(path):
            images.append(path)
            continue
        names = image_names(path)
        if not names:
            raise ValueError(f"the folder {path} holds no PNG, JPEG, BMP, TIFF or WebP file")
        images += [os.path.join(path, name) for name in names]
    return images


def _same_file(path: str) -> str:
    """One spelling per file, so that ./a.png and a.png are one image."""
    return os.path.realpath(path)


def _recorded_images(path: str) -> Set[str]:
    """The images that already have a line in the results file, as _same_file spells them. A
    last line cut short by an interruption is removed, so that the lines appended after it
    stay whole."""
    names: Set[str] = set()
    try:
        results = open(path, "rb+")
    except FileNotFoundError:
        return names
    with results:
        whole = 0
        for line in results:
            if not line.endswith(b"\n"):
                break
            whole += len(line)
            with contextlib.suppress(ValueError):
                record = json.loads(line)
                if isinstance(record, dict) and isinstance(record.get("image"), str):
                    names.add(_same_file(record["image"]))
        results.truncate(whole)
    return names


@contextlib.contextmanager
def _dask_client(args: argparse.Namespace) -> Iterator[Any]:
    """A client of the cluster the arguments name, or None to match in this process."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise ValueError("--scheduler and --workers need Dask's distributed package") from None
    with contextlib.ExitStack() as stack:
        if args.workers is not None:
            if args.workers < 1:
                raise ValueError(f"--workers must be at least 1, not {args.workers}")
            cluster = stack.enter_context(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True))
            yield stack.enter_context(Client(cluster))
        else:
            yield stack.enter_context(Client(args.scheduler))


def _match_many(args: argparse.Namespace) -> int:
    failed = total = 0
    try:
        if args.resume and not args.out:
            raise ValueError("--resume needs --out")
        if args.model is not None:
            args.images.insert(0, args.template)
        elif not args.images:
            raise ValueError("give at least one image or folder after TEMPLATE")
        finder = _finder(args)
        done = _recorded_images(args.out) if args.resume else set()
        images = [image for image in _images(args.images) if _same_file(image) not in done]
        with contextlib.ExitStack() as stack:
            client = stack.enter_context(_dask_client(args))
            out = stack.enter_context(open(args.out, "a" if args.resume else "w")) if args.out else sys.stdout
            for result in quillet.match_as_completed(images, finder, args.top, max_overlap=args.max_overlap,
                                                     region=_region(args),
                                                     timeout=args.timeout, client=client,
                                                     progress=False if args.no_progress else None):
                out.write(json.dumps(result.to_dict()) + "\n")
                out.flush()
                total += 1
                failed += result.error is not None
    except _USER_ERRORS as exc:
        print(f"quillet: error: {exc}", file=sys.stderr)
        return 1
    if failed:
        print(f"quillet: {failed} of {total} images failed", file=sys.stderr)
        return 1
    return 0


def _ui(args: argparse.Namespace) -> int:
    try:
        from quillet.ui.server import serve
    except ImportError as exc:
        print(f"quillet: error: quillet ui needs aiohttp and Pillow ({exc})", file=sys.stderr)
        return 1
    try:
        serve(args.paths, host=args.host, port=args.port, open_browser=args.open, max_upload=int(args.max_upload * 2**20))
    except _USER_ERRORS as exc:
        print(f"quillet: error: {exc}", file=sys.stderr)
        return 1
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    commands = {"match": _match, "match-many": _match_many, "ui": _ui}
    try:
        return commands[args.command](args)
    except KeyboardInterrupt:
        print("quillet: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
