"""The custom factory and URLs that hold launch syntax: an ordinary URL is pasted as it stands,
any other stays one value (escaped, and quoted where its placeholder is a whole unquoted value)
or is refused. Checked against GStreamer's own parser."""

import gi
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

from vantle.errors import InvalidCustomPipelineError  # noqa: E402
from vantle.pipeline_factories.custom import CustomPipelineFactory  # noqa: E402

pytestmark = [
    pytest.mark.timeout(60),
    # Raw pastes of hostile URLs set "name" twice; GLib warns about it.
    pytest.mark.filterwarnings("ignore:g_object_new_is_valid_property"),
]

UNQUOTED = "filesrc name=src location={url} ! queue name=q ! fakesink name=main_sink"
QUOTED = 'filesrc name=src location="{url}" ! queue name=q ! fakesink name=main_sink'
# Placeholders where a pasted URL is only part of a value.
PARTIAL = [
    "filesrc name=src location=http://{url} ! fakesink name=main_sink",
    "filesrc name=src location={url}{url} ! fakesink name=main_sink",
    'filesrc name=src location=x"{url}" ! fakesink name=main_sink',
    "filesrc name=src location='{url}' ! fakesink name=main_sink",
    'filesrc name=src location="\\{url}" ! fakesink name=main_sink',
    "filesrc name=src location={url} x={url!s} ! fakesink name=main_sink",
    "filesrc name=src ! {url} ! fakesink name=main_sink",
]
ORDINARY = [
    "http://camera.local/video.mjpg",
    "http://127.0.0.1:8080/stream?fps=15&size=640x480&token=a=b",
    "https://user:p%40ss@example.com:8443/live/%E2%82%AC/feed.mp4",
    "http://[::1]:8554/cam;id=3,4#frag",
    "rtsp://[2001:db8::1]/path/(1)/{x}/[y]/<z>/$*|~^`+",
    "file:///tmp/v\u00e9deo\u3000\u00a0\u2028.mkv",
    "(string)x",
    "a\x01b\x7fc",
]
HOSTILE = [
    "http://h/a b",
    "x ! fakesink name=evil",
    "http://h/v.mp4 name=evil",
    " name=x ",
    'x" ! fakesink name="y',
    "x' ! fakesink name='y",
    "a\nb\tc\rd\x0be\x0cf",
    "trailing\\",
    'back\\"slash',
    "it's ! x",
    "\u00e9 \u263a ! \U0001f600",
]


def factory(pipeline_str, url):
    return CustomPipelineFactory(
        pipeline_str, url=url, pipeline_watcher=lambda *args: True, keyframes_only=False
    )


def parsed(launch):
    """(sorted (factory, name) of every element, the location of "src"), or the parser's error."""
    try:
        pipeline = Gst.parse_launch(launch)
    except GLib.Error as error:
        return f"GLib.Error: {error.message}"
    if not isinstance(pipeline, Gst.Bin):
        return "not a bin"
    elements = sorted((e.get_factory().get_name(), e.get_name()) for e in pipeline.iterate_elements())
    source = pipeline.get_by_name("src")
    return elements, source.get_property("location") if source is not None else None


def template_elements(pipeline_str):
    return parsed(pipeline_str.format(url="ordinary"))[0]


class TestOrdinaryUrls:
    @pytest.mark.parametrize("url", ORDINARY)
    @pytest.mark.parametrize("pipeline_str", [UNQUOTED, QUOTED, *PARTIAL[:3]])
    def test_pasted_as_it_stands(self, pipeline_str, url):
        assert factory(pipeline_str, url)._pipeline_str == pipeline_str.format(url=url)

    @pytest.mark.parametrize("url", ORDINARY)
    @pytest.mark.parametrize("pipeline_str", [UNQUOTED, QUOTED])
    def test_parsed_location_is_the_url(self, pipeline_str, url):
        assert parsed(factory(pipeline_str, url)._pipeline_str) == (template_elements(pipeline_str), url)

    def test_none_is_filled_in_as_text(self):
        assert factory(UNQUOTED, None)._pipeline_str == UNQUOTED.format(url=None)


