"""The stream reader over real HTTP: frames, time-outs, errors, release, options, reconnection."""

from __future__ import annotations

import time

import numpy as np
import pytest
from support.media import picture_difference, rotated_mp4

import vantle
import vantle.errors
from vantle import StreamReader, open_stream
from vantle.errors import InvalidRuntimeOptionError, StreamSetupError
from vantle.utils.gstreamer import Gst

pytestmark = [pytest.mark.network, pytest.mark.timeout(60)]


def read_all(stream):
    return [frame for frame in stream]


@pytest.fixture(scope="module", autouse=True)
def warm_up(media_url):
    # The first stream of a process sets up GStreamer's and libsoup's process-wide state
    # (thread pools, wake-up descriptors); leak checks count from after it.
    with open_stream(media_url("h264_mp4")) as stream:
        read_all(stream)


def test_reads_every_frame_of_a_file(media, media_url, resources):
    entry = media["h264_mkv"]
    with open_stream(media_url("h264_mkv")) as stream:
        frames = read_all(stream)
        assert stream.read() is None  # and stays at the end
    assert len(frames) == entry.frames
    assert all(f.shape == (entry.height, entry.width, 3) and f.dtype == np.uint8 for f in frames)
    assert not frames[0].flags.writeable
    assert picture_difference(frames[0], media.expected("h264_mkv", 0)) < 8
    stats = stream.stats
    assert (stats.frames, stats.dropped) == (entry.frames, 0)
    assert (stats.width, stats.height) == (entry.width, entry.height)
    assert stats.fps > 0 and 0 < stats.time_to_first_frame < 10
    assert stream.pipeline is None
    del frames  # held frames keep their buffer pool (and its wake-up descriptors) alive
    resources.assert_released(thread_slack=4)


def test_a_reader_names_its_source_without_its_password():
    reader = StreamReader("rtsp://admin:s3cret-pass@camera.local/stream1")
    assert "s3cret" not in repr(reader) and "admin:***@camera.local" in repr(reader)


def test_custom_launch_string_and_keyframes_only(media, media_url):
    launch = (
        "souphttpsrc location={url} ! qtdemux ! h264parse name=buffer_src ! avdec_h264 ! "
        "videoconvert ! appsink name=main_sink"
    )
    with open_stream(media_url("h264_keyint30"), pipeline=launch, keyframes_only=True) as stream:
        frames = read_all(stream)
    assert len(frames) == len(media["h264_keyint30"].keyframe_indices())
    with open_stream(media_url("h264_keyint30"), keyframes_only=True) as stream:
        assert len(read_all(stream)) == len(media["h264_keyint30"].keyframe_indices())
        assert stream.stats.dropped == 0  # gaps between keyframes are not losses


def test_server_that_never_answers_times_out_within_the_budget(media_url, resources):
    started = time.monotonic()
    with pytest.raises(StreamSetupError, match="^Timeout while waiting for stream to start$") as raised:
        open_stream(media_url("h264_mp4", fault="hang"), timeout=1.5)
    assert raised.value.kind == "timeout"
    # One blocking wait may start just before the budget ends: at most twice the budget.
    assert time.monotonic() - started < 2 * 1.5 + 1
    resources.assert_released(thread_slack=4)


