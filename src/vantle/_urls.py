"""Stream URLs as the package shows and reads them: secrets hidden in every text built from a
URL, the credentials a source takes apart from its location, and the local path that a file URL
names.

What counts as a secret in a URL (shown as ***):

- the password of the user information (`rtsp://admin:***@camera/`; the user name stays, it
  helps to tell streams apart), or the whole user information when it has no password (a token
  given as the user name: `http://***@host/`);
- the value of a query or fragment parameter named in SECRET_PARAMETERS, whatever its case
  (`?token=***`, `&X-Amz-Signature=***`).

The user information of `scheme://userinfo@host/...` runs, as cameras' URLs are written, up to
the last '@' before the first '/' after the scheme, so that a raw '@', '#' or '?' in a password
is part of it (`rtsp://admin:p#ss@camera/`), where a browser would end it at the '#'. A '?' or
'#' before the first ':' ends the host as usual (`http://host?mail=a@b` has no user information).

Every function here takes time in proportion to the length of its text: no pattern backtracks,
and the texts may be long (a server's error text, a launch string, GStreamer's debug output).
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Tuple, TypeVar
from urllib.parse import quote, unquote, unquote_plus, urlsplit

HIDDEN = "***"

# Query and fragment parameters whose values are secrets, compared in lower case: access tokens,
# API keys, signatures of signed URLs (cameras', and object stores' pre-signed ones) and
# passwords given as parameters.
SECRET_PARAMETERS = frozenset(
    {
        "token",
        "access_token",
        "refresh_token",
        "id_token",
        "auth",
        "authorization",
        "key",
        "apikey",
        "api_key",
        "signature",
        "sig",
        "password",
        "pass",
        "passwd",
        "pwd",
        "secret",
        "client_secret",
        "x-amz-signature",
        "x-amz-credential",
        "x-amz-security-token",
        "x-goog-signature",
        "x-goog-credential",
    }
)

# Secrets shorter than this are not searched for on their own in texts (a password "80" would
# hide every port 80); within a URL they are hidden whatever their length.
_SHORTEST_SEARCHED = 4

# The end of a host (and port): the path, the query or the fragment.
_HOST_END = re.compile(r"[/?#]")
# The end of a URL written in free text: white space, quotes and angle brackets.
_TEXT_URL_END = re.compile(r"[\s\"'<>`]")
_SCHEME_CHARACTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-")
# What user information may hold unencoded besides letters, digits and "-._~".
_USERINFO_SAFE = "!$&'()*+,;="
# The separators of query parameters.
_PARAMETER_SEPARATOR = re.compile(r"[&;]")

T = TypeVar("T")


def _userinfo_end(rest: str) -> int:
    """The index of the '@' that ends the user information in `rest` (a URL after its "://"),
    or -1 when it has none."""
    slash = rest.find("/")
    at = rest.rfind("@", 0, len(rest) if slash < 0 else slash)
    if at < 0:
        return -1
    early = _HOST_END.search(rest, 0, at)
    if early is not None and rest.find(":", 0, early.start()) < 0:
        return -1  # a '?' or '#' before any ':': the host ended there, the '@' is in a query
    return at


def _hidden_userinfo(userinfo: str) -> str:
    user, _, password = userinfo.partition(":")
    if password:
        return f"{user}:{HIDDEN}"
    return HIDDEN if user else userinfo  # a token, or nothing at all ("", ":")


def _hidden_parameters(text: str, hidden: Optional[List[str]] = None) -> str:
    """`text` (a query or fragment, without its '?' or '#') with the values of secret parameters
    shown as ***; the values taken out are added to `hidden`."""
    if "=" not in text:
        return text
    pieces: List[str] = []
    start = 0
    for separator in [*_PARAMETER_SEPARATOR.finditer(text), None]:
        end = len(text) if separator is None else separator.start()
        name, equals, value = text[start:end].partition("=")
        if value and unquote_plus(name).strip().lower() in SECRET_PARAMETERS:
            if hidden is not None:
                hidden.append(value)
            value = HIDDEN
        pieces.append(name + equals + value)
        if separator is not None:
            pieces.append(separator.group())
            start = separator.end()
    return "".join(pieces)


def _redacted_rest(rest: str, hidden: Optional[List[str]] = None) -> str:
    """`rest`, a URL after its "://", with its secrets shown as ***; the secrets taken out are
    added to `hidden`."""
    at = _userinfo_end(rest)
    shown = ""
    if at >= 0:
        shown = _hidden_userinfo(rest[:at]) + "@"
        if hidden is not None:
            user, _, password = rest[:at].partition(":")
            hidden.append(password or user)
    rest = rest[at + 1 :]
    host_end = _HOST_END.search(rest)
    if host_end is None:
        return shown + rest
    rest, hash_mark, fragment = rest.partition("#")
    rest, question_mark, query = rest.partition("?")
    shown += rest
    if question_mark:
        shown += "?" + _hidden_parameters(query, hidden)
    if hash_mark:
        shown += "#" + _hidden_parameters(fragment, hidden)
    return shown


def _parts(url: str) -> Optional[Tuple[str, str, str]]:
    """(everything up to and with "://", the user information, what follows its '@') of a URL
    with user information, else None."""
    head, sep, rest = url.partition("://")
    if not sep:
        return None
    at = _userinfo_end(rest)
    return None if at < 0 else (head + sep, rest[:at], rest[at + 1 :])


def password_of(url: str) -> Optional[str]:
    """The password in the user information of `url` (as written, not decoded), or None."""
    parts = _parts(url)
    if parts is None or ":" not in parts[1]:
        return None
    return parts[1].partition(":")[2]


def source_properties(url: object) -> Dict[str, Any]:
    """The `location`, `user-id` and `user-pw` of a network source (souphttpsrc, rtspsrc) that
    reads `url`: the URL without its user information, so that no password reaches GStreamer's
    debug log, and the user name and password, percent-decoded (a token given as the user name
    goes with an empty password, as the sources send it from the URL). A URL without user
    information, or anything that is not a `str`, is the `location` alone."""
    parts = _parts(url) if isinstance(url, str) else None
    if parts is None:
        return {"location": url}
    head, userinfo, rest = parts
    user, _, password = userinfo.partition(":")
    if not user and not password:
        return {"location": url}
    return {"location": head + rest, "user-id": unquote(user), "user-pw": unquote(password)}


def uri_with_credentials(url: str) -> str:
    """`url` with its user information percent-encoded wherever a reader of URIs would end it
    early (a raw '#', '?', '/' or '@' in a password), for an element that takes credentials
    only from a URI."""
    parts = _parts(url)
    if parts is None:
        return url
    head, userinfo, rest = parts
    user, colon, password = userinfo.partition(":")
    password = quote(unquote(password), safe=_USERINFO_SAFE + ":")
    return f"{head}{quote(unquote(user), safe=_USERINFO_SAFE)}{colon}{password}@{rest}"


def redact_url(url: T) -> T:
    """`url` with its secrets shown as *** (see the module); anything that is not a `str`
    (None, say) comes back unchanged."""
    if not isinstance(url, str):
        return url
    head, sep, rest = url.partition("://")
    if not sep:
        return url  # type: ignore[return-value]
    return head + sep + _redacted_rest(rest)  # type: ignore[return-value]


def _secrets_in(url: str) -> List[str]:
    """The secrets of `url` as they may stand on their own in a text: as written and decoded,
    longest first."""
    found: List[str] = []
    _redacted_rest(url.partition("://")[2], found)
    forms = {form for secret in found for form in (secret, unquote(secret), unquote_plus(secret))}
    return sorted((form for form in forms if len(form) >= _SHORTEST_SEARCHED), key=len, reverse=True)


def _scheme_start(text: str, lowest: int, separator: int) -> int:
    """Where the scheme before the "://" at `separator` starts (a scheme is short: at most 32
    characters are looked at), not before `lowest`."""
    start = separator
    while start > lowest and separator - start < 32 and text[start - 1] in _SCHEME_CHARACTERS:
        start -= 1
    return start


def _redacted_urls(text: str) -> str:
    """`text` with the secrets of every URL written in it hidden: a URL starts at its "://" and
    ends at white space, a quote or an angle bracket, or where the next URL's scheme starts."""
    pieces: List[str] = []
    done = 0
    start = text.find("://")
    while start >= 0:
        end_match = _TEXT_URL_END.search(text, start)
        end = len(text) if end_match is None else end_match.start()
        while start >= 0 and start < end:
            following = text.find("://", start + 3, end)
            stop = end if following < 0 else _scheme_start(text, start + 3, following)
            pieces.append(text[done : start + 3])
            pieces.append(_redacted_rest(text[start + 3 : stop]))
            done = stop
            start = following
        start = text.find("://", end)
    pieces.append(text[done:])
    return "".join(pieces)


