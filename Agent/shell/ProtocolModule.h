#pragma once
// The agent's modules: every functional unit derives from CProtocolModule, is created by main,
// initialised and halted by the module container, and hears the session through
// CBasicProtocolClient. A module that offers a service publishes itself in CAgentService<T>
// while it runs.
#include <map>
#include <string>

#include "common/base/AgentService.h"

namespace velko {

class CConfiguration;
class CBasicProtocol;
class CInternalDump;

using TStringMap = std::map<std::string, std::string>;

class CProtocolModule {
public:
    virtual const char* Name() const { return m_Name.c_str(); }
    // Subscribes to what the module needs and publishes its service; false: the module is not
    // usable and the container neither keeps nor halts it.
    virtual bool Initialize(CConfiguration* configuration, CBasicProtocol* session) = 0;
    // Undoes what Initialize set up. Called once, on the main thread, at shutdown.
    virtual void Halt() = 0;
    virtual void InternalDump(CInternalDump& dump) = 0;

protected:
    explicit CProtocolModule(std::string name) : m_Name(std::move(name)) {}
    // Owners destroy a module through its own class, never through this base.
    ~CProtocolModule() = default;

private:
    std::string m_Name;
};

// The session's observer interface. Every operation is optional; the session calls its clients
// in the order in which they registered, on the main thread.
class CBasicProtocolClient {
public:
    virtual void OnAuthenticated() {}
    virtual void OnDisconnected() {}
    virtual void OnOutputEmpty() {}
    virtual void OnLoginRequest(const TStringMap& /*tokenParameters*/, TStringMap& /*accountParameters*/,
                                TStringMap& /*agentParameters*/) {}
    virtual void OnPropertiesChanged(const TStringMap& /*properties*/) {}
    virtual void OnRequestClientConfiguration(TStringMap& /*configuration*/) {}
    virtual void OnRequestPingParameters() {}
    virtual void OnNotification(const char* /*name*/, const void* /*first*/, const void* /*second*/) {}

protected:
    ~CBasicProtocolClient() = default;
};

}  // namespace velko
