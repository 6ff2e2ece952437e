#pragma once
// The delta task: decides, for one backup of one file, whether the upload can be a delta, and
// prepares its work files:
//   ".hash"          32 bytes of MD5 text of the version the service last accepted, then its
//                    signature;
//   ".hash.pending"  the same for the new version (the work copy), the base of the next delta
//                    once the upload is committed;
//   ".delta"         the delta from the ".hash" version to the new one.
// A delta is made only while the service holds exactly the ".hash" version, and kept only when
// it is no larger than the file size times the maximum delta factor.
//
// A plain object made on the stack by the backup request for each step (make the delta, commit,
// clean up); it runs on the calling thread (a file-processing pool thread) and blocks while the
// engine reads the work copy. It knows the request only through SDeltaTaskRequest: the work-file
// paths, the file's name and size, the configuration's factor, the request's abort flag (read
// atomically, the only value shared with other threads) and a progress sink.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Agent/store/lfs/FileHash.h"

namespace velko {

struct SDeltaTaskRequest {
    std::string hashPath;         // ".hash"
    std::string hashPendingPath;  // ".hash.pending"
    std::string deltaPath;        // ".delta"
    std::string filename;         // the backed-up file, for logs and progress
    int64_t fileSize = 0;
    double maxDeltaFactor = 0.7;  // 0 or less: the file size itself
    const std::atomic<int>* aborted = nullptr;
    // Called with each new percentage (the request posts "store_push_status" with it).
    std::function<void(int percent)> progress;
};

class CDeltaTask : public lfs::ClfsClient {
public:
    // backupType: 2 fast, 3 side-by-side, 4 precise; anything else the engine's default (fast).
    CDeltaTask(SDeltaTaskRequest request, std::string sourcePath, std::string newMd5, int backupType);

    // 0 on success, with or without a delta (see DeltaReady, DeltaMadeNow); the errno of
    // creating the work folder or of writing the outputs; 5 when the engine threw.
    int Process(const std::string& serverMd5);
    // Reuses the work of an earlier run for the same new version: its pending signature, and its
    // ".delta" only while the service still holds the version ".hash" describes (else that work
    // is cleaned up and made again).
    bool TryLoadDelta(const std::string& serverMd5);
    bool VerifyPendingDeltaMd5();
    // The first 32 bytes of a ".hash" file as text; empty for a missing or short file.
    static std::string LoadDeltaMd5(lfs::istream_type& in);

    // After the service accepted the upload: ".delta" and ".hash" go, ".hash.pending" becomes
    // ".hash". Returns 0 or the errno of a failed rename (a missing pending signature is not one).
    int Commit();
    // After a failed delta upload, a changed file or a failed generation: ".hash.pending" and
    // ".delta" go.
    void Cleanup();

    bool DeltaReady() const { return m_DeltaReady; }
    bool DeltaMadeNow() const { return m_DeltaMadeNow; }

    void updateProgress(int percent) override;
    void updateSpeed(double) override {}
    bool isCancelled() override;

private:
    int DoDelta(const std::string& serverMd5);

    SDeltaTaskRequest m_Request;
    std::string m_SourcePath;
    std::string m_NewMd5;
    int m_BackupType;
    bool m_DeltaReady = false;
    bool m_DeltaMadeNow = false;
    int m_LastProgress = -1;
};

}  // namespace velko
