#pragma once
// Two-way sync's LAN road: while the setting `lan_transfer` is on and sync runs, the module keeps
// one of these. It holds the agent's LAN certificate, the login registry the engines and the
// file-key checks share, the client engine (files fetched from peers), the server engine (files
// served to peers, listening on the service connection's local IPv4 address) and the peers the
// service listed (srv_notify_fsa_list).
//
// Threads: made, started, listened, moved to another port, told the peer list and halted on the
// main loop; the engines are used from the sync engine's thread (downloads) and run on task
// queues of their own. Halt halts the server engine first, then the client engine, then the key
// checks.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Agent/lan/link/SessionLanLink.h"
#include "Agent/lan/net/FileKeyVerification.h"
#include "Agent/lan/server/ServerAdapters.h"
#include "Agent/lan/server/ServerEngine.h"
#include "Agent/lan/transfer/ClientEngine.h"
#include "Agent/sync/engine/TwoWaySyncCore.h"

namespace velko {

// One peer of a srv_notify_fsa_list body {"servers":[{"rcid","name","host","port"}]}.
struct SFsaServer {
    int64_t rcid = 0;
    std::string name;
    std::string host;
    uint16_t port = 0;
};

// The body's servers; false (and nothing in `out`) when the body or any entry is malformed: an
// rcid that is not a positive number, a host that is empty, longer than 255 bytes or holds a
// space, control character or NUL, or a port outside 1-65535.
bool ParseFsaServerList(const std::string& body, std::vector<SFsaServer>& out);

// Where a peer list goes: the client engine's connections.
class IFsaPeerLinks {
public:
    virtual ~IFsaPeerLinks() = default;
    virtual void Connect(const SFsaServer& server) = 0;
    virtual void Disconnect(int64_t rcid) = 0;
};

// Applies a new list: every listed peer but this agent (ownId) is connected once (a peer listed
// twice by its first entry), the peers of the last list (`listed`) no longer listed are
// disconnected; `listed` becomes the new list's peers.
void ApplyFsaServers(int64_t ownId, const std::vector<SFsaServer>& servers, std::set<int64_t>& listed,
                     IFsaPeerLinks& links);

// What this agent holds, as the serving side asks: the sync engine's synced and arriving files
// and its LAN cache rows. Calls wait for the engine thread; a halted engine answers "nothing".
class CSyncCoreContent final : public fsa::ILanContentSource {
public:
    explicit CSyncCoreContent(sync::CTwoWaySyncCore& core) : m_Core(core) {}
    bool GetFileContentInfo(const std::string& serverFileId, const std::string& md5, const std::string& fileKey,
                            fsa::SContentInfo& info, bool fromCache) override;
    bool HasPendingUpload(const std::string& md5) override { return m_Core.HasPendingUpload(md5); }
    void VerifyCachedFiles(const std::string& folder) override { m_Core.VerifyCachedFiles(folder); }

private:
    sync::CTwoWaySyncCore& m_Core;
};

// The LAN cache's completed files as rows of the engine's database ("fsa_cached_files"), so that
// a restart keeps them. The cache asks from its connections' threads with its own lock held, and
// the engine thread may be waiting for that lock (a download asks whether the cache is receiving
// the content): the rows are therefore read once, at start, and kept here; changes are written
// to the database on the engine thread without waiting for it.
class CCachedFileRows final : public fsa::ICachedFileRecords {
public:
    // run: the work on the database, waited for (false: it did not run); post: queued.
    using TRun = std::function<bool(sync::CTwoWaySyncCore::TDbWork)>;
    using TPost = std::function<void(sync::CTwoWaySyncCore::TDbWork)>;
    using TNow = std::function<long long()>;
    CCachedFileRows(TRun run, TPost post, TNow now = {});

    // Reads every row; false when the database could not be read: the cache must not start then,
    // as it would take every cached file for one without a row and delete it.
    bool Load();

