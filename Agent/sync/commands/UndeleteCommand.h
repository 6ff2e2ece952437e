#pragma once
// Decides whether a file in a root's trash that changed on disk really changed its content: the
// store takes a snapshot and computes its MD5 and content signature (a cache request), and the
// command compares it with what the trash recorded at deletion. The same content only refreshes
// the trash record's time and size; other content restores the file, so a change made to a
// trashed file is not lost to the trash's clean-up. Sends nothing to the service. Engine thread.
#include <string>

#include "Agent/sync/engine/Command.h"

namespace velko::sync {

class CUndeleteCommand : public CCommand {
public:
    static constexpr char UNDELETE_COMMAND[] = "UndeleteCommand";

    // path: the file in the trash folder; expected: the record's signature, else its MD5.
    CUndeleteCommand(std::string path, std::string expected)
        : m_Path(std::move(path)), m_ContentKey(std::move(expected)) {}

    const char* Kind() const override { return UNDELETE_COMMAND; }
    // Sends the cache request once and waits for its result.
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    // Takes CACHE_RESPONSE only.
    bool ProcessFileResponse(CCommandContext& context, EFileResponseType type, os::EStatusCode status,
                             const TParameterMap& params) override;
    void InternalDump(CInternalDump& dump) const override;

    const std::string& Path() const { return m_Path; }
    bool Requested() const { return m_Requested; }

    std::string m_Path;
    // Changed by the trash when a later report of the same file arrives before the result.
    std::string m_ContentKey;

private:
    bool m_Requested = false;
};

// The scheduler traversal that finds the queued command of a trash path.
class FindUndeleteCommand {
public:
    explicit FindUndeleteCommand(std::string path) : m_Path(std::move(path)) {}
    // False (stop) at the undelete command of the path.
    bool operator()(CCommand* command);
    CUndeleteCommand* Found() const { return m_Found; }

private:
    std::string m_Path;
    CUndeleteCommand* m_Found = nullptr;
};

}  // namespace velko::sync
