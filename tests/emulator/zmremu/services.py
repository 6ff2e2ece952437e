"""The service's side of printing and of the storage offer.

    svc = ServiceModules(emu, session, downloads)
    t = svc.print_file(b"%PDF-1.4 ...", "folder/report.pdf", copies=2, job_id="J1")   # 73, then 71 chunks
    svc.wait_status("J1")                 # {"job-id", "status", "reason"} of the agent's 109
    svc.printer_list()                    # 107 -> the 108 document (bytes)
    svc.script_service_url("https://shop.example/buy")   # the 126 answer to the next 125
    svc.wait_service_requests(1)          # [(id, parameters)] of every cl_req_service

Messages:
  srv_print_file (73)          job-id, copies, filename, from_user, file-id; the agent answers
                               cl_ok, then the file comes as srv_post_file_chunk (71) frames of
                               that file id (downloads.py), answered like a pushed file's end
  cl_notify_print_file_status (109)  the outcome (job-id, status, reason); answered srv_ok
  srv_req_printer_list (107)   -> cl_resp_printer_list (108), or cl_error "DISABLED"
  cl_req_service (125)         serviceName, msg, data (total backed-up bytes) -> srv_resp_service
                               (126) with the same id: premium, over_quota and the scripted URL
                               (none scripted: no answer)
Notices (124 srv_notify_service, 11 req_image, 67 srv_req_image2) are sent with
Downloads.notice and answered cl_ok or cl_error; account properties with "branding." names go
through Session.push_account_settings.
"""

import threading
import time
import xml.etree.ElementTree as ET

from . import frames as fr
from . import msgtypes as mt
from . import xmltext
from .downloads import Transfer


def _parameters(payload):
    """The children of the document's root (or of its parameters element) as name -> text."""
    try:
        root = ET.fromstring(payload)
    except ET.ParseError:
        return None
    holder = root.find("parameters")
    holder = root if holder is None else holder
    return {child.tag: xmltext.percent_unescape(child.text or "") for child in holder}


class ServiceModules:
    def __init__(self, emu, session, downloads):
        self.emu = emu
        self.session = session
        self.downloads = downloads
        self._lock = threading.Condition()
        self.statuses = []           # (id, {"job-id", "status", "reason"}) in arrival order
        self.service_requests = []   # (id, parameters) of every cl_req_service
        self._service_urls = []      # URLs for the next 126 answers
        emu.handle(mt.CL_NOTIFY_PRINT_FILE_STATUS, self._on_status)
        emu.handle(mt.CL_REQ_SERVICE, self._on_service_request)
        emu.handle(mt.CL_RESP_PRINTER_LIST, downloads._response)

    # Pushes.

    def print_file(self, content, filename, copies=1, job_id="job-1", from_user="user", file_id=None,
                   send=True, conn=None):
        conn = conn or self.downloads._connection()
        file_id = next(self.downloads._file_ids) if file_id is None else int(file_id)
        msg_id = next(self.session._ids)
        transfer = Transfer(msg_id, file_id, filename, len(content))
        with self.downloads._lock:
            self.downloads._transfers[msg_id] = transfer
        conn.send(fr.encode_frame(mt.SRV_PRINT_FILE, msg_id, xmltext.request_body("srv_print_file", {
            "job-id": job_id, "copies": copies, "filename": filename, "from_user": from_user,
            "file-id": file_id})))
        if send:
            self.downloads._send_content(conn, transfer, content)
        return transfer

    def printer_list(self, timeout=10.0):
        """The 108 document, or "cl_error <text>" when the agent refused."""
        conn = self.downloads._connection()
        msg_id = next(self.session._ids)
        with self.downloads._lock:
            self.downloads._acks[msg_id] = None
        conn.send(fr.encode_frame(mt.SRV_REQ_PRINTER_LIST, msg_id,
                                  xmltext.request_body("srv_req_printer_list", {})))

        def answered():
            payload = self.downloads._answers.pop(msg_id, None)
            if payload is not None:
                return payload.decode("utf-8", "replace")
            return self.downloads._acks.get(msg_id)
        return self.downloads._wait(answered, timeout)

    def script_service_url(self, url):
        with self._lock:
            self._service_urls.append(url)

    # Record.

    def wait_status(self, job_id, timeout=30.0):
        return self._wait(lambda: next((s for (_, s) in self.statuses if s.get("job-id") == job_id), None),
                          timeout)

    def wait_service_requests(self, count, timeout=10.0):
        return self._wait(lambda: list(self.service_requests) if len(self.service_requests) >= count else None,
                          timeout)

    def _wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("services: nothing within %.1f s" % timeout)
                self._lock.wait(min(left, 0.2))

    # Handlers (connection threads).

    def _on_status(self, conn, frame):
        status = _parameters(frame.payload or b"") or {}
        with self._lock:
            self.statuses.append((frame.id, status))
            self._lock.notify_all()
        self.emu._event(dict(event="print status", connection=conn.number, id=frame.id, **status))
        return fr.Frame(mt.SRV_OK, frame.id, b"")

    def _on_service_request(self, conn, frame):
        parameters = _parameters(frame.payload or b"") or {}
        with self._lock:
            self.service_requests.append((frame.id, parameters))
            url = self._service_urls.pop(0) if self._service_urls else None
            self._lock.notify_all()
        self.emu._event(dict(event="service request", connection=conn.number, id=frame.id))
        if url is None:
            return None
        return fr.Frame(mt.SRV_RESP_SERVICE, frame.id, xmltext.request_body("srv_resp_service", {
            "serviceName": "premium", "msg": "over_quota", "data": url}))
