// The null traits that roots of no known storage kind fall back on.
#include "Agent/sync/files/NullFileSystemTraits.h"

namespace velko::sync {

// Made on first use and never destroyed: roots made or dropped around main still find it.
CFileSystemTraits& NullFs() {
    static CNullFileSystemTraits* const traits = new CNullFileSystemTraits();
    return *traits;
}

}  // namespace velko::sync
