"""The service's share-info model against the agent's golden share-info documents.

The golden documents (Agent/FileSystem/testdata/shareinfo) are the ones the agent's own tests
must produce byte for byte; here each update is applied to the inventory of init.xml and the
model must reach the tree the update describes.
"""

import os
import unittest

from zmremu.shareinfo import Inventory, ShareInfoError, ShareInfoStore, unescape

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                      "Agent", "FileSystem", "testdata", "shareinfo")


def golden(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


def base():
    inventory = Inventory()
    inventory.apply(golden("init.xml"))
    return inventory


BASE = {
    "Docs:": {"path": "/home/ann/Docs", "mount": "internal", "offline": False, "root": "Docs", "date": 100},
    "Docs:a.txt": {"date": 101, "size": 10},
    "Docs:b.txt": {"date": 102, "size": 20},
    "Docs:c.txt": {"date": 103, "size": 30, "meta-info": ""},
    "Docs:old/": {"date": 110},
    "Docs:old/x.bin": {"date": 111, "size": 5},
    "Docs:sub/": {"date": 120, "meta-info": "010002", "package": True},
    "Music:": {"path": "/home/ann/Music", "mount": "internal", "offline": False, "root": "Music", "date": 200},
}


def changed(removed=(), **entries):
    """BASE with some keys removed and others added or replaced (keys use "__" for ":")."""
    tree = {k: dict(v) for k, v in BASE.items() if k not in removed}
    for key, value in entries.items():
        tree[key.replace("__", ":")] = value
    return tree


class GoldenUpdates(unittest.TestCase):
    def test_complete_inventory(self):
        inventory = base()
        self.assertEqual(inventory.listing(), BASE)
        self.assertEqual(inventory.sequence, "5")

    def test_each_update_reaches_its_tree(self):
        primary = "/home/ann/.config/com.brimo.zmr/Primary Volume"
        cases = {
            "update-empty.xml": BASE,
            "update-unchanged-rows.xml": BASE,
            "update-folder-mtime-only.xml": BASE,
            "update-storage-offline-alone.xml": BASE,
            "update-doghouse-allowance-0.xml": BASE,
            "update-escaped-name.xml": changed(**{"Docs__a b&c": {"date": 300, "size": 7}}),
            "update-invalid-utf8.xml": changed(**{"Docs__caf\u00e9-\udcff-\u00e9": {"date": 301, "size": 8}}),
            "update-primary-volume.xml": changed(**{"root__": {"path": primary, "mount": "internal",
                                                               "offline": False, "root": "/", "date": 1}}),
            "update-rename-file.xml": changed(removed=["Docs:a.txt"], **{"Docs__d.txt": {"date": 101, "size": 10}}),
            "update-rename-file-over-existing.xml": changed(removed=["Docs:a.txt"],
                                                            **{"Docs__b.txt": {"date": 101, "size": 10}}),
            "update-two-renames.xml": changed(removed=["Docs:a.txt", "Docs:c.txt"],
                                              **{"Docs__y.txt": {"date": 101, "size": 10},
                                                 "Docs__z.txt": {"date": 103, "size": 30}}),
            "update-new-file-in-new-folder.xml": changed(**{"Docs__new/": {"date": 140},
                                                            "Docs__new/f.txt": {"date": 141, "size": 3}}),
            "update-deleted-storage.xml": changed(removed=["Music:"]),
            "update-renamed-storage.xml": changed(**{"Music__": dict(BASE["Music:"], path="/home/ann/Tunes")}),
            "update-renamed-storage-back.xml": BASE,
            "update-filter-delay-held.xml": changed(**{"Docs__c.txt": {"date": 150, "size": 31}}),
            "update-filter-delay-deleted-folder.xml": changed(removed=["Docs:old/", "Docs:old/x.bin"],
                                                              **{"Docs__c.txt": {"date": 150, "size": 31}}),
            "update-doghouse-allowance-3.xml": changed(**{"Docs__b.txt": {"date": 160, "size": 21}}),
        }
        on_disk = sorted(n for n in os.listdir(GOLDEN) if n.startswith("update-"))
        self.assertEqual(on_disk, sorted(cases), "every golden update has its expected tree here")
        for name, tree in cases.items():
            with self.subTest(name):
                inventory = base()
                self.assertEqual(inventory.apply(golden(name)), "update")
                self.assertEqual(inventory.listing(), tree)

    def test_what_each_document_took_away_is_named(self):
        # Deletions and renames name the old key; a complete inventory names what it dropped.
        cases = {
            "update-empty.xml": [],
            "update-rename-file.xml": ["Docs:a.txt"],
            "update-filter-delay-deleted-folder.xml": ["Docs:old/"],
            "update-deleted-storage.xml": ["Music:"],
        }
        for name, removed in cases.items():
            with self.subTest(name):
                inventory = base()
                inventory.apply(golden(name))
                self.assertEqual(inventory.removed, removed)
        # A complete inventory that lists less names what it dropped; one that lists more, nothing.
        inventory = base()
        inventory.apply(b'<desktop operation="init" sequence="0" version="8.4.2.3" protocol="435">'
                        b'<share name="Docs" path="/home/ann/Docs" type="folder" mount="internal" offline="0">'
                        b'<entry name="Docs" type="folder" date="100"><entry name="a.txt" date="101" size="10"/>'
                        b'</entry></share></desktop>')
        self.assertEqual(sorted(inventory.removed), ["Docs:b.txt", "Docs:c.txt", "Docs:old/", "Docs:old/x.bin",
                                                     "Docs:sub/", "Music:"])
        inventory.apply(golden("init.xml"))
        self.assertEqual(inventory.removed, [])

    def test_store_keeps_one_inventory_per_account(self):
        store = ShareInfoStore()
        store.receive("R1", golden("init.xml"))
        store.receive("R1", golden("update-deleted-storage.xml"))
        store.receive("R2", golden("init.xml"))
        self.assertNotIn("Music", store.inventory("R1").shares)
        self.assertIn("Music", store.inventory("R2").shares)


def update(body, sequence="6"):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<desktop operation="update" sequence="%s" '
            'version="8.4.2.3" protocol="435">%s</desktop>\n' % (sequence, body)).encode("utf-8")


