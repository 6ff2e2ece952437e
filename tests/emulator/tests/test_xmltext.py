"""The request bodies and parameter values the service writes and reads by hand are what
ElementTree writes and reads for the same tree."""

import re
import unittest
import xml.etree.ElementTree as ET
from unittest import mock

from zmremu import syncstore, xmltext

# Texts around every branch of the escaping: plain, blanks and controls, "%", entities,
# non-ASCII, bytes that are not UTF-8, empty.
TEXTS = ["file-00021.bin", "a b", "tab\there", "100%", "%41;", "a&b<c>d\"e'f", "caf\u00e9",
         "\U0001f600", "bad \udcff byte", "", " ", "line\nbreak", "~!@#$^*()_+{}|:?", "x" * 300]


def tree_body(command, parameters):
    root = ET.Element("request", id=command)
    params = ET.SubElement(root, "parameters")
    for name, value in parameters.items():
        ET.SubElement(params, name).text = xmltext.percent_escape(str(value))
    return xmltext.to_bytes(root)


def byte_loop_escape(text, controls=True):
    """percent_escape without its shortcut: the loop over the bytes alone."""
    with mock.patch.object(xmltext, "_PLAIN", re.compile(r"(?!)")):
        return xmltext.percent_escape(text, controls)


class RequestBodies(unittest.TestCase):
    def test_a_body_is_what_elementtree_writes(self):
        cases = {
            "plain": ("srv_sync_push_file", {"projectid": "1001", "filename": "file-00021.bin", "size": 33338}),
            "every text": ("srv_x", {"p%d" % i: t for i, t in enumerate(TEXTS)}),
            "empty value": ("srv_x", {"a": "", "b": 0, "c": None}),
            "no parameters": ("srv_x", {}),
            "command to escape": ('a"b&<c>', {"a": "1"}),
            "dotted and dashed names": ("srv_x", {"file-id": 1, "file.date": 2, "_u": 3}),
            "namespaced name": ("srv_x", {"{urn:x}a": "1", "b": "2"}),
        }
        for name, (command, parameters) in cases.items():
            with self.subTest(name):
                self.assertEqual(xmltext.request_body(command, parameters), tree_body(command, parameters))
                root = ET.fromstring(xmltext.request_body(command, parameters))
                self.assertEqual(root.get("id"), command)

    def test_percent_escape_shortcut_leaves_only_what_the_byte_loop_leaves(self):
        for text in TEXTS + [chr(c) for c in range(0, 256)]:
            for controls in (True, False):
                with self.subTest(text=text, controls=controls):
                    self.assertEqual(xmltext.percent_escape(text, controls), byte_loop_escape(text, controls))

    def test_unescape_shortcut_matches_the_full_unescape(self):
        for text in TEXTS + ["%25;", "&amp;", "%100;x"]:
            with self.subTest(text=text):
                full = text if xmltext._too_big(text) else xmltext.percent_unescape(text)
                for a, b in (("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&apos;", "'")):
                    full = full.replace(a, b)
                self.assertEqual(xmltext.unescape_string(text), full)


class ParameterValues(unittest.TestCase):
    def test_a_value_holding_elements_is_its_children_as_elementtree_writes_each(self):
        def one_by_one(element):
            return (element.text or "").strip() + \
                "".join(ET.tostring(sub, encoding="unicode") for sub in element).strip()
        cases = {
            "entropy": '<entropy><Param name = "Average" val = "126.88" /><Param name = "type" val = "" />'
                       '<Param name = "Encrypted" val = "true" /></entropy>',
            "text and tails": "<e> lead <a>x</a> tail &amp; more <b/>end </e>",
            "nested": '<e><a k="1"><b>&lt;</b><c/></a><d q="&quot;&#10;"/></e>',
            "namespaced": '<e xmlns:n="urn:n"><n:a n:k="1"/><b/></e>',
            "comment kept out by the parser": "<e><a/><!-- c --><b/></e>",
            "agent's analysis, its attributes in their order": '<entropy><Param val = "7.99" name = "Entropy" />'
                                                              '<Param z="" a="\u00e9\u4e2d" /><P/></entropy>',
            "lead text before plain ones": '<entropy>x<Param name="a" val="1" /></entropy>',
            "whitespace between": '<entropy>\n  <Param name="a" val="1" />\n  <Param name="b" val="2" />\n</entropy>',
            "text inside one": '<entropy><Param name="a">v</Param></entropy>',
            "one nested": '<entropy><Param name="a"><b/></Param></entropy>',
            "empty text element": "<entropy><Param></Param></entropy>",
            "namespaced attribute": '<entropy xmlns:n="urn:n"><Param n:k="1" /></entropy>',
        }
        for name, written in [("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "'"),
                              ("CR", "&#13;"), ("LF", "&#10;"), ("TAB", "&#9;")]:
            cases["attribute holding " + name] = '<entropy><Param name="a" val="x%sy" /></entropy>' % written
        for name, xml in cases.items():
            with self.subTest(name):
                element = ET.fromstring(xml)
                before = ET.tostring(element)
                self.assertEqual(syncstore._value_of(element), one_by_one(element))
                self.assertEqual(ET.tostring(element), before, "the document changed")


if __name__ == "__main__":
    unittest.main()