class TestHostileUrls:
    @pytest.mark.parametrize(
        "pipeline_str, url",
        [(UNQUOTED, url) for url in HOSTILE]
        + [(QUOTED, url) for url in HOSTILE if '"' in url or "\\" in url],
    )
    def test_stays_one_value(self, pipeline_str, url):
        expected = (template_elements(pipeline_str), url)
        # Pasted as it stands, the URL would change the pipeline or break it.
        assert parsed(pipeline_str.format(url=url)) != expected
        assert parsed(factory(pipeline_str, url)._pipeline_str) == expected

    @pytest.mark.parametrize(
        "pipeline_str, url, filled",
        [
            (UNQUOTED, 'a "b" \\c', UNQUOTED.format(url='"a \\"b\\" \\\\c"')),
            (QUOTED, 'a "b" \\c', QUOTED.format(url='a \\"b\\" \\\\c')),
            ('a location="{url}" b="x{url}y"', "1 2", 'a location="1 2" b="x1 2y"'),
            ("a location={url} b = {url}! c", "1 2", 'a location="1 2" b = "1 2"! c'),
        ],
    )
    def test_escaped_and_quoted_forms(self, pipeline_str, url, filled):
        assert factory(pipeline_str, url)._pipeline_str == filled

    @given(
        url=st.text(
            st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00"), min_size=1
        ).filter(lambda u: not u.startswith('"')),
        pipeline_str=st.sampled_from([UNQUOTED, QUOTED]),
    )
    @settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.filter_too_much])
    def test_any_url_stays_one_value(self, url, pipeline_str):
        assert parsed(factory(pipeline_str, url)._pipeline_str) == (template_elements(pipeline_str), url)

    def test_built_pipeline_has_the_template_elements(self):
        url = 'movie name=evil ! fakesink name="x'
        pipeline = factory("filesrc name=src location={url} ! appsink name=main_sink", url).build()
        try:
            assert sorted(e.get_name() for e in pipeline.iterate_elements()) == ["main_sink", "src"]
            assert pipeline.get_by_name("src").get_property("location") == url
        finally:
            pipeline.set_state(Gst.State.NULL)
            pipeline.release_resources()


NOT_PLACED = (
    "URL contains {} (a character with a meaning in launch strings) in a '{{url}}' placeholder "
    "that is neither a whole property value nor inside double quotes"
)
MIXED = (
    "URL contains ' ' (a character with a meaning in launch strings) and the pipeline has '{url}' "
    "placeholders both inside and outside double quotes"
)


class TestRefused:
    @pytest.mark.parametrize("pipeline_str", PARTIAL)
    @pytest.mark.parametrize(
        "url, shown", [("a b", "' '"), ("a'b", '"\'"'), ("a\nb", "'\\n'"), ("a!b", "'!'")]
    )
    def test_placeholder_that_is_not_a_whole_value(self, pipeline_str, url, shown):
        with pytest.raises(InvalidCustomPipelineError) as raised:
            factory(pipeline_str, url)
        assert raised.value.args == (NOT_PLACED.format(shown),)

    @pytest.mark.parametrize(
        "pipeline_str, url, message",
        [
            ('a location={url} b="{url}"', "x y", MIXED),
            (UNQUOTED, "a b\x00c", "URL contains '\\x00', which a launch string cannot carry"),
            (QUOTED, "\x00", "URL contains '\\x00', which a launch string cannot carry"),
            (
                QUOTED,
                '"quoted" url',
                "URL starts with '\"', which launch strings read as the start of a quoted value",
            ),
        ],
    )
    def test_urls_that_cannot_be_placed(self, pipeline_str, url, message):
        with pytest.raises(InvalidCustomPipelineError) as raised:
            factory(pipeline_str, url)
        assert raised.value.args == (message,)

    @pytest.mark.parametrize(
        "pipeline_str, error, message",
        [
            ("a location={url} {other}", KeyError, "'other'"),
            (
                "a location=http://{url} {}",
                IndexError,
                "Replacement index 0 out of range for positional args tuple",
            ),
            ("a location={url} }", ValueError, "Single '}' encountered in format string"),
        ],
    )
    def test_format_errors_come_first(self, pipeline_str, error, message):
        with pytest.raises(error) as raised:
            factory(pipeline_str, "x y")
        assert str(raised.value) == message

    def test_missing_placeholder_is_refused_first(self):
        with pytest.raises(InvalidCustomPipelineError) as raised:
            factory("filesrc location=x", "a b")
        assert raised.value.args[0].startswith("Invalid pipeline format: 'filesrc location=x'.")

    @pytest.mark.parametrize("pipeline_str", ["a location={{url}} b={{url}}", "a location={{url}}"])
    def test_no_real_placeholder_leaves_nothing_to_place(self, pipeline_str):
        assert factory(pipeline_str, "a b")._pipeline_str == pipeline_str.format(url="")
