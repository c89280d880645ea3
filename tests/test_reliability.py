"""A reader under real deployment habits and hostile input: dropped without close(), shared by
threads, closed from another thread, interrupted with Ctrl-C, inherited through fork(), given
credentials, bad options, bad URLs and a server whose frame never ends. Ctrl-C, fork and memory
are measured in processes of their own."""

from __future__ import annotations

import gc
import json
import logging
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from pathlib import Path
from urllib.parse import urlsplit

import pytest
from support.http_server import refused_port
from support.leaks import Resources

from vantle import Frame, StreamReader, open_stream
from vantle.errors import InvalidRuntimeOptionError, StreamSetupError
from vantle.pipeline_factories.custom import CustomPipelineFactory
from vantle.pipeline_factories.file import FilePipelineFactory
from vantle.pipeline_factories.http import HTTPPipelineFactory
from vantle.pipeline_factories.rtsp import RTSPPipelineFactory

pytestmark = [pytest.mark.network, pytest.mark.reliability, pytest.mark.timeout(90)]

TESTS = str(Path(__file__).parent)


@pytest.fixture(scope="module", autouse=True)
def warm_up(media_url):
    # The first streams of a process set up what lives for the process (thread pools, wake-up
    # descriptors): counts start after them.
    for _ in range(2):
        with open_stream(media_url("h264_mp4")) as stream:
            stream.read()


def run_child(script: str, *args: str, timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), TESTS, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


# ----- life cycle -----


def test_a_dropped_reader_is_collected_and_a_closed_one_stays_closed(media_url, http_server):
    url = media_url("h264_mp4")
    resources = Resources.take()
    readers = []
    for _ in range(10):
        reader = open_stream(url)
        reader.read()
        readers.append(weakref.ref(reader))
    del reader
    gc.collect()
    assert [r() for r in readers] == [None] * 10
    resources.assert_released()

    path = urlsplit(url).path
    reader = open_stream(url)
    reader.read()
    reader.close()
    requests = http_server.count(path)
    for attempt in (
        reader.read,
        reader.read_frame,
        lambda: next(iter(reader)),
        lambda: next(reader.frames()),
    ):
        with pytest.raises(StreamSetupError) as raised:
            attempt()
        assert raised.value.kind == "closed"
    assert http_server.count(path) == requests and reader.pipeline is None
    # open() is the way back.
    with reader.open():
        assert reader.read() is not None
    resources.assert_released(thread_slack=2)


# ----- threads -----


