#!/usr/bin/env python3
"""Writes the corpora of the fuzz targets that take the service's messages
(service_handlers_fuzz, file_chunk_fuzz, receive_path_fuzz, dispatch_fuzz) into
fuzz/corpus/<target>/, from the bodies and frames the service emulator
(tests/emulator) sends. Run it again when the emulator's messages change:

    python3 fuzz/make_service_corpus.py

Inputs are records as fuzz/ServiceFuzzRig.h reads them: kind (1 byte), mode
(1 byte), length (2 bytes, big-endian), body; "@H" in a body is the run's HOME.
"""

import os
import shutil
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "emulator"))

from zmremu import accounts, backups, downloads, filerequests, frames, session, xmltext  # noqa: E402
from zmremu import msgtypes as mt  # noqa: E402

H = "@H"

# The families of service_handlers_fuzz, in its order; the kind of a record is the index of
# its type in the family.
FAMILIES = [
    ["srv_transfer_file", "srv_post_file_chunk", "srv_notify_restore_start", "srv_notify_restore_resume",
     "srv_req_restore_file", "srv_req_restore_folder", "srv_req_restore_status", "srv_notify_restore_end",
     "srv_req_query_restore", "srv_req_folder_list"],
    ["srv_notify_push_list", "srv_notify_store_status", "srv_resp_quota", "srv_resp_folder_storage", "srv_req_md5",
     "srv_req_file2", "srv_cancel_file_req", "srv_req_any_file"],
    ["srv_notify_account_settings", "srv_notify_comm_config", "srv_notify_configuration2", "ping_response"],
    ["srv_delete_item", "srv_create_folder", "srv_rename_item", "srv_copy_item", "srv_move_item", "srv_req_file",
     "srv_req_file_info", "srv_req_file_info2", "srv_req_invalidate_thumbs", "srv_req_invalidate_thumbs2"],
    ["srv_notify_backup_configuration", "srv_notify_delta_conf", "srv_notify_backup_exclusions",
     "srv_notify_backup_delaying_rules", "srv_notify_excludedfiles", "srv_notify_shareinfo_filter"],
    ["srv_ok", "srv_error", "srv_login_token", "srv_notify_login_delay", "srv_notify_comm_config"],
    ["srv_notify_user_message", "srv_notify_upgrade_message", "srv_notify_upgrade_action", "srv_execute_command"],
]


