#include "Agent/sync/module/ModuleLan.h"

#include <algorithm>
#include <ctime>

#include <rapidjson/document.h>

#include "Agent/lan/net/LanCertificate.h"
#include "Agent/lan/server/ServerAdapters.h"
#include "common/base/Logger.h"
#include "common/data/Sqlite3x.h"
#include "common/text/LogText.h"
#include "platform/secrets/SecretStore.h"

namespace velko {

namespace {

// A number or a decimal text (the service writes ids either way).
bool ReadId(const rapidjson::Value& v, int64_t& out) {
    if (v.IsInt64()) {
        out = v.GetInt64();
        return true;
    }
    if (!v.IsString()) return false;
    const std::string text(v.GetString(), v.GetStringLength());
    if (text.empty() || text.size() > 18) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

bool ReadText(const rapidjson::Value& object, const char* key, std::string& out) {
    auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsString()) return false;
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

// A host name or an address literal: the resolver reads the text only up to a NUL, so a host
// with one would reach another peer than the one logged.
bool IsHostText(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

}  // namespace

bool ParseFsaServerList(const std::string& body, std::vector<SFsaServer>& out) {
    out.clear();
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    if (document.HasParseError() || !document.IsObject()) return false;
    auto servers = document.FindMember("servers");
    if (servers == document.MemberEnd() || !servers->value.IsArray()) return false;
    std::vector<SFsaServer> read;
    for (const rapidjson::Value& entry : servers->value.GetArray()) {
        if (!entry.IsObject()) return false;
        SFsaServer server;
        auto rcid = entry.FindMember("rcid");
        auto port = entry.FindMember("port");
        int64_t portNumber = 0;
        if (rcid == entry.MemberEnd() || !ReadId(rcid->value, server.rcid) || server.rcid <= 0) return false;
        if (port == entry.MemberEnd() || !ReadId(port->value, portNumber) || portNumber < 1 || portNumber > 65535)
            return false;
        server.port = uint16_t(portNumber);
        if (!ReadText(entry, "host", server.host) || !IsHostText(server.host)) return false;
        ReadText(entry, "name", server.name);
        read.push_back(std::move(server));
    }
    out.swap(read);
    return true;
}

bool CSyncCoreContent::GetFileContentInfo(const std::string& serverFileId, const std::string& md5,
                                          const std::string& fileKey, fsa::SContentInfo& info, bool fromCache) {
    sync::SContentInfo found;
    if (!m_Core.GetFileContentInfo(serverFileId, md5, fileKey, found, fromCache)) return false;
    info.contentId = found.m_TransferId;
    // A download under way writes the cache file; the placed file is the finished content.
    info.firstPath = found.m_TransferId != 0 ? found.m_CachePath : std::string();
    info.secondPath = found.m_LocalPath;
    info.size = found.m_Size;
    info.modificationTime = found.m_Mtime;
    return true;
}

CCachedFileRows::CCachedFileRows(TRun run, TPost post, TNow now)
    : m_Run(std::move(run)), m_Post(std::move(post)), m_Now(std::move(now)) {
    if (!m_Now) m_Now = [] { return static_cast<long long>(std::time(nullptr)); };
}

bool CCachedFileRows::Load() {
    std::vector<std::pair<long long, SEntry>> rows;  // with their rowid
    const bool read = m_Run([&rows](sqlite3x::sqlite3_connection& db) {
        // Row by row: the ids come from the table's keys alone, so a row whose record cannot be
        // read costs that row and not the cache. Only when the table itself cannot be read does
        // the cache stay off.
        std::vector<long long> ids;
        {
            sqlite3x::sqlite3_command select(db, "select rowid from fsa_cached_files");
            sqlite3x::sqlite3_reader reader = select.executereader();
            while (reader.read()) ids.push_back(reader.getint64(0));
        }
        std::vector<long long> bad;
        sqlite3x::sqlite3_command select(db, "select md5, size, filekey, mtime from fsa_cached_files where rowid=?");
        for (long long id : ids) {
            SEntry entry;
            std::string fault;
            try {
                select.bind(1, id);
                sqlite3x::sqlite3_reader reader = select.executereader();
                if (!reader.read()) continue;  // gone meanwhile
                const int key = reader.gettype(2);
                if (reader.gettype(0) != SQLITE_TEXT) fault = "md5 is no text";
                else if (reader.gettype(1) != SQLITE_INTEGER || reader.getint64(1) < 0) fault = "size is no count of bytes";
                else if (key != SQLITE_TEXT && key != SQLITE_NULL) fault = "file key is no text";
                if (fault.empty()) {
                    entry.row.md5 = reader.getstring(0);
                    entry.row.size = reader.getint64(1);
                    entry.row.fileKey = reader.getstring(2);
                    entry.used = reader.gettype(3) == SQLITE_INTEGER ? reader.getint64(3) : 0;
                }
            } catch (const std::exception& e) {
                fault = e.what();
            }
            if (!fault.empty()) {
                VLOG(2, "FSA cache row " << id << " cannot be read and is dropped: " << LogText(fault));
                bad.push_back(id);
                continue;
            }
            // A row that names no cache file is left for the engine's own check to drop.
            if (fsa::NormalizeMd5(entry.row.md5)) rows.emplace_back(id, std::move(entry));
        }
        for (long long id : bad) {
            try {
                sqlite3x::sqlite3_command remove(db, "delete from fsa_cached_files where rowid=?");
                remove.bind(1, id);
                remove.executenonquery();
            } catch (const std::exception& e) {
                VLOG(2, "FSA cache row " << id << " not dropped: " << LogText(e.what()));
            }
        }
    });
    if (!read) return false;
    // Least recently used first, as the rows were stamped.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.used != b.second.used ? a.second.used < b.second.used : a.first < b.first;
    });
    std::vector<SEntry> entries;
    for (auto& [id, entry] : rows) entries.push_back(std::move(entry));
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Rows.swap(entries);
    return true;
}

std::vector<fsa::SCachedFileRow> CCachedFileRows::List() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<fsa::SCachedFileRow> out;
    for (const SEntry& entry : m_Rows) out.push_back(entry.row);
    return out;
}