def test_threads_share_one_reader_each_frame_to_one_of_them(media, media_url):
    entry = media["h264_keyint30"]
    for _ in range(4):
        reader = open_stream(media_url(entry.name))
        indices, errors = [], []

        def consume(reader=reader, indices=indices, errors=errors):
            try:
                while True:
                    frame = reader.read_frame()
                    if frame is None:
                        return
                    indices.append(frame.index)
            except Exception as error:  # collected for the assertion below
                errors.append(error)

        threads = [threading.Thread(target=consume, daemon=True) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert [t.is_alive() for t in threads] == [False] * 4 and errors == []
        assert sorted(indices) == list(range(entry.frames))
        closer = threading.Thread(target=reader.close, daemon=True)
        closer.start()
        closer.join(10)
        assert not closer.is_alive()


def in_thread(call):
    """Runs `call` in a thread; the thread, and how and when the call ended."""
    outcome = {}

    def run():
        try:
            outcome["end"] = ("returned", call())
        except StreamSetupError as error:
            outcome["end"] = ("raised", error.kind)
        outcome["at"] = time.monotonic()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("wait", ["open", "read", "iteration", "reconnect back-off"])
def test_close_from_another_thread_ends_every_wait(wait, media, media_url, live_mjpeg_url, http_server):
    fast_camera = live_mjpeg_url.replace("fps=15", "fps=500")
    if wait == "open":
        reader = StreamReader(media_url("h264_mp4", fault="hang", seconds=20), timeout=20)
        call, expected = reader.open, ("raised", "closed")
    elif wait == "read":
        half = media["h264_ts"].size // 2
        reader = open_stream(media_url("h264_ts", fault="stall", after=half, seconds=20), frame_timeout=20)

        def call():
            while reader.read() is not None:
                pass

        expected = ("raised", "closed")
    elif wait == "iteration":
        reader = open_stream(fast_camera)

        def call():
            return sum(1 for _ in reader) > 0

        expected = ("returned", True)
    else:
        reader = open_stream(live_mjpeg_url + "&frames=3", reconnect=3, reconnect_backoff=20)

        def call():
            for _ in reader:
                pass

        expected = ("returned", None)  # an iteration ends
    requests = len(http_server.requests)
    thread, outcome = in_thread(call)
    time.sleep(1.0)  # well inside the wait
    closed_at = time.monotonic()
    reader.close()
    thread.join(5)
    assert not thread.is_alive() and outcome["end"] == expected
    assert outcome["at"] - closed_at < 0.5
    # Nothing was opened again (the open being waited for made the one request).
    assert len(http_server.requests) == requests + (wait == "open")
    assert reader.pipeline is None


def test_one_thread_can_serve_several_readers_without_blocking(media, media_url, http_server, live_mjpeg_url):
    # The pieces of a loop over many streams: a start that does not wait, a wake-up set from
    # GStreamer's threads, steps that take what came without blocking.
    wakeup = threading.Event()
    readers = {
        "file": StreamReader(media_url("h264_mp4")),
        "404": StreamReader(http_server.url("/status/404")),
        "camera": StreamReader(live_mjpeg_url + "&frames=5"),
    }
    streams = {name: reader._launch(wakeup) for name, reader in readers.items()}
    frames = {name: 0 for name in readers}
    outcomes = {}
    deadline = time.monotonic() + 30
    while len(outcomes) < len(readers) and time.monotonic() < deadline:
        assert wakeup.wait(10)
        wakeup.clear()
        for name, stream in streams.items():
            while name not in outcomes:
                try:
                    result = readers[name]._poll(stream)
                except StreamSetupError as error:
                    outcomes[name] = error.kind
                    break
                if result is None:
                    break
                if isinstance(result, Frame):
                    frames[name] += 1
                else:
                    outcomes[name] = "end"
    assert outcomes == {"file": "end", "404": "not-found", "camera": "disconnected"}
    assert frames == {"file": media["h264_mp4"].frames, "404": 0, "camera": 5}
    for reader in readers.values():
        reader.close()
        reader._give_turn()


# ----- Ctrl-C -----

CTRL_C_CHILD = """
import json, logging, sys, time
sys.path.insert(0, sys.argv[1])
from support.http_server import TestServer
from support.leaks import Resources
from support.media import Catalogue
from vantle import StreamReader, open_stream
from vantle.utils.gstreamer import Gst, Pipeline

media = Catalogue(on_missing=lambda reason: sys.exit(f"skip: {reason}"))
server = TestServer(max_stall=30)
ts = server.serve_file(media["h264_ts"].path)
server.jpeg_frames = media.jpeg_frames("live_jpeg")
with open_stream(server.url(ts)) as stream:
    stream.read()


class Ready(logging.Handler):
    def emit(self, record):
        if "reconnecting" in record.getMessage():
            print("waiting", flush=True)


logging.getLogger("vantle").addHandler(Ready())


def scenario(wait):
    # In a function: what it holds (its last frame, whose buffer pool has descriptors of its
    # own) goes with its frame.
    if wait == "open":
        print("waiting", flush=True)
        open_stream(server.url(ts, fault="hang", seconds=30), timeout=20)
    elif wait == "frame":
        half = media["h264_ts"].size // 2
        with open_stream(server.url(ts, fault="stall", after=half, seconds=30), frame_timeout=20) as stream:
            print("waiting", flush=True)  # the first half comes at once, then the wait
            for _ in stream:
                pass
    elif wait == "backoff":
        camera = server.url("/live.mjpg", fps=30, frames=3)
        with StreamReader(camera, reconnect=2, reconnect_backoff=20) as stream:
            for _ in stream:
                pass
    else:
        pipeline = Pipeline.from_launch_string("appsrc ! appsink", "never-plays")
        pipeline.set_state(Gst.State.PLAYING)
        print("waiting", flush=True)
        try:
            pipeline.wait_until_playing(20)
        finally:
            pipeline.set_state(Gst.State.NULL)


resources = Resources.take()
try:
    scenario(sys.argv[2])
    result = {"interrupted": False}
except KeyboardInterrupt:
    result = {"interrupted": True, "at": time.monotonic()}
try:
    resources.assert_released()
    result["released"] = True
except AssertionError as error:
    result["released"] = str(error)
print(json.dumps(result), flush=True)
server.close()
"""


@pytest.mark.parametrize("wait", ["open", "frame", "backoff", "wait_until_playing"])
def test_ctrl_c_interrupts_every_wait_and_releases_everything(wait):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CTRL_C_CHILD), TESTS, wait],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        ready, _, _ = select.select([child.stdout], [], [], 60)
        line = child.stdout.readline() if ready else ""
        if line.startswith("skip"):
            pytest.skip(line)
        assert line.strip() == "waiting", child.stderr.read() if not ready else line
        time.sleep(1.0)  # in the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    result = json.loads(out.strip().splitlines()[-1])
    assert result["interrupted"], err[-2000:]
    assert result["at"] - sent < 0.2 + 0.3  # the slices are 0.05 s; a margin for a busy machine
    assert result["released"] is True


