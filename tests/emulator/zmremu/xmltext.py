"""The agent's text escaping and the two small XML body shapes the session uses.

Escaping: inside XML text and attributes the agent writes the five XML entities,
and in its "control" form also a percent escape for every byte below "!" and for
"%": "%" + the byte in upper-case hexadecimal without leading zeros + ";" (a tab
is "%9;", a blank "%20;"). Bytes that are not valid UTF-8 are percent-escaped too.

Here the entities are left to ElementTree (it writes and reads them), so these
functions handle only the percent part.

Bodies:
  request:    <request id="…"><parameters><name>value</name>…</parameters></request>
  properties: <properties><property name="…">value</property>…</properties>
"""

import re
import xml.etree.ElementTree as ET

_PERCENT = re.compile(rb"%([0-9A-Fa-f]+);")
# Texts that percent_escape leaves as they are (every byte printable ASCII, no "%").
_PLAIN = re.compile(r"[\x21-\x24\x26-\x7e]*\Z")
DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>\n'


def _utf8_length(data, i):
    """Length of the valid UTF-8 sequence at i, or -1."""
    lead = data[i]
    if lead < 0x80:
        return 1
    if 0xC0 <= lead < 0xE0:
        n = 2
    elif 0xE0 <= lead < 0xF0:
        n = 3
    elif 0xF0 <= lead < 0xF8:
        n = 4
    else:
        return -1
    if i + n > len(data) or any(not 0x80 <= b < 0xC0 for b in data[i + 1:i + n]):
        return -1
    return n


def percent_escape(text, controls=True):
    """The percent part of the agent's escaping, as text ready for ElementTree."""
    if controls and isinstance(text, str) and _PLAIN.match(text):
        return text  # nothing to escape: the byte loop below would copy it as it is
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    out = bytearray()
    i = 0
    broken = False
    while i < len(data):
        b = data[i]
        n = 1 if broken else _utf8_length(data, i)
        if n == -1:
            broken = True
            n = 1
        if n > 1:
            out += data[i:i + n]
        elif b >= 0x80 or (controls and (b < 0x21 or b == 0x25)):
            out += b"%%%X;" % b
        else:
            out.append(b)
        i += n
    return out.decode("ascii" if broken else "utf-8", "surrogateescape")


def percent_unescape(text):
    """Reverse percent_escape (a value above 255 leaves the text unchanged, as the agent does)."""
    if _too_big(text):
        return text
    data = text.encode("utf-8", "surrogateescape")
    return _PERCENT.sub(lambda m: bytes([int(m.group(1), 16)]), data).decode("utf-8", "replace")


def escape_string(text, controls=True):
    """The whole escaping (entities and percent escapes), for places that are not XML."""
    s = percent_escape(text, controls)
    for a, b in (("&", "&amp;"), ('"', "&quot;"), ("'", "&apos;"), ("<", "&lt;"), (">", "&gt;")):
        s = s.replace(a, b)
    return s


def _too_big(text):
    return any(int(m.group(1), 16) > 255 for m in _PERCENT.finditer(text.encode("utf-8", "surrogateescape")))


def unescape_string(text):
    if text.isascii() and "%" not in text and "&" not in text:
        return text  # nothing to unescape
    if _too_big(text):  # the agent refuses the whole text then
        return text
    s = percent_unescape(text)
    for a, b in (("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&apos;", "'")):
        s = s.replace(a, b)
    return s


def to_bytes(element):
    return DECLARATION + ET.tostring(element, encoding="utf-8", xml_declaration=False)


def request_body(command, parameters):
    """A request body; values are escaped the way the agent decodes them. Written as
    ElementTree writes the same tree (`_request_body_tree`), without building it: one is made
    for every message the service sends."""
    parts = ['<request id="', _escape_attrib(str(command)), '"><parameters>']
    for name, value in parameters.items():
        name = str(name)
        if not _PLAIN_TAG.match(name):
            return _request_body_tree(command, parameters)
        text = percent_escape(str(value))
        if text:
            parts += ("<", name, ">", _escape_cdata(text), "</", name, ">")
        else:
            parts += ("<", name, " />")
    if len(parts) == 3:
        parts[-1] = '"><parameters /></request>'
    else:
        parts.append("</parameters></request>")
    return DECLARATION + "".join(parts).encode("utf-8")


def _request_body_tree(command, parameters):
    root = ET.Element("request", id=command)
    params = ET.SubElement(root, "parameters")
    for name, value in parameters.items():
        ET.SubElement(params, name).text = percent_escape(str(value))
    return to_bytes(root)


# Parameter names written as they are (anything else, a namespaced "{uri}name" say, is left to
# ElementTree).
_PLAIN_TAG = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*\Z")
_escape_attrib = ET._escape_attrib
_escape_cdata = ET._escape_cdata


def parse_request_parameters(payload):
    """The parameters of a request body as a dict, or None when it is not one."""
    try:
        root = ET.fromstring(payload)
    except ET.ParseError:
        return None
    if root.tag != "request":
        return None
    params = root.find("parameters")
    if params is None:
        return None
    return {child.tag: percent_unescape(child.text or "") for child in params}


def properties_body(values):
    root = ET.Element("properties")
    for name, value in values.items():
        ET.SubElement(root, "property", name=name).text = str(value)
    return ET.tostring(root, encoding="unicode")


# The request document as the agent writes it: its declaration, <request id="…"><parameters>, one
# child per parameter each followed by at most a line break, "</parameters>\n</request>\n". A
# child holds plain text or a row of empty elements of at most two attributes (its entropy
# analysis: <Param name = "x" val = "1" />). No entity, no character XML refuses or rewrites (CR,
# controls, ">" included), names and blanks only as written here.
_NAME = r"[A-Za-z_][A-Za-z0-9_.-]*"
_TEXT = r"[^<>&\x00-\x08\x0b-\x1f\ufffe\uffff]*"
_VALUE = r'[^"<>&=\x00-\x1f\ufffe\uffff]*'  # no "=" either: ' = "' only ever starts a value
_EQUALS = r'(?: = |=)"'
_PLAIN_DOCUMENT = re.compile(r'<\?xml version="1\.0" encoding="utf-8"\?>\n<request id="%s"><parameters>'
                             r'(.*)</parameters>\n</request>\n?\Z' % _VALUE, re.S)
_PLAIN_ELEMENT = r'<{N}(?: ({N}){E}{V}"(?: (?!\{g}{E}){N}{E}{V}")?)? />'
_PLAIN_CHILD = re.compile(r'<({N})>(?:({T})|((?:{row})+))</\1>\n?'.format(
    N=_NAME, T=_TEXT, row=_PLAIN_ELEMENT.format(N=_NAME, E=_EQUALS, V=_VALUE, g=4)))


def plain_request_children(payload):
    """The parameters of a request document in the agent's plain form, in order, without
    ElementTree: [(name, text, None)] for a text child, [(name, None, row)] for a row of empty
    elements, row written as ElementTree writes each of them ('<Param a="1" />'); None for
    anything else (ElementTree reads that, and reads this form alike). A push's document is read
    for every file."""
    try:
        text = payload.decode("utf-8")
    except (UnicodeDecodeError, AttributeError):
        return None
    document = _PLAIN_DOCUMENT.match(text)
    if document is None:
        return None
    inner, at, children = document.group(1), 0, []
    while at < len(inner):
        child = _PLAIN_CHILD.match(inner, at)
        if child is None:
            return None
        at = child.end()
        row = child.group(3)
        children.append((child.group(1), child.group(2), None if row is None else row.replace(' = "', '="')))
    return children
