"""Batches: one template in many images, in this process and on a local Dask cluster of two
worker processes; the match-many command line."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

import quillet
from quillet.cli import main
from support.scenes import paste_turned, textured

PART = textured(90, 90, seed=99)[30:54, 20:52].copy()  # 24 x 32
COUNT, UNREADABLE = 40, 13


def placement(i):
    return 7 + (i * 37) % 90, 5 + (i * 23) % 60


@pytest.fixture(scope="module")
def scenes(tmp_path_factory):
    """COUNT small scenes with PART pasted at placement(i), as PNG files; number UNREADABLE is
    not a PNG."""
    folder = tmp_path_factory.mktemp("scenes")
    paths = []
    for i in range(COUNT):
        path = folder / f"scene{i:02}.png"
        if i == UNREADABLE:
            path.write_bytes(b"\x89PNG\r\n\x1a\n truncated")
        else:
            scene = textured(96, 128, seed=i)
            x, y = placement(i)
            scene[y:y + PART.shape[0], x:x + PART.shape[1]] = PART
            Image.fromarray(scene).save(path)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def part_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("part") / "part.png"
    Image.fromarray(PART).save(path)
    return str(path)


@pytest.fixture(scope="module")
def in_process(scenes):
    return quillet.match_many(scenes, PART, 2)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            yield client


def bits(results):
    """Everything in the results, each float as its exact bits."""
    return [(r.index, r.path, r.error, [tuple(v.hex() for v in (m.x, m.y, m.angle_deg, m.score)) + (m.width, m.height)
                                        for m in r.matches]) for r in results]


def test_each_scene_gets_its_part_and_the_unreadable_file_alone_an_error(scenes, in_process):
    assert [(r.index, r.path) for r in in_process] == list(enumerate(scenes))
    for i, result in enumerate(in_process):
        if i == UNREADABLE:
            assert result.matches == () and result.error.startswith(f"cannot read {result.path!r}: PNG decoder")
        else:
            best, second = result.matches
            assert result.error is None and (round(best.x), round(best.y), best.score) == (*placement(i), 1.0)
            assert second.score < best.score and (best.width, best.height) == (32, 24)


@pytest.mark.parametrize(
    "image, error",
    [
        (np.zeros((40, 50), np.float32), "scene holds float32 pixels"),
        (np.zeros((2, 40, 50), np.uint8), "scene must be 2-D gray or (h, w, 3 or 4) colour, not of shape (2, 40, 50)"),
        (np.zeros((10, 10), np.uint8), "the template (32x24) is larger than the scene (10x10)"),
        ("no/such/file.png", "[Errno 2] No such file or directory: 'no/such/file.png'"),
        (42, "scene must be an image array or a path, not int"),
        (None, "scene must be an image array or a path, not NoneType"),
    ],
    ids=["float", "3-D", "smaller_than_template", "missing_file", "not_an_image", "none"],
)
def test_a_bad_image_is_reported_for_itself_between_good_ones(image, error):
    scene = textured(60, 80, seed=1)
    scene[10:34, 20:52] = PART
    colour = np.dstack([scene] * 3)
    first, bad, last = quillet.match_many([scene, image, colour], PART)
    assert first.matches == last.matches and (round(first.matches[0].x), round(first.matches[0].y)) == (20, 10)
    assert bad.matches == () and bad.error.startswith(error) and bad.path == (image if isinstance(image, str) else None)


def test_rotation_and_a_finder_as_the_template():
    scene = textured(80, 100, seed=4)
    paste_turned(scene, PART, 50, 30, 40.0)
    finder = quillet.Finder(PART, rotation=True)
    [with_options], [with_finder] = (quillet.match_many([scene], t, **o) for t, o in [(PART, {"rotation": True}), (finder, {})])
    assert with_options == with_finder
    m = with_finder.matches[0]
    assert (round(m.x), round(m.y), round(m.angle_deg)) == (50, 30, 40) and m.score > 0.99


@pytest.mark.parametrize(
    "template, k, options, exception, message",
    [
        (PART, -1, {}, ValueError, "k must not be negative, not -1"),
        (PART, 1, {"beam_width": 0}, ValueError, "invalid config: beam_width must be at least 1"),
        (PART.astype(np.int16), 1, {}, TypeError, "template must hold uint8 or uint16 pixels, not int16"),
        (quillet.Finder(PART), 1, {"rotation": True}, TypeError, "a Finder carries its own options; got rotation"),
    ],
)
def test_arguments_of_the_whole_batch_fail_at_the_call(template, k, options, exception, message):
    with pytest.raises(exception, match=message):
        quillet.match_as_completed([PART], template, k, **options)


@pytest.mark.parametrize("progress, has_tqdm, bar", [(True, True, True), (None, True, False), (False, True, False),
                                                     (True, False, False)])
def test_progress_bar_on_request_and_only_with_tqdm(monkeypatch, capsys, progress, has_tqdm, bar):
    if not has_tqdm:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails
    else:
        pytest.importorskip("tqdm")
    results = quillet.match_many([PART] * 3, PART, progress=progress)
    assert len(results) == 3
    assert ("3/3" in capsys.readouterr().err) == bar  # standard error is no terminal here


def test_cluster_gives_the_same_bits_and_compiles_once_per_worker(client, scenes, in_process):
    def compiles():
        return quillet.batch._unpickled_finder.cache_info().misses

    before = client.run(compiles)
    on_cluster = quillet.match_many(scenes, PART, 2, client=client)
    assert bits(on_cluster) == bits(in_process)
    assert all(client.run(compiles)[w] - before[w] <= 1 for w in before)


def textured_with_part(height, width, seed, x, y):
    scene = textured(height, width, seed=seed)
    scene[y:y + PART.shape[0], x:x + PART.shape[1]] = PART
    return scene


@pytest.fixture(scope="module")
def mixed(scenes, tmp_path_factory):
    """Small and large images, paths and arrays, some bad, with the tasks a two-thread cluster
    should carry them in: small ones two to a task (at least four tasks per thread for twelve
    images), the large ones and the file whose header cannot be read each alone."""
    folder = tmp_path_factory.mktemp("mixed")
    large_file, whole, cut_file = (str(folder / name) for name in ("large.png", "whole.png", "cut.png"))
    Image.fromarray(textured_with_part(1000, 1000, 7, 900, 40)).save(large_file)  # 1,000,000 pixels
    Image.fromarray(textured(96, 128, seed=8)).save(whole)
    data = open(whole, "rb").read()
    with open(cut_file, "wb") as cut:
        cut.write(data[:len(data) // 2])  # its header reads, its pixels do not
    images = [scenes[0], np.dstack([np.asarray(Image.open(scenes[1]))] * 3), np.zeros((10, 10), np.uint8), scenes[3],
              textured_with_part(1100, 1000, 6, 30, 1000), scenes[5], cut_file, scenes[7], large_file,
              scenes[UNREADABLE], scenes[10], np.asarray(Image.open(scenes[11]))]
    tasks = [(0, 1), (2, 3), (4, 4), (5, 6), (7, 7), (8, 8), (9, 9), (10, 11)]
    return images, tasks


@pytest.mark.parametrize("timeout", [None, 1e-9], ids=["no_timeout", "every_search_times_out"])
def test_cluster_carries_small_images_together_and_gives_each_its_own_result(client, mixed, timeout, capsys):
    distributed = pytest.importorskip("distributed")
    images, tasks = mixed
    expected = quillet.match_many(images, PART, 2, timeout=timeout)
    with distributed.get_task_stream(client) as stream:
        on_cluster = quillet.match_many(images, PART, 2, timeout=timeout, client=client, progress=True)
    assert bits(on_cluster) == bits(expected) and f"{len(images)}/{len(images)}" in capsys.readouterr().err
    ran = sorted(tuple(int(i) for i in task["key"].rsplit("-", 2)[1:]) for task in stream.data
                 if task["key"].startswith("quillet-match-"))
    assert ran == tasks
    errors = [i for i, r in enumerate(expected) if r.error is not None]
    if timeout is None:
        assert errors == [2, 6, 9]
        large = [on_cluster[i].matches[0] for i in (4, 8)]
        assert [(round(m.x), round(m.y), m.score) for m in large] == [(30, 1000, 1.0), (900, 40, 1.0)]
    else:
        assert errors == list(range(len(images)))
        assert {on_cluster[i].error for i in (0, 1, 4, 8)} == {"the search took longer than timeout=1e-09 s"}


def test_cluster_streams_each_image_once(client, mixed):
    images, _ = mixed
    indices = [result.index for result in quillet.match_as_completed(images, PART, client=client, progress=False)]
    assert sorted(indices) == list(range(len(images)))


@pytest.mark.parametrize(
    "pixels, threads, tasks",
    [
        ([], 2, []),
        ([None, 5, 5, 2_000_000, 5], 1, [[0], [1, 2], [3], [4]]),
        ([0] * 5, 0, [[0, 1], [2, 3], [4]]),
        ([300_000] * 8, 1, [[0, 1], [2, 3], [4, 5], [6, 7]]),
        ([300_000] * 40, 1, [[3 * t, 3 * t + 1, 3 * t + 2] for t in range(13)] + [[39]]),
        ([999_999, 1, 1] * 4, 1, [[0, 1], [2, 3], [4, 5], [6, 7], [8, 9], [10, 11]]),
        ([576] * 100, 2, [list(range(13 * t, min(13 * t + 13, 100))) for t in range(8)]),
    ],
    ids=["empty", "unknown_and_large_alone", "no_thread_known", "four_per_thread", "million_pixels",
         "exactly_a_million", "tiny"],
)
def test_chunks_carry_up_to_a_million_pixels_in_at_least_four_tasks_per_thread(pixels, threads, tasks):
    assert quillet.batch._chunks(pixels, threads) == tasks


class Unloadable:
    """Fails where it is unpickled: data that a worker could not load."""

    def __reduce__(self):
        return int, ("not an image",)


def test_errors_name_files_as_given_in_process_and_on_a_cluster_alike(client, scenes, monkeypatch, tmp_path):
    """Workers read files by their absolute path, as this process does; every error names the
    file as it was given."""
    monkeypatch.chdir(tmp_path)
    odd = "it's a \u00e9 name.png"
    (tmp_path / odd).write_bytes(b"\x89PNG\r\n\x1a\n truncated")
    unreadable = os.path.relpath(scenes[UNREADABLE])
    images = [unreadable, "./" + odd, odd, "no/such/file.png", str(tmp_path / odd), os.path.relpath(scenes[0])]
    in_process = quillet.match_many(images, PART)
    assert bits(quillet.match_many(images, PART, client=client)) == bits(in_process)
    assert [r.error.split(": ")[0] for r in in_process[:3]] == [f"cannot read {name!r}" for name in images[:3]]
    assert in_process[3].error == "[Errno 2] No such file or directory: 'no/such/file.png'"
    assert in_process[4].error.startswith(f"cannot read {str(tmp_path / odd)!r}: ")
    assert in_process[5].error is None and in_process[5].matches[0].score == 1.0


def test_cluster_takes_arrays_and_relative_paths_and_refuses_other_images_itself(client, scenes, monkeypatch):
    monkeypatch.chdir(os.path.dirname(scenes[0]))
    images = [os.path.basename(scenes[0]), np.dstack([np.asarray(Image.open(scenes[1]))] * 3),
              np.zeros((3, 3), np.float64), Unloadable()]
    assert bits(quillet.match_many(images, PART, client=client)) == bits(quillet.match_many(images, PART))


def tasks_on(client, worker):
    return client.run_on_scheduler(
        lambda dask_scheduler: sum(str(ts.key).startswith("quillet-") for ts in dask_scheduler.workers[worker].processing))


def batch_losing_a_worker(client, scenes):
    """The results of a batch during which a worker dies holding some of its tasks (images, or
    the template they all need). The victim is stopped before the batch, so the tasks the
    scheduler hands it stay unfinished until it is killed."""
    victim, pid = next(iter(client.run(os.getpid).items()))
    os.kill(pid, signal.SIGSTOP)
    try:
        stream = quillet.match_as_completed(scenes, PART, 2, client=client)
        for _ in range(600):
            if tasks_on(client, victim):
                break
            time.sleep(0.05)
        assert tasks_on(client, victim), "the scheduler handed the stopped worker no task"
    finally:
        os.kill(pid, signal.SIGKILL)
    return sorted(stream, key=lambda r: r.index)


def test_a_worker_killed_mid_batch_loses_no_result(client, scenes, in_process):
    assert bits(batch_losing_a_worker(client, scenes)) == bits(in_process)
    client.wait_for_workers(2, timeout=60)


def test_images_whose_tasks_are_cancelled_are_reported_as_such(client, scenes, in_process):
    """With both workers stopped no task can finish before the two carrying images 3 and 17
    are cancelled; every image they carry is reported cancelled, the others are matched."""
    distributed = pytest.importorskip("distributed")
    pids = list(client.run(os.getpid).values())
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        stream = quillet.match_as_completed(scenes, PART, 2, client=client)
        carried = {key: range(first, last + 1) for key in client.futures if str(key).startswith("quillet-match-")
                   for first, last in [map(int, str(key).rsplit("-", 2)[1:])]}
        doomed = [key for key, images in carried.items() if 3 in images or 17 in images]
        client.cancel([distributed.Future(key, client) for key in doomed])
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    results = sorted(stream, key=lambda r: r.index)
    cancelled = sorted(i for key in doomed for i in carried[key])
    assert len(doomed) == 2 and len(cancelled) > 2  # the tasks carry several images each
    assert [(r.index, r.path, r.error) for r in results if r.error == "cancelled"] == [(i, scenes[i], "cancelled")
                                                                                     for i in cancelled]
    assert bits(r for r in results if r.index not in cancelled) == bits(r for r in in_process if r.index not in cancelled)


def test_closing_a_stream_early_drops_its_tasks(client, scenes):
    stream = quillet.match_as_completed(scenes, PART, client=client)
    next(stream)
    stream.close()
    for _ in range(600):
        left = client.run_on_scheduler(lambda dask_scheduler: [k for k in dask_scheduler.tasks if "quillet" in str(k)])
        if not left:
            break
        time.sleep(0.05)
    assert left == []


def lines(path):
    return [json.loads(line) for line in open(path)]


def test_command_line_writes_a_line_per_image_and_resumes(scenes, part_file, tmp_path, capsys):
    out = tmp_path / "results.jsonl"
    assert main(["match-many", part_file, *scenes[:3], "--out", str(out), "--top", "2"]) == 0
    first = lines(out)
    assert [line["image"] for line in first] == scenes[:3]
    best = first[0]["matches"][0]
    assert (round(best["x"]), round(best["y"]), best["score"]) == (*placement(0), 1.0)
    assert len(first[1]["matches"]) == 2 and capsys.readouterr().err == ""
    # An interrupted run: its last line was cut short.
    out.write_text("".join(json.dumps(line) + "\n" for line in first[:2]) + '{"image": "' + scenes[2][:5])
    status = main(["match-many", part_file, *scenes, "--out", str(out), "--top", "2", "--resume"])
    assert status == 1 and capsys.readouterr().err == f"quillet: 1 of {COUNT - 2} images failed\n"
    resumed = lines(out)
    assert resumed[:2] == first[:2] and sorted(line["image"] for line in resumed) == sorted(scenes)
    assert resumed[2] == first[2]
    assert [line for line in resumed if "error" in line] == [
        {"image": scenes[UNREADABLE], "error": resumed[UNREADABLE]["error"]}]


def test_command_line_lines_are_the_results_to_dict(scenes, part_file, tmp_path):
    out = tmp_path / "results.jsonl"
    images = scenes[UNREADABLE - 1:UNREADABLE + 2]
    assert main(["match-many", part_file, *images, "--out", str(out), "--top", "2", "--rotation"]) == 1
    assert lines(out) == [r.to_dict() for r in quillet.match_many(images, part_file, 2, rotation=True)]
    assert [quillet.Match.from_dict(m) for m in lines(out)[0]["matches"]] == \
        list(quillet.Finder(part_file, rotation=True).find_all(images[0], 2))
    assert main(["match-many", part_file, *images, "--out", str(out), "--top", "0"]) == 1
    assert [line.get("matches") for line in lines(out)] == [[], None, []]


@pytest.fixture
def folder_of_scenes(scenes, tmp_path):
    """Three of the scenes as a folder's image files, beside what is not one: another file, a
    folder named like an image, a link to nowhere."""
    folder = tmp_path / "folder"
    folder.mkdir()
    for name, i in [("b.png", 1), ("A.PNG", 2), ("c.tif", 3)]:
        Image.open(scenes[i]).save(folder / name)
    (folder / "notes.txt").write_text("not an image")
    (folder / "d.png").mkdir()
    (folder / "e.png").symlink_to(folder / "missing.png")
    return folder


def test_command_line_takes_folders_of_images_in_name_order(folder_of_scenes, scenes, part_file, tmp_path):
    out = tmp_path / "results.jsonl"
    assert main(["match-many", part_file, scenes[0], str(folder_of_scenes), "--out", str(out)]) == 0
    found = [(line["image"], round(line["matches"][0]["x"]), round(line["matches"][0]["y"])) for line in lines(out)]
    assert found == [(scenes[0], *placement(0))] + [(os.path.join(str(folder_of_scenes), name), *placement(i))
                                                     for name, i in [("A.PNG", 2), ("b.png", 1), ("c.tif", 3)]]


def test_command_line_refuses_a_folder_without_images(part_file, tmp_path, capsys):
    empty = tmp_path / "empty"
    (empty / "sub.png").mkdir(parents=True)
    assert main(["match-many", part_file, str(empty)]) == 1
    assert capsys.readouterr().err == f"quillet: error: the folder {empty} holds no PNG, JPEG, BMP, TIFF or WebP file\n"


def test_command_line_on_a_cluster_of_its_own(scenes, part_file, tmp_path):
    pytest.importorskip("distributed")
    out = tmp_path / "results.jsonl"
    main(["match-many", part_file, *scenes[:4], "--workers", "2", "--out", str(out)])
    assert sorted(line["image"] for line in lines(out)) == scenes[:4]


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--resume"], "quillet: error: --resume needs --out\n"),
        (["--workers", "0"], "quillet: error: --workers must be at least 1, not 0\n"),
        (["--top", "all"], "quillet: error: --top all needs --min-score\n"),
        (["--max-overlap", "2"], "quillet: error: max_overlap must lie between 0 and 1, not 2.0\n"),
        (["--timeout", "0"], "quillet: error: timeout must be positive, not 0.0\n"),
    ],
)
def test_command_line_refuses_bad_input_in_one_line(scenes, part_file, capsys, extra, message):
    assert main(["match-many", part_file, scenes[1], *extra]) == 1
    assert capsys.readouterr().err == message


def test_command_line_takes_one_place_to_match(scenes, part_file, capsys):
    with pytest.raises(SystemExit) as exited:
        main(["match-many", part_file, scenes[1], "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"])
    assert exited.value.code == 2 and "not allowed with argument" in capsys.readouterr().err


def test_without_distributed_batches_run_in_process_and_cluster_options_say_so(monkeypatch, scenes, part_file, capsys):
    monkeypatch.setitem(sys.modules, "distributed", None)  # import fails
    assert [r.error is None for r in quillet.match_many(scenes[:2], PART)] == [True, True]
    assert main(["match-many", part_file, scenes[0], "--workers", "2"]) == 1
    assert capsys.readouterr().err == "quillet: error: --scheduler and --workers need Dask's distributed package\n"


def test_command_line_resumes_by_the_file_not_its_spelling(scenes, part_file, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(os.path.dirname(scenes[0]))
    names = [os.path.basename(path) for path in scenes[:3]]
    out = tmp_path / "results.jsonl"
    assert main(["match-many", part_file, *names[:2], "--out", str(out)]) == 0
    assert main(["match-many", part_file, *(f"./{name}" for name in names), "--out", str(out), "--resume"]) == 0
    assert [line["image"] for line in lines(out)] == [names[0], names[1], f"./{names[2]}"]


def test_ctrl_c_ends_match_many_with_one_line_and_status_130(scenes, part_file):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Every placement at every angle of 4000 images, about 25 ms each: minutes of work, still
    # running when the signal comes.
    many = [scenes[0], scenes[1]] * 2000
    command = [sys.executable, "-m", "quillet", "match-many", part_file, *many, "--rotation", "--max-levels", "1", "--no-progress"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env) as run:
        assert run.stdout.readline()  # matching has begun
        run.send_signal(signal.SIGINT)
        _, err = run.communicate(timeout=60)
    assert (run.returncode, err) == (130, "quillet: interrupted\n")
