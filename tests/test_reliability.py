"""A reader under deployment habits and hostile input: dropped without close(), shared by threads,
closed from another thread, interrupted with Ctrl-C, inherited through fork(), given credentials,
bad options, bad URLs and frames without end. Ctrl-C, fork and memory are measured in processes
of their own (support/reader_child.py)."""

from __future__ import annotations

import gc
import json
import logging
import os
import select
import signal
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path
from urllib.parse import urlsplit

import pytest
from support.http_server import refused_port
from support.leaks import Resources
from support.rtsp_server import HostileRTSPServer

from vantle import StreamReader, StreamSet, open_stream, open_streams
from vantle._urls import redact_text
from vantle.errors import InvalidRuntimeOptionError, StreamSetupError
from vantle.pipeline_factories.custom import CustomPipelineFactory
from vantle.pipeline_factories.file import FilePipelineFactory
from vantle.pipeline_factories.http import HTTPPipelineFactory
from vantle.pipeline_factories.rtsp import RTSPPipelineFactory
from vantle.utils.gstreamer import Gst

pytestmark = [pytest.mark.network, pytest.mark.reliability, pytest.mark.timeout(90)]

CHILD = str(Path(__file__).parent / "support" / "reader_child.py")


@pytest.fixture(scope="module", autouse=True)
def warm_up(media_url):
    # The first streams of a process make what lives for the process: counts start after.
    for _ in range(2):
        with open_stream(media_url("h264_mp4")) as stream:
            stream.read()


def in_thread(call):
    """Runs `call` in a thread: the thread, and how and when the call ended."""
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


def test_a_dropped_reader_is_collected_and_a_closed_one_stays_closed(media_url, http_server):
    url = media_url("h264_mp4")
    resources = Resources.take()
    readers = [open_stream(url) for _ in range(10)]
    alive = [weakref.ref(reader) for reader in readers if reader.read() is not None]
    del readers
    gc.collect()
    assert len(alive) == 10 and [r() for r in alive] == [None] * 10
    resources.assert_released()

    reader = open_stream(url)
    reader.close()
    requests = http_server.count(urlsplit(url).path)
    for attempt in (
        reader.read,
        reader.read_frame,
        lambda: next(iter(reader)),
        lambda: next(reader.frames()),
    ):
        with pytest.raises(StreamSetupError) as raised:
            attempt()
        assert raised.value.kind == "closed"
    assert http_server.count(urlsplit(url).path) == requests  # nothing opened again
    with reader.open():  # the way back
        assert reader.read() is not None
    resources.assert_released(thread_slack=2)


def test_a_reader_collected_on_its_own_streaming_thread_is_still_brought_down(live_mjpeg_url):
    reader = open_stream(live_mjpeg_url)
    reader.cycle = reader  # only the collector frees it
    pipeline, collect = reader.pipeline, threading.Event()

    def probe(pad, info):
        if collect.is_set():
            collect.clear()
            gc.collect()  # on the pipeline's own streaming thread, as any probe in Python may
        return Gst.PadProbeReturn.OK

    pipeline.appsink.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, probe)
    gc.disable()
    try:
        del reader
        collect.set()
        deadline = time.monotonic() + 5
        while pipeline.get_state(0)[1] != Gst.State.NULL and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        gc.enable()
    assert pipeline.get_state(0)[1] == Gst.State.NULL


def test_threads_share_one_reader_each_frame_to_one_of_them(media, media_url):
    entry = media["h264_keyint30"]
    for _ in range(4):
        reader = open_stream(media_url(entry.name))
        indices = []

        def consume(reader=reader, indices=indices):
            for frame in reader.frames():
                indices.append(frame.index)

        threads = [in_thread(consume) for _ in range(4)]
        for thread, _ in threads:
            thread.join(30)
        assert [outcome.get("end") for _, outcome in threads] == [("returned", None)] * 4
        assert sorted(indices) == list(range(entry.frames))
        closer, closed = in_thread(reader.close)
        closer.join(10)
        assert closed["end"] == ("returned", None)


