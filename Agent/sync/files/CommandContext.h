#pragma once
// The command context lives with the command base.
#include "Agent/sync/engine/CommandContext.h"
