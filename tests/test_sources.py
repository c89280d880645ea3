"""Every kind of source through the reader, end to end: frame counts against PyAV on the same
media; RTSP over TCP and UDP, with a server restarted mid-stream; and the failures a user meets,
each raised within a second of its cause, saying what happened."""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, Optional

import pytest
from support import rtsp_server
from support.http_server import TestServer, refused_port, self_signed_certificate
from support.media import MediaUnavailable, hls_files, pyav_frame_count

from vantle import StreamReader, open_stream
from vantle.errors import StreamSetupError

pytestmark = [pytest.mark.network, pytest.mark.timeout(120)]

SECRET = "s3cret-pass"
# An error within a second of GStreamer knowing it; the margin is for a loaded machine.
WITHIN = 1.0 + 0.5


def rtsp_mount(path: Path) -> str:
    return f"( filesrc location={path} ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 )"


LIVE_MOUNT = (
    "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay name=pay0 pt=96 )"
)


@pytest.fixture(scope="module")
def rtsp(media):
    if not rtsp_server.available():
        pytest.skip("GStreamer's RTSP server library is not installed")
    mounts = {
        "/clip": rtsp_mount(media["h264_mp4"].path),
        "/audio": "( audiotestsrc is-live=true ! audioconvert ! rtpL16pay name=pay0 )",
    }
    with rtsp_server.RTSPServer(mounts) as server:
        yield server


@pytest.fixture(scope="module")
def rtsp_locked(media):
    if not rtsp_server.available():
        pytest.skip("GStreamer's RTSP server library is not installed")
    with rtsp_server.RTSPServer(
        {"/clip": rtsp_mount(media["h264_mp4"].path)}, credentials=("user", SECRET)
    ) as server:
        yield server


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    certificate = self_signed_certificate(tmp_path_factory.mktemp("tls"))
    if certificate is None:
        pytest.skip("openssl is not installed")
    with TestServer(tls=certificate) as server:
        yield server


@pytest.fixture(scope="module")
def hls_url(media, http_server):
    playlist, *segments = hls_files(media.cache_dir)
    for path in (playlist, *segments):
        http_server.serve_file(path)
    return http_server.url(f"/files/{playlist.name}")


@pytest.fixture(scope="module")
def private_hls_url(hls_url, http_server):
    http_server.accounts.add(f"user:{SECRET}")
    return hls_url.replace("/files/", "/private/files/").replace("://", f"://user:{SECRET}@")


def read_to_the_end(url: str, **options) -> tuple:
    """(frames, the error that ended the stream or None)."""
    frames = 0
    try:
        with open_stream(url, timeout=15, frame_timeout=10, **options) as stream:
            for frame in stream:
                assert frame.ndim == 3 and frame.shape[2] == 3
                frames += 1
    except StreamSetupError as error:
        return frames, error
    return frames, None


@dataclass(frozen=True)
class Source:
    id: str
    url: Callable  # (fixtures) -> the URL to read
    # (fixtures) -> the file whose frames PyAV counts: the media on disk (PyAV's own reading over
    # HTTP from the test server now and then stops short)
    reference: Callable
    options: Dict = field(default_factory=dict)
    ends: str = "eos"  # or the kind of the error that ends a live source
    shortfall: int = 0  # frames UDP may lose on a loaded machine