def redact_text(text: T, url: object = None) -> T:
    """`text` (a message, a launch string, GStreamer's debug text) with the secrets of `url`,
    wherever they stand and also decoded, and those of any URL written in it shown as ***.
    Anything that is not a `str` comes back unchanged."""
    if not isinstance(text, str):
        return text
    if isinstance(url, str) and "://" in url:
        shown = redact_url(url)
        if shown != url:
            text = text.replace(url, shown)
            # A secret may also stand on its own, or decoded (p%40ss written p@ss, where a '@' in
            # a password would end its user information early): replaced before URLs are read.
            for secret in _secrets_in(url):
                text = text.replace(secret, HIDDEN)
    return _redacted_urls(text)  # type: ignore[return-value]


def checked_url(url: T) -> T:
    """`url` as it came, once it is known that GStreamer can carry it: a C string ends at its
    first NUL (the rest of the URL would be lost without a word), and a lone surrogate has no
    UTF-8 form. Anything that is not a `str` comes back unchanged.

    :raises ValueError: The URL holds a NUL or a lone surrogate
    """
    if not isinstance(url, str):
        return url
    if "\x00" in url:
        shown = redact_url(url)
        raise ValueError(f"The URL contains a NUL character, which GStreamer cannot carry: {shown!r}")
    try:
        url.encode("utf-8")
    except UnicodeEncodeError as error:
        shown = redact_url(url)
        raise ValueError(
            f"The URL contains a lone surrogate ({error.object[error.start]!r}), which is no character "
            f"GStreamer can carry: {shown!r}"
        ) from None
    return url


def local_path(url: str) -> str:
    """The local file that `url` names: a path as it stands, or the path of a file URL
    (file:///data/clip.mp4, file://localhost/data/clip.mp4).

    :raises ValueError: A file URL names another host
    """
    if not url.lower().startswith("file:"):
        return url
    parts = urlsplit(url)
    if parts.netloc not in ("", "localhost"):
        raise ValueError(f"A file URL must name a local file, not one on {parts.netloc!r}: {redact_url(url)}")
    return unquote(parts.path)


def scheme_of(url: str) -> str:
    """The lower-case scheme of `url`, or "" for a local path."""
    match = re.match(r"([A-Za-z][A-Za-z0-9+.-]*):", url)
    if match is None or len(match.group(1)) == 1:  # a drive letter is not a scheme
        return ""
    return match.group(1).lower()
