"""The `quillet` command line: find a template in a scene, print the matches, draw them."""
from __future__ import annotations

import argparse
import json
import sys
from typing import List, NoReturn, Optional

import quillet


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"quillet: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quillet", description="Find where, and at which angle, a template appears in a scene.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    match = commands.add_parser("match", help="find TEMPLATE in SCENE (PNG or JPEG files)")
    match.add_argument("scene")
    match.add_argument("template")
    match.add_argument("--rotation", action="store_true", help="search angles too")
    match.add_argument("--metric", choices=["zncc", "ssd"], default="zncc")
    match.add_argument("--top", type=int, default=1, metavar="K", help="report up to K matches (default 1)")
    match.add_argument("--min-score", type=float, metavar="S", help="keep only matches scoring at least S")
    match.add_argument("--parallel", action="store_true", help="use every core")
    match.add_argument("--json", action="store_true", help="print JSON instead of a table")
    match.add_argument("--draw", metavar="OUT.png", help="write the scene with the matches drawn on it")
    return parser


def _table(matches: List[quillet.Match]) -> str:
    lines = [f"{'#':>3} {'x':>9} {'y':>9} {'angle':>8} {'score':>9}"]
    for i, m in enumerate(matches, 1):
        lines.append(f"{i:>3} {m.x:>9.2f} {m.y:>9.2f} {m.angle_deg:>8.2f} {m.score:>9.4f}")
    return "\n".join(lines)


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.top < 1:
            raise ValueError(f"--top must be at least 1, not {args.top}")
        options = {} if args.min_score is None else {"min_score": args.min_score}
        scene = quillet.load_image(args.scene)
        finder = quillet.Finder(quillet.load_image(args.template), rotation=args.rotation, metric=args.metric,
                                parallel=args.parallel, **options)
        matches = finder.find_all(scene, args.top)
        if args.draw:
            from PIL import Image  # type: ignore[import]

            Image.fromarray(quillet.draw(scene, matches)).save(args.draw)
    except (OSError, ValueError, TypeError, RuntimeError) as exc:
        print(f"quillet: error: {exc}", file=sys.stderr)
        return 1
    if args.json:
        print(json.dumps([{"x": m.x, "y": m.y, "angle_deg": m.angle_deg, "score": m.score, "center": list(m.center),
                           "corners": m.corners().tolist()} for m in matches]))
    else:
        print(_table(matches))
    return 0


if __name__ == "__main__":
    sys.exit(main())
