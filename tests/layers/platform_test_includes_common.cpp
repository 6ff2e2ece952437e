// Must not compile: a test of platform/ sees platform/ and the test support, nothing of common/.
#include "tests/support/TempFolder.h"
#include "common/base/RefCounted.h"
