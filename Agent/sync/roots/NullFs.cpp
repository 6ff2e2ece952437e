// The null traits live apart from the engine's headers, which still name a stand-in of the same
// class.
#include "Agent/sync/files/NullFileSystemTraits.h"

namespace velko::sync {

// Made on first use and never destroyed: roots made or dropped around main still find it.
CFileSystemTraits& NullFs() {
    static CNullFileSystemTraits* const traits = new CNullFileSystemTraits();
    return *traits;
}

}  // namespace velko::sync
