#pragma once
// STAND-INS for the agent modules that main creates and whose own subsystems have not landed in
// this build (the file-system, store, transfer, two-way sync and the service modules are the
// real ones, which main includes beside this file).
// Each keeps its name, its service publication and its registrations at start and stop, so
// main, the container and the session see the module set they will see with the real modules.
// None of them does the module's work. The services they offer are interfaces in
// Agent/shell/services, so the modules that use them never see these classes.
#include <string>

#include "Agent/shell/services/ModuleServices.h"
#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "Agent/store/transfer/TransferService.h"
#include "common/base/AgentService.h"
#include "common/base/RefCounted.h"
#include "common/config/Configuration.h"
#include "common/runtime/RunLoop.h"

namespace velko {

// --- Modules whose start and stop are only their registrations ---------------------------------

class CPlainModule : public CProtocolModule {
public:
    bool Initialize(CConfiguration*, ISession*) override { return true; }
    void Halt() override {}
    void InternalDump(CInternalDump&) override {}

protected:
    using CProtocolModule::CProtocolModule;
};

}  // namespace velko
