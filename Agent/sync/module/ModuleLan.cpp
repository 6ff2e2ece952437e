#include "Agent/sync/module/ModuleLan.h"

#include <ctime>

#include <rapidjson/document.h>

#include "Agent/lan/net/LanCertificate.h"
#include "Agent/lan/server/ServerAdapters.h"
#include "common/base/Logger.h"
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
        if (!ReadText(entry, "host", server.host) || server.host.empty()) return false;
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

CModuleLan::CModuleLan(fsa::CLanSyncAPI* link, fsa::CSessionLanLink& session, fsa::ILanContentSource* content,
                       const SSettings& settings, std::function<void(int, const std::string&)> reportError)
    : m_Link(link), m_Session(session), m_Content(content), m_Settings(settings),
      m_ReportError(std::move(reportError)) {}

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
    // The cache of pushed content is not kept here: pushes are answered "NOT_NEEDED".
    m_Server = std::make_unique<fsa::CServerEngine>(m_Settings.ownId, m_Link, &m_Registry, &m_Certificate, m_Content,
                                                    nullptr, m_KeysView.get(), 2, m_ReportError);
    VLOG(3, "FSA LAN transfer started");
    return true;
}

uint16_t CModuleLan::Listen(const std::string& address) {
    if (m_Halted || !m_Server) return 0;
    if (m_ListenTried) return m_Server->Port();
    m_ListenTried = true;
    if (!m_Server->Listen(address, uint16_t(m_Settings.port))) {
        VLOG(1, "FSA listener failed on " << LogText(address) << ":" << m_Settings.port);
        if (m_ReportError) m_ReportError(fsa::kLanSyncListenerError, "{}");
        return 0;
    }
    VLOG(3, "FSA listening on " << LogText(address) << ":" << m_Server->Port());
    return m_Server->Port();
}

uint16_t CModuleLan::Port() { return m_Server ? m_Server->Port() : 0; }

void CModuleLan::ApplyServerList(const std::vector<SFsaServer>& servers) {
    if (m_Halted || !m_Client) return;
    std::set<int64_t> listed;
    for (const SFsaServer& server : servers) {
        if (server.rcid == m_Settings.ownId) continue;
        listed.insert(server.rcid);
        m_Client->Connect(server.rcid, server.name, server.host, server.port);
    }
    for (int64_t peer : m_Listed)
        if (!listed.count(peer)) m_Client->Disconnect(peer);
    m_Listed.swap(listed);
}

void CModuleLan::Halt() {
    if (m_Halted) return;
    m_Halted = true;
    if (m_Server) m_Server->Halt();
    if (m_Client) m_Client->Halt();
    if (m_Keys) m_Keys->Halt();
    m_Session.RemoveRegistry(m_Registry);
    m_Server.reset();
    m_Client.reset();
    m_KeysView.reset();
    m_Keys.reset();
}

}  // namespace velko