    std::vector<fsa::SCachedFileRow> List() override;
    bool Has(const std::string& md5) override;
    void Record(const fsa::SCachedFileRow& row) override;
    void Remove(const std::string& md5) override;

private:
    struct SEntry {
        fsa::SCachedFileRow row;
        long long used = 0;
    };
    TRun m_Run;
    TPost m_Post;
    TNow m_Now;
    std::mutex m_Mutex;
    std::vector<SEntry> m_Rows;  // least recently used first; guarded by m_Mutex
};

class CModuleLan {
public:
    struct SSettings {
        int64_t ownId = 0;
        std::string rcid;         // the same, as the configuration keeps it
        std::string name;         // this computer's name, told to peers
        std::string configLabel;  // the secret store's service for the certificate's key
        int port = 0;             // 0: any free port
        bool cache = false;       // take pushed content into the LAN cache
        int64_t cacheLimit = 0;   // bytes
    };

    // `link` carries lists, transfers and streaming sources (the module); `session` the service
    // requests. Both outlive this object. `content` answers what this agent holds.
    // `rows` (may be null: no cache) keeps the cache's files across restarts.
    CModuleLan(fsa::CLanSyncAPI* link, fsa::CSessionLanLink& session, fsa::ILanContentSource* content,
               const SSettings& settings, std::function<void(int, const std::string&)> reportError,
               std::unique_ptr<CCachedFileRows> rows = nullptr);
    ~CModuleLan();
    CModuleLan(const CModuleLan&) = delete;
    CModuleLan& operator=(const CModuleLan&) = delete;

    // Obtains the certificate and starts the client engine; false when either fails.
    bool Start();
    // Listens on the address (IPv4 text) once; the port listened on, 0 when not listening.
    uint16_t Listen(const std::string& address);
    // The `lan_port` setting now: a listener moves there on the address it was given (its
    // connections stay; a port that cannot be had leaves it where it is and is reported as a
    // listener error); a listener not made yet will use it. True when the port listened on
    // changed, which peers learn only through the service.
    bool SetPort(int port);
    uint16_t Port();
    void Halt();

    // The service's list: every listed peer but this agent is connected, records no longer listed
    // are disconnected.
    void ApplyServerList(const std::vector<SFsaServer>& servers);

    fsa::CClientEngine* Client() { return m_Client.get(); }
    fsa::CServerEngine* Server() { return m_Server.get(); }
    fsa::CCacheManager* Cache() { return m_Cache.get(); }

private:
    // Listens on m_Address at the port; false (reported) when it cannot.
    bool ListenOn(int port);

    fsa::CLanSyncAPI* const m_Link;
    fsa::CSessionLanLink& m_Session;
    fsa::ILanContentSource* const m_Content;
    const SSettings m_Settings;
    std::function<void(int, const std::string&)> m_ReportError;
    STlsCertificate m_Certificate;
    fsa::CServerConnection m_Registry;
    // Owned through a final class: the manager's destructor is not virtual.
    struct CKeyChecks final : fsa::CFileKeyVerificationManager {
        using fsa::CFileKeyVerificationManager::CFileKeyVerificationManager;
    };
    std::unique_ptr<CKeyChecks> m_Keys;
    std::unique_ptr<fsa::CFileKeyVerifierView> m_KeysView;
    std::unique_ptr<CCachedFileRows> m_Rows;
    std::unique_ptr<fsa::CCacheManager> m_Cache;
    std::unique_ptr<fsa::CCacheManagerView> m_CacheView;
    std::unique_ptr<fsa::CClientEngine> m_Client;
    std::unique_ptr<fsa::CServerEngine> m_Server;
    std::set<int64_t> m_Listed;  // peers of the last list
    int m_Port;                  // the `lan_port` setting, 0: any free port
    std::string m_Address;       // where the listener was asked for
    bool m_ListenTried = false;
    bool m_Halted = false;
};

}  // namespace velko
