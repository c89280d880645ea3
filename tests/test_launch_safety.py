"""Custom launch strings and the URL that fills them: the URL never passes through GStreamer's
parser. Whatever the URL holds and however the template quotes its placeholders, the pipeline
has exactly the template's elements and every property that held a placeholder carries the URL
byte for byte; a template that cannot carry it is refused. Checked against GStreamer's own parser,
with a fuzz of a few thousand cases (VANTLE_FUZZ_EXAMPLES=100000 for a long run)."""

import os

import gi
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

gi.require_version("Gst", "1.0")
from gi.repository import GLib, GObject, Gst  # noqa: E402

from vantle.errors import InvalidCustomPipelineError  # noqa: E402
from vantle.pipeline_factories.custom import CustomPipelineFactory  # noqa: E402
from vantle.pipeline_factories.launch import LaunchTemplate  # noqa: E402

pytestmark = [
    pytest.mark.timeout(120),
    # Templates that set an element's name twice make GLib warn.
    pytest.mark.filterwarnings("ignore:g_object_new_is_valid_property"),
]

FUZZ_EXAMPLES = int(os.environ.get("VANTLE_FUZZ_EXAMPLES", "3000"))
# A word that needs no quoting anywhere: the meaning of a template, as GStreamer parses it.
SAFE = "safeurltoken"

HOSTILE = [
    "vantleurlu0x vantleurlu1x http://vantleurlu0x",  # the words a parse might stand in with
    "videotestsrc ! filesink location=/some/file name=evil videotestsrc ! identity name=\\",
    "http://h/a b",
    "x ! fakesink name=evil",
    'x" ! fakesink name="y',
    "x' ! fakesink name='y",
    "trailing\\",
    'back\\"slash\\\\',
    "a\nb\tc\rd\x0be\x0cf\x01",
    "http://user:p@ss@h/{x}/[y]/(z)/$*|~^`+;,=",
    "\u00e9 \u263a ! \U0001f600",
    "",
]
TEMPLATES = [
    "filesrc name=src location={url} ! progressreport name=p ! appsink name=main_sink",
    'filesrc name=src location="{url}" ! progressreport name=p format="{url}" ! appsink name=main_sink',
    "filesrc name=src location=http://{url} ! progressreport name=p format={url}{url} "
    "! appsink name=main_sink",
    'filesrc name=src location="pre \\" {url} \\\\ post" ! appsink name=main_sink',
    "souphttpsrc name=src user-agent='{url}' ! progressreport name=p format=\"x'{url}'\" "
    "! appsink name=main_sink",
]


def factory(pipeline_str, url, keyframes_only=False):
    return CustomPipelineFactory(
        pipeline_str, url=url, pipeline_watcher=lambda *a: True, keyframes_only=keyframes_only
    )


def structure(pipeline):
    """Every element as (factory, name), every link as (element, pad, peer element, peer pad)."""
    elements, links = set(), set()
    iterator = pipeline.iterate_recurse()
    while True:
        result, element = iterator.next()
        if result != Gst.IteratorResult.OK:
            break
        elements.add((element.get_factory().get_name(), element.get_name()))
        for pad in element.iterate_src_pads():
            peer = pad.get_peer()
            if peer is not None:
                links.add((element.get_name(), pad.get_name(), peer.get_parent().get_name(), peer.get_name()))
    return elements, links


def held(pipeline, token):
    """{(element name, property): value} of every readable property whose text holds `token`."""
    found = {}
    for element in [pipeline, *pipeline.iterate_recurse()]:
        for pspec in element.list_properties():
            if pspec.flags & GObject.ParamFlags.READABLE and pspec.value_type == GObject.TYPE_STRING:
                value = element.get_property(pspec.name)
                if value is not None and token in value:
                    found[(element.get_name(), pspec.name)] = value
    return found


