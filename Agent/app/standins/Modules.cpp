#include "Agent/app/standins/Modules.h"

#include "common/config/ConfigurationNotifications.h"
#include "common/data/InternalDump.h"

namespace velko {

bool CTwoWaySyncModule::Initialize(CConfiguration*, ISession*, CDirectoryScanner*, CStoreModule*) {
    CAgentService<CTwoWaySyncService>::s_Instance = this;
    return true;
}

void CTwoWaySyncModule::Halt() {
    if (CAgentService<CTwoWaySyncService>::s_Instance == this)
        CAgentService<CTwoWaySyncService>::s_Instance = nullptr;
}

}  // namespace velko
