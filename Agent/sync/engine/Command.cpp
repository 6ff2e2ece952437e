/*
 * Supplies the log text of a transfer result and the defaults a command inherits: being wanted
 * again goes through the scheduler, which keeps the timer queue in step, and a dump reports the
 * base fields.
 */
#include "Agent/sync/engine/Command.h"

#include "Agent/sync/engine/CommandContext.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

const char* EnumString(EFileResponseType type) {
    switch (type) {
        case CACHE_RESPONSE: return "CACHE_RESPONSE";
        case DOWNLOAD_RESPONSE: return "DOWNLOAD_RESPONSE";
        case UPLOAD_RESPONSE: return "UPLOAD_RESPONSE";
        case UPLOAD_ABORTED: return "UPLOAD_ABORTED";
        case COPY_RESPONSE: return "COPY_RESPONSE";
    }
    return "<UNKNOWN>";
}

void CCommand::RequestProcessing(CCommandContext& context) {
    context.m_UpdateEngine->UpdateScheduler().SetEpsilonDelay(this);
}

void CCommand::InternalDump(CInternalDump& dump) const {
    dump.Dump("Kind", Kind());
    dump.Dump("m_ItemId", m_ItemId);
    dump.Dump("m_NextFireTime", m_NextFireTime);
    // With a sentinel fire time this is no real delay: INFINIT_DELAY at clock 100 dumps -102.
    dump.Dump("DelayFromNow", m_NextFireTime - platform::Clock().Now());
    dump.Dump("m_RetryCount", m_RetryCount);
}

}  // namespace velko::sync
