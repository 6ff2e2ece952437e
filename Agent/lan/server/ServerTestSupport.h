/*
 * Plays the upload queue's collaborators so that a test can steer each decision and see what came
 * of it. A test fills the public maps and sets with the content, cache files and keys that should
 * exist, lets the queue run, then reads the recorded questions, starts and errors. Nothing here
 * completes by itself: a key question stays open until Answer is called and an upload until Finish
 * is called, so the test picks the order in which verdicts, endings and new requests meet.
 */
#pragma once
// Shared by the serving side's tests: recorders for the sync module's content, the LAN cache,
// the key checks and the upload handler, each answering what the test sets.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Agent/lan/server/ServerServices.h"
#include "Agent/lan/server/UploadQueue.h"

namespace velko::lan_test {

// Content counts as present when its md5 is in the map and the key stored with it equals the asked
// one; the file id is recorded but plays no part in the match.
class CFakeContent : public fsa::ILanContentSource {
public:
    bool GetFileContentInfo(const std::string& serverFileId, const std::string& md5, const std::string& key,
                            fsa::SContentInfo& info, bool fromCache) override {
        std::lock_guard lock(mutex);
        // Recorded before the match, so a failed look leaves its entry too; an empty list proves
        // that the queue did not ask at all.
        asked.push_back(serverFileId + "|" + md5 + "|" + key + (fromCache ? "|cache" : "|sync"));
        // With the cache, cached content counts as well as synced content.
        auto found = synced.find(md5);
        const bool isSynced = found != synced.end() && found->second == key;
        found = cached.find(md5);
        const bool isCached = fromCache && found != cached.end() && found->second == key;
        if (!isSynced && !isCached) return false;
        info.secondPath = "/synced/" + md5;
        info.size = 10;
        return true;
    }
    bool HasPendingUpload(const std::string& md5) override {
        std::lock_guard lock(mutex);
        // An upload whose commit lands just before this look: no longer pending, now synced.
        auto committing = commitsAtPendingLook.find(md5);
        // The entry is used up on the first look. With an md5 in both pending and
        // commitsAtPendingLook, this call moves it to synced and returns false, so the next
        // GetFileContentInfo with that key succeeds.
        if (committing != commitsAtPendingLook.end()) {
            pending.erase(md5);
            synced[md5] = committing->second;
            commitsAtPendingLook.erase(committing);
        }
        return pending.count(md5) != 0;
    }
    void VerifyCachedFiles(const std::string& folder) override {
        std::lock_guard lock(mutex);
        verifiedFolders.push_back(folder);
    }

    std::mutex mutex;
    std::map<std::string, std::string> synced;  // md5 -> key
    std::map<std::string, std::string> cached;  // md5 -> key
    std::set<std::string> pending;
    std::map<std::string, std::string> commitsAtPendingLook;  // md5 -> key it is synced with then
    std::vector<std::string> asked;
    std::vector<std::string> verifiedFolders;
};

// Describes three independent situations: receiving is a file still being written, stored is a
// finished file known by size, and updates logs key changes. No file is created, so a test that
// needs one on disk points folder at a real directory.
class CFakeCache : public fsa::ILanCacheView {
public:
    bool GetTransferInfo(const std::string& md5, const std::string& key, int64_t, fsa::SContentInfo& info,
                         bool& keyMatches) override {
        auto found = receiving.find(md5);
        if (found == receiving.end()) return false;
        // A differing key still returns true; keyMatches alone tells the queue that the writer
        // used another key.
        keyMatches = found->second == key;
        info.firstPath = folder + "/" + md5 + ".part";
        return true;
    }
    std::string GetFilePath(const std::string& md5) override { return folder + "/" + md5; }
    std::string GetFSACacheFolder() override { return folder; }
    void UpdateFilekey(fsa::CDownloadHandler&, fsa::DownloadRequest& request) override {
        std::lock_guard lock(mutex);
        updates.push_back(request.md5 + "|" + request.fileKey + "|" + request.projectId + "|" + request.serverId + "|" +
                          std::to_string(request.size) + "|" + request.projectPath);
    }
    std::vector<std::string> Updates() {
        std::lock_guard lock(mutex);
        return updates;
    }
    bool GetCachedFile(const std::string& md5, int64_t size, fsa::SContentInfo& info) override {
        auto found = stored.find(md5);
        // The size must match exactly: a file stored with 11 is not found by a request for 10.
        if (found == stored.end() || found->second != size) return false;
        info.secondPath = folder + "/" + md5;
        info.size = size;
        return true;
    }

