"""Scripting a running emulator from other processes (the C++ end-to-end tests).

Control socket: the CLI listens on the Unix socket DIR/control.sock (its path is
"control" in state.json). Each request is one JSON object on one line; each answer
is one JSON line, {"ok": true, …} or {"ok": false, "error": "…"}. From a shell-less
test, run the client:

    python3 -m zmremu.control DIR '{"op": "next_login", "code": "WAIT_RETRY", "detail": "5"}'

Script: `--script FILE` runs a JSON list of the same objects, each with "at" (seconds
after start) or "after_logins" (once that many logins arrived), in list order.

Operations:
  next_login       code, detail, count, delays [s…], reply (bool), reply_delay
  next_token       payload (text sent as the srv_login_token body)
  ping_interval    seconds                  later pings are answered with it
  ping_reply       enabled (bool) / payload (text, once)
  comm_config      parameters {name: value} srv_notify_comm_config
  account_settings settings {group.name: value} or xml (text)
  configuration    name, value              srv_notify_configuration2
  close_connection text                     srv_close_connection
  push_frame       type, id, text, fill, compressed, unit, tail, announce   attack: any frame,
                                            payload text, then fill bytes of unit repeated ("A";
                                            "/a" makes a path of fill/2 components), then tail
                                            (e.g. 256 MiB that gzip to 261 KB, compressed a
                                            piece at a time); announce: the uncompressed size
                                            a compressed payload claims (a bomb claims less)
  push_oversized   type, id, length, send   attack: a plain frame's header announcing length
                                            bytes (the whole frame), then send bytes of it, in
                                            1 MiB pieces of one buffer; answers "queued"
  push_many        type, text, count, start     attack: count frames of one type at once, each
                                            body text with "{n}" replaced by start, start+1, …;
                                            answers the first and last message id
  drop             clean (bool)             drop the latest connection
  reject_config    text                     next client configuration gets srv_error
  add_account      the account's fields     (as --account)
  account          rcid and fields to change (error, wipe, hw_check, settings…)
  wipe             rcid                     next login answers WIPE_DATA
  web_api          status, body             how the web API answers
  web_api_script   command, code, message, passwords {e-mail: pw}, sso {rcid: [url, token]},
                   states {rcid: state}, support {..}, eula_links [..], eula_version: how the
                   programs' web commands answer (zmremu/webapi.py), sso_mode ("redirect" or
                   "wait"), direct_link_key (20 hex digits), files {name: base64 or null} served
                   under /files/; answers tickets (those given so far),
                   ticket_logins (accepted or not, per visit of the ticket page) and file_links
                   ([accepted, user id, file id, cell] per visit of a signed "/filelink/" path)
  sso_release                               SSO start pages held in sso_mode "wait" redirect
  setup_script     users, team_keys, capabilities, branding, busy: the set-up program's commands
                   (zmremu/setupapi.py); answers handles {handle: status, identity, rcid} and
                   registered [[rcid, user id or handle]], keys {rcid: "sha256:" + 16 hex digits}
  setup_handle     handle ("" the latest), status: moves an unattended installation's handle
  update_feed      version                  the version the update feed offers (default 8.4.2.3)
  summary          counts and the last login/ping/acks
  traffic          messages and bytes of all connections so far, each way
  wait             what ("logins", "pings", "web"), count, timeout
  upload_plan      upload_type (optional), once (that type's next upload only) and the UploadPlan
                   fields (uploads.py)
  uploads          ended (count to wait for), timeout: every upload's summary, the chunk order;
                   with brief: only their count and the size, bytes received and end of the
                   latest few
  clear_uploads    forgets the uploads seen so far
  store_status     pushes srv_notify_store_status: "values" (name -> value) or "raw" text
  store_script     quota / folders: bodies for the next answers in order; reply: answer or not
  store_requests   the quota and folder storage requests so far (kind, id, monotonic time)
  sync_states      count (to wait for), timeout: the sync state reports (connection, id,
                   syncstate, reason) and the latest per connection
  sync_errors      rcid, count (reports of that agent to wait for), timeout: its latest
                   cl_notify_errors ("report" parsed, "text", "id", "count") or null
  update_permissions folderid, permissions, onsubpath (optional), wait, timeout: pushes
                   srv_sync_update_permissions; answers {"id"} and, with wait, "answer"
  list_items       rcid, name, items [..], timestamp: the service's list (md5 renewed)
  list_changed                              pushes srv_notify_datalist_changed
  list_data        text                     pushes srv_listdata with this body (malformed or not)
  list_error       command, text            the next such browse command gets srv_error text
  list_answer      answer {..}              the answer to browse commands no list knows
  list_requests    count, timeout           the cl_req_lists seen ([[id, md5, timestamp]..])
  list_commands    count, timeout           the cl_browse_command documents seen
  project_sizes    sizes (project id -> bytes), malformed: the answers to cl_sync_req_updateinfo
  project_suspends count (to wait for), timeout: the suspend requests (connection, id, projectid,
                   suspend, reason), each connection's latest state per project, and counts
  shareinfo_script answers [..], late       the next uploads' answers (shareupload.py ANSWERS);
                                            late: seconds a "late" answer waits
  shareinfo_request                         pushes srv_req_shareinfo
  shareinfo_interval seconds (or null)      "shareinfo-interval" sent after each later login
  shareinfo        rcid, count, timeout     the uploads (waiting for count) and the model
  file_request     request (a FileRequests method: request_file, file_info, file_info2,
                   invalidate_thumbs, invalidate_thumbs2, delete_item, create_folder,
                   rename_item, move_item, copy_item, excluded_files, shareinfo_filter,
                   backup_configuration, push_raw) and its arguments "args" [..] / "kwargs" {..}
  file_reply       id, timeout: the agent's answer to a file request (reply, text, size, md5, info)
  push_file        path, content (text) or source (file), file_id, date_ms, abort_after,
                   skip_at, wait (bool): srv_transfer_file and its chunks (zmremu/downloads.py)
  transfers        every file sent so far with the agent's answers
  folder_list      path, subfolders, files: the agent's listing (xml and tree)
  restore          restore_id, destination, source (a folder or file), resume, end,
                   abort_file_after, drop_file_after (chunks of the first file, then the
                   connection drops): a whole restore; the answers per step; from_backups
                   (source is a backed-up path: the service's latest versions below it),
                   hold_file_after (chunks of the first file, then the rest never comes),
                   start (false: only the file requests, for a restore already begun)
  restore_status   path, timeout;  query_restore  path;  notice  type, parameters
  backup_request   path, flags and the srv_req_file2 parameters (size, timestamp, start_offset,
                   server_md5, push, delay, store, priority, fileid); answers {"id"}
  listing_fault    fault: the next answer to the database status request (191) is "malformed",
                   "foreign", "nested", "deep:<n>", "error:<CODE>", "nul" or "hold" (none)
                   (zmremu.listing)
  listing_script   locks {file id: {lockid, lockuserid, lockusername, locktype, details, locktime,
                   lockkeepfor}}, local_names {item id: name}, subpaths [folder ids]: what the
                   listings carry beside the project model
  database_status  projectid, repair, wait, timeout: sends 192 (srv_sync_initiate_database_status)
                   with the parameters given; answers {"id"} and, with wait, "answer"
  listing_requests the database status requests so far: {"requests": [{id, parameters, answer}]}
  sync_request     type, parameters {..} or body (text), id (optional, 0 allowed), wait
                   (bool), timeout: pushes a sync request; answers {"id"} and, with wait,
                   "answer" ({"reply": "cl_ok"/"cl_error"/null, "text"})
  sync_answer      id, timeout: the agent's answer to a sync request; "answers": every cl_ok /
                   cl_error it sent with that id
  sync_script      type, reply ("srv_ok"/"srv_error"/"none"/"lost"), text ("CODE;text"), count:
                   answers to the agent's next requests of that type ("lost": acted on, the
                   answer never reaching the agent)
  sync_agent_requests type (optional): the agent's requests of scripted types, with answers
  file_list_request  sends srv_sync_req_syncfilelist (190); answers {"id"}
  file_lists       id, timeout: the file list documents (221) that answered the request, parsed
                   (zmremu/filelists.py)
  backup_resume    path and parameters: asks again from where the path's last upload broke
                   off; answers {"id", "offset"}
  push_list        files [{path, filesize, timestamp, offset, server_md5, fileid}], priority,
                   giveup_minutes, or raw (text)
  delta_conf       xml                     srv_notify_delta_conf
  backup_notice    type (112, 244, 251), text
  backup_continue  id                      srv_continue for a held push
  backup_refuse    problem                 the next upload that would commit is refused
  backups          versions per path, push errors, refusals (zmremu/backups.py)
  ack              id, timeout: the agent's answer to a pushed message ({"ack", "text"})
  client_errors    every cl_error the agent sent: [[id, text], ...]
  md5_request      path, filesize, timestamp, flags: srv_req_md5 (zmremu/syncstore.py)
  md5_answer       id, timeout: {"answer": "cl_md5" | "cl_error", "text", "flags"}
  any_file_request fullpath, flags: srv_req_any_file
  any_file_answer  id, timeout: {"answer": "file" | "cl_error", "text"} and for a file
                   timestamp, size, md5, content_md5, received, problem, flags
  system_file_request name (or raw body): srv_request_systemfile (zmremu/diagnostics.py)
  system_file_answer  id, errors, timeout, save_to: what arrived ({"how": "whole" | "chunked" | "",
                   "size", "md5", "errors"}), waiting for the file or, with errors > 0, for that many
                   error texts; save_to: a path the content is written to
  configuration_request name, value (or raw body): srv_notify_configuration
  print_file       content (text), filename, copies, job_id, from_user, wait, fill: srv_print_file and
                   the file's chunks (zmremu/services.py), fill bytes "p" after the content;
                   {"id", "answers"} (waits for the download's end)
  print_status     job_id, timeout: the agent's cl_notify_print_file_status {"job-id", "status", "reason"}
  printer_list     timeout: {"answer": the cl_resp_printer_list document or "cl_error <text>"}
  service_url      url: the srv_resp_service answer to the next cl_req_service
  service_requests count, timeout: every cl_req_service so far [[id, parameters], ...]
  sync_push_script answers [{"answer": "ok" | "error" | "none", "text"}]: the next sync pushes
  sync_pushes      count, timeout: every sync push (type 158) so far
  lan_signatures   answer (bool), delay (seconds), account_id + signature: how cl_verify_cert_signature
                   (241) is answered (never, late), and a signature registered as if an agent of that
                   account (default "1001") had; answers {"registered": [..]} of that account
  lan_verifications count, timeout: the 241 questions so far, waiting for count
                   ([{id, connection, account_id, signature, verdict}], verdict "held" when unanswered)
  team_user        user_id, name, rcids [..], password: a user of the team with the computers (rcids)
                   that log in as that user, and the password that creates projects in the user's
                   name (zmremu/projects.py)
  project_add      owner, name, members {user_id: "owner" | "edit" | "view"}: {"projectid"}
  project_model    the service's projects: {"projects": {id: {name, owner, members, items: {path:
                   {id, type, lut, md5, size, timestamp, versions}}}}, "users", "computers"}
  project_error    type, text ("CODE;text"), count: the next requests of that type are refused so
  project_list     accept_mode, details {pid: {attribute: value}}, subscribe {rcid: [pid]}, error
                   {type, text, count} (171, 173 or 165), bad_sequence (the next login's number):
                   the list, subscriptions and refusals of zmremu/projectlist.py
  project_subscriptions rcid, type, count, timeout: {"subscriptions": [pid], "requests": [..]}
  project_requests type (optional), count, timeout: the agent's project requests so far
                   ([{type, id, connection, parameters, answer, text}]), waiting for count
  sync_init_request projectid, fullscan, purge_input, wait, timeout: srv_sync_req_init (155) and
                   the agent's answer (zmremu/syncinit.py): {"id", "answer"}; only {"id"} with
                   wait false (an agent whose loop the caller runs answers only afterwards)
  sync_init_trees  count, timeout: the init trees (166) so far, each with its items and its
                   differences from the project model, waiting for count
  sync_init_error  text, projectid (optional), count: the next init trees (of that project) are
                   refused with text
  sync_configuration parameters, id, wait, timeout: the configuration request (229) and the
                   agent's answer: {"id", "configuration": {"id", "json"} or {"id", "error"}};
                   with wait false only {"id"}, whose answer a later call with that id reads
  sync_resets      the agent's cl_sync_req_reset (177) requests so far
  locks            count, type (185/186), timeout: the locks held ({fileid: lock}) and the lock and
                   unlock requests so far ([[type, parameters, answer]..]), waiting for count of them
  lock_script      codes [..]: the next lock requests are refused so ("EXISTS", "REJECTED", ...)
  lock_announce    rcid, fileid, projectid, lockid, user, userid, keepfor, locktime, unlock (bool):
                   pushes srv_sync_lock_file (187), or srv_sync_unlock_file (188) with unlock, to the
                   computer logged in as rcid; answers {"id"}
  lock_take        fileid, user, userid, projectid, keepfor, locktype, details, announce: a lock taken on
                   another computer, recorded and (unless announce is false) announced (187) to every
                   agent; answers {"lockid"}
  lock_release     fileid, projectid: that lock released and announced (188) to every agent
  browse_folder    folderid, items [..]: what cl_browse_folder lists for that folder
  browse_file      fileid, content (text) or zeros (a size), hold_after (chunks), projectid, lockedby:
                   a file to view (its project and lock holder go into the answer when given)
  browse_requests  the browse requests so far ([[type, body]..])
  browse_puts      count, done (bool), timeout, limit (bytes; sets the size refused at once): the
                   put files (214) so far, waiting for count of them (answered, with done)
  browse_refuse_put code, fileid ("*": any), times (null: always): the service refuses those puts
                   with that error code ("" clears); the codes are browse.PUT_REFUSAL_CODES
  fanout_subscribe, fanout_unsubscribe, fanout_fault, fanout_request_file, fanout_release,
                   fanout_state: one computer's changes passed on to the others that hold the
                   project (zmremu/fanout.py)
  lock_fanout_hold, lock_fanout_release, lock_fanout_state: the locks (187, 188) passed on to
                   the computers of the file's project, each once it holds the file; held
                   back for one computer and sent (zmremu/lockfanout.py)
  project_folder   user, projectid, parent, name, timestamp: a folder made on the service ({"fileid"})
  project_file     user, projectid, parent, name, content (text), timestamp, fileid and lut (a new
                   version of that file at that current lut): a file (or a new version) put on
                   the service with that content ({"fileid", "lut", "filekey"})
  project_files    user, projectid, parent, files [[name, content]..], timestamp: many files in one
                   folder at once ({"fileids"})
  import_subscriptions count, timeout: the 219 subscriptions so far (zmremu/projectimport.py)
  import_hold      on: the next 219s are recorded ("held") and never answered, until turned off
Push operations answer {"id": <message id>}.
"""