SOURCES = [
    Source(
        "http-mp4-b-frames",
        lambda f: f.media_url("h264_bframes_mp4"),
        lambda f: f.media["h264_bframes_mp4"].path,
    ),
    Source(
        "file-path",
        lambda f: str(f.media["h264_bframes_mp4"].path),
        lambda f: f.media["h264_bframes_mp4"].path,
    ),
    Source("file-url", lambda f: f.media["h264_mkv"].path.as_uri(), lambda f: f.media["h264_mkv"].path),
    Source("hls", lambda f: f.hls_url, lambda f: hls_files(f.media.cache_dir)[0]),
    # The playlist and every fragment asked for with the credentials of the playlist's URL.
    Source("hls-credentials", lambda f: f.private_hls_url, lambda f: hls_files(f.media.cache_dir)[0]),
    # A live playlist that grows by a segment a second in a window of two, then ends: every
    # segment is read, the last too, and the end is a normal one.
    Source(
        "hls-live",
        lambda f: (f.hls_url, f.http_server.url("/live.m3u8", window=2, id="hls-live"))[1],
        lambda f: hls_files(f.media.cache_dir)[0],
    ),
    Source(
        "custom",
        lambda f: f.media_url("h264_ts"),
        lambda f: f.media["h264_ts"].path,
        {
            "pipeline": "souphttpsrc location={url} ! tsdemux ! h264parse ! avdec_h264 ! videoconvert ! "
            "appsink name=main_sink"
        },
    ),  # fmt: skip
    # Files as proxies, compressing and dynamic servers send them: without a length, in chunks.
    # Each ends as a file does, with every frame, and is not read again for `reconnect`.
    *(
        Source(
            f"http-chunked-{name}",
            lambda f, name=name: f.media_url(name, shape="chunked"),
            lambda f, name=name: f.media[name].path,
            {"reconnect": 1},
        )
        for name in ("h264_mp4", "h264_mkv", "h264_ts")
    ),
    Source(  # fmt: skip
        "rtsp-template",
        lambda f: f.rtsp.url("/clip"),
        lambda f: f.media["h264_mp4"].path,
        {
            "pipeline": "rtspsrc location={url} ! rtph264depay ! avdec_h264 ! videoconvert ! "
            "appsink name=main_sink"
        },
        ends="disconnected",
    ),
    Source(
        "rtsp-tcp",
        lambda f: f.rtsp.url("/clip"),
        lambda f: f.media["h264_mp4"].path,
        {"rtsp_transport": "tcp"},
        ends="disconnected",
    ),
    Source(
        "rtsp-udp",
        lambda f: f.rtsp.url("/clip"),
        lambda f: f.media["h264_mp4"].path,
        {"rtsp_transport": "udp"},
        ends="disconnected",
        shortfall=3,
    ),
    Source(  # the default transport, UDP first: as rtsp-udp, a frame may be lost
        "rtsp-credentials",
        lambda f: f.rtsp_locked.url("/clip", "user", SECRET),
        lambda f: f.media["h264_mp4"].path,
        ends="disconnected",
        shortfall=3,
    ),
]


class Fixtures:
    """The fixtures a table entry may use, made on first use."""

    def __init__(self, request):
        self._request = request

    def __getattr__(self, name):
        return self._request.getfixturevalue(name)


@pytest.mark.parametrize("source", SOURCES, ids=[s.id for s in SOURCES])
def test_every_source_delivers_the_frames_pyav_decodes(source, request):
    fixtures = Fixtures(request)
    url = source.url(fixtures)
    try:
        expected = pyav_frame_count(str(source.reference(fixtures)))
    except MediaUnavailable as error:
        pytest.skip(str(error))
    frames, error = read_to_the_end(url, **source.options)
    if source.ends == "eos":
        assert error is None
    else:  # the end of a live source is a failure once no reconnection is left
        assert error is not None and error.kind == source.ends, error
    assert expected - source.shortfall <= frames <= expected, f"{frames} frames, PyAV decodes {expected}"
    if error is not None:
        assert SECRET not in f"{error} {error.url} {error.gst_debug}"