bool CCachedFileRows::Has(const std::string& md5) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const SEntry& entry : m_Rows)
        if (entry.row.md5 == md5) return true;
    return false;
}

void CCachedFileRows::Record(const fsa::SCachedFileRow& row) {
    SEntry entry{row, m_Now()};
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::erase_if(m_Rows, [&row](const SEntry& e) { return e.row.md5 == row.md5; });
        m_Rows.push_back(entry);
    }
    m_Post([entry](sqlite3x::sqlite3_connection& db) {
        sqlite3x::sqlite3_command insert(
            db, "insert or replace into fsa_cached_files (md5, mtime, size, filekey) values (?, ?, ?, ?)");
        insert.bind(1, entry.row.md5);
        insert.bind(2, entry.used);
        insert.bind(3, static_cast<long long>(entry.row.size));
        insert.bind(4, entry.row.fileKey);
        insert.executenonquery();
    });
}

void CCachedFileRows::Remove(const std::string& md5) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::erase_if(m_Rows, [&md5](const SEntry& e) { return e.row.md5 == md5; });
    }
    m_Post([md5](sqlite3x::sqlite3_connection& db) {
        sqlite3x::sqlite3_command remove(db, "delete from fsa_cached_files where md5=?");
        remove.bind(1, md5);
        remove.executenonquery();
    });
}

CModuleLan::CModuleLan(fsa::CLanSyncAPI* link, fsa::CSessionLanLink& session, fsa::ILanContentSource* content,
                       const SSettings& settings, std::function<void(int, const std::string&)> reportError,
                       std::unique_ptr<CCachedFileRows> rows)
    : m_Link(link), m_Session(session), m_Content(content), m_Settings(settings),
      m_ReportError(std::move(reportError)), m_Rows(std::move(rows)), m_Port(settings.port) {}

CModuleLan::~CModuleLan() { Halt(); }

