/*
 * Forwards to VelkoProbeBase; VELKO_PROBE_INCLUDE_ENGINE additionally pulls in the engine's
 * header.
 */
#include "common/base/Base.h"
#ifdef VELKO_PROBE_INCLUDE_ENGINE
#include "Agent/sync/engine/Engine.h"
#endif

int VelkoProbeClient() { return VelkoProbeBase(); }