# ----- fork -----

FORK_CHILD = """
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from support.http_server import TestServer
from support.media import Catalogue
from vantle import open_stream
from vantle.errors import StreamSetupError

media = Catalogue(on_missing=lambda reason: sys.exit(f"skip: {reason}"))
server = TestServer()
server.jpeg_frames = media.jpeg_frames("live_jpeg")
reader = open_stream(server.url("/live.mjpg", fps=30), frame_timeout=2)
reader.read()
pid = os.fork()
if pid == 0:
    calls = {}
    for name, call in [
        ("read", reader.read),
        ("open", reader.open),
        ("iterate", lambda: next(iter(reader))),
        ("close", reader.close),
        ("close again", reader.close),
    ]:
        started = time.monotonic()
        try:
            call()
            calls[name] = ["returned", time.monotonic() - started]
        except StreamSetupError as error:
            calls[name] = [error.kind, time.monotonic() - started]
    print(json.dumps(calls), flush=True)
    sys.exit(0)  # finalisers run: the reader's must leave GStreamer alone
started = time.monotonic()
frames = 0
for _ in reader:
    frames += 1
    if time.monotonic() - started > 3:
        break
child_pid, status = os.waitpid(pid, 0)
print(json.dumps({"frames": frames, "seconds": time.monotonic() - started, "status": status}), flush=True)
reader.close()
server.close()
"""


def test_a_forked_child_gets_clear_errors_and_the_parent_reads_on():
    child = run_child(FORK_CHILD, timeout=60)
    if child.stdout.startswith("skip"):
        pytest.skip(child.stdout)
    assert child.returncode == 0, child.stderr[-3000:]
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    calls = next(line for line in lines if "read" in line)
    parent = next(line for line in lines if "frames" in line)
    assert {name: kind for name, (kind, _) in calls.items()} == {
        "read": "forked",
        "open": "forked",
        "iterate": "forked",
        "close": "returned",
        "close again": "returned",
    }
    assert all(seconds < 0.1 for _, seconds in calls.values())
    # The child ended normally, and the parent's camera kept its pace (30 a second).
    assert parent["status"] == 0
    assert parent["frames"] >= 30 and parent["seconds"] < 5


# ----- secrets -----

PASSWORD = "s3cret-word"


def texts_of(error):
    """Every text an exception carries: its message, repr, attributes and chained exceptions."""
    texts = []
    while error is not None:
        texts += [str(error), repr(error), *map(str, vars(error).values())]
        error = error.__cause__ or error.__context__
    return texts


def test_credentials_stay_out_of_texts_logs_names_and_repr(http_server, live_mjpeg_url, caplog):
    def with_credentials(url):
        return url.replace("://", f"://admin:{PASSWORD}@", 1)

    failing = [
        with_credentials(http_server.url("/status/404")),
        with_credentials(http_server.url("/garbage", bytes=50_000)),
        f"http://admin:{PASSWORD}@127.0.0.1:{refused_port()}/x.mp4",
        f"rtsp://admin:{PASSWORD}@127.0.0.1:{refused_port()}/x",
        # Percent-encoded, as a password with '@' or '/' must be: shown decoded by some sources.
        http_server.url("/status/404").replace("://", "://admin:p%40ss%2Fw0rd-x@", 1),
    ]
    seen = []
    for url in failing:
        with pytest.raises(StreamSetupError) as raised:
            open_stream(url, timeout=5)
        seen += texts_of(raised.value)
    for launch in [
        "souphttpsrc location={url} ! fakesink name=main_sink",
        "souphttpsrc location={url} ! appsink name=sink",
    ]:
        with pytest.raises(Exception) as raised:
            open_stream(failing[0], pipeline=launch)
        seen += texts_of(raised.value)
    # A camera that hangs up after 3 pictures, reconnected once: the warning names it.
    reader = StreamReader(with_credentials(live_mjpeg_url + "&frames=3"), reconnect=1, reconnect_backoff=0.01)
    seen.append(repr(reader))
    with caplog.at_level(logging.WARNING, logger="vantle"):
        with pytest.raises(StreamSetupError) as raised:
            with reader:
                names = [reader.pipeline.get_name()]
                names += [element.get_name() for element in reader.pipeline.iterate_recurse()]
                for _ in reader:
                    pass
    seen += texts_of(raised.value) + names + [record.getMessage() for record in caplog.records]
    assert any("reconnecting" in record.getMessage() for record in caplog.records)
    leaks = [text for text in seen if PASSWORD in text or "w0rd" in text]
    assert leaks == []
    assert "admin:***@" in " ".join(seen)


# ----- options and URLs -----


def test_any_finite_time_out_is_a_budget(media, media_url):
    with open_stream(media_url("h264_mp4"), timeout=1e12, frame_timeout=1e12, reconnect_backoff=0) as stream:
        assert sum(1 for _ in stream) == media["h264_mp4"].frames


