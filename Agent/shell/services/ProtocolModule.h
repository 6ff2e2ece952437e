#pragma once
// The agent's modules: every functional unit derives from CProtocolModule, is created by main,
// initialised and halted by the module container, and reaches the session through ISession (and
// hears it through CBasicProtocolClient). A module that offers a service publishes itself in
// CAgentService<T> while it runs; other modules use it through its interface in this folder.
#include <string>

#include "Agent/shell/services/SessionClient.h"
#include "common/base/AgentService.h"

namespace velko {

class CConfiguration;
class ISession;
class CInternalDump;

class CProtocolModule {
public:
    virtual const char* Name() const { return m_Name.c_str(); }
    // Subscribes to what the module needs and publishes its service; false: the module is not
    // usable and the container neither keeps nor halts it.
    virtual bool Initialize(CConfiguration* configuration, ISession* session) = 0;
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

}  // namespace velko