def in_docs(entries):
    return update('<share name="Docs" path="/home/ann/Docs" type="folder" mount="internal" offline="0">'
                  '<entry name="Docs" type="folder" date="100">%s</entry>\n</share>\n' % entries)


class Refusals(unittest.TestCase):
    def test_an_update_naming_what_the_model_lacks_is_refused_and_changes_nothing(self):
        cases = {
            "unknown share": update('<share name="Photos" path="/p" type="folder" mount="internal" '
                                    'op="delete" offline="0"></share>\n'),
            "unknown file update": in_docs('<entry name="nope" date="1" size="1" op="update"></entry>\n'),
            "unknown file delete": in_docs('<entry name="nope" date="1" size="1" op="delete"></entry>\n'),
            "unknown rename": in_docs('<entry name="nope" date="1" size="1" newname="x" op="update"></entry>\n'),
            "unknown folder": in_docs('<entry name="nope" type="folder" date="1">'
                                      '<entry name="f" date="1" size="1" op="new"></entry>\n</entry>\n'),
            "folder delete of a file": in_docs('<entry name="a.txt" type="folder" date="1" op="delete"></entry>\n'),
            "new over a known file": in_docs('<entry name="a.txt" date="1" size="1" op="new"></entry>\n'),
            "rename onto a known name": in_docs('<entry name="a.txt" date="1" size="1" newname="b.txt" '
                                                'op="update"></entry>\n'),
            "renamed storage unknown": update('<share name="Photos" path="/p" newpath="/q" type="folder" '
                                              'op="update"></share>\n'),
            "wrong root folder": update('<share name="Docs" path="/home/ann/Docs" type="folder" mount="internal" '
                                        'offline="0"><entry name="Other" type="folder" date="1"></entry>\n'
                                        '</share>\n'),
            "not xml": b"<desktop",
            "wrong version": update("").replace(b"8.4.2.3", b"8.4.2.2"),
        }
        for name, text in cases.items():
            with self.subTest(name):
                inventory = base()
                with self.assertRaises(ShareInfoError):
                    inventory.apply(text)
                self.assertEqual(inventory.listing(), BASE)
                self.assertEqual(inventory.sequence, "5")

    def test_an_update_before_any_complete_inventory_is_refused(self):
        with self.assertRaises(ShareInfoError):
            Inventory().apply(golden("update-empty.xml"))

    def test_a_refused_change_late_in_a_document_undoes_the_earlier_ones(self):
        inventory = base()
        text = (in_docs('<entry name="a.txt" date="1" size="1" op="delete"></entry>\n'
                              '<entry name="nope" date="1" size="1" op="delete"></entry>\n'))
        with self.assertRaises(ShareInfoError):
            inventory.apply(text)
        self.assertIn("Docs:a.txt", inventory.listing())