@pytest.mark.parametrize("wait", ["open", "read", "iteration", "reconnect back-off"])
def test_close_from_another_thread_ends_every_wait(wait, media, media_url, live_mjpeg_url, http_server):
    if wait == "open":
        reader = StreamReader(media_url("h264_mp4", fault="hang", seconds=20), timeout=20)
        call = reader.open
    elif wait == "read":
        half = media["h264_ts"].size // 2
        reader = open_stream(media_url("h264_ts", fault="stall", after=half, seconds=20), frame_timeout=20)

        def call():
            while reader.read() is not None:
                pass

    else:
        camera = (
            live_mjpeg_url.replace("fps=15", "fps=500")
            if wait == "iteration"
            else live_mjpeg_url + "&frames=3"
        )
        reader = open_stream(camera, reconnect=3, reconnect_backoff=20)

        def call():
            for _ in reader:
                pass

    requests = len(http_server.requests)
    thread, outcome = in_thread(call)
    time.sleep(1.0)  # well inside the wait
    closed_at = time.monotonic()
    reader.close()
    thread.join(5)
    # read() and open() raise; an iteration ends.
    assert outcome["end"] == (("raised", "closed") if wait in ("open", "read") else ("returned", None))
    assert outcome["at"] - closed_at < 0.5
    # Nothing was opened again (the open that was waited for made its one request).
    assert len(http_server.requests) == requests + (wait == "open") and reader.pipeline is None


def test_one_thread_can_serve_several_readers_without_blocking(media, media_url, http_server, live_mjpeg_url):
    # One loop, woken by GStreamer's threads, takes what came from each stream without blocking
    # on any: a file to its end, a refusal, a camera that gives five frames and goes.
    sources = {
        "file": media_url("h264_mp4"),
        "404": http_server.url("/status/404"),
        "camera": live_mjpeg_url + "&frames=5",
    }
    frames = dict.fromkeys(sources, 0)
    with open_streams(sources, timeout=10) as streams:
        for frame in streams:
            frames[frame.source] += 1
        errors = {key: error.kind for key, error in streams.errors.items()}
    assert errors == {"404": "not-found", "camera": "disconnected"}
    assert frames == {"file": media["h264_mp4"].frames, "404": 0, "camera": 5}


