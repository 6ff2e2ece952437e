// Must not compile: platform/ sees no layer above it.
#include "platform/clock/Clock.h"
#include "common/base/RefCounted.h"
