#pragma once
// The account's public links as the agent sends them (the "sync-lists" answer of the list
// "publicLinks"), kept whole per event, and the signed direct-link path the service accepts for a
// file without a stored link.
//
// Threads: the list lives on the programs' main thread, where the dispatcher delivers events.
// DirectLinkPath has no state (any thread).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/common/web/AgentEventPort.h"
#include "common/base/RefCounted.h"
#include "common/base/Result.h"

namespace velko::web {

struct SPublicLink {
    std::string fileId;        // the service's file id (decimal)
    std::string url;           // path relative to the web base URL
    std::string password;      // empty: none
    std::string downloadMode;  // "Y" originals, "P" as PDF, "N" none
    std::string upload;        // "Y" or "N"
    bool directLink = false;
    std::optional<int64_t> expireAt;  // seconds since 1970; none: never
    int32_t expireCount = 0;          // -1: no limit
    int32_t accessCount = 0;
};

class CPublicLinksList : private CNoncopyable {
public:
    // Registers "sync_response" with the port, which must outlive the list.
    explicit CPublicLinksList(IAgentEventPort& port);
    ~CPublicLinksList();

    // Replaces the whole list from a "sync-lists" event of "publicLinks"; other events, and an
    // "items" text that is not a JSON array, leave it as it is (the latter logged).
    void HandlePublicLinksList(const TAgentEvent& event);
    const SPublicLink* PublicLinkForFileId(const std::string& fileId) const;
    const std::map<std::string, SPublicLink>& Links() const { return m_Links; }

private:
    IAgentEventPort& m_Port;
    std::map<std::string, SPublicLink> m_Links;
};

// "expireAt" of the list: milliseconds since 1970, -2 for never.
std::optional<int64_t> PublicLinkExpiry(int64_t expireAtMs);

// The direct-link key from the server settings ("direct_link_key" of "server_info.plist" in the
// configuration folder: 20 hexadecimal digits, the 10 bytes the service signs with). There is no
// built-in key: without the setting there are no direct links. The key never reaches a log.
CResult<std::string> DirectLinkKeyFromServerSettings(const std::string& configurationFolder);

// "/filelink/<user id>-<file id>-<signature>-2": user and file id in lower-case hexadecimal of
// their 32-bit values, the signature from HMAC-SHA1 under the key of the user id (32-bit) and
// the file id (64-bit), both big-endian. Fails for an empty key or ids that are not decimal
// numbers of their size.
CResult<std::string> DirectLinkPath(const std::string& userId, const std::string& fileId, const std::string& key);

}  // namespace velko::web