    std::string folder = "/nonexistent-cache";
    std::mutex mutex;
    std::vector<std::string> updates;              // md5|key|project|server id|size|path; guarded by mutex
    std::map<std::string, std::string> receiving;  // md5 -> the writer's key
    std::map<std::string, int64_t> stored;         // completed cache files whatever their key: md5 -> size
};

class CFakeVerifier : public fsa::IFileKeyVerifier {
public:
    bool IsValidFileKey(const std::string&, const std::string& md5, const std::string& key) override {
        // Answers at once from the known set, without opening a question that Answer could settle.
        return known.count(md5 + "|" + key) != 0;
    }
    void Verify(const std::string&, const std::string&, const std::string&,
                fsa::IFileKeyVerificationClient* client) override {
        std::lock_guard lock(mutex);
        waiting.push_back(client);
    }
    void Cancel(fsa::IFileKeyVerificationClient* client) override {
        std::lock_guard lock(mutex);
        ++cancelled;
        // Removes the client, so that a later Answer cannot call one that its owner has destroyed.
        std::erase(waiting, client);
    }
    // Answers the oldest question.
    bool Answer(bool valid) {
        fsa::IFileKeyVerificationClient* client = nullptr;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) return false;
            client = waiting.front();
            waiting.erase(waiting.begin());
        }
        // Called after the lock is released: the mutex is not recursive, so a client that came
        // back into Verify or Cancel from here would deadlock.
        client->OnFileKeyVerificationFinished(valid);
        return true;
    }

    std::mutex mutex;
    std::set<std::string> known;  // md5|key
    std::vector<fsa::IFileKeyVerificationClient*> waiting;
    int cancelled = 0;
};

// Keeps the client of every started upload, which keeps the queue's slot taken. Clearing started
// destroys the clients and so ends their uploads as well.
class CFakeUploadTarget : public fsa::IUploadTarget {
public:
    struct SStarted {
        uint32_t transferId;
        std::string md5;
        fsa::SContentInfo info;
        std::unique_ptr<fsa::CStreamingSourceHandlerClient> client;
    };
    void StartStreamingTransfer(std::unique_ptr<fsa::CStreamingSourceHandlerClient> client, uint32_t transferId,
                                const std::string&, const std::string&, const fsa::SContentInfo& info, int64_t,
                                int64_t, int64_t, const std::string& md5) override {
        started.push_back({transferId, md5, info, std::move(client)});
    }
    void SendError(uint32_t transferId, const std::string& text) override {
        errors.push_back(std::to_string(transferId) + ":" + text);
    }
    void NotifyFSAMessage(const std::string& text) override { messages.push_back(text); }
    // Ends the upload of a transfer the way the upload handler does.
    bool Finish(uint32_t transferId) {
        for (auto it = started.begin(); it != started.end(); ++it) {
            // A finished entry stays in the list with an empty client, so StartedIds still shows
            // it while a second Finish of the same id returns false.
            if (it->transferId != transferId || !it->client) continue;
            it->client->TransferFinished();
            it->client.reset();
            return true;
        }
        return false;
    }
    std::vector<uint32_t> StartedIds() const {
        std::vector<uint32_t> out;
        for (const auto& s : started) out.push_back(s.transferId);
        return out;
    }

    std::vector<SStarted> started;
    std::vector<std::string> errors;
    std::vector<std::string> messages;
};

}  // namespace velko::lan_test