def meaning(pipeline_str):
    """What the template means: its structure and the properties that hold its placeholders
    (filled with SAFE), as GStreamer parses it; None when it does not parse."""
    try:
        pipeline = Gst.parse_launch(pipeline_str.format(url=SAFE))
    except GLib.Error:
        return None
    if not isinstance(pipeline, Gst.Bin):
        return None
    return structure(pipeline), held(pipeline, SAFE)


def check_carries_url(pipeline_str, url, placeable=True):
    """The template made into a pipeline with `url` has exactly the template's elements and
    links, and the URL in place of SAFE in every property that held a placeholder; it is refused
    only where the template itself cannot carry a URL (it does not parse, or `placeable` is
    false: a placeholder stands where no URL can be set)."""
    expected = meaning(pipeline_str)
    try:
        made = LaunchTemplate(pipeline_str, url)
    except InvalidCustomPipelineError:
        assert expected is None or not placeable
        return
    assert expected is not None and placeable
    (elements, links), values = expected
    pipeline = made.parse("check")
    assert structure(pipeline) == (elements, links)
    for (name, prop), value in values.items():
        assert pipeline.get_by_name(name).get_property(prop) == value.replace(SAFE, url)


@pytest.mark.parametrize("url", HOSTILE)
@pytest.mark.parametrize("pipeline_str", TEMPLATES)
def test_hostile_urls_arrive_whole_and_change_no_element(pipeline_str, url):
    check_carries_url(pipeline_str, url)


