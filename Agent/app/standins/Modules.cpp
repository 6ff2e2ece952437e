#include "Agent/app/standins/Modules.h"

#include "common/config/ConfigurationNotifications.h"
#include "common/data/InternalDump.h"

namespace velko {

}  // namespace velko