def test_stream_that_stops_mid_way_ends_with_the_frame_timeout(media, media_url):
    entry = media["h264_ts"]
    url = media_url("h264_ts", fault="stall", after=entry.size // 2, seconds=20)
    frames = 0
    with pytest.raises(StreamSetupError, match=r"^No frame within 1\.5 seconds$"):
        with open_stream(url, timeout=5, frame_timeout=1.5) as stream:
            for _ in stream:
                frames += 1
                stalled_at = time.monotonic()
    assert 0 < frames < entry.frames
    assert time.monotonic() - stalled_at < 1.5 + 2


@pytest.mark.parametrize("interrupt", [RuntimeError("analysis failed"), KeyboardInterrupt()])
def test_an_exception_in_the_loop_releases_everything(live_mjpeg_url, resources, http_server, interrupt):
    reader = StreamReader(live_mjpeg_url)
    with pytest.raises(type(interrupt)):
        with reader:
            for _ in reader:
                raise interrupt
    assert reader.pipeline is None and reader.stats.frames == 1
    del _  # the last frame keeps its buffer pool (and the pool's wake-up descriptors)
    resources.assert_released(thread_slack=4)
    # The live server sees the client leave.
    assert http_server.wait_until(lambda: http_server.live_streams == 0, timeout=5)


def test_reconnects_a_failing_stream_and_reports_the_gaps(media, media_url):
    entry = media["h264_ts"]
    url = media_url("h264_ts", fault="stall", after=entry.size // 2, seconds=20)
    reader = StreamReader(url, timeout=5, frame_timeout=1.0, reconnect=2, reconnect_backoff=0.05)
    frames = 0
    with pytest.raises(StreamSetupError, match="^No frame within 1.0 seconds$"):
        with reader:
            for _ in reader:
                frames += 1
    stats = reader.stats
    assert stats.reconnects == 2 and frames == stats.frames
    # Each of the three attempts delivers the first half of the file again.
    assert frames > entry.frames
    assert [gap.reason for gap in stats.gaps] == ["No frame within 1.0 seconds"] * 2
    assert all(gap.seconds >= 1.0 for gap in stats.gaps)


def test_a_camera_that_hangs_up_is_reconnected_and_then_fails(live_mjpeg_url, http_server):
    # The camera sends 5 pictures and closes the connection: a drop-out, not an end.
    reader = StreamReader(live_mjpeg_url + "&frames=5", reconnect=2, reconnect_backoff=0.05)
    frames = 0
    with pytest.raises(StreamSetupError) as raised:
        with reader:
            for _ in reader:
                frames += 1
    assert raised.value.kind == "disconnected"
    assert frames == reader.stats.frames == 15
    assert reader.stats.reconnects == 2 and len(reader.stats.gaps) == 2


def test_dropped_frames_are_the_frames_the_reader_let_go(media, media_url, live_mjpeg_url, http_server):
    # A file read by a slow consumer: what was not delivered was dropped, to the frame.
    entry = media["h264_keyint30"]
    with open_stream(media_url(entry.name), drop_frames=True) as stream:
        for _ in stream:
            time.sleep(0.02)
        assert stream.stats.dropped > 0
        assert stream.stats.frames + stream.stats.dropped == entry.frames
    # A live camera (15 pictures a second, no frame rate in its caps) read at 5 a second.
    sent = http_server.live_frames_sent
    with open_stream(live_mjpeg_url, drop_frames=True) as stream:
        for index, _ in enumerate(stream):
            time.sleep(0.2)
            if index == 10:
                break
        stats = stream.stats
    assert stats.frames == 11 and stats.dropped >= 10
    assert stats.frames + stats.dropped <= http_server.live_frames_sent - sent
    # Without drop_frames nothing is ever dropped.
    with open_stream(media_url(entry.name)) as stream:
        for _ in stream:
            time.sleep(0.002)
        assert (stream.stats.frames, stream.stats.dropped) == (entry.frames, 0)


@pytest.mark.parametrize(
    "options, error, message",
    [
        # Every option is a parameter of its own: an unknown one is refused as by any function.
        ({"bogus": 1}, TypeError, "StreamReader.__init__() got an unexpected keyword argument 'bogus'"),
        (
            {"frame_timeout": "5"},
            InvalidRuntimeOptionError,
            "Option 'frame_timeout' should be of type '(<class 'int'>, <class 'float'>)', got '<class 'str'>",
        ),
        (
            {"reconnect": 1.5},
            InvalidRuntimeOptionError,
            "Option 'reconnect' should be of type '<class 'int'>', got '<class 'float'>",
        ),
    ],
)
def test_bad_options_are_refused_before_anything_starts(options, error, message, resources):
    with pytest.raises(error) as raised:
        StreamReader("http://127.0.0.1:9/never", **options)
    assert str(raised.value) == message
    # An option error is caught as a ValueError or a TypeError, whichever the caller expects.
    assert isinstance(raised.value, TypeError)
    assert error is TypeError or isinstance(raised.value, ValueError)
    with pytest.raises(InvalidRuntimeOptionError):
        open_stream("http://127.0.0.1:9/never", keyframes_only="yes")
    resources.assert_released()


def test_launch_string_without_placeholder_is_refused():
    from vantle.errors import InvalidCustomPipelineError

    with pytest.raises(InvalidCustomPipelineError):
        open_stream("http://127.0.0.1:9/x", pipeline="videotestsrc ! appsink name=main_sink")


def test_frames_outlive_the_reader(media_url):
    with open_stream(media_url("h264_mp4")) as stream:
        first = stream.read()
        copy = first.copy()
    del stream
    assert np.array_equal(first, copy)
    assert Gst.is_initialized()


def test_frames_at_a_requested_size(media, media_url):
    # Scaled in the decoder's format before conversion: the picture is the full-size one
    # averaged over each output pixel's area (within what averaging chroma before rather
    # than after conversion changes at colour edges).
    entry = media["h264_mp4"]
    url = media_url("h264_mp4")
    width, height = entry.width, entry.height
    with open_stream(url) as stream:
        full = stream.read().astype(np.float64)
    reference = full.reshape(height // 2, 2, width // 2, 2, 3).mean(axis=(1, 3))
    for size, shape in [
        ((width // 2, height // 2), (height // 2, width // 2, 3)),
        ((101, 0), (round(101 * height / width), 101, 3)),  # the other side follows the aspect
        ((0, 50), (50, round(50 * width / height), 3)),
        ((17, 200), (200, 17, 3)),  # stretched
        ((0, 0), (height, width, 3)),
    ]:
        with open_stream(url, size=size, drop_frames=False) as stream:
            frames = read_all(stream)
        assert len(frames) == entry.frames and {f.shape for f in frames} == {shape}, size
        if size == (width // 2, height // 2):
            assert np.abs(frames[0] - reference).mean() < 4
    for bad in [(640,), (640, -1), (640.0, 360), (True, 2), "640x360", (640, 40000)]:
        with pytest.raises(InvalidRuntimeOptionError):
            StreamReader(url, size=bad)
    with pytest.raises(InvalidRuntimeOptionError, match="vantleconvert"):
        StreamReader(
            url, pipeline="souphttpsrc location={url} ! decodebin ! appsink name=main_sink", size=(8, 8)
        )


def test_rgb_and_grey_frames_are_the_bgr_frames_in_another_form(media, media_url):
    url = media_url("h264_mp4")
    frames = {}
    for pixels in ("bgr", "rgb", "gray"):
        with open_stream(url, format=pixels) as stream:
            frames[pixels] = [frame for frame in stream]
    assert len(frames["bgr"]) == len(frames["rgb"]) == len(frames["gray"]) == media["h264_mp4"].frames
    for bgr, rgb, gray in zip(frames["bgr"], frames["rgb"], frames["gray"]):
        assert (
            np.array_equal(bgr[..., ::-1], rgb) and gray.shape == bgr.shape[:2] and not gray.flags.writeable
        )
    # Grey is the picture's luma: where the colours are within range, as BT.601 weighs BGR.
    bgr = frames["bgr"][0].astype(np.float64)
    luma = bgr @ np.array([0.114, 0.587, 0.299])
    assert np.median(np.abs(luma - frames["gray"][0])) <= 2


@pytest.mark.parametrize("degrees, turns", [(90, -1), (180, 2), (270, 1)])
def test_a_turned_video_comes_out_upright_unless_asked_not_to(media, tmp_path, degrees, turns):
    path = rotated_mp4(media["h264_mp4"].path, degrees, tmp_path / "turned.mp4")
    with open_stream(str(path)) as stream:
        upright = [frame for frame in stream]
    with open_stream(str(path), rotate=False) as stream:
        coded = [frame for frame in stream]
    assert len(upright) == len(coded) == media["h264_mp4"].frames
    assert all(np.array_equal(np.rot90(c, turns), u) for c, u in zip(coded, upright))


# Frames at 30 a second. Those that no kept frame needs are not decoded: between the last kept
# and a keyframe (H.264 without B-frames, every JPEG); a stream with B-frames is decoded whole.
@pytest.mark.parametrize(
    "name, fps",
    [("h264_mp4", 5), ("h264_mp4", 1), ("h264_mp4", 7.5), ("h264_keyint30", 1), ("h264_keyint30", 0.7),
     ("mjpeg_mkv", 7.5), ("h264_bframes_mp4", 1)],
)  # fmt: skip
def test_sampling_keeps_evenly_spaced_frames_with_their_places_in_the_stream(media, media_url, name, fps):
    entry = media[name]
    with open_stream(media_url(entry.name), fps=fps) as stream:
        frames = list(stream.frames())
        stream.seek(0.5)  # back from the end: the grid starts again at the frame sought
        again = list(stream.frames())
        with open_stream(media_url(entry.name)) as every:
            every_frame = list(every.frames())
    step = entry.fps / fps
    assert [frame.index for frame in frames] == [round(n * step) for n in range(len(frames))]
    assert len(frames) == int((entry.frames - 1) / step) + 1
    assert [frame.index for frame in again] == [15 + round(n * step) for n in range(len(again))]
    assert len(again) == int((entry.frames - 16) / step) + 1
    for frame in frames + again:  # the very frames (times and pictures) that reading every frame gives
        same = every_frame[frame.index]
        assert frame.pts == same.pts and np.array_equal(frame.image, same.image)


def test_sampling_a_camera_whose_pictures_carry_no_times(live_mjpeg_url):
    # Multipart JPEG at 15 pictures a second: spaced by when they arrive, one in about three.
    with open_stream(live_mjpeg_url, fps=5) as stream:
        frames = [frame for frame, _ in zip(stream.frames(), range(8))]
    assert all(frame.pts is None for frame in frames)
    assert frames[-1].index / (len(frames) - 1) >= 2.5


@pytest.mark.parametrize(
    "name",
    ["h264_mp4", "h264_mkv", "h264_ts", "h265_mp4", "vp8_webm", "vp9_webm", "mjpeg_mkv", "mjpeg_422_mkv"],
)
def test_stream_info_says_what_pyav_says(media, name):
    av = pytest.importorskip("av")
    entry = media[name]
    info = vantle.probe(str(entry.path))
    with av.open(str(entry.path)) as container:
        stream = container.streams.video[0]
        codec = {"hevc": "h265"}.get(stream.codec_context.name, stream.codec_context.name)
        size, rate, duration = (stream.width, stream.height), float(stream.average_rate), container.duration
    assert (info.codec, info.width, info.height, info.coded_width, info.coded_height) == (codec, *size, *size)
    assert info.fps == pytest.approx(rate, rel=0.01) == entry.fps
    # An MPEG-TS stream says nothing of its length (PyAV estimates it from the last timestamps).
    assert info.duration == (None if name == "h264_ts" else pytest.approx(duration / 1e6, abs=0.05))
    assert info.frame_count in (None, entry.frames)
    chroma = "4:2:2" if "Y42B" in entry.encoder else "4:2:0"
    assert (info.bit_depth, info.chroma, info.rotation, info.live) == (8, chroma, 0, False)
    assert info.seekable == (name != "h264_ts")  # (nor whether it can seek, until read further)
    assert info.matrix in ("bt601", "bt709") and info.range in ("limited", "full")
    with open_stream(str(entry.path)) as stream:  # probe reads some files' headers only
        assert stream.info == info


def test_jpeg_colour_sampled_4_2_2_keeps_the_detail_of_every_row(media):
    with open_stream(str(media["mjpeg_422_mkv"].path)) as stream:
        image = stream.read()
    error = np.abs(image.astype(int) - media.expected("mjpeg_422_mkv").astype(int))
    # Halved to 4:2:0, the colours of neighbouring rows blend: errors above 100 levels.
    assert np.percentile(error, 99) < 20


def test_stream_info_of_a_live_camera_and_of_scaled_turned_frames(live_mjpeg_url, media, tmp_path):
    with open_stream(live_mjpeg_url) as stream:
        info = stream.info
    assert (info.codec, info.live, info.seekable) == ("mjpeg", True, False)
    assert info.duration is None and info.frame_count is None
    turned = rotated_mp4(media["h264_mp4"].path, 90, tmp_path / "turned.mp4")
    info = vantle.probe(str(turned), size=(120, 0))
    assert (info.rotation, info.coded_width, info.coded_height) == (90, 320, 240)
    assert (info.width, info.height) == (120, 160)  # after the turn and the scaling
    for rotate in (True, False):
        with open_stream(str(turned), rotate=rotate) as stream:
            assert vantle.probe(str(turned), rotate=rotate) == stream.info
    misnamed = turned.with_suffix(".mkv")  # an MP4 by another name: known by its content
    misnamed.write_bytes(turned.read_bytes())
    assert vantle.probe(str(misnamed)) == vantle.probe(str(turned))


@pytest.mark.parametrize("name", ["h264_bframes_mp4", "h264_mkv", "h264_ts"])
def test_time_ranges_and_seeks_give_exactly_the_frames_that_reading_every_frame_gives(media, name):
    path = str(media[name].path)
    with open_stream(path) as stream:
        every = list(stream.frames())

    def same(got, want):
        assert [(f.pts, f.keyframe) for f in got] == [(f.pts, f.keyframe) for f in want]
        assert all(np.array_equal(g.image, w.image) for g, w in zip(got, want))

    for start, end in [(0.5, 1.2), (0.0, 0.4), (1.01, None), (None, 0.3)]:
        with open_stream(path, start=start, end=end) as stream:
            got = list(stream.frames())
        same(got, [f for f in every if (start is None or f.pts >= start) and (end is None or f.pts < end)])
    with open_stream(path) as stream:  # forward, then back before the first keyframe reached
        stream.read()
        for seconds in (1.0, 0.2):
            stream.seek(seconds)
            same([stream.read_frame()], [next(f for f in every if f.pts >= seconds)])


def test_a_live_source_cannot_seek_and_a_loop_takes_no_range(live_mjpeg_url):
    with pytest.raises(vantle.errors.NotSeekableError) as raised:
        open_stream(live_mjpeg_url, start=1.0)
    assert raised.value.kind == "not-seekable" and isinstance(raised.value, ValueError)
    with open_stream(live_mjpeg_url) as stream:
        with pytest.raises(vantle.errors.NotSeekableError):
            stream.seek(0.0)
        assert stream.read() is not None  # the stream goes on
    with pytest.raises(InvalidRuntimeOptionError):
        vantle.open_streams({"camera": {"url": live_mjpeg_url, "start": 1.0}})


@pytest.mark.parametrize("name", ["h264_bframes_mp4", "h264_mkv", "h264_ts"])
def test_frames_at_chosen_times_and_places_are_the_frames_shown_there(media, name):
    path = str(media[name].path)
    with open_stream(path) as stream:
        every = list(stream.frames())
    end = every[-1].pts
    # Random, near, repeated, unsorted, before the first frame, at the very end and at a keyframe.
    keyframe = [f.pts for f in every if f.keyframe][-1]
    times = [end * x for x in (0.83, 0.1, 0.12, 0.5, 0.07)] + [every[5].pts, every[5].pts, 0.0, end, keyframe]
    got = vantle.read_frames_at(path, times=times)
    for t, frame in zip(times, got):
        shown = [f for f in every if f.pts <= t][-1:] or every[:1]
        assert frame.pts == shown[0].pts and np.array_equal(frame.image, shown[0].image)
    assert got[5] is got[6]  # decoded once
    indices = [17, 0, 3, 3]
    assert [f.pts for f in vantle.read_frames_at(path, indices=indices)] == [every[i].pts for i in indices]
    for bad, error in [({"times": [end + 5]}, ValueError), ({"indices": [len(every)]}, IndexError)]:
        with pytest.raises(error, match=str(list(bad.values())[0][0]).replace(".", r"\.")):
            vantle.read_frames_at(path, **bad)
