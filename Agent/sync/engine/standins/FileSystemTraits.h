#pragma once
// Stand-ins of the file-system strategies not built yet: none. The virtual traits live with the
// roots' layout.
#include "Agent/sync/engine/standins/RecordingClient.h"
#include "Agent/sync/roots/VirtualFileSystemTraits.h"

namespace velko::sync {

// Never attached: it reacts to nothing.
class CNullFileSystemTraits {};

}  // namespace velko::sync