def test_rtsp_keyframes_only_and_the_frame_rate_limit(rtsp, media, monkeypatch):
    from vantle.pipeline_factories import rtsp as rtsp_module

    entry = media["h264_mp4"]
    frames, error = read_to_the_end(rtsp.url("/clip"), keyframes_only=True, rtsp_transport="tcp")
    assert error.kind == "disconnected" and frames == len(entry.keyframe_indices())
    monkeypatch.setattr(rtsp_module, "_FRAMERATE_LIMIT", 10)
    frames, error = read_to_the_end(rtsp.url("/clip"), rtsp_transport="tcp")
    assert error.kind == "disconnected" and abs(frames - entry.frames * 10 // entry.fps) <= 1


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_rtsp_reconnects_when_the_server_restarts_mid_stream(transport):
    if not rtsp_server.available():
        pytest.skip("GStreamer's RTSP server library is not installed")
    with rtsp_server.RTSPServer({"/live": LIVE_MOUNT}) as server:
        reader = StreamReader(
            server.url("/live"),
            rtsp_transport=transport,
            timeout=10,
            frame_timeout=2,
            reconnect=5,
            reconnect_backoff=0.2,
        )
        with reader:
            before = after = 0
            for frame in reader:
                assert frame.shape == (240, 320, 3)
                if reader.stats.reconnects == 0:
                    before += 1
                    if before == 15:
                        server.restart()
                else:
                    after += 1
                    if after == 15:
                        break
        stats = reader.stats
    assert before >= 15 and after == 15
    assert stats.reconnects >= 1 and len(stats.gaps) == 1 and stats.gaps[0].seconds > 0


@dataclass(frozen=True)
class Failure:
    id: str
    url: Callable  # (fixtures) -> URL
    kind: str
    status: Optional[int] = None
    options: Dict = field(default_factory=dict)
    frames: int = 0  # delivered before the failure


FAILURES = [
    Failure("refused", lambda f: f"http://user:{SECRET}@127.0.0.1:{refused_port()}/clip.mp4", "refused"),
    Failure("unknown-host", lambda f: "http://no-such-host.invalid/clip.mp4", "unknown-host"),
    Failure("tls-certificate", lambda f: f.tls_server.url("/page.html"), "tls"),
    Failure("http-404", lambda f: f.http_server.url("/status/404"), "not-found", 404),
    Failure("http-401", lambda f: f.http_server.url("/status/401"), "unauthorized", 401),
    Failure("http-503", lambda f: f.http_server.url("/status/503"), "http-status", 503),
    Failure("audio-only", lambda f: f.media_url("aac_mp4"), "no-video"),
    Failure("html-page", lambda f: f.http_server.url("/page.html"), "no-video"),
    Failure("unknown-data", lambda f: f.http_server.url("/garbage", bytes=200_000), "no-video"),
    Failure("rtsp-not-found", lambda f: f.rtsp.url("/nothing-here"), "not-found", 404),
    Failure(
        "rtsp-unauthorized",
        lambda f: f.rtsp_locked.url("/clip", "user", "wrong-" + SECRET),
        "unauthorized",
        401,
    ),
    Failure("rtsp-refused", lambda f: f"rtsp://127.0.0.1:{refused_port()}/clip", "refused"),
    Failure("rtsp-audio-only", lambda f: f.rtsp.url("/audio"), "no-video"),
    Failure("file-missing", lambda f: "/nonexistent/clip.mp4", "not-found"),
    Failure("unsupported-scheme", lambda f: "ftp://example.com/clip.mp4", "unsupported-source"),
    # A camera that hangs up after 5 pictures: a drop-out, not the end of a file.
    Failure("camera-drop-out", lambda f: f.live_mjpeg_url + "&frames=5", "disconnected", frames=5),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c.id for c in FAILURES])
def test_a_failure_says_what_happened_within_a_second(case, request):
    url = case.url(Fixtures(request))
    frames, cause = 0, time.monotonic()
    with pytest.raises(StreamSetupError) as raised:
        with StreamReader(url, timeout=10, frame_timeout=10, **case.options) as stream:
            for _ in stream:
                frames, cause = frames + 1, time.monotonic()
    error = raised.value
    assert time.monotonic() - cause < WITHIN
    assert (error.kind, error.status, frames) == (case.kind, case.status, case.frames), str(error)
    assert isinstance(str(error), str) and str(error)
    # Passwords never show, wherever the URL is repeated.
    assert SECRET not in f"{error} {error.url} {error.gst_message} {error.gst_debug}"
    if error.kind not in ("unsupported-source", "disconnected"):
        assert error.gst_message  # GStreamer's own text stays available


def test_rtsp_behind_a_slow_consumer_lets_its_oldest_frames_go(rtsp, media):
    # A camera cannot wait: what a slow consumer has not taken is let go, counted, rather than
    # piled up without bound in the jitter buffer (drop_frames=False is for what can wait).
    entry = media["h264_mp4"]
    frames = 0
    with pytest.raises(StreamSetupError) as raised:
        with open_stream(rtsp.url("/clip"), rtsp_transport="tcp") as stream:
            for _ in stream:
                frames += 1
                time.sleep(0.15)
    assert raised.value.kind == "disconnected"
    dropped = stream.stats.dropped
    assert dropped > 0 and frames + dropped <= entry.frames
