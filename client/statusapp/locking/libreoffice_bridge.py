# The tray's bridge to a running LibreOffice: one request per line on standard input, one JSON
# answer per line on standard output, over LibreOffice's UNO connection on the named local pipe
# the user's profile makes it listen on.
#
#   python3 -I -c <this text> <pipe name>
#
# Requests: {"id", "op": "list"}, {"id", "op": "modified", "path"}, {"id", "op": "close", "path",
# "saving": "no"|"yes"|"ask"}, {"id", "op": "open", "path"}. Answers carry the request's id and
# "ok"; a failed one says why in "error" ("not_running", "no_document", "cancelled", "failed",
# "bad_request").
#
# Paths only ever travel as arguments of UNO calls (a URL made from the path by
# systemPathToFileUrl): no macro text, dispatch URL or command is built from a name.
import json
import os
import sys

SYSTEM_XWINDOW = 6


class NotRunning(Exception):
    pass


class Office:
    def __init__(self, pipe):
        self.url = "uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext"
        self.desktop = None

    def get(self):
        if self.desktop is None:
            import uno
            local = uno.getComponentContext()
            resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
            try:
                context = resolver.resolve(self.url)
            except Exception:
                raise NotRunning()
            self.desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
        return self.desktop

    def documents(self):
        import uno
        found = []
        components = self.get().getComponents().createEnumeration()
        while components.hasMoreElements():
            component = components.nextElement()
            try:
                url = component.getURL()
            except Exception:
                continue
            if not url or not url.startswith("file:///"):
                continue
            entry = {"path": uno.fileUrlToSystemPath(url), "component": component, "modified": False,
                     "window": 0, "title": ""}
            try:
                entry["modified"] = bool(component.isModified())
            except Exception:
                pass
            try:
                frame = component.getCurrentController().getFrame()
                entry["title"] = frame.Title or ""
                handle = frame.getContainerWindow().getWindowHandle(uno.ByteSequence(bytes(16)), SYSTEM_XWINDOW)
                entry["window"] = int(handle.WindowHandle) if handle is not None else 0
            except Exception:
                pass
            found.append(entry)
        return found

    def document(self, path):
        wanted = os.path.realpath(path)
        for entry in self.documents():
            if entry["path"] == path or os.path.realpath(entry["path"]) == wanted:
                return entry
        return None


def answer(office, request):
    op = request.get("op")
    path = request.get("path")
    if op != "list" and (not isinstance(path, str) or not path.startswith("/") or "\0" in path):
        return {"ok": False, "error": "bad_request"}
    if op == "list":
        documents = [{"path": d["path"], "modified": d["modified"], "window": d["window"], "title": d["title"]}
                     for d in office.documents()]
        return {"ok": True, "documents": documents}
    if op == "open":
        import uno
        loaded = office.get().loadComponentFromURL(uno.systemPathToFileUrl(path), "_default", 0, ())
        if loaded is None:
            return {"ok": False, "error": "failed"}
        return {"ok": True}
    document = office.document(path)
    if document is None:
        return {"ok": False, "error": "no_document"}
    component = document["component"]
    if op == "modified":
        return {"ok": True, "modified": bool(component.isModified())}
    if op == "close":
        saving = request.get("saving")
        if saving == "yes":
            if component.isModified():
                component.store()
        elif saving == "no":
            component.setModified(False)
        else:
            # The document's own question to the user; cancelling it keeps the document open.
            if not component.getCurrentController().suspend(True):
                return {"ok": False, "error": "cancelled"}
        component.close(True)
        return {"ok": True}
    return {"ok": False, "error": "bad_request"}


def main():
    # The child ends when its input ends (the tray closed the socket or is gone). No parent-death
    # signal: the tray starts it from a worker thread, whose end would count as the parent's.
    if len(sys.argv) < 2 or not sys.argv[1].replace("_", "").isalnum():
        return 2
    office = Office(sys.argv[1])
    while True:
        line = sys.stdin.readline()
        if not line:
            return 0
        try:
            request = json.loads(line)
        except ValueError:
            continue
        if not isinstance(request, dict):
            continue
        try:
            reply = answer(office, request)
        except NotRunning:
            reply = {"ok": False, "error": "not_running"}
        except Exception as error:
            # The connection may have gone with LibreOffice: the next request connects again.
            office.desktop = None
            kind = type(error).__name__
            reply = {"ok": False, "error": "not_running" if "Disposed" in kind else "failed"}
        reply["id"] = request.get("id")
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


sys.exit(main())
