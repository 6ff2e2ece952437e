#include "common/base/Base.h"
