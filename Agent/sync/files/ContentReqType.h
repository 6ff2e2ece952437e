#pragma once
// The content kinds live with the download cache.
#include "Agent/sync/engine/ContentReqType.h"