import hashlib
import json
import os
import socket
import socketserver
import sys
import threading
import time
import zlib

from . import frames as fr
from . import msgtypes as mt
from . import xmltext
from .accounts import Account, _bool

MAX_LINE = 1 << 20
# The uploads a brief "uploads" answer describes, newest last.
BRIEF_RECENT = 16



def _gzip_of(head, unit, count, tail):
    """The gzip stream (as frames.gzip_compress makes it) of head, unit repeated count times and
    tail, compressed a piece at a time."""
    co = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 31, 8, zlib.Z_DEFAULT_STRATEGY)
    out = [co.compress(head)]
    per_piece = max(1, (1 << 20) // len(unit))
    piece = unit * per_piece
    while count > 0:
        n = min(count, per_piece)
        out.append(co.compress(piece if n == per_piece else unit * n))
        count -= n
    out.append(co.compress(tail))
    out.append(co.flush())
    return b"".join(out)

class Controller:
    def __init__(self, emulator, session, web_api=None, uploads=None):
        self.emu = emulator
        self.session = session
        self.web = web_api
        self.uploads = uploads
        self.store = None  # zmremu.storestatus.StoreStatus, set by the command line
        self.sync = None   # zmremu.syncstate.SyncState, set by the command line
        self.projects = None  # zmremu.projects.Projects, set by the command line
        self.shares = None  # zmremu.shareupload.ShareInfoService, set by the command line
        self.files = None  # zmremu.filerequests.FileRequests, set by the command line
        self.downloads = None  # zmremu.downloads.Downloads, set by the command line
        self.backups = None  # zmremu.backups.Backups, set by the command line
        self.syncrequests = None  # zmremu.syncrequests.SyncRequests, set by the command line
        self.filelists = None  # zmremu.filelists.FileLists, set by the command line
        self.lists = None  # zmremu.lists.SyncLists, set by the command line
        self.syncstore = None  # zmremu.syncstore.SyncStore, set by the command line
        self.locks = None  # zmremu.locks.Locks, set by the command line
        self.browse = None  # zmremu.browse.Browse, set by the command line
        self.diagnostics = None  # zmremu.diagnostics.Diagnostics, set by the command line
        self.services = None  # zmremu.services.ServiceModules, set by the command line
        self.lansigs = None  # zmremu.lansigs.LanSignatures, set by the command line
        self.lanroad = None  # zmremu.lanroad.LanRoad, set by the command line
        self.model = None  # zmremu.projects.ProjectModel, set by the command line
        self.projectrequests = None  # zmremu.syncrequests.ProjectRequests, set by the command line
        self.projectlist = None  # zmremu.projectlist.ProjectList, set by the command line
        self.progress_notes = None  # zmremu.progressnotes.ProgressNotes, set by the command line
        self.syncinit = None  # zmremu.syncinit.SyncInit, set by the command line
        self.syncagent = None  # zmremu.syncagent.SyncAgent, set by the command line
        self.sync_errors = None  # zmremu.syncerrors.SyncErrors, set by the command line
        self.listings = None  # zmremu.listing.ProjectListings, set by the command line
        self.fanout = None  # zmremu.fanout.FanOut, set by the command line
        self.lockfanout = None  # zmremu.lockfanout.LockFanOut, set by the command line
        self.imports = None  # zmremu.projectimport.ProjectImports, set by the command line

    def execute(self, request):
        try:
            op = request.get("op")
            handler = getattr(self, "op_" + str(op), None)
            if handler is None:
                raise ValueError("unknown op %r" % op)
            args = {k: v for k, v in request.items() if k not in ("op", "at", "after_logins")}
            return dict(ok=True, **(handler(**args) or {}))
        except Exception as e:  # report to the caller, keep serving
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}

    def op_next_login(self, code="", detail="", count=1, delays=(), reply=True, reply_delay=0.0):
        self.session.next_login(code, detail, count=int(count), delays=tuple(delays),
                                reply=bool(reply), reply_delay=float(reply_delay))

    def op_next_token(self, payload):
        self.session.next_token(payload.encode("utf-8"))

    def op_ping_interval(self, seconds):
        self.session.set_ping_interval(int(seconds))

    def op_ping_reply(self, enabled=True, payload=None):
        if payload is not None:
            self.session.next_ping_reply(payload.encode("utf-8"))
        else:
            self.session.ping_reply = bool(enabled)

    def op_comm_config(self, parameters):
        return {"id": self.session.push_comm_config(**parameters).msg_id}

    def op_account_settings(self, settings=None, xml=None):
        push = self.session.push_account_settings(settings, xml.encode("utf-8") if xml else None)
        return {"id": push.msg_id}

    def op_configuration(self, name, value):
        return {"id": self.session.push_configuration(name, value).msg_id}

    def op_close_connection(self, text=""):
        return {"id": self.session.push_close_connection(text).msg_id}

    def op_push_frame(self, type, id=None, text="", fill=0, compressed=False, unit="A", tail="",
                      announce=None):
        conn = self.session.logged_in_connection() or self.emu._latest_open()
        if conn is None:
            raise LookupError("no open connection")
        unit = unit.encode("utf-8") or b"A"
        parts = (text.encode("utf-8"), unit, int(fill) // len(unit), tail.encode("utf-8"))
        size = len(parts[0]) + len(unit) * parts[2] + len(parts[3])
        msg_id = int(id) if id is not None else next(self.session._ids)
        if _bool(compressed):
            # Compressed a piece at a time: a bomb of GiBs costs the emulator no more than a piece.
            claimed = size if announce is None else int(announce)
            body = fr.U32.pack(claimed) + (_gzip_of(*parts) if size else b"")
            conn.send(fr.encode_header(int(type), msg_id, len(body), fr.FLAG_COMPRESSED) + body)
        else:
            payload = parts[0] + unit * parts[2] + parts[3]
            conn.send(fr.encode_frame(int(type), msg_id, payload, 0))
        return {"id": msg_id, "size": size}

    def op_push_oversized(self, type, length, send, id=None):
        conn = self.session.logged_in_connection() or self.emu._latest_open()
        if conn is None:
            raise LookupError("no open connection")
        msg_id = int(id) if id is not None else next(self.session._ids)
        conn.send(fr.HEADER.pack(fr.MAGIC, int(length) & 0xFFFFFFFF, 0, int(type) & 0xFFFF, msg_id & 0xFFFFFFFF))
        piece = memoryview(b"A" * (1 << 20))
        left = int(send)
        while left > 0:
            conn.send_buffer(piece[:min(left, len(piece))])
            left -= len(piece)
        return {"id": msg_id, "queued": int(send)}

    def op_push_many(self, type, text, count, start=0):
        conn = self.session.logged_in_connection() or self.emu._latest_open()
        if conn is None:
            raise LookupError("no open connection")
        ids, frames = [], []
        for n in range(int(start), int(start) + int(count)):
            ids.append(next(self.session._ids))
            frames.append(fr.encode_frame(int(type), ids[-1], text.replace("{n}", str(n)).encode("utf-8")))
        conn.send_buffer(b"".join(frames), frames=len(frames))
        return {"first_id": ids[0] if ids else None, "last_id": ids[-1] if ids else None, "count": len(ids)}

    def op_drop(self, clean=False):
        conn = self.emu._latest_open()
        if conn is None:
            raise LookupError("no open connection")
        conn.close(clean=bool(clean))
        return {"connection": conn.number}

    def op_reject_config(self, text="CONFIG_REJECTED"):
        self.session.reject_next_configuration(text)

    def op_add_account(self, **fields):
        self.session.accounts.add(Account.from_dict(fields))

    def op_account(self, rcid, **changes):
        account = self.session._account(rcid)
        for name, value in changes.items():
            if name == "settings":
                account.settings.update({k: str(v) for k, v in value.items()})
            elif name in ("wipe", "hw_check", "require_eula"):
                setattr(account, name, _bool(value))
            elif hasattr(account, name):
                setattr(account, name, str(value))
            else:
                raise ValueError("unknown account field %r" % name)

    def op_wipe(self, rcid):
        self.session.order_wipe(rcid)

    def op_update_feed(self, version):
        if self.web is None:
            raise LookupError("the web API is not running (--web-api)")
        self.web.feed_version = str(version)

    def op_web_api(self, status=200, body=None):
        if self.web is None:
            raise LookupError("the web API is not running (--web-api)")
        self.web.status = int(status)
        self.web.body = body.encode("utf-8") if body is not None else None

    def op_web_api_script(self, **script):
        if self.web is None:
            raise LookupError("the web API is not running (--web-api)")
        self.web.script(**script)
        return {"tickets": len(self.web.tickets),
                "ticket_logins": [ok for ok, _ in self.web.ticket_logins],
                "file_links": [list(visit) for visit in self.web.file_links]}

    def op_sso_release(self):
        if self.web is None:
            raise LookupError("the web API is not running (--web-api)")
        self.web.release_sso()

    def op_setup_script(self, **script):
        if self.web is None:
            raise LookupError("the web API is not running (--web-api)")
        self.web.setup.script(**script)
        return {"handles": self.web.setup.handles(), "registered": list(self.web.setup.registered),
                "keys": dict(self.web.setup.key_digests)}

    def op_setup_handle(self, status, handle=""):
        if self.web is None:
            raise LookupError("the web API is not running (--web-api)")
        return {"handle": self.web.setup.move_handle(handle, status)}

    def op_traffic(self):
        return self.emu.traffic()

    def op_summary(self):
        s = self.session
        return {
            "logins": len(s.logins), "pings": len(s.pings),
            "client_configurations": len(s.client_configs),
            "last_login": s.logins[-1].event() if s.logins else None,
            "last_ping": s.pings[-1] if s.pings else None,
            "acks": {str(p.msg_id): [p.kind, p.ack, p.ack_text] for p in s.pushes.values()},
            "web_requests": len(self.web.requests) if self.web else 0,
        }

    def op_wait(self, what, count=1, timeout=5.0):
        sources = {"logins": lambda: self.session.logins, "pings": lambda: self.session.pings,
                   "web": lambda: self.web.requests if self.web else []}
        get = sources[what]
        deadline = time.monotonic() + float(timeout)
        while len(get()) < int(count):
            if time.monotonic() > deadline:
                raise TimeoutError("%d %s, wanted %d" % (len(get()), what, int(count)))
            time.sleep(0.02)
        return {"count": len(get())}


    def op_rate_limit(self, up=None, down=None):
        """Bytes per second the agent may send (up) and receive (down); None: unlimited."""
        self.emu.rates.set(up=up, down=down)
        return self.emu.rates.describe()

    def op_upload_plan(self, upload_type=None, once=False, **fields):
        self.uploads.plan(upload_type=upload_type, once=bool(once), **fields)

    def op_uploads(self, ended=0, timeout=10.0, brief=False):
        if int(ended):
            self.uploads.wait_ended(int(ended), timeout=float(timeout))
        with self.uploads._cond:
            if _bool(brief):
                # Only how many began and how far the latest ones are: the full summaries (each
                # with its body) of thousands of uploads are too much to poll for.
                return {"count": len(self.uploads.uploads),
                        "recent": [{"size": u.size, "received": u.received, "ended": u.ended}
                                   for u in self.uploads.uploads[-BRIEF_RECENT:]]}
            return {"uploads": [u.summary() for u in self.uploads.uploads],
                    "chunk_order": [file_id for _, file_id in self.uploads.chunk_order],
                    "unknown_chunks": self.uploads.unknown_chunks}

    def op_store_status(self, values=None, raw=None):
        push = self.store.push_status(raw=raw.encode("utf-8") if raw is not None else None, **(values or {}))
        return {"id": push.msg_id}

    def op_store_script(self, quota=(), folders=(), reply=None):
        self.store.script_quota(*[b.encode("utf-8") for b in quota])
        self.store.script_folders(*[b.encode("utf-8") for b in folders])
        if reply is not None:
            self.store.reply = _bool(reply)

    def op_store_requests(self):
        return {"requests": [dict(kind=r.kind, id=r.msg_id, connection=r.connection, time=r.time,
                                  answered=r.answered) for r in list(self.store.requests)],
                "now": time.monotonic()}

    def op_sync_states(self, count=0, timeout=5.0):
        if int(count):
            self.sync.wait_states(int(count), timeout=float(timeout))
        reports = self.sync.states()
        latest = {}
        for r in reports:
            latest[str(r.connection)] = self.sync.latest(r.connection)
        return {"reports": [r.summary() for r in reports], "latest": latest}

    def op_sync_errors(self, rcid, count=0, timeout=5.0):
        if int(count):
            self.sync_errors.wait_latest(str(rcid), count=int(count), timeout=float(timeout))
        return {"latest": self.sync_errors.latest(str(rcid))}

    def op_update_permissions(self, folderid, permissions, onsubpath=None, wait=True, timeout=5.0):
        push = self.sync_errors.update_permissions(folderid, permissions, onsubpath)
        out = {"id": push.msg_id}
        if wait:
            out["answer"] = self.syncrequests.wait_answer(push.msg_id, float(timeout))
        return out

    def op_list_items(self, rcid, name, items, timestamp=None):
        return {"md5": self.lists.set_items(rcid, name, items, timestamp)}

    def op_list_changed(self):
        return {"id": self.lists.push_changed().msg_id}

    def op_list_data(self, text):
        return {"id": self.lists.push_data(text.encode("utf-8")).msg_id}

    def op_list_error(self, command, text):
        self.lists.next_error(command, text)

    def op_list_answer(self, answer):
        self.lists.answer_unknown(answer)

    def op_list_requests(self, count=0, timeout=5.0):
        if int(count):
            self.lists.wait_requests(int(count), timeout=float(timeout))
        with self.emu._cond:
            return {"requests": [list(map(list, r)) for r in self.lists.requests]}

    def op_list_commands(self, count=0, timeout=5.0):
        if int(count):
            self.lists.wait_commands(int(count), timeout=float(timeout))
        with self.emu._cond:
            return {"commands": list(self.lists.commands)}
    def op_project_sizes(self, sizes=None, malformed=False):
        self.projects.set_sizes(sizes or {}, malformed=bool(malformed))

    def op_project_suspends(self, count=0, timeout=5.0):
        if int(count):
            self.projects.wait_requests(int(count), timeout=float(timeout))
        requests = self.projects.all_requests()
        latest = {}
        for r in requests:
            latest.setdefault(str(r.connection), {})[r.projectid] = {"suspend": r.suspend, "reason": r.reason}
        return {"requests": [dict(connection=r.connection, id=r.msg_id, projectid=r.projectid,
                                  suspend=r.suspend, reason=r.reason) for r in requests],
                "latest": latest, **self.projects.counts()}

    def op_shareinfo_script(self, answers=(), late=None):
        self.shares.script(*answers, late=late)

    def op_shareinfo_request(self):
        return {"id": self.shares.request_full().msg_id}

    def op_shareinfo_interval(self, seconds=None):
        self.shares.interval = None if seconds is None else int(seconds)

    def op_shareinfo(self, rcid=None, count=0, timeout=10.0):
        if int(count):
            self.shares.wait_uploads(int(count), timeout=float(timeout))
        with self.emu._cond:
            uploads = [u.event() for u in self.shares.uploads]
        out = {"uploads": uploads}
        if rcid is not None:
            inventory = self.shares.inventory(rcid)
            out["sequence"] = inventory.sequence
            out["listing"] = inventory.listing()
        return out

    def op_push_file(self, path, content=None, source=None, file_id=None, date_ms=1600000000000,
                     abort_after=None, skip_at=None, wait=True, timeout=30.0):
        t = self.downloads.push_file(path, content=content.encode("utf-8") if content is not None else None,
                                     source=source, file_id=file_id, date_ms=int(date_ms),
                                     abort_after=abort_after, skip_at=skip_at)
        if _bool(wait):
            self.downloads.wait_transfer(t, timeout=float(timeout))
        return t.summary()

    def op_transfers(self):
        return {"transfers": self.downloads.transfers()}

    def op_folder_list(self, path, subfolders=False, files=False, timeout=10.0):
        return self.downloads.folder_list(path, _bool(subfolders), _bool(files), float(timeout))

    def op_restore(self, restore_id, destination, source, resume=False, end=True, timeout=60.0,
                   abort_file_after=None, drop_file_after=None, from_backups=False, hold_file_after=None,
                   start=True):
        return self.downloads.restore(restore_id, destination, source, resume=_bool(resume), end=_bool(end),
                                      timeout=float(timeout), abort_file_after=abort_file_after,
                                      drop_file_after=drop_file_after, from_backups=_bool(from_backups),
                                      hold_file_after=hold_file_after, start=_bool(start))

    def op_restore_status(self, path, timeout=10.0):
        return self.downloads.restore_status(path, timeout=float(timeout))

    def op_query_restore(self, path):
        return self.downloads.query_restore(path)

    def op_notice(self, type, parameters=None):
        return {"answer": self.downloads.notice(int(type), parameters or {})}

    def op_clear_uploads(self):
        self.uploads.clear()

    _FILE_REQUESTS = ("request_file", "file_info", "file_info2", "invalidate_thumbs", "invalidate_thumbs2",
                      "delete_item", "create_folder", "rename_item", "move_item", "copy_item",
                      "excluded_files", "shareinfo_filter", "backup_configuration", "push_raw")

    def op_file_request(self, request, args=(), kwargs=None):
        if request not in self._FILE_REQUESTS:
            raise ValueError("unknown file request %r" % request)
        push = getattr(self.files, request)(*args, **(kwargs or {}))
        return {"id": push.msg_id}

    def op_file_reply(self, id, timeout=10.0):
        if float(timeout) > 0:
            self.emu.wait_for(lambda: self.files.reply(int(id)), float(timeout))
        return {"reply": self.files.summary(int(id))}

    def op_backup_request(self, path, flags=0, **parameters):
        return {"id": self.backups.request_file(path, flags=int(flags), **parameters).msg_id}

    def op_backup_resume(self, path, **parameters):
        push, offset = self.backups.resume(path, **parameters)
        return {"id": push.msg_id, "offset": offset}

    def op_push_list(self, files=(), priority=None, giveup_minutes=None, raw=None):
        push = self.backups.push_list(files, priority, giveup_minutes,
                                      raw.encode("utf-8") if raw is not None else None)
        return {"id": push.msg_id}

    def op_delta_conf(self, xml):
        return {"id": self.backups.delta_configuration(xml.encode("utf-8")).msg_id}

    def op_backup_notice(self, type, text=""):
        return {"id": self.backups.notice(int(type), text.encode("utf-8")).msg_id}

    def op_backup_continue(self, id):
        self.backups.send_continue(int(id))

    def op_backup_refuse(self, problem="REFUSED"):
        self.backups.refuse_next(problem)

    def op_backups(self):
        return self.backups.summary()

    def op_ack(self, id, timeout=5.0):
        push = self.session.pushes.get(int(id))
        if push is None:
            raise LookupError("no pushed message %s" % id)
        self.session.wait_ack(push, timeout=float(timeout))
        return {"ack": push.ack, "text": push.ack_text}

    def op_sync_request(self, type, parameters=None, body=None, id=None, wait=True, timeout=5.0):
        push = self.syncrequests.send(int(type), parameters, body, id)
        out = {"id": push.msg_id}
        if wait:
            out["answer"] = self.syncrequests.wait_answer(push.msg_id, float(timeout))
        return out

    def op_listing_fault(self, fault):
        self.listings.serve(fault)

    def op_listing_script(self, locks=None, local_names=None, subpaths=()):
        for file_id, lock in (locks or {}).items():
            self.listings.set_lock(file_id, **lock)
        for item_id, name in (local_names or {}).items():
            self.listings.set_local_name(item_id, name)
        for folder_id in subpaths:
            self.listings.set_subpath(folder_id)

    def op_database_status(self, projectid=None, repair=None, wait=True, timeout=5.0):
        push = self.listings.initiate(projectid, repair)
        out = {"id": push.msg_id}
        if wait:
            out["answer"] = self.syncrequests.wait_answer(push.msg_id, float(timeout))
        return out

    def op_listing_requests(self):
        return {"requests": self.listings.requests_seen()}

    def op_sync_answer(self, id, timeout=5.0):
        answer = (self.syncrequests.wait_answer(int(id), float(timeout)) if float(timeout) > 0
                  else self.syncrequests.answer(int(id)))
        return {"answer": answer, "answers": self.syncrequests.answers_for(int(id))}

    def op_file_list_request(self):
        return {"id": self.filelists.request().msg_id}

    def op_file_lists(self, id, timeout=10.0):
        if float(timeout) > 0:
            self.filelists.wait_document(int(id), float(timeout))
        return {"documents": [d.summary() for d in self.filelists.documents_for(int(id))]}

    def op_sync_script(self, type, reply="srv_ok", text="", count=1):
        self.syncrequests.script(int(type), reply, text, int(count))

    def op_sync_unscript(self, type):
        self.syncrequests.unscript(int(type))

    def op_sync_agent_requests(self, type=None):
        return {"requests": self.syncrequests.requests_of(type)}

    def op_client_errors(self):
        with self.emu._cond:
            return {"errors": [list(e) for e in self.session.errors]}

    def op_md5_request(self, path, filesize=None, timestamp=None, flags=0):
        return {"id": self.syncstore.request_md5(path, filesize, timestamp, int(flags)).msg_id}

    def op_md5_answer(self, id, timeout=10.0):
        kind, text, flags = self.syncstore.wait_md5(int(id), float(timeout))
        return {"answer": kind, "text": text, "flags": flags}

    def op_any_file_request(self, fullpath, flags=0):
        return {"id": self.syncstore.request_any_file(fullpath, int(flags)).msg_id}

    def op_any_file_answer(self, id, timeout=10.0):
        kind, value = self.syncstore.wait_any_file(int(id), float(timeout))
        if kind != "file":
            return {"answer": kind, "text": value}
        return {"answer": kind, "text": "", "timestamp": value.timestamp, "size": value.size, "md5": value.md5,
                "content_md5": value.content_md5, "received": value.received, "problem": value.problem,
                "flags": value.flags}

    def op_lan_signatures(self, answer=None, delay=None, account_id="1001", signature=None):
        sigs = self.lansigs
        with sigs._lock:
            if answer is not None:
                sigs.answer_verifications = _bool(answer)
            if delay is not None:
                sigs.verify_delay = float(delay)
        if signature:
            sigs.register(str(account_id), str(signature))
        return {"registered": sorted(sigs.registered(str(account_id)))}

    def op_lan_road(self, enable=None, force_hint=None, hold=None):
        """The LAN road between one user's computers (zmremu/lanroad.py): switched, and what it
        did: the content bytes the service sent per file, the peer lists and the key checks.
        `hold` {file id: rcid or null} names that computer in the file's 146s instead of its writer."""
        road = self.lanroad
        if enable is not None or force_hint is not None:
            road.enable(_bool(enable) if enable is not None else road.enabled,
                        _bool(force_hint) if force_hint is not None else None)
        for fileid, rcid in (hold or {}).items():
            road.hold(fileid, rcid)
        with road._lock:
            lists = [dict(rcid=r, body=b.decode("utf-8")) for r, b in road.lists]
            checks = [dict(fileid=f, md5=m, verdict=v) for f, m, v in road.key_checks]
        return {"enabled": road.enabled, "served": road.served(), "lists": lists, "key_checks": checks}

    def op_lan_verifications(self, count=0, timeout=5.0):
        found = self.lansigs.wait_verifications(int(count), float(timeout)) if int(count) else None
        with self.emu._cond:
            records = list(self.lansigs.verifications)
        if int(count) and not found:
            raise TimeoutError("%d verifications, wanted %d" % (len(records), int(count)))
        return {"verifications": [dict(id=v.msg_id, connection=v.connection, account_id=v.account_id,
                                       signature=v.signature, verdict=v.verdict) for v in records]}

    def op_progress_notes(self, id=None, count=0, timeout=5.0):
        """The LAN downloads' progress notes (237) by request id; with id and count, waits for
        that many under the id."""
        notes = self.progress_notes
        if id is not None and int(count):
            notes.wait(int(id), int(count), float(timeout))
        grouped = notes.by_id()
        if id is not None:
            grouped = {int(id): grouped.get(int(id), [])}
        return {"notes": {str(k): [dict(connection=n.connection, total=n.total, completed=n.completed)
                                   for n in v] for k, v in grouped.items()}}

    def op_system_file_request(self, name="", raw=None):
        body = raw.encode("utf-8", "surrogateescape") if raw is not None else None
        return {"id": self.diagnostics.request_file(name, raw=body).msg_id}

    def op_configuration_request(self, name="", value="", raw=None):
        body = raw.encode("utf-8", "surrogateescape") if raw is not None else None
        return {"id": self.diagnostics.configure(name, value, raw=body).msg_id}

    def op_system_file_answer(self, id, errors=0, timeout=10.0, save_to=None):
        if int(errors) > 0:
            self.diagnostics.wait_errors(int(id), int(errors), float(timeout))
            got = self.diagnostics.file(int(id))
        else:
            got = self.diagnostics.wait_file(int(id), float(timeout))
        if save_to and got.content is not None:
            with open(save_to, "wb") as f:
                f.write(got.content)
        return {"how": got.how, "size": got.size, "md5": got.md5, "errors": got.errors}

    def op_print_file(self, content="", filename="", copies=1, job_id="job-1", from_user="user", wait=True,
                      timeout=30.0, fill=0):
        t = self.services.print_file(content.encode("utf-8", "surrogateescape") + b"p" * int(fill), filename,
                                     copies=copies, job_id=job_id, from_user=from_user)
        if _bool(wait):
            self.downloads.wait_transfer(t, timeout=float(timeout))
        return {"id": t.msg_id, "answers": list(t.answers)}

    def op_print_status(self, job_id, timeout=30.0):
        return self.services.wait_status(job_id, float(timeout))

    def op_printer_list(self, timeout=10.0):
        return {"answer": self.services.printer_list(float(timeout))}

    def op_service_url(self, url):
        self.services.script_service_url(url)

    def op_service_requests(self, count=0, timeout=10.0):
        if int(count) > 0:
            self.services.wait_service_requests(int(count), float(timeout))
        return {"requests": [[i, p] for (i, p) in list(self.services.service_requests)]}

    def op_team_user(self, user_id, name, rcids=(), password=None):
        self.model.add_user(str(user_id), name, password=password)
        for rcid in rcids:
            self.model.add_computer(str(user_id), rcid)

    def op_project_add(self, owner, name, members=None):
        pid = self.model.create_project(str(owner), name)
        for user, level in (members or {}).items():
            self.model.add_member(pid, user, level)
        return {"projectid": pid}

    def op_project_model(self):
        with self.model._lock:
            users = {uid: {k: v for k, v in user.items() if k != "password"} for uid, user in self.model.users.items()}
            return {"projects": self.model.listing(), "users": users,
                    "computers": dict(self.model.computers)}

    def op_project_error(self, type, text, count=1):
        self.projectrequests.script_error(int(type), text, int(count))

    def op_project_requests(self, type=None, count=0, timeout=5.0):
        if count:
            self.emu.wait_for(lambda: len(self.projectrequests.requests_of(type)) >= int(count), float(timeout))
        return {"requests": self.projectrequests.requests_of(type)}

    def op_sync_init_request(self, projectid, fullscan=False, purge_input=False, wait=True, timeout=5.0):
        push = self.syncinit.request_init(projectid, bool(fullscan), bool(purge_input))
        if not wait:
            return {"id": push.msg_id}
        answer = self.syncrequests.wait_answer(push.msg_id, float(timeout))
        return {"id": push.msg_id, "answer": answer}

    def op_sync_init_trees(self, count=0, timeout=10.0):
        return {"trees": self.syncinit.wait_trees(int(count), float(timeout))}

    def op_sync_init_error(self, text, projectid=None, count=1):
        self.syncinit.script_error(text, projectid, int(count))

    def op_sync_configuration(self, parameters=None, id=None, wait=True, timeout=5.0):
        if id is None:
            push = self.syncinit.request_configuration(parameters)
            if not wait:
                return {"id": push.msg_id}
            id = push.msg_id
        return {"id": int(id), "configuration": self.syncinit.configuration(int(id), float(timeout))}

    def op_sync_resets(self):
        return {"resets": self.syncinit.all_resets()}
    def op_sync_login_checks(self):
        return {"logins": self.syncagent.login_checks(),
                "configurations": self.syncagent.configuration_checks()}

    def op_sync_properties(self, values):
        return {"id": self.syncagent.push_properties(values).msg_id}

    def op_sync_lists_changed(self):
        return {"id": self.syncagent.push_lists_changed().msg_id}

    def op_sync_cancel_file(self, transfer_fileid=None, body=None):
        return {"id": self.syncagent.push_cancel_sync_file(transfer_fileid, body).msg_id}

    def op_sync_values(self, rcid):
        return {"values": self.syncagent.values(rcid)}

    def op_subscribe_list(self, rcid, projectid=""):
        return {"list": self.syncagent.subscribe_list(rcid, projectid)}
    def op_project_list(self, accept_mode=None, details=None, subscribe=None, error=None, bad_sequence=None):
        plist = self.projectlist
        if accept_mode is not None:
            plist.accept_mode = int(accept_mode)
        for pid, attributes in (details or {}).items():
            plist.set_details(pid, **attributes)
        for rcid, pids in (subscribe or {}).items():
            for pid in pids:
                plist.subscribe(rcid, pid)
        if error:
            plist.script_error(int(error["type"]), error["text"], int(error.get("count", 1)))
        if bad_sequence is not None:
            plist.script_bad_sequence(int(bad_sequence))

    def op_project_subscriptions(self, rcid, type=None, count=0, timeout=5.0):
        if int(count):
            self.emu.wait_for(lambda: len(self.projectlist.requests_of(type)) >= int(count), float(timeout))
        return {"subscriptions": sorted(self.projectlist.subscriptions(rcid)),
                "requests": self.projectlist.requests_of(type)}

    def op_project_folder(self, user, projectid, parent, name, timestamp=0):
        return {"fileid": self.model.create_folder(str(user), str(projectid), str(parent), name, int(timestamp))}

    def op_project_file(self, user, projectid, parent, name, content, timestamp=0, fileid="", lut=""):
        data = content.encode("utf-8")
        return self.model.put_file(str(user), str(projectid), str(parent), name, hashlib.md5(data).hexdigest(),
                                   len(data), timestamp=int(timestamp), content=data, fileid=str(fileid), lut=str(lut))

    def op_project_files(self, user, projectid, parent, files, timestamp=0):
        """Many files in one folder at once: files [[name, content]..]."""
        return {"fileids": self.model.put_files(str(user), str(projectid), str(parent),
                                                [(name, content.encode("utf-8")) for name, content in files],
                                                int(timestamp))}

    def op_import_hold(self, on=True):
        self.imports.set_hold(_bool(on))

    def op_import_subscriptions(self, count=0, timeout=5.0):
        if count:
            self.emu.wait_for(lambda: len(self.imports.records()) >= int(count), float(timeout))
        return {"records": self.imports.records()}

    def op_fanout_subscribe(self, rcid, projectid):
        self.fanout.subscribe(rcid, projectid)

    def op_fanout_unsubscribe(self, rcid, projectid):
        self.fanout.unsubscribe(rcid, projectid)

    def op_fanout_fault(self, kind, rcid=None, after_chunks=0, count=1):
        self.fanout.script_fault(kind, rcid, int(after_chunks), int(count))

    def op_fanout_request_file(self, rcid, fileid):
        self.fanout.request_file(rcid, fileid)

    def op_fanout_release(self, rcid, count=1):
        self.fanout.release(rcid, int(count))

    def op_fanout_state(self, rcid=None, wait_idle=0.0):
        idle = self.fanout.wait_idle(rcid, float(wait_idle)) if float(wait_idle) > 0 else self.fanout.idle(rcid)
        records = [{k: v for k, v in r.items() if k != "state"} for r in self.fanout.records(rcid)]
        return {"held": self.fanout.held(rcid) if rcid is not None else {}, "records": records, "idle": idle}

    def op_sync_push_script(self, answers=()):
        self.syncstore.script_sync_push(*answers)

    def op_sync_pushes(self, count=0, timeout=10.0):
        if int(count) > 0:
            self.syncstore.wait_sync_pushes(int(count), float(timeout))
        return {"pushes": self.syncstore.summary()["sync_pushes"]}


    def op_locks(self, count=0, type=None, timeout=10.0):
        msg_type = None if type is None else int(type)
        if int(count):
            self.emu.wait_for(lambda: len(self.locks.answers(msg_type)) >= int(count), float(timeout))
        with self.locks._lock:
            held = {k: dict(v) for k, v in self.locks.locks.items()}
        return {"locks": held, "requests": [list(r) for r in self.locks.answers(msg_type)]}

    def op_lock_script(self, codes=()):
        self.locks.script(*codes)

    def op_lock_announce(self, rcid, fileid, projectid="", unlock=False, **values):
        with self.emu._cond:
            conn = next((c for c in reversed(self.emu.connections) if c.state == "open"
                         and getattr(c.data.get("account"), "rcid", None) == rcid), None)
        if conn is None:
            raise LookupError("no computer logged in as %r" % rcid)
        params = {"projectid": projectid, "fileid": fileid}
        msg_type = mt.SRV_SYNC_UNLOCK_FILE if unlock else mt.SRV_SYNC_LOCK_FILE
        if not unlock:
            params.update({k: str(v) for k, v in values.items()})
        kind = mt.name_of(msg_type)
        return {"id": self.session.push(msg_type, xmltext.request_body(kind, params), kind, conn).msg_id}

    def op_lock_take(self, fileid, user, userid, projectid="", keepfor=0, locktype="", details="", announce=True):
        return {"lockid": self.locks.take(fileid, user, userid, projectid, int(keepfor), locktype, details,
                                          bool(announce))}

    def op_lock_release(self, fileid, projectid=""):
        return {"held": self.locks.release(fileid, projectid)}

    def op_lock_fanout_hold(self, rcid):
        self.lockfanout.hold(rcid)

    def op_lock_fanout_release(self, rcid):
        self.lockfanout.release(rcid)

    def op_lock_fanout_state(self, rcid=None, count=0, timeout=10.0):
        if int(count):
            self.lockfanout.wait_answered(rcid, int(count), float(timeout))
        return {"records": self.lockfanout.records(rcid), "waiting": self.lockfanout.waiting(rcid)}

    def op_browse_folder(self, folderid, items=()):
        self.browse.folders[str(folderid)] = list(items)

    def op_browse_file(self, fileid, content=None, zeros=None, hold_after=None, projectid=None, lockedby=None):
        self.browse.files[str(fileid)] = bytes(int(zeros)) if zeros is not None else (content or "").encode("utf-8")
        details = {k: v for k, v in (("projectid", projectid), ("lockedby", lockedby)) if v is not None}
        if details:
            self.browse.file_details[str(fileid)] = details
        else:
            self.browse.file_details.pop(str(fileid), None)
        if hold_after is None:
            self.browse.hold_after.pop(str(fileid), None)
        else:
            self.browse.hold_after[str(fileid)] = int(hold_after)

    def op_browse_requests(self):
        with self.browse._lock:
            return {"requests": [list(r) for r in self.browse.requests]}

    def op_browse_refuse_put(self, code, fileid="*", times=1):
        self.browse.refuse_put(code, fileid, times)

    def op_browse_puts(self, count=0, done=True, timeout=10.0, limit=None):
        if limit is not None:
            self.browse.put_limit = int(limit)
        if int(count):
            return {"puts": self.browse.wait_puts(int(count), bool(done), float(timeout))}
        return {"puts": self.browse.put_files()}


class _Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline(MAX_LINE)
            if not line:
                return
            try:
                request = json.loads(line)
                if not isinstance(request, dict):
                    raise ValueError("a request is a JSON object")
            except ValueError as e:
                answer = {"ok": False, "error": "bad request: %s" % e}
            else:
                answer = self.server.controller.execute(request)
            self.wfile.write((json.dumps(answer, sort_keys=True) + "\n").encode("utf-8"))
            self.wfile.flush()


class ControlServer:
    """JSON lines on a Unix socket (owner-only: the folder holding it is 0700)."""

    def __init__(self, controller, path):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self._server = socketserver.ThreadingUnixStreamServer(path, _Handler)
        self._server.daemon_threads = True
        self._server.controller = controller
        os.chmod(path, 0o600)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, name="zmremu-control",
                                        daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def run_script(controller, items, stop, on_result=None):
    """Run script items in order, each at its time or after its login count."""
    start = time.monotonic()
    for item in items:
        while not stop.is_set():
            if "after_logins" in item:
                ready = len(controller.session.logins) >= int(item["after_logins"])
            else:
                ready = time.monotonic() - start >= float(item.get("at", 0))
            if ready:
                break
            stop.wait(0.02)
        if stop.is_set():
            return
        result = controller.execute(item)
        if on_result is not None:
            on_result(item, result)


def request(path, *requests, timeout=10.0):
    """Send requests to a control socket (or the state folder holding it); their answers."""
    if os.path.isdir(path):
        path = os.path.join(path, "control.sock")
    answers = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        f = sock.makefile("rwb")
        for req in requests:
            f.write((json.dumps(req) + "\n").encode("utf-8"))
            f.flush()
            answers.append(json.loads(f.readline(MAX_LINE)))
    return answers


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) < 2:
        print("usage: python3 -m zmremu.control STATE_DIR|SOCKET JSON...", file=sys.stderr)
        return 2
    answers = request(argv[0], *[json.loads(a) for a in argv[1:]])
    for answer in answers:
        print(json.dumps(answer, sort_keys=True))
    return 0 if all(a.get("ok") for a in answers) else 1


if __name__ == "__main__":
    sys.exit(main())
