// Reaches the engine without linking it: refused.
#include "Agent/sync/engine/Engine.h"
#include "common/base/Base.h"