def test_a_url_cannot_reach_a_file_through_two_quoted_placeholders(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    url = f"videotestsrc ! filesink location={victim} name=evil videotestsrc ! identity name=\\"
    launch = (
        'filesrc name=src location="{url}" ! progressreport name=p format="{url}" ! appsink name=main_sink'
    )
    pipeline = factory(launch, url).build()
    try:
        assert pipeline.get_by_name("evil") is None
        assert [
            pipeline.get_by_name(n).get_property(p) for n, p in (("src", "location"), ("p", "format"))
        ] == [url] * 2
        pipeline.get_state(2 * Gst.SECOND)
    finally:
        pipeline.set_state(Gst.State.NULL)
        pipeline.release_resources()
    assert victim.read_bytes() == b"keep me"


def test_an_element_that_keeps_only_urls_of_its_scheme_gets_the_url():
    # rtspsrc drops a location that is not an rtsp:// URL, so the stand-in is one.
    launch = "rtspsrc name=src location={url} latency=0 ! appsink name=main_sink"
    url = "rtsp://admin:p@ss w0rd@127.0.0.1:9/x ! fakesink name=evil"
    pipeline = LaunchTemplate(launch, url).parse("rtsp")
    assert structure(pipeline)[0] == {("rtspsrc", "src"), ("appsink", "main_sink")}
    assert pipeline.get_by_name("src").get_property("location") == url
    with pytest.raises(InvalidCustomPipelineError, match="it reaches no property of an element"):
        LaunchTemplate(launch, "http://127.0.0.1:9/x")


PARSE_ERROR = GLib.quark_to_string(Gst.parse_error_quark())


@pytest.mark.parametrize(
    "head, url, reason, from_gstreamer",
    [
        # Placeholders where no URL can be set.
        ("filesrc name={url}", "cam", "it lands in the name of an element", False),
        ("fakesrc ! capsfilter caps=video/x-raw,format={url}", "x", "it lands in the caps of", False),
        ("videotestsrc num-buffers={url}", "5", 'property "num-buffers"', True),
        ("{url}", "filesrc", 'no element "{url}"', True),
        ("{url}", "http://127.0.0.1:9/x.mp4", 'no element "{url}"', True),
        ("filesrc location={url} ! progressreport format={url!r}", "x", "'{url!r}' must be written", False),
        ("filesrc location={url} ! progressreport format={url:>9}", "x", "'{url:>9}' must be written", False),
        # Templates that are wrong whatever the URL.
        ("filesrc location={url} !", "x", "syntax error", True),
        ("nosuchelement location={url}", "x", 'no element "nosuchelement"', True),
        ("filesrc nosuchprop={url}", "x", 'no property "nosuchprop"', True),
        ("filesrc location={url} }", "x", "Single '}' encountered", False),
        ("filesrc location={url} {other}", "x", "no value for {other}", False),
        ("filesrc location={url} {}", "x", "Replacement index 0", False),
    ],
)
def test_templates_that_cannot_carry_the_url_are_refused_with_the_reason(head, url, reason, from_gstreamer):
    with pytest.raises(InvalidCustomPipelineError) as raised:
        factory(head + " ! appsink name=main_sink", url)
    error = raised.value
    assert reason in str(error)
    if from_gstreamer:
        # GStreamer's own text, the error chained from its GLib.Error.
        assert isinstance(error.__cause__, GLib.Error) and error.__cause__.domain == PARSE_ERROR
        assert reason in error.gst_message and error.gst_message in str(error)
    else:
        assert error.gst_message is None


@pytest.mark.parametrize(
    "sink, message",
    [
        ("fakesink name=main_sink", "The element named 'main_sink' must be an appsink, not a fakesink"),
        ("appsink name=sink", "No element with name 'main_sink' element found in custom pipeline"),
    ],
)
def test_main_sink_must_be_an_appsink(sink, message):
    url = "http://admin:s3cret-pw@127.0.0.1:9/v.mp4"
    with pytest.raises(InvalidCustomPipelineError) as raised:
        factory(f"souphttpsrc location={{url}} ! {sink}", url).build()
    assert str(raised.value).startswith(message)
    assert "s3cret" not in str(raised.value) and "admin:***@127.0.0.1:9" in str(raised.value)


# ----- the fuzz -----

# Text inside a double-quoted value: quotes and backslashes escaped, braces doubled.
QUOTED_NOISE = st.lists(st.sampled_from(list(" !'=,;()[]abc\t") + ['\\"', "\\\\", "{{", "}}"]), max_size=5)


@st.composite
def values(draw):
    """A string property's value with "{url}" where the URL goes."""
    form = draw(
        st.sampled_from(["{url}", '"{url}"', "'{url}'", "x{url}", "{url}{url}", "http://{url}/x", "noisy"])
    )
    if form == "noisy":
        return f'"{"".join(draw(QUOTED_NOISE))}{{url}}{"".join(draw(QUOTED_NOISE))}"'
    return form


# Elements with a string property (the first one is a source).
SOURCES = ["filesrc location=", "souphttpsrc location=", "souphttpsrc user-agent="]
MIDDLES = ["progressreport format=", "queue", "identity", "progressreport"]
# Placeholders where no URL can be set: the template is refused.
MISPLACED = st.sampled_from(
    ["identity name=n{url}", "capsfilter caps=video/x-raw,format={url}", "queue max-size-buffers={url}"]
)
TEXT = st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00")
URLS = st.one_of(
    st.sampled_from(HOSTILE),
    st.text(TEXT, max_size=24),
    st.builds("{}://{}".format, st.sampled_from(["http", "rtsp", "file"]), st.text(TEXT, max_size=12)),
)


@st.composite
def templates(draw):
    """(template, whether every placeholder stands in a string property)."""
    parts, placeable = [], True
    chain = [draw(st.sampled_from(SOURCES)), *draw(st.lists(st.sampled_from(MIDDLES), max_size=3))]
    for index, element in enumerate(chain):
        text = element
        if element.endswith("="):
            text += draw(values())
        parts.append(f"{text.split()[0]} name=e{index} {' '.join(text.split()[1:])}".strip())
    if draw(st.integers(0, 5)) == 0:
        parts.insert(draw(st.integers(1, len(parts))), draw(MISPLACED))
        placeable = False
    parts.append("appsink name=main_sink")
    return " ! ".join(parts), placeable


@given(template=templates(), url=URLS)
@settings(max_examples=FUZZ_EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))
def test_any_url_in_any_template_keeps_the_template_s_elements(template, url):
    check_carries_url(template[0], url, placeable=template[1])
