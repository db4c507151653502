"""The interpreter lock released around the native reads and writes (calls overlap), writers
onto one target in threads and in processes, one writer hammered by several threads, a signal
that comes during a native call or while a write waits for another writer, and many calls
without memory growth."""
import fcntl
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from velto_support import STAGE_DIR, Morsel, Vector

ROWS = 2_000_000


@pytest.fixture(scope="module")
def big_morsel():
    return Morsel({"n": Vector(4, bytes(range(256)) * (ROWS * 8 // 256))})


@pytest.fixture(scope="module")
def big_image(vn, big_morsel):
    return vn.write_morsel(big_morsel, codec="zstd", zstd_level=1)


# Long enough that each call takes several switch intervals also on an idle machine, where a
# one-column read of big_image takes about 2 ms.
@pytest.fixture(scope="module")
def long_morsel():
    return Morsel({"n": Vector(4, bytes(range(256)) * (4 * ROWS * 8 // 256))})


@pytest.fixture(scope="module")
def long_image(vn, long_morsel):
    return vn.write_morsel(long_morsel, codec="zstd", zstd_level=1)


def ticks_during(call):
    """How often this thread ran while `call` ran in another thread: with the interpreter lock
    held for the whole native call it could not run at all."""
    span = {}

    def worker():
        span["start"] = time.perf_counter()
        call()
        span["end"] = time.perf_counter()

    ticks = []
    t = threading.Thread(target=worker)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    inside = [x for x in ticks if span["start"] < x < span["end"]]
    seconds = span["end"] - span["start"]
    # With the lock held, this thread could run only in switch intervals (0.5 ms) before the
    # native call began or after it ended; its ticks then cover a small part of the call.
    covered = (inside[-1] - inside[0]) / seconds if len(inside) > 1 else 0.0
    return len(inside), seconds, covered


@pytest.mark.parametrize("call", [
    lambda vn, m, data: vn.read_morsel(data, 0),
    lambda vn, m, data: vn.read_morsel(data, 0, ["n"]),
    lambda vn, m, data: vn.write_morsel(m, codec="zstd", zstd_level=3),
    lambda vn, m, data: _stream(vn, m),
], ids=["read_morsel", "read_morsel columns", "write_morsel", "VeltoWriter"])
def test_native_calls_release_the_lock(vn, long_morsel, long_image, call):
    # A loaded machine may starve this thread once, so three tries are allowed.
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)

    def shows_overlap(inside, seconds, covered):
        return seconds > 0.002 and inside > 100 and covered > 0.6

    try:
        tries = []
        for _ in range(3):
            tries.append(ticks_during(lambda: call(vn, long_morsel, long_image)))
            if shows_overlap(*tries[-1]):
                break
    finally:
        sys.setswitchinterval(old)
    assert any(shows_overlap(*t) for t in tries), tries


def _stream(vn, m):
    w = vn.VeltoWriter(codec="lz4")
    w.add_row_group(m)
    w.add_row_group(m)
    return w.finish()


def test_threads_read_one_image_at_once(vn, big_image):
    expected = vn.read_morsel(big_image, 0)["n"].data
    errors = []

    def reader():
        try:
            for _ in range(3):
                assert vn.read_morsel(big_image, 0)["n"].data == expected
                assert vn.read_metadata(big_image)["row_count"] == ROWS
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_threads_write_separate_files(vn, tmp_path):
    errors = []

    def writer(k):
        try:
            w = vn.VeltoWriter(read_acceleration=True)
            for g in range(20):
                w.add_row_group(Morsel({"k": Vector(4, [k] * 1000), "g": Vector(3, [g] * 1000)}))
            w.write_to(str(tmp_path / f"{k}.velto"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for k in range(6):
        data = (tmp_path / f"{k}.velto").read_bytes()
        assert len(vn.read_metadata(data)["row_groups"]) == 20
        assert set(vn.read_morsel(data, 19)["k"].to_list()) == {k}


def _writer_of_rows(vn, rows):
    w = vn.VeltoWriter()
    w.add_row_group(Morsel({"n": Vector(4, bytes(range(256)) * (rows * 8 // 256))}))
    return w


def test_threads_write_one_target_in_turns(vn, tmp_path):
    """Separate writers onto one target, started together: every write_to succeeds, and the
    target ends as one of their whole files."""
    target = str(tmp_path / "t.velto")
    rows = [64_000, 96_000, 128_000]
    for _ in range(4):
        writers = [_writer_of_rows(vn, r) for r in rows]
        start = threading.Barrier(len(writers))
        outcomes = []

        def write(w):
            start.wait()
            try:
                outcomes.append(w.write_to(target))
            except Exception as e:  # pragma: no cover - reported below
                outcomes.append(e)

        threads = [threading.Thread(target=write, args=(w,)) for w in writers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcomes) == sorted(w.nbytes for w in writers)
        assert vn.read_metadata((tmp_path / "t.velto").read_bytes())["row_count"] in rows
        assert os.listdir(tmp_path) == ["t.velto"]


def test_processes_write_one_target_in_turns(vn, tmp_path):
    """Two processes, started together, write one target five times each: every write_to
    succeeds, and the target ends as one of their whole files."""
    target = str(tmp_path / "t.velto")
    code = textwrap.dedent(f"""
        import sys
        from halvek.morsels.morsel import Morsel
        from halvek.vectors.vector import Vector
        from velto.velto_native import VeltoWriter
        rows = int(sys.argv[1])
        writers = []
        for _ in range(5):
            w = VeltoWriter()
            w.add_row_group(Morsel({{"n": Vector(4, bytes(range(256)) * (rows * 8 // 256))}}))
            writers.append(w)
        sys.stdin.read()  # the parent's close starts both at once
        for w in writers:
            w.write_to({target!r})
        """)
    env = dict(os.environ, PYTHONPATH=STAGE_DIR)
    rows = [64_000, 128_000]
    children = [subprocess.Popen([sys.executable, "-c", code, str(r)], stdin=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, text=True) for r in rows]
    for c in children:
        c.stdin.close()
    for c in children:
        assert c.wait(timeout=120) == 0, c.stderr.read()
        c.stderr.close()
    assert vn.read_metadata((tmp_path / "t.velto").read_bytes())["row_count"] in rows
    assert os.listdir(tmp_path) == ["t.velto"]


def test_one_writer_hammered_by_threads(vn, big_morsel):
    w = vn.VeltoWriter()
    small = Morsel({"n": Vector(4, list(range(1000)))})
    errors = []
    start = threading.Barrier(8)

    def adder():
        try:
            start.wait()
            for _ in range(25):
                w.add_row_group(small)
                assert w.nbytes >= 16
                assert w.row_group_count >= 1
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=adder) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert w.row_group_count == 200
    data = w.finish()
    meta = vn.read_metadata(data)
    assert len(meta["row_groups"]) == 200
    assert meta["row_count"] == 200 * 1000
    for g in (0, 100, 199):
        assert vn.read_morsel(data, g)["n"].to_list() == list(range(1000))


def test_concurrent_finishers_get_the_image_once(vn, big_morsel):
    w = vn.VeltoWriter()
    w.add_row_group(big_morsel)
    results = []
    start = threading.Barrier(6)

    def finisher():
        start.wait()
        try:
            results.append(w.finish())
        except vn.VeltoError as e:
            results.append(str(e))

    threads = [threading.Thread(target=finisher) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    images = [r for r in results if isinstance(r, bytes)]
    assert len(images) == 1
    assert results.count("Malformed: this VeltoWriter is already finished") == 5
    assert vn.read_metadata(images[0])["row_count"] == ROWS


class Interrupted(Exception):
    pass


def test_a_signal_during_a_native_call_is_handled_after_its_work(vn):
    # Python runs signal handlers between bytecodes, so a handler (Ctrl-C's among them) waits
    # for the native call to return, and the row group it interrupted has been added. Random
    # values at a high zstd level make a call of about half a second.
    noise = Morsel({"n": Vector(4, os.urandom(ROWS * 8))})
    w = vn.VeltoWriter(read_acceleration=True, codec="zstd", zstd_level=15)
    seen = []

    def handler(signum, frame):
        seen.append(w.row_group_count)
        raise Interrupted

    old = signal.signal(signal.SIGUSR1, handler)
    main = threading.get_ident()
    started = threading.Event()

    def interrupt():
        started.wait()
        time.sleep(0.02)
        signal.pthread_kill(main, signal.SIGUSR1)

    t = threading.Thread(target=interrupt)
    t.start()
    try:
        start = time.perf_counter()
        with pytest.raises(Interrupted):
            started.set()
            w.add_row_group(noise)
        seconds = time.perf_counter() - start
    finally:
        t.join()
        signal.signal(signal.SIGUSR1, old)
    assert seconds > 0.05, "the call ended before the signal came; this test needs a longer one"
    assert seen == [1]
    assert w.row_group_count == 1
    assert vn.read_metadata(w.finish())["row_count"] == ROWS


def test_ctrl_c_stops_a_write_to_that_waits_for_another_writer(vn, tmp_path):
    """A write_to that waits for another writer (one holding its temporary file's lock and not
    letting go, as a stopped one does) raises KeyboardInterrupt soon after Ctrl-C, with the
    target and the other writer's file as they were, and the writer finished as after any
    failed write_to."""
    target = tmp_path / "t.velto"
    temp = tmp_path / "t.velto.velto-partial"
    target.write_bytes(b"old")
    env = dict(os.environ, PYTHONPATH=STAGE_DIR)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, os, sys
        fd = os.open({str(temp)!r}, os.O_RDWR | os.O_CREAT, 0o600)
        os.write(fd, b"theirs")
        fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    writer = None
    try:
        assert holder.stdout.readline() == "held\n"
        writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
            from halvek.morsels.morsel import Morsel
            from halvek.vectors.vector import Vector
            from velto.velto_native import VeltoError, VeltoWriter
            w = VeltoWriter()
            w.add_row_group(Morsel({{"n": Vector(4, list(range(1000)))}}))
            print("ready", flush=True)
            try:
                w.write_to({str(target)!r})
                print("returned", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            try:
                w.finish()
            except VeltoError as e:
                print(e, flush=True)
            """)], stdout=subprocess.PIPE, text=True, env=env)
        assert writer.stdout.readline() == "ready\n"
        time.sleep(0.5)  # the write finds the other's file and waits for it
        sent = time.monotonic()
        writer.send_signal(signal.SIGINT)
        # A hang check, not a measure of speed: the write asks every few milliseconds.
        out, _ = writer.communicate(timeout=20)
        seconds = time.monotonic() - sent
        assert out.splitlines() == ["interrupted",
                                    "Malformed: this VeltoWriter is already finished"]
        assert seconds < 10, seconds
        assert target.read_bytes() == b"old"
        assert temp.read_bytes() == b"theirs"
        assert sorted(os.listdir(tmp_path)) == ["t.velto", "t.velto.velto-partial"]
        with open(temp, "rb") as f, pytest.raises(BlockingIOError):
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # the other writer still holds it
    finally:
        if writer is not None and writer.poll() is None:
            writer.kill()
            writer.wait()
        holder.stdin.close()
        holder.wait(timeout=20)
        holder.stdout.close()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


# Under AddressSanitizer freed memory waits in a quarantine, so resident size says nothing of
# leaks there (LeakSanitizer covers the C++ suites).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def flat(run, calls):
    if SANITIZED:
        pytest.skip("resident size is not a measure of leaks under AddressSanitizer")
    run(2000)  # warm up caches and allocator pools
    gc.collect()
    objects = len(gc.get_objects())
    before = rss_bytes()
    run(calls)
    gc.collect()
    growth = rss_bytes() - before
    assert growth < 8 * 2**20, f"RSS grew by {growth} bytes over {calls} calls"
    assert len(gc.get_objects()) - objects < 100


def test_read_morsel_many_times_without_growth(vn, image):
    columns = ["name", "id"]
    gc.collect()
    refs = (sys.getrefcount(image), sys.getrefcount(columns))

    def run(n):
        for _ in range(n):
            vn.read_morsel(image, 0, columns)
            vn.read_morsel(image, 0)

    flat(run, 50_000)
    assert (sys.getrefcount(image), sys.getrefcount(columns)) == refs


def test_failing_calls_many_times_without_growth(vn, image):
    def run(n):
        for _ in range(n):
            for call in (lambda: vn.read_morsel(image, 0, ["missing"]),
                         lambda: vn.read_morsel(b"", 0), lambda: vn.read_metadata(image[:-1])):
                try:
                    call()
                except vn.VeltoError:
                    pass

    flat(run, 30_000)


def test_write_morsel_many_times_without_growth(vn, morsel):
    gc.collect()
    refs = sys.getrefcount(morsel)

    def run(n):
        for _ in range(n):
            vn.write_morsel(morsel, read_acceleration=True, writer_tag="t")

    flat(run, 100_000)
    assert sys.getrefcount(morsel) == refs


def test_metadata_many_times_without_growth(vn, two_groups):
    def run(n):
        for _ in range(n):
            vn.read_metadata(two_groups)
            vn.read_row_group_metadata(two_groups, 1)

    flat(run, 50_000)
