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


PUSH_DOCUMENT = (
    '<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_sync_push_file"><parameters>'
    '<filename>file-00127.bin</filename>\n<md5>fd7d0368c02cd9acc4b80b38982560d9</md5>\n<offset>0</offset>\n'
    '<parentid>1012</parentid>\n<progress>114/3747751</progress>\n<projectid>1001</projectid>\n'
    '<size>55342</size>\n<timestamp>1500000127</timestamp>\n<entropy><Param name = "Average" val = "127.39" />'
    '<Param name = "Entropy" val = "8.00" /><Param name = "type" val = "" /><Param name = "Encrypted" '
    'val = "true" /></entropy>\n</parameters>\n</request>\n')
END_DOCUMENT = ('<?xml version="1.0" encoding="utf-8"?>\n<request id="cl_post_file_chunk_end"><parameters>'
                '<file>/home/a/Bench/d012/file-00127.bin</file>\n<fileid>123</fileid>\n'
                '<md5>fd7d0368c02cd9acc4b80b38982560d9</md5>\n</parameters>\n</request>\n')


class PlainRequestDocuments(unittest.TestCase):
    """The agent's request documents read without ElementTree give what ElementTree gives, and
    whatever is not in that plain form is left to it."""

    def assertReadAlike(self, document):
        from zmremu import uploads

        def outcome(read):
            try:
                return read(document)
            except Exception as e:  # the tree refuses some documents by raising (an unknown encoding)
                return type(e)
        for read, by_tree in ((syncstore.parameters_of, syncstore._parameters_by_tree),
                              (uploads._end_fields, uploads._end_fields_by_tree)):
            self.assertEqual(outcome(read), outcome(by_tree))

    def test_documents_in_the_plain_form_and_beside_it(self):
        def push(old, new, count=1):
            return PUSH_DOCUMENT.replace(old, new, count).encode("utf-8")
        cases = [  # name, document, read in the plain form
            ("push", PUSH_DOCUMENT.encode(), True),
            ("end", END_DOCUMENT.encode(), True),
            ("non-ASCII name", push("file-00127", "f\u00e9\U0001f600\u0085\u2028"), True),
            ("percent escapes", push("file-00127", "a%20;b%25;c%C3;%A9;%FFF;"), True),
            ("tab and line break in a text", push("file-00127", "a\tb\nc"), True),
            ("empty text", push("<offset>0</offset>", "<offset></offset>"), True),
            ("no line breaks between parameters", push("</md5>\n<offset>", "</md5><offset>"), True),
            ("a repeated parameter", push("<offset>0</offset>", "<size>1</size>"), True),
            ("an empty row element and one attribute", push('<Param name = "type" val = "" />',
                                                            '<Param /><P a="1" />'), True),
            ("attribute names sharing a start", push('name = "Average" val', 'va = "x" val'), True),
            ("no trailing line break", PUSH_DOCUMENT[:-1].encode(), True),
            ("an empty parameter list", push(PUSH_DOCUMENT[PUSH_DOCUMENT.index("<filename>"):
                                                           PUSH_DOCUMENT.index("</parameters>")], ""), True),
            ("an entity", push("file-00127", "a&amp;b&#233;&lt;"), False),
            ("a CR", push("file-00127", "a\r\nb"), False),
            ("a control character", push("file-00127", "a\x01b"), False),
            ("U+FFFE", push("file-00127", "a\ufffeb"), False),
            ("a > in a text", push("file-00127", "a>b"), False),
            ("]]> in a text", push("file-00127", "a]]>b"), False),
            ("a self-closed parameter", push("<offset>0</offset>", "<offset/>"), False),
            ("a repeated attribute", push('name = "Average" val', 'val = "1" val'), False),
            ("three attributes", push('name = "Average" val', 'a = "1" name = "Average" val'), False),
            ("an = in an attribute value", push('"127.39"', '"1=2"'), False),
            ("a > in an attribute value", push('"127.39"', '"1>2"'), False),
            ("an entity in an attribute value", push('"127.39"', '"1&amp;2"'), False),
            ("a tab in an attribute value", push('"127.39"', '"1\t2"'), False),
            ("text beside the row", push("<entropy><Param", "<entropy>x<Param"), False),
            ("a blank after the row", push("/></entropy>", "/> </entropy>"), False),
            ("other blanks in the row", push('name = "Average"', 'name  =  "Average"'), False),
            ("a nested element", push("<offset>0</offset>", "<offset><a>0</a></offset>"), False),
            ("a comment", push("<offset>", "<!-- c --><offset>"), False),
            ("a namespace", push("<offset>0</offset>", '<x:offset xmlns:x="u">0</x:offset>'), False),
            ("another declaration", push('encoding="utf-8"', 'encoding="ISO-8859-1"'), False),
            ("no declaration", PUSH_DOCUMENT[PUSH_DOCUMENT.index("<request"):].encode(), False),
            ("another root", push("request", "answer", 1).replace(b"</request>", b"</answer>"), False),
            ("an attribute on the root", push(' id="cl_sync_push_file"', ' id="x" extra="y"'), False),
            ("a quote in the root's id", push('"cl_sync_push_file"', "'a\"b'"), False),
            ("mismatched tags", push("</offset>", "</offsets>"), False),
            ("something after the root", (PUSH_DOCUMENT + "x").encode(), False),
            ("not UTF-8", push("file-00127", "x").replace(b"x", b"\xff"), False),
            ("truncated", PUSH_DOCUMENT.encode()[:300], False),
            ("empty", b"", False),
        ]
        for name, document, plain in cases:
            with self.subTest(name):
                self.assertEqual(xmltext.plain_request_children(document) is not None, plain)
                self.assertReadAlike(document)

    def test_any_small_change_of_a_push_document_reads_alike(self):
        import random
        rng = random.Random(48)
        pieces = ['"', "'", "<", ">", "/", "=", " ", "\n", "\r", "\t", "&", "&amp;", "%", "%41;", "\x00", "\x7f",
                  "\u00e9", "\ufffe", "a", "<a>", "</a>", "<P />", "/>", ' = "', "Param", "entropy", "]]>"]
        pieces += ["a", "Z", "0", ".", "-", "_", " ", "\u00e9", "%", "%41;"] * 6  # changes that stay plain
        document, plain = PUSH_DOCUMENT, 0
        for _ in range(3000):
            changed = document
            for _ in range(rng.randint(1, 3)):
                at = rng.randrange(len(changed) + 1)
                cut = rng.choice([0, 0, 1, 2])
                changed = changed[:at] + rng.choice(pieces) + changed[at + cut:]
            with self.subTest(changed=changed):
                self.assertReadAlike(changed.encode("utf-8", "surrogatepass"))
            plain += xmltext.plain_request_children(changed.encode("utf-8", "surrogatepass")) is not None
        self.assertGreater(plain, 300)  # many changes stay in the plain form (texts mostly)
