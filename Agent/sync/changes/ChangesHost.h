#pragma once
// What the change processing's memories use of the sync engine that owns them: the engine
// thread's loop for their timers, the path cache, and two settings of the engine's configuration.
// The engine implements it over its members; tests put a small host over real tables and a loop
// of their own.
//
// Engine thread only.
#include <string>
#include <vector>

#include "common/runtime/RunLoop.h"

namespace velko::sync {

class CPathCache;

class IChangesHost {
public:
    // The engine thread's loop.
    virtual CRunLoop Loop() = 0;
    virtual CPathCache& Paths() = 0;
    // The extensions (without the dot) of the files whose repeated uploads are spaced out.
    virtual std::vector<std::string> PushDelayExtensions() = 0;
    // Deletes of vanished items go out at once, without the hold-back.
    virtual bool DeleteDeferralsDisabled() = 0;

protected:
    ~IChangesHost() = default;
};

}  // namespace velko::sync
