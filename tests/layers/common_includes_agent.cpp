// Must not compile: common/ sees no layer above it.
#include "common/base/RefCounted.h"
#include "Agent/shell/services/ProtocolModule.h"
