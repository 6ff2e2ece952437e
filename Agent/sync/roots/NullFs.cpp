// The null traits live apart from the engine's headers, which still name a stand-in of the same
// class.
#include "Agent/sync/files/NullFileSystemTraits.h"

namespace velko::sync {

namespace {
CNullFileSystemTraits g_NullFs;
}  // namespace

CFileSystemTraits& s_NullFs = g_NullFs;

}  // namespace velko::sync
