"""The share-info document and the service's inventory of an account's backed-up storages.

The agent describes its storages in one XML document rooted at `desktop`
(attributes operation, sequence, version "8.4.2.3", protocol "435"):

- operation "init": the complete inventory. One `share` per storage (name, path,
  type "folder", mount, offline "0"/"1") holding the `entry` of its root folder;
  a folder `entry` has name, type "folder", date and optional meta-info and
  package="true", and holds its files' entries first, then its subfolders'; a file
  `entry` has name, date, size and optional meta-info.
- operation "update": only what changed since the last accepted document. A share
  carries op "new", "update" or "delete" (or none: the storage itself did not
  change), or is a rename (path, newpath, op "update", no content). Entries carry
  op "new", "update" or "delete", or none for a folder that only leads to changes
  below it; a renamed node names its old name in `name` and the new one in
  `newname` with op "update". A delete and a rename of the same name come in that
  order, so a rename may take the name of a node deleted just before.

Attribute texts are the agent's escaping: the five XML entities (undone by the
XML parser) and percent escapes "%<HEX>;" for control bytes, the blank, "%" and,
from the first byte that is not UTF-8 on, every byte of 0x80 and above. Names are
kept as Python strings with undecodable bytes as surrogate escapes, so a name is
exactly the agent's bytes.

`Inventory` is the service's model of one account; `ShareInfoStore` keeps one per
account. An update that names a storage, folder or file the model lacks (or
creates one it already has) is refused with `ShareInfoError` and changes
nothing. Nothing here speaks the wire protocol: callers hand over document text.
"""

import copy
import re
import xml.etree.ElementTree as ET

VERSION = "8.4.2.3"
PROTOCOL = "435"

_PERCENT = re.compile(rb"%([0-9A-Fa-f]+);")


class ShareInfoError(Exception):
    """A document the service refuses."""


def unescape(text):
    """The agent's percent escapes undone (the XML parser has undone the entities)."""
    data = text.encode("utf-8", "surrogateescape")

    def byte(match):
        value = int(match.group(1), 16)
        if value > 255:
            raise ShareInfoError("escape above 255 in %r" % text)
        return bytes([value])

    return _PERCENT.sub(byte, data).decode("utf-8", "surrogateescape")


class File:
    def __init__(self, date, size, meta_info=None):
        self.date = date
        self.size = size
        self.meta_info = meta_info

    def describe(self):
        d = {"date": self.date, "size": self.size}
        if self.meta_info is not None:
            d["meta-info"] = self.meta_info
        return d


class Folder:
    def __init__(self, date, meta_info=None, package=False):
        self.date = date
        self.meta_info = meta_info
        self.package = package
        self.files = {}
        self.folders = {}

    def describe(self):
        d = {"date": self.date}
        if self.meta_info is not None:
            d["meta-info"] = self.meta_info
        if self.package:
            d["package"] = True
        return d


class Share:
    def __init__(self, path, mount, offline, root_name, root):
        self.path = path
        self.mount = mount
        self.offline = offline
        self.root_name = root_name
        self.root = root


def _attr(element, name, required=True):
    value = element.get(name)
    if value is None:
        if required:
            raise ShareInfoError("<%s> without %s" % (element.tag, name))
        return None
    return unescape(value)


def _int(element, name):
    text = _attr(element, name)
    try:
        return int(text)
    except ValueError:
        raise ShareInfoError("%s=%r is not a number" % (name, text)) from None


def _is_folder(element):
    return element.get("type") == "folder"


def _folder_from(element):
    return Folder(_int(element, "date"), _attr(element, "meta-info", False), element.get("package") == "true")


def _file_from(element):
    return File(_int(element, "date"), _int(element, "size"), _attr(element, "meta-info", False))


def _entries(element):
    for child in element:
        if child.tag != "entry":
            raise ShareInfoError("unexpected <%s> in <%s>" % (child.tag, element.tag))
        yield child


