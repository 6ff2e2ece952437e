/*
 * Claims a well-known bus name and turns tab requests from later starts into calls of the stored
 * handler. Claim opens the connection, adds the signal match, requests the name and attaches to
 * the loop, in that order. HandOver sends on the connection Claim opened, so it has to come after
 * it.
 */
#include "client/prefpane/SingleInstance.h"

#include <cerrno>

#include "common/base/Logger.h"
#include "platform/bus/Bus.h"

namespace velko::prefpane {

namespace {
constexpr const char* kPath = "/com/brimo/zmr/QuillfenPrefs";
constexpr const char* kInterface = "com.brimo.zmr.QuillfenPrefs";
constexpr const char* kMember = "ShowTab";
}  // namespace

CSingleInstance::CSingleInstance(platform::CEventLoop& loop, std::string busName)
    : m_Loop(loop), m_BusName(std::move(busName)), m_Bus(std::make_unique<platform::CBusConnection>()) {}

CSingleInstance::~CSingleInstance() {
    // Claim attaches only on its way to kOwned, so after the other outcomes there is nothing to
    // detach.
    if (m_Bus->AttachedLoop()) m_Bus->Detach();
}

CSingleInstance::EClaim CSingleInstance::Claim() {
    if (int rc = m_Bus->OpenSession(); rc < 0) {
        VLOG(1, "Single instance: no session bus: " << rc);
        return kNoBus;
    }
    const std::string own = m_Bus->UniqueName();
    int error = 0;
    auto match = m_Bus->AddSignalMatch(
        kPath, kInterface,
        [this, own](const platform::SBusSignal& signal) {
            // The match is in place before ownership is settled, so m_Owned keeps a start that
            // lost the name from acting on another start's broadcast.
            if (!m_Owned || signal.member != kMember || signal.sender == own || !signal.hasDictionary) return;
            // A dictionary without a tab still reaches the handler, as an empty string.
            const std::string tab = signal.dictionary.GetString("tab").value_or(std::string());
            VLOG(3, "Single instance: asked to show the tab \"" << tab << "\"");
            if (m_Handler) m_Handler(tab);
        },
        &error);
    if (match == 0) {
        VLOG(1, "Single instance: cannot listen on the bus: " << error);
        return kNoBus;
    }
    const int rc = m_Bus->RequestName(m_BusName);
    if (rc == -EEXIST) return kOtherInstance;
    if (rc < 0) {
        VLOG(1, "Single instance: cannot take " << m_BusName << ": " << rc);
        return kNoBus;
    }
    m_Owned = true;
    m_Bus->Attach(m_Loop);
    return kOwned;
}

bool CSingleInstance::HandOver(const std::string& tab) {
    platform::CBusDictionary dictionary;
    dictionary.SetString("tab", tab);
    const int rc = m_Bus->EmitSignal(kPath, kInterface, kMember, dictionary);
    if (rc < 0) VLOG(1, "Single instance: cannot hand the tab over: " << rc);
    return rc >= 0;
}

}  // namespace velko::prefpane
