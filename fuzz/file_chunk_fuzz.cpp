// File content as the service sends it: one download (a pushed file, or a restored file of an
// announced size) and then chunk messages (type 60) through the transfer module into the file
// writer, checked against a model of what the agent promises. The download is answered cl_ok
// at the end exactly when its chunks came in order, within the announced size, and ended with
// the empty chunk; the file then holds exactly the bytes sent. Otherwise no file appears at its
// name. Never is anything written outside HOME or into the agent's own folders.
//
// Byte 0: bit 0 a restore (else a pushed file), bit 1 a pushed file into the backup selection
// (else into the restore folder), bits 2-3 both set: a restore that starts beyond its size.
// Bytes 1-2: the restore's size. Then records (ServiceFuzzRig.h): kind bit 0 sends the chunk to
// another file id (bits 1-6 pick it), kind bit 7 makes the chunk's length field wrong; mode is
// added to the expected chunk number (as a signed byte), 0xFF is the abort chunk; the body is
// the chunk's data.
#include <sys/stat.h>

#include <string>

#include "fuzz/ServiceFuzzRig.h"

using namespace velko;
using velko::fuzz::CServiceRig;

namespace {

constexpr uint32_t kFileId = 7;

std::string Chunk(uint32_t fileId, uint32_t chunkId, const std::string& data, uint32_t lengthDelta) {
    std::string b;
    for (uint32_t v : {fileId, chunkId, uint32_t(data.size()) + lengthDelta})
        for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xFF);
    return b + data;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

enum class EOutcome { kOpen, kDone, kFailed };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    CServiceRig& rig = CServiceRig::Get();
    rig.Transport().Clear();
    rig.EnsureLoggedIn();
    const bool restore = data[0] & 1;
    const bool beyond = restore && (data[0] & 0x0C) == 0x0C;
    const int64_t announced = int64_t(data[1]) << 8 | data[2];
    const std::string folder = rig.Home() + (restore ? "/Documents/restored" : (data[0] & 2) ? "/Documents/in" : "/Restores/in");
    const std::string target = folder + "/f.txt";

    unsigned requestId = rig.IdFor(0, 0);
    if (!restore) {
        rig.Deliver(msgtype::srv_transfer_file, requestId,
                    fuzz::RequestBody("srv_transfer_file", {{"filename", target},
                                                            {"file-id", std::to_string(kFileId)},
                                                            {"file-date", "1600000000000"}}));
        const auto replies = rig.Transport().For(requestId);
        VELKO_FUZZ_CHECK(replies.size() == 1 && replies[0].type == msgtype::cl_ok);
    } else {
        rig.Deliver(msgtype::srv_notify_restore_start, rig.IdFor(0, 0),
                    fuzz::RequestBody("srv_notify_restore_start", {{"restore-id", "r1"},
                                                                   {"path", rig.Home() + "/Documents/restored"},
                                                                   {"file-count", "1"},
                                                                   {"byte-count", std::to_string(announced)}}));
        // The service announces the destination folder first, as it does for every restore.
        rig.Deliver(msgtype::srv_req_restore_folder, rig.IdFor(0, 0),
                    fuzz::RequestBody("srv_req_restore_folder", {{"restore-id", "r1"},
                                                                 {"name", rig.Home() + "/Documents/restored"},
                                                                 {"timestamp", "1600000000000"},
                                                                 {"meta-info", ""}}));
        rig.Deliver(msgtype::srv_req_restore_file, requestId,
                    fuzz::RequestBody("srv_req_restore_file",
                                      {{"restore-id", "r1"},
                                       {"filename", target},
                                       {"file-id", std::to_string(kFileId)},
                                       {"size", std::to_string(announced)},
                                       {"timestamp", "1600000000000"},
                                       {"start-offset", beyond ? std::to_string(announced + 1) : "0"}}));
        const auto replies = rig.Transport().For(requestId);
        if (beyond) VELKO_FUZZ_CHECK(replies.size() == 1 && replies[0].type == msgtype::cl_error);
        else VELKO_FUZZ_CHECK(replies.empty());
    }

    EOutcome outcome = beyond ? EOutcome::kFailed : EOutcome::kOpen;
    std::string content;
    uint32_t next = 0;
    int64_t remaining = restore ? announced : -1;
    for (const fuzz::SRecord& record : fuzz::ReadRecords(data + 3, size - 3)) {
        const bool other = record.kind & 1;
        const uint32_t fileId = other ? kFileId + 1 + ((record.kind >> 1) & 0x3F) : kFileId;
        const uint32_t chunkId = record.mode == 0xFF ? CTransferModule::kAbortChunk : next + uint32_t(int8_t(record.mode));
        const uint32_t lengthDelta = (record.kind & 0x80) ? 1 : 0;
        rig.Deliver(msgtype::srv_post_file_chunk, rig.IdFor(0, 0), Chunk(fileId, chunkId, record.body, lengthDelta));
        if (other || lengthDelta || outcome != EOutcome::kOpen) continue;
        if (chunkId != next) {
            outcome = EOutcome::kFailed;  // the abort chunk too
        } else if (!record.body.empty()) {
            if (remaining != -1 && int64_t(record.body.size()) > remaining) {
                outcome = EOutcome::kFailed;
            } else {
                content += record.body;
                if (remaining != -1) remaining -= int64_t(record.body.size());
                ++next;
            }
        } else {
            outcome = remaining <= 0 ? EOutcome::kDone : EOutcome::kFailed;
        }
    }
    // Downloads left open time out.
    rig.ExpireTransfers();
    rig.Settle();

    size_t oks = 0;
    for (const auto& reply : rig.Transport().For(requestId)) oks += reply.type == msgtype::cl_ok;
    // A pushed file's request is answered cl_ok when taken, and again when complete; a restored
    // file's only when complete.
    VELKO_FUZZ_CHECK(oks == (restore ? 0u : 1u) + (outcome == EOutcome::kDone ? 1u : 0u));
    if (outcome == EOutcome::kDone) {
        VELKO_FUZZ_CHECK(CServiceRig::ReadWhole(target) == content);
        if (restore) VELKO_FUZZ_CHECK(int64_t(content.size()) == announced);
    } else {
        VELKO_FUZZ_CHECK(!Exists(target));
    }
    if (restore)
        rig.Deliver(msgtype::srv_notify_restore_end, rig.IdFor(0, 0),
                    fuzz::RequestBody("srv_notify_restore_end", {{"restore-id", "r1"}, {"end-reason", "0"}}));
    rig.CheckUntouched();
    rig.ResetFiles();
    return 0;
}