@pytest.mark.parametrize(
    "option, value",
    [
        ("timeout", float("inf")),
        ("timeout", 10**400),
        ("timeout", float("nan")),
        ("timeout", -1),
        ("timeout", 0),
        ("timeout", True),
        ("frame_timeout", float("nan")),
        ("frame_timeout", 0.0),
        ("reconnect_backoff", -1),
        ("reconnect_backoff", float("inf")),
        ("reconnect", -2),
        ("reconnect", True),
        ("latency", -1),
        ("latency", 2**32),
        ("max_frame_bytes", 0),
        ("rtsp_transport", "carrier-pigeon"),
    ],
)
def test_options_out_of_range_are_refused_before_anything_starts(option, value, http_server):
    requests = len(http_server.requests)
    threads = threading.active_count()
    with pytest.raises(InvalidRuntimeOptionError) as raised:
        open_stream(http_server.url("/live.mjpg"), **{option: value})
    assert f"Option '{option}'" in str(raised.value)
    assert len(http_server.requests) == requests and threading.active_count() == threads


@pytest.mark.parametrize(
    "url", ["http://127.0.0.1:9/a\x00b.mp4", "http://127.0.0.1:9/\ud800.mp4", "/tmp/a\x00b"]
)
def test_urls_gstreamer_cannot_carry_are_refused_by_every_factory_and_the_reader(url):
    makers = [
        lambda: StreamReader(url),
        lambda: StreamReader(url, pipeline="filesrc location={url} ! appsink name=main_sink"),
        lambda: HTTPPipelineFactory(url=url, pipeline_watcher=None, keyframes_only=False),
        lambda: FilePipelineFactory(url=url, pipeline_watcher=None, keyframes_only=False),
        lambda: RTSPPipelineFactory(url=url, pipeline_watcher=None, keyframes_only=False),
        lambda: CustomPipelineFactory(
            "souphttpsrc location={url} ! appsink name=main_sink",
            url=url,
            pipeline_watcher=None,
            keyframes_only=False,
        ),
    ]
    for make in makers:
        with pytest.raises(ValueError, match="^The URL contains a (NUL character|lone surrogate)"):
            make()


# ----- memory -----

MEMORY_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
from support.http_server import TestServer
from vantle import open_stream
from vantle.errors import StreamSetupError

server = TestServer()
query = dict(arg.split("=", 1) for arg in sys.argv[2:])
options = {"max_frame_bytes": int(query.pop("max_frame_bytes"))} if "max_frame_bytes" in query else {}
try:
    with open_stream(server.url("/endless.mjpg", **query), timeout=20, **options) as stream:
        for _ in stream:
            pass
    result = {"kind": None}
except StreamSetupError as error:
    result = {"kind": error.kind, "text": str(error)}
# The peak of this process's own memory (getrusage's would count its parent's from before exec).
peak_kb = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
result["rss_mb"] = peak_kb / 1024
print(json.dumps(result), flush=True)
server.close()
"""


@pytest.mark.parametrize(
    "query",
    [
        ["bytes=536870912"],  # 512 MiB without a boundary
        ["bytes=536870912", "length=536870912"],  # ... announced as the part's length
        ["bytes=536870912", "max_frame_bytes=1048576"],
    ],
    ids=["no-boundary", "announced", "lower-limit"],
)
def test_a_part_without_end_fails_the_stream_and_memory_stays_bounded(query):
    child = run_child(MEMORY_CHILD, *query, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    result = json.loads(child.stdout.splitlines()[-1])
    assert result["kind"] == "too-large", result
    assert result["rss_mb"] < 400


def test_pictures_too_large_fail_before_any_is_decoded(media, http_server, tmp_path):
    # A camera's JPEG whose header claims 30000x30000 pixels (2.7 GB as BGR).
    jpeg = bytearray(media.jpeg_frames("live_jpeg")[0])
    at = 2
    while jpeg[at + 1] not in (0xC0, 0xC1, 0xC2):  # walk the segments to the frame header
        at += 2 + int.from_bytes(jpeg[at + 2 : at + 4], "big")
    jpeg[at + 5 : at + 9] = (30000).to_bytes(2, "big") * 2
    part = b"--b\r\nContent-Type: image/jpeg\r\n\r\n" + bytes(jpeg) + b"\r\n"
    path = tmp_path / "huge.mjpg"
    path.write_bytes(part * 3 + b"--b--\r\n")
    url = http_server.url(http_server.serve_file(path, content_type="multipart/x-mixed-replace; boundary=b"))
    with pytest.raises(StreamSetupError) as raised:
        open_stream(url, timeout=10)
    assert raised.value.kind == "too-large" and "30000x30000" in str(raised.value)