bool CModuleLan::Start() {
    platform::CSecretStore secrets;
    CLanCertificateStore store(secrets);
    if (!store.Obtain(m_Settings.configLabel, m_Settings.rcid, long(std::time(nullptr)), m_Certificate)) {
        VLOG(1, "FSA LAN transfer not started: no certificate");
        return false;
    }
    m_Session.AddRegistry(m_Registry);
    m_Keys = std::make_unique<CKeyChecks>(m_Registry);
    m_KeysView = std::make_unique<fsa::CFileKeyVerifierView>(*m_Keys);
    m_Client = std::make_unique<fsa::CClientEngine>(m_Settings.ownId, m_Settings.name, m_Link, &m_Registry,
                                                    &m_Certificate);
    if (!m_Client->Start()) {
        VLOG(1, "FSA LAN client engine did not start");
        return false;
    }
    // Without the setting, or without its rows, pushes are answered "NOT_NEEDED".
    if (m_Settings.cache && m_Rows && m_Rows->Load()) {
        m_Cache = std::make_unique<fsa::CCacheManager>(m_Link, m_Rows.get(), true, fsa::LanCacheFolder(m_Settings.ownId),
                                                       m_Settings.cacheLimit);
        m_CacheView = std::make_unique<fsa::CCacheManagerView>(*m_Cache);
    } else if (m_Settings.cache) {
        VLOG(1, "FSA LAN cache off: its rows could not be read");
    }
    m_Server = std::make_unique<fsa::CServerEngine>(m_Settings.ownId, m_Link, &m_Registry, &m_Certificate, m_Content,
                                                    m_CacheView.get(), m_KeysView.get(), 2, m_ReportError);
    VLOG(3, "FSA LAN transfer started");
    return true;
}

uint16_t CModuleLan::Listen(const std::string& address) {
    if (m_Halted || !m_Server) return 0;
    if (m_ListenTried) return m_Server->Port();
    m_ListenTried = true;
    m_Address = address;
    return ListenOn(m_Port) ? m_Server->Port() : 0;
}

bool CModuleLan::ListenOn(int port) {
    if (!m_Server->Listen(m_Address, uint16_t(port))) {
        VLOG(1, "FSA listener failed on " << LogText(m_Address) << ":" << port);
        if (m_ReportError) m_ReportError(fsa::kLanSyncListenerError, "{}");
        return false;
    }
    // Asked before the log line: the listener logs while holding its own lock, so taking that
    // lock inside a line (under the logger's) would order the two locks both ways.
    const uint16_t now = m_Server->Port();
    VLOG(3, "FSA listening on " << LogText(m_Address) << ":" << now);
    return true;
}

bool CModuleLan::SetPort(int port) {
    if (m_Halted || !m_Server || port == m_Port) return false;
    m_Port = port;
    if (!m_ListenTried) return false;
    const uint16_t before = m_Server->Port();
    // Already there (a free port that was picked and is now asked for by number).
    if (port != 0 && port == before) return false;
    VLOG(3, "FSA listener moves to port " << port);
    return ListenOn(port) && m_Server->Port() != before;
}

uint16_t CModuleLan::Port() { return m_Server ? m_Server->Port() : 0; }

void ApplyFsaServers(int64_t ownId, const std::vector<SFsaServer>& servers, std::set<int64_t>& listed,
                     IFsaPeerLinks& links) {
    std::set<int64_t> now;
    for (const SFsaServer& server : servers) {
        // A peer listed twice is connected once, as its first entry says.
        if (server.rcid == ownId || !now.insert(server.rcid).second) continue;
        links.Connect(server);
    }
    for (int64_t peer : listed)
        if (!now.count(peer)) links.Disconnect(peer);
    listed.swap(now);
}

void CModuleLan::ApplyServerList(const std::vector<SFsaServer>& servers) {
    if (m_Halted || !m_Client) return;
    struct SLinks final : IFsaPeerLinks {
        explicit SLinks(fsa::CClientEngine& c) : client(c) {}
        void Connect(const SFsaServer& s) override { client.Connect(s.rcid, s.name, s.host, s.port); }
        void Disconnect(int64_t rcid) override { client.Disconnect(rcid); }
        fsa::CClientEngine& client;
    } links(*m_Client);
    ApplyFsaServers(m_Settings.ownId, servers, m_Listed, links);
}

void CModuleLan::Halt() {
    if (m_Halted) return;
    m_Halted = true;
    if (m_Server) m_Server->Halt();
    if (m_Client) m_Client->Halt();
    if (m_Keys) m_Keys->Halt();
    if (m_Cache) m_Cache->Halt();
    m_Session.RemoveRegistry(m_Registry);
    // The engines stay until the last holder lets go: the sync engine's thread may be inside a
    // call on the client engine (a download, an offer to peers) while the main loop halts the
    // road, and a halted engine does nothing. The members go in reverse order, server first.
}

}  // namespace velko
