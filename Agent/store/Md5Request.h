#pragma once
// The service asks for the MD5 of a backed-up file at the size and time it knows (srv_req_md5);
// the agent reads it in 65,536-byte blocks on the file-processing pool and answers cl_md5, or a
// numbered reason when the file is no longer that version or cannot be read.
//
// Only files of the backup selection are hashed: the service may name any path, and an MD5 of
// any readable file would tell it whether a guessed content is on the computer.
//
// Threads: Start and OnProcessFileFinished on the store engine's worker; ProcessFile on a pool
// thread, reading only what the constructor set and the aborted flag; it sends the answer itself.
#include <string>

#include "Agent/store/StoreRequest.h"

namespace velko {

class CMd5Request : public CStoreRequest {
public:
    static constexpr size_t kBlockSize = 65536;

    CMd5Request(CStoreEngine* engine, unsigned msgId, const std::string& filename, long long size, long mtime,
                unsigned priority);
    ~CMd5Request() override;

    // Worker.
    void Start();

    const char* TypeId() const override { return "Md5Req"; }
    const char* WorkPathPrefix() const override { return "xxx"; }
    int ProcessFile() override;
    void OnProcessFileFinished(int result) override;
    void OnConnect() override;
    void OnDisconnect() override;

    // The priority of the service's message: the flags word of the answers.
    const unsigned m_Priority;
    // The id the answers carry; the pool reads it while the worker may clear m_MsgId (removal).
    const unsigned m_ReplyId;

private:
    uint16_t Flags() const;
    void Answer();
    void SendReason(const char* reason);
};

}  // namespace velko