def _build_tree(element, folder, where):
    """A complete subtree (init, or a new folder of an update)."""
    seen_folder = False
    for child in _entries(element):
        name = _attr(child, "name")
        if name in folder.files or name in folder.folders:
            raise ShareInfoError("%s/%s listed twice" % (where, name))
        if _is_folder(child):
            seen_folder = True
            op = child.get("op")
            if op not in (None, "new"):
                raise ShareInfoError("%s/%s: op %r inside a new tree" % (where, name, op))
            sub = _folder_from(child)
            folder.folders[name] = sub
            _build_tree(child, sub, where + "/" + name)
        else:
            if seen_folder:
                raise ShareInfoError("%s/%s: a file after a subfolder" % (where, name))
            op = child.get("op")
            if op not in (None, "new"):
                raise ShareInfoError("%s/%s: op %r inside a new tree" % (where, name, op))
            if len(child):
                raise ShareInfoError("%s/%s: a file with content" % (where, name))
            folder.files[name] = _file_from(child)


def parse(text):
    """The root element of a document (bytes or text), checked."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        raise ShareInfoError("not XML: %s" % e) from None
    if root.tag != "desktop":
        raise ShareInfoError("root element <%s>" % root.tag)
    if root.get("operation") not in ("init", "update"):
        raise ShareInfoError("operation %r" % root.get("operation"))
    if root.get("version") != VERSION or root.get("protocol") != PROTOCOL:
        raise ShareInfoError("version %r protocol %r" % (root.get("version"), root.get("protocol")))
    if root.get("sequence") is None:
        raise ShareInfoError("no sequence")
    for child in root:
        if child.tag != "share":
            raise ShareInfoError("unexpected <%s> in <desktop>" % child.tag)
    return root


class Inventory:
    """What the service holds of one account's storages."""

    def __init__(self):
        self.shares = {}
        self.sequence = None
        self.initialised = False
        # What the last accepted document took away: "share:path" keys deleted or renamed away
        # (folders end in "/"; a removed folder's content is not listed again). A complete
        # inventory removes what it no longer lists.
        self.removed = []

    # --- applying documents -------------------------------------------------------------

    def apply(self, text):
        """Applies an "init" or "update" document; ShareInfoError leaves the model as it was."""
        root = parse(text)
        work = copy.deepcopy(self)
        work.removed = []
        if root.get("operation") == "init":
            before = self.listing()
            work.shares = {}
            for share in root:
                work._init_share(share)
            work.initialised = True
            after = work.listing()
            work.removed = [key for key in before if key not in after]
        else:
            if not work.initialised:
                raise ShareInfoError("an update before any complete inventory")
            for share in root:
                work._update_share(share)
        work.sequence = unescape(root.get("sequence"))
        self.__dict__.update(work.__dict__)
        return root.get("operation")

    def _new_share(self, element, name):
        entries = list(_entries(element))
        if len(entries) != 1 or not _is_folder(entries[0]):
            raise ShareInfoError("share %r: not exactly one root folder entry" % name)
        root_element = entries[0]
        root = _folder_from(root_element)
        _build_tree(root_element, root, name)
        return Share(_attr(element, "path"), _attr(element, "mount"), _attr(element, "offline") == "1",
                     _attr(root_element, "name"), root)

    def _init_share(self, element):
        name = _attr(element, "name")
        if name in self.shares:
            raise ShareInfoError("share %r listed twice" % name)
        if element.get("op") is not None:
            raise ShareInfoError("share %r: op in a complete inventory" % name)
        self.shares[name] = self._new_share(element, name)

    def _update_share(self, element):
        name = _attr(element, "name")
        op = element.get("op")
        if element.get("newpath") is not None:
            share = self._existing_share(name)
            if op != "update" or len(element):
                raise ShareInfoError("share %r: a rename is op update without content" % name)
            if _attr(element, "path") != share.path:
                raise ShareInfoError("share %r: renamed from %r, known at %r" % (name, _attr(element, "path"),
                                                                              share.path))
            share.path = _attr(element, "newpath")
            return
        if op == "delete":
            self._existing_share(name)
            if len(element):
                raise ShareInfoError("share %r: a deletion with content" % name)
            del self.shares[name]
            self.removed.append(name + ":")
            return
        if op == "new":
            if name in self.shares:
                raise ShareInfoError("share %r is already known" % name)
            self.shares[name] = self._new_share(element, name)
            return
        if op not in (None, "update"):
            raise ShareInfoError("share %r: op %r" % (name, op))
        share = self._existing_share(name)
        share.offline = _attr(element, "offline") == "1"
        share.mount = _attr(element, "mount")
        entries = list(_entries(element))
        if len(entries) != 1 or not _is_folder(entries[0]):
            raise ShareInfoError("share %r: not exactly one root folder entry" % name)
        root_element = entries[0]
        if _attr(root_element, "name") != share.root_name:
            raise ShareInfoError("share %r: root folder %r, known as %r" % (name, _attr(root_element, "name"),
                                                                         share.root_name))
        self._update_folder_fields(root_element, share.root)
        self._update_children(root_element, share.root, name)

    def _existing_share(self, name):
        share = self.shares.get(name)
        if share is None:
            raise ShareInfoError("unknown share %r" % name)
        return share

    @staticmethod
    def _update_folder_fields(element, folder):
        if element.get("op") == "update":
            folder.date = _int(element, "date")
            folder.meta_info = _attr(element, "meta-info", False)
            folder.package = element.get("package") == "true"

    def _update_children(self, element, folder, where):
        for child in _entries(element):
            name = _attr(child, "name")
            path = where + "/" + name
            op = child.get("op")
            newname = _attr(child, "newname", False)
            table = folder.folders if _is_folder(child) else folder.files
            kind = "folder" if _is_folder(child) else "file"
            if op == "delete":
                if name not in table:
                    raise ShareInfoError("deletion of unknown %s %r" % (kind, path))
                if len(child):
                    raise ShareInfoError("deletion of %r with content" % path)
                del table[name]
                self.removed.append(path.replace("/", ":", 1) + ("/" if kind == "folder" else ""))
                continue
            if op == "new":
                if name in folder.files or name in folder.folders:
                    raise ShareInfoError("new %s %r is already known" % (kind, path))
                if kind == "folder":
                    sub = _folder_from(child)
                    _build_tree(child, sub, path)
                    folder.folders[name] = sub
                else:
                    folder.files[name] = _file_from(child)
                continue
            if op not in (None, "update"):
                raise ShareInfoError("%r: op %r" % (path, op))
            if name not in table:
                raise ShareInfoError("unknown %s %r" % (kind, path))
            node = table[name]
            if newname is not None:
                if op != "update":
                    raise ShareInfoError("rename of %r without op update" % path)
                if newname in folder.files or newname in folder.folders:
                    raise ShareInfoError("rename of %r onto the known %r" % (path, newname))
                del table[name]
                table[newname] = node
                self.removed.append(path.replace("/", ":", 1) + ("/" if kind == "folder" else ""))
                path = where + "/" + newname
            if kind == "folder":
                self._update_folder_fields(child, node)
                self._update_children(child, node, path)
            elif op == "update":
                if len(child):
                    raise ShareInfoError("file %r with content" % path)
                updated = _file_from(child)
                node.date, node.size, node.meta_info = updated.date, updated.size, updated.meta_info

    # --- looking at the model -----------------------------------------------------------

    def listing(self):
        """Every share, folder and file as "share:relative/path" -> its values (folders end in "/")."""
        out = {}
        for name, share in self.shares.items():
            out[name + ":"] = {"path": share.path, "mount": share.mount, "offline": share.offline,
                               "root": share.root_name, **share.root.describe()}

            def walk(folder, prefix):
                for fname, f in folder.files.items():
                    out[prefix + fname] = f.describe()
                for dname, d in folder.folders.items():
                    out[prefix + dname + "/"] = d.describe()
                    walk(d, prefix + dname + "/")

            walk(share.root, name + ":")
        return out


class ShareInfoStore:
    """One inventory per account (by rcid)."""

    def __init__(self):
        self._inventories = {}

    def inventory(self, rcid):
        return self._inventories.setdefault(rcid, Inventory())

    def receive(self, rcid, text):
        """Applies a document for the account; raises ShareInfoError when it is refused."""
        return self.inventory(rcid).apply(text)