class StorageChanges(unittest.TestCase):
    def test_offline_status_and_new_storage_with_its_tree(self):
        inventory = base()
        inventory.apply(update(
            '<share name="Docs" path="/home/ann/Docs" type="folder" mount="external" op="update" offline="1">'
            '<entry name="Docs" type="folder" date="100"><entry name="n" date="5" size="6" op="new"></entry>\n'
            '</entry>\n</share>\n'
            '<share name="Pics" path="/media/p" type="folder" mount="external" op="new" offline="0">'
            '<entry name="p" type="folder" date="9" op="new"><entry name="i.png" date="10" size="11" op="new">'
            '</entry>\n<entry name="d" type="folder" date="12" op="new" meta-info="0A" package="true"></entry>\n'
            '</entry>\n</share>\n', sequence="7"))
        listing = inventory.listing()
        self.assertTrue(listing["Docs:"]["offline"])
        self.assertEqual(listing["Docs:"]["mount"], "external")
        self.assertEqual(listing["Docs:n"], {"date": 5, "size": 6})
        self.assertEqual(listing["Pics:"], {"path": "/media/p", "mount": "external", "offline": False,
                                            "root": "p", "date": 9})
        self.assertEqual(listing["Pics:i.png"], {"date": 10, "size": 11})
        self.assertEqual(listing["Pics:d/"], {"date": 12, "meta-info": "0A", "package": True})
        self.assertEqual(inventory.sequence, "7")

    def test_complete_inventory_lists_files_before_subfolders(self):
        text = golden("init.xml").replace(
            b'<entry name="sub" type="folder" date="120" meta-info="010002" package="true"></entry>\n',
            b'<entry name="sub" type="folder" date="120" meta-info="010002" package="true"></entry>\n'
            b'<entry name="late.txt" date="1" size="1"></entry>\n')
        with self.assertRaises(ShareInfoError):
            Inventory().apply(text)
        # A new complete inventory replaces everything the model held.
        inventory = base()
        inventory.apply(golden("init.xml").replace(b'name="a.txt"', b'name="A.txt"'))
        self.assertIn("Docs:A.txt", inventory.listing())
        self.assertNotIn("Docs:a.txt", inventory.listing())


class Escapes(unittest.TestCase):
    def test_percent_escapes_give_the_agents_bytes(self):
        self.assertEqual(unescape("a%20;b%25;c"), "a b%c")
        self.assertEqual(unescape("%9;"), "\t")
        self.assertEqual(unescape("%FF;").encode("utf-8", "surrogateescape"), b"\xff")
        self.assertEqual(unescape("caf\u00e9-%FF;-%C3;%A9;").encode("utf-8", "surrogateescape"),
                         b"caf\xc3\xa9-\xff-\xc3\xa9")
        with self.assertRaises(ShareInfoError):
            unescape("%100;")


if __name__ == "__main__":
    unittest.main()