def b(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


def record(kind, body=b"", mode=0):
    body = b(body)
    return struct.pack(">BBH", kind, mode, len(body)) + body


def req(name, params):
    return b(xmltext.request_body(name, params))


def chunk(file_id, chunk_id, data):
    """The payload of a srv_post_file_chunk, as the emulator frames it."""
    frame = downloads.chunk_frame(1, file_id, chunk_id, data)
    return frame[frames.HEADER_SIZE:]


def handler_inputs():
    """(name, family, [(type name, body, mode)])"""
    restore = H + "/Documents/restored"
    delta = (b'<request id="srv_notify_delta_conf"><delta-configuration>'
             b'<filter destination="fast" minimumsize="1024"><fileextension>pst</fileextension>'
             b'<regexp expression="^.*\\.(docx|xlsx)$"/></filter>'
             b'<properties><property key="silly_delta_percentage" value="70"/></properties>'
             b'</delta-configuration></request>')
    return [
        ("pushed-file", 0, [
            ("srv_transfer_file", req("srv_transfer_file", {"filename": H + "/Restores/in/doc.txt", "file-id": 5,
                                                            "file-date": 1600000000000}), 0),
            ("srv_post_file_chunk", chunk(5, 0, b"hello "), 0),
            ("srv_post_file_chunk", chunk(5, 1, b"world"), 0),
            ("srv_post_file_chunk", chunk(5, 2, b""), 0)]),
        ("restore", 0, [
            ("srv_notify_restore_start", req("srv_notify_restore_start", {
                "restore-id": "r1", "path": restore, "file-count": 1, "byte-count": 5}), 0),
            ("srv_req_restore_folder", req("srv_req_restore_folder", {
                "restore-id": "r1", "name": restore + "/sub", "timestamp": 1600000000000, "meta-info": ""}), 0),
            ("srv_req_restore_file", req("srv_req_restore_file", {
                "restore-id": "r1", "filename": restore + "/sub/f.txt", "file-id": 9, "size": 5,
                "timestamp": 1600000000000, "start-offset": 0, "meta-info": ""}), 0),
            ("srv_post_file_chunk", chunk(9, 0, b"abcde"), 0),
            ("srv_post_file_chunk", chunk(9, 1, b""), 0),
            ("srv_req_restore_status", req("srv_req_restore_status", {"path": restore + "/sub/f.txt"}), 0),
            ("srv_notify_restore_end", req("srv_notify_restore_end", {"restore-id": "r1", "end-reason": "0"}), 0)]),
        ("restore-resume", 0, [
            ("srv_notify_restore_resume", req("srv_notify_restore_resume", {
                "restore-id": "r2", "path": restore, "file-count": 2, "transfers-completed": 1,
                "byte-count": 10, "bytes-completed": 4}), 0),
            ("srv_req_query_restore", req("srv_req_query_restore", {"path": restore}), 0),
            ("srv_req_folder_list", req("srv_req_folder_list", {"path": H, "include-subfolders": 1,
                                                                "include-files": 1}), 0)]),
        ("push-list", 1, [
            ("srv_notify_push_list", backups.push_list_body([
                {"path": H + "/Documents/a.txt", "filesize": 5, "timestamp": 1600000000, "offset": 0,
                 "server_md5": "", "fileid": 3}], priority=2, giveup_minutes=60), 0),
            ("srv_notify_store_status", req("srv_notify_store_status", {
                "total-files": 40, "stored-bytes": 1000, "warn-mesg": "50% full", "secs-to-next-upload": 30}), 0),
            ("srv_req_md5", req("srv_req_md5", {"filename": H + "/Documents/a.txt"}), 0)]),
        ("account-settings", 2, [
            ("srv_notify_account_settings", accounts.settings_xml({
                "backup.interval": 3600, "general.remote_access": "1", "general.name": "a b%c"}), 0),
            ("srv_notify_comm_config", req("srv_notify_comm_config", {"ping-interval": 120}), 0),
            ("srv_notify_configuration2", req("srv_notify_configuration2", {"name": "remotename", "value": "box"}), 0),
            ("ping_response", b"R1;300;9.9", 2)]),
        ("remote-operations", 3, [
            ("srv_create_folder", req("srv_create_folder", {"folder": H + "/Documents/new"}), 0),
            ("srv_copy_item", req("srv_copy_item", {"srcitem": H + "/Documents/a.txt",
                                                    "dstitem": H + "/Documents/new/a.txt"}), 0),
            ("srv_rename_item", req("srv_rename_item", {"srcitem": H + "/Documents/new/a.txt",
                                                        "dstitem": H + "/Documents/new/c.txt"}), 0),
            ("srv_move_item", req("srv_move_item", {"srcitem": H + "/Documents/new/c.txt",
                                                    "dstitem": H + "/Documents/sub/c.txt"}), 0),
            ("srv_delete_item", req("srv_delete_item", {"itemname": H + "/Documents/sub/c.txt"}), 0),
            ("srv_req_file_info", b(H + "/Documents/a.txt"), 0),
            ("srv_req_file_info2", req("srv_req_file_info2", {"filename": H + "/Documents/sub/b.txt"}), 0),
            ("srv_req_file", b(H + "/Documents/a.txt"), 0),
            ("srv_req_invalidate_thumbs2", filerequests.thumbs2_body({H + "/Documents": ["a.txt"]}), 0)]),
        ("own-folders", 3, [
            ("srv_delete_item", req("srv_delete_item", {"itemname": H + "/.config/com.brimo.zmr"}), 0),
            ("srv_rename_item", req("srv_rename_item", {"srcitem": H + "/Documents/a.txt",
                                                        "dstitem": H + "/link-out/a.txt"}), 0)]),
        ("configuration", 4, [
            ("srv_notify_backup_configuration", req("srv_notify_backup_configuration", {
                "command": "excludeFolder", "folder": H + "/Documents/sub"}), 0),
            ("srv_notify_delta_conf", delta, 0),
            ("srv_notify_backup_exclusions", b"<exclusions><file>*.tmp</file></exclusions>", 0),
            ("srv_notify_excludedfiles", filerequests.excluded_files_body([H + "/Documents/a.txt"]), 0),
            ("srv_notify_shareinfo_filter", b"", 0)]),
        ("login-ok", 5, [("srv_ok", accounts.settings_xml({"backup.interval": 3600}), 2)]),
        ("login-redirect", 5, [("srv_error", b"REDIRECT_LOGIN 127.0.0.2:443", 2)]),
        ("login-redirect-cluster", 5, [
            ("srv_error", b"REDIRECT_LOGIN_CLUSTER " + b(session.redirect_cluster_detail(
                "example.test", "pool.example.test", "api.example.test")), 2)]),
        ("login-delay", 5, [("srv_notify_login_delay", req("srv_notify_login_delay", {"delay": 30}), 0),
                            ("srv_error", b"WAIT_RETRY 1", 2)]),
        ("notices", 6, [
            ("srv_notify_user_message", req("srv_notify_user_message", {
                "message-id": 1, "message-text": "hello", "link-text": "", "timeout": 10}), 0),
            ("srv_notify_upgrade_action", req("srv_notify_upgrade_action", {"action": "remind"}), 0),
            ("srv_execute_command", req("srv_execute_command", {"command": "edit",
                                                                "filename": H + "/Documents/a.txt"}), 0)]),
    ]


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    corpus = os.path.join(ROOT, "fuzz", "corpus")
    for target in ("service_handlers_fuzz", "file_chunk_fuzz", "receive_path_fuzz", "dispatch_fuzz"):
        shutil.rmtree(os.path.join(corpus, target), ignore_errors=True)

    for name, family, messages in handler_inputs():
        data = bytes([family])
        dispatch = b""
        for type_name, body, mode in messages:
            data += record(FAMILIES[family].index(type_name), body, mode)
            dispatch += record(getattr(mt, type_name.upper()), body, mode)
        write(os.path.join(corpus, "service_handlers_fuzz"), name, data)
        write(os.path.join(corpus, "dispatch_fuzz"), name, dispatch)

    # file_chunk_fuzz: setup byte, restore size, then chunks (kind 0: the download's file id,
    # mode 0: the expected chunk number).
    chunks = os.path.join(corpus, "file_chunk_fuzz")
    write(chunks, "pushed", b"\x00\x00\x00" + record(0, b"hello ") + record(0, b"world") + record(0, b""))
    write(chunks, "pushed-into-selection", b"\x02\x00\x00" + record(0, b"x" * 100) + record(0, b""))
    write(chunks, "restore", b"\x01\x00\x0b" + record(0, b"hello ") + record(0, b"world") + record(0, b""))
    write(chunks, "restore-too-long", b"\x01\x00\x04" + record(0, b"hello") + record(0, b""))
    write(chunks, "restore-beyond-size", b"\x0d\x00\x09" + record(0, b"x" * 9) + record(0, b""))
    write(chunks, "out-of-order-and-abort", b"\x00\x00\x00" + record(0, b"a") + record(0, b"b", 1) +
          record(3, b"c") + record(0, b"", 0xFF))

    # receive_path_fuzz: read-size seed, expansion flag, then frames as the emulator writes them.
    stream = b"".join([
        frames.encode_frame(mt.PING_RESPONSE, 1, b"R1;300;9.9"),
        frames.encode_frame(mt.SRV_NOTIFY_COMM_CONFIG, 2, req("srv_notify_comm_config", {"ping-interval": 60})),
        frames.encode_frame(mt.SRV_NOTIFY_ACCOUNT_SETTINGS, 3, accounts.settings_xml({"backup.interval": 60}),
                            flags=frames.FLAG_COMPRESSED),
        downloads.chunk_frame(4, 5, 0, b"chunk data"),
    ])
    receive = os.path.join(corpus, "receive_path_fuzz")
    write(receive, "frames", b"\x05\x00" + stream)
    write(receive, "frames-bytewise", b"\x00\x00" + stream)
    # A plain frame of 160 KiB (the block pool's sizes) between small ones, expanded by the target.
    big = 160 * 1024
    write(receive, "large-payload", b"\x07\x01" + frames.encode_header(mt.SRV_POST_FILE_CHUNK, 6, big) +
          b"\xfe\xed" + bytes([big // 4096, 0x61]) + frames.encode_frame(mt.PING_RESPONSE, 7, b"R1;60;1") +
          frames.encode_header(mt.SRV_POST_FILE_CHUNK, 8, big) + b"\xfe\xed" + bytes([big // 4096, 0x62]))


if __name__ == "__main__":
    main()