def run_child(*args: str) -> list:
    child = subprocess.run([sys.executable, CHILD, *args], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    return [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]


@pytest.mark.parametrize("wait", ["open", "frame", "backoff", "loop", "wait_until_playing"])
def test_ctrl_c_interrupts_every_wait_and_releases_everything(wait):
    child = subprocess.Popen([sys.executable, CHILD, "interrupt", wait], stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([child.stdout], [], [], 60)
        assert ready and child.stdout.readline().strip() == "waiting"
        time.sleep(1.0)  # in the wait
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        result = json.loads(child.communicate(timeout=30)[0].splitlines()[-1])
    finally:
        child.kill()
        child.wait()
    assert result["interrupted"] and result["released"] is True, result
    assert result["at"] - sent < 0.2 + 0.3  # slices of 0.05 s; a margin for a busy machine


def test_a_forked_child_gets_clear_errors_and_the_parent_reads_on():
    calls, parent = run_child("fork")
    assert {name: kind for name, (kind, *_) in calls.items()} == {
        "read": "forked",
        "open": "forked",
        "iterate": "forked",
        "close": "returned",
        "close again": "returned",
        "new stream": "forked",
    }
    assert calls["new stream"][2]  # the error says what to do instead
    assert all(seconds < 0.1 for _, seconds, *_ in calls.values())
    # The child ended, and the parent's camera kept its pace (30 a second).
    assert parent["status"] == 0 and parent["frames"] >= 30 and parent["seconds"] < 5


def test_credentials_stay_out_of_texts_logs_names_and_repr(http_server, live_mjpeg_url, caplog):
    def texts_of(error):
        texts = []
        while error is not None:
            texts += [str(error), repr(error), *map(str, vars(error).values())]
            error = error.__cause__ or error.__context__
        return texts

    credentials = "admin:s3cret-word@"
    failing = [
        http_server.url("/status/404").replace("://", f"://{credentials}"),
        f"rtsp://{credentials}127.0.0.1:{refused_port()}/x",
        http_server.url("/garbage", bytes=50_000).replace("://", "://admin:p%40ss%2Fs3cret-w@"),
        http_server.url("/status/401").replace("://", "://s3cret-T0KEN@"),  # a token as the user
        f"rtsp://admin:p#s3cret@127.0.0.1:{refused_port()}/x",  # raw '#' and '?' in passwords
        http_server.url("/status/404").replace("://", "://admin:p?s3cret@"),
        http_server.url("/status/404", Token="s3cret-q", a=1, sig="s3cret-s"),
    ]
    launches = [
        (failing[0], "souphttpsrc location={url} ! appsink"),
        (f"icy://{credentials}127.0.0.1:{refused_port()}/x", "souphttpsrc location={url} ! appsink"),
        (failing[0], 'souphttpsrc location={url} proxy="icy://admin:s3cret@127.0.0.1:9" ! appsink'),
        (failing[0], "souphttpsrc location={url} ! appsink ! nosuchelement uri=icy://admin:s3cret@h"),
    ]
    seen = []
    for url, launch in [(u, None) for u in failing] + launches:
        with pytest.raises(Exception) as raised:
            open_stream(url, pipeline=launch, timeout=5)
        seen += texts_of(raised.value)
    # A camera that hangs up after 3 pictures, reconnected once: the warning names it.
    reader = StreamReader(live_mjpeg_url.replace("://", f"://{credentials}") + "&frames=3", reconnect=1)
    with caplog.at_level(logging.WARNING, logger="vantle"), pytest.raises(StreamSetupError) as raised:
        with reader:
            seen += [
                repr(reader),
                *(e.get_name() for e in [reader.pipeline, *reader.pipeline.iterate_recurse()]),
            ]
            for _ in reader:
                pass
    seen += texts_of(raised.value) + [record.getMessage() for record in caplog.records]
    assert [text for text in seen if "s3cret" in text] == [] and "reconnecting" in caplog.text
    assert all(shown in " ".join(seen) for shown in ["admin:***@", "://***@", "?Token=***&a=1&sig=***"])


def test_gstreamers_log_holds_no_password_of_an_authenticated_stream(http_server, media_url, tmp_path):
    # Both forms of credentials in a URL: user and password, and a token as the user.
    http_server.accounts.update({"viewer:s3cret/word", "s3cret-T0KEN:"})
    private = media_url("h264_mp4").replace("/files/", "/private/files/")
    urls = [private.replace("://", "://viewer:s3cret%2Fword@"), private.replace("://", "://s3cret-T0KEN@")]
    read = "import sys, vantle\nfor url in sys.argv[1:]:\n"
    read += "    with vantle.open_stream(url) as stream:\n        print(stream.read().ndim)"
    log = tmp_path / "gst.log"
    env = {**os.environ, "GST_DEBUG": "*:6", "GST_DEBUG_FILE": str(log), "GST_DEBUG_NO_COLOR": "1"}
    child = subprocess.run(
        [sys.executable, "-c", read, *urls], env=env, capture_output=True, text=True, timeout=60
    )
    assert child.returncode == 0 and child.stdout.split() == ["3", "3"], child.stderr[-3000:]
    lines = log.read_text(errors="replace").splitlines()
    assert len(lines) > 1000 and [line for line in lines if "s3cret" in line] == []


def test_hiding_secrets_takes_time_in_proportion_to_the_text():
    # Texts that took minutes when a pattern backtracked: runs of scheme characters, a password
    # without its '@'; and one URL after another. About a megabyte each, in well under a second.
    url = "rtsp://admin:pass@camera/x?token=abcd"
    for text in ["a" * 2**20, "rtsp://admin:" + "p" * 2**20, "http://u:p@h/?sig=1&a://" * 2**15]:
        started = time.thread_time()
        redact_text(text, url)
        assert time.thread_time() - started < 1.0


@pytest.mark.parametrize(
    "option, value",
    [("timeout", v) for v in (float("inf"), 10**400, float("nan"), -1, 0, True)]
    + [("frame_timeout", float("nan")), ("frame_timeout", 0.0), ("reconnect_backoff", -1)]
    + [("reconnect_backoff", float("inf")), ("reconnect", -2), ("reconnect", True), ("latency", -1)]
    + [("latency", 2**32), ("max_frame_bytes", 0), ("rtsp_transport", "carrier-pigeon")],
)
def test_options_out_of_range_are_refused_before_anything_starts(option, value, http_server):
    requests, threads = len(http_server.requests), threading.active_count()
    with pytest.raises(InvalidRuntimeOptionError, match=f"^Option '{option}'"):
        open_stream(http_server.url("/live.mjpg"), **{option: value})
    assert (len(http_server.requests), threading.active_count()) == (requests, threads)


def test_any_finite_time_out_is_a_budget(media, media_url):
    with open_stream(media_url("h264_mp4"), timeout=1e12, frame_timeout=1e12, reconnect_backoff=0) as stream:
        assert sum(1 for _ in stream) == media["h264_mp4"].frames


@pytest.mark.parametrize(
    "url", ["http://127.0.0.1:9/a\x00b.mp4", "http://127.0.0.1:9/\ud800.mp4", "/tmp/a\x00b"]
)
def test_urls_gstreamer_cannot_carry_are_refused_by_every_factory_and_the_reader(url):
    common = {"url": url, "pipeline_watcher": None, "keyframes_only": False}
    for make in [
        lambda: StreamReader(url),
        lambda: StreamReader(url, pipeline="filesrc location={url} ! appsink name=main_sink"),
        lambda: CustomPipelineFactory("souphttpsrc location={url} ! appsink name=main_sink", **common),
        *(
            lambda factory=factory: factory(**common)
            for factory in (HTTPPipelineFactory, FilePipelineFactory)
        ),
        lambda: RTSPPipelineFactory(**common),
    ]:
        with pytest.raises(ValueError, match="^The URL contains a (NUL character|lone surrogate)"):
            make()


@pytest.mark.parametrize(
    "query",
    [
        ["bytes=536870912"],
        ["bytes=536870912", "length=536870912"],
        ["bytes=536870912", "max_frame_bytes=1048576"],
    ],
    ids=["no-boundary", "announced-length", "lower-limit"],
)
def test_a_part_without_end_fails_the_stream_and_memory_stays_bounded(query):
    (result,) = run_child("memory", *query)  # 512 MiB of one part
    assert result["kind"] == "too-large" and result["peak_mb"] < 400, result


@pytest.mark.parametrize(
    "pipeline",
    [None, "souphttpsrc location={url} ! multipartdemux ! jpegdec ! videoconvert ! appsink name=main_sink"],
    ids=["decoder-set-up", "launch-string"],
)
def test_pictures_too_large_fail_before_any_is_decoded(media, http_server, tmp_path, pipeline):
    # A camera's JPEG whose header claims 30000x30000 pixels (2.7 GB as BGR).
    jpeg = bytearray(media.jpeg_frames("live_jpeg")[0])
    at = 2
    while jpeg[at + 1] not in (0xC0, 0xC1, 0xC2):  # walk the segments to the frame header
        at += 2 + int.from_bytes(jpeg[at + 2 : at + 4], "big")
    jpeg[at + 5 : at + 9] = (30000).to_bytes(2, "big") * 2
    path = tmp_path / "huge.mjpg"
    path.write_bytes((b"--b\r\nContent-Type: image/jpeg\r\n\r\n" + bytes(jpeg) + b"\r\n") * 3 + b"--b--\r\n")
    url = http_server.url(http_server.serve_file(path, content_type="multipart/x-mixed-replace; boundary=b"))
    with pytest.raises(StreamSetupError) as raised:
        open_stream(url, timeout=10, pipeline=pipeline)
    assert raised.value.kind == "too-large" and "30000x30000" in str(raised.value)


@pytest.mark.parametrize(
    "frames_after_restart, expected",
    [
        # Failures in a row, frames for a moment after each restart: the pause doubles, to a minute.
        ([1.0] * 9, [0.5, 1, 2, 4, 8, 16, 32, 60, 60]),
        # A camera that drops now and then, delivering for a long stretch in between: never more
        # than the first pause.
        ([3600.0] * 4, [0.5, 0.5, 0.5, 0.5]),
    ],
)
def test_reconnection_pause_doubles_over_failures_in_a_row_only(frames_after_restart, expected):
    from vantle.stream_reader.backoff import Backoff

    clock = [1000.0]
    backoff = Backoff(0.5, rng=lambda: 0.5, clock=lambda: clock[0])  # no jitter
    pauses, last_frame = [], None
    for stretch in frames_after_restart:
        pause = backoff.next_delay(last_frame)
        pauses.append(pause)
        clock[0] += pause
        last_frame = clock[0] + stretch
        clock[0] = last_frame
    assert pauses == expected
    # Jitter spreads the pauses of many cameras by up to a quarter either way.
    spread = {Backoff(4.0, rng=lambda r=r: r).next_delay(None) for r in (0.0, 0.5, 0.999)}
    assert min(spread) == 3.0 and max(spread) < 5.0 and len(spread) == 3


@pytest.fixture(scope="module")
def hostile_rtsp():
    server = HostileRTSPServer()
    yield server
    server.close()


@pytest.mark.parametrize("mode", ["many-streams", "endless-describe"])
def test_hostile_rtsp_servers_fail_in_time_without_a_crash(hostile_rtsp, mode):
    # In a child: a crash of the process (as rtspsrc's set-up of thousands of streams gave)
    # must show as one.
    code = (
        "import sys, time\nfrom vantle import open_stream\nstarted = time.monotonic()\n"
        "try:\n    open_stream(sys.argv[1], timeout=2)\nexcept TimeoutError as error:\n"
        "    print(error.kind, round(time.monotonic() - started, 2))\n"
    )
    child = subprocess.run(
        [sys.executable, "-c", code, hostile_rtsp.url(mode)], capture_output=True, text=True, timeout=60
    )
    assert child.returncode == 0, child.stderr[-2000:]
    kind, seconds = child.stdout.split()
    assert kind == "timeout" and float(seconds) < 2 + 1.0


def test_no_stream_holds_up_the_others(hostile_rtsp, http_server, live_mjpeg_url):
    # Eight cameras at 15 frames a second among hostile servers, a refused port and an unknown
    # host: no camera waits while the others are set up, fail, are looked into or brought down.
    cameras = {f"camera{n}": f"{live_mjpeg_url}&camera={n}" for n in range(8)}
    bad = {
        "many": hostile_rtsp.url("many-streams"),
        "endless": hostile_rtsp.url("endless-describe"),
        "refused": f"http://127.0.0.1:{refused_port()}/clip.mp4",
        "unknown": "http://camera.invalid/video.mjpg",
    }
    last: dict = {}
    worst = 0.0
    with open_streams({**cameras, **bad}, timeout=2, drop_frames=True) as streams:
        started = time.monotonic()
        for frame in streams:
            now = time.monotonic()
            if frame.source in last:
                worst = max(worst, now - last[frame.source])
            last[frame.source] = now
            if now - started > 4.5:
                break
        errors = {key: error.kind for key, error in streams.errors.items()}
    assert set(last) == set(cameras) and worst < 0.5, worst
    assert errors == {
        "many": "timeout",
        "endless": "timeout",
        "refused": "refused",
        "unknown": "unknown-host",
    }


def test_close_while_a_set_starts_leaves_nothing_running(live_mjpeg_url, http_server):
    resources = Resources.take()
    streams = StreamSet({f"camera{n}": f"{live_mjpeg_url}&camera={n}" for n in range(20)})
    outcome: dict = {}

    def start() -> None:
        try:
            streams.open()
            outcome["end"] = "opened"
        except StreamSetupError as error:
            outcome["end"] = error.kind

    starting = threading.Thread(target=start)
    starting.start()
    time.sleep(0.05)  # some pipelines are built, others not yet
    streams.close()
    starting.join(10)
    # Whichever thread was starting them, nothing of the set runs after close().
    assert http_server.wait_until(lambda: http_server.live_streams == 0, timeout=5)
    time.sleep(0.5)
    assert http_server.live_streams == 0 and outcome["end"] in ("opened", "closed")
    resources.assert_released(thread_slack=4)
