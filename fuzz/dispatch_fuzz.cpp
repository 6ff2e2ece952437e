// Any message the service could send, of any type, to a logged-in session with the modules that
// act on the service's words; after every input the session must still be alive: it answers a
// request, its ping goes out on time and the answer to the ping is taken. One message that
// breaks its handler must cost that message only.
//
// The input is records (ServiceFuzzRig.h): kind is the message type, mode bits 0-1 choose the
// id (a new one, the id of the agent's last message, of its last ping, or the previous record's),
// mode bit 2 marks the message compressed as received, the body is the payload ("@H" is HOME).
#include <string>

#include "fuzz/ServiceFuzzRig.h"

using namespace velko;
using velko::fuzz::CServiceRig;

namespace {

constexpr unsigned kCheckPingSeconds = 45;

// The session answers the ping it has outstanding, takes a request and answers it, sends its
// next ping when the interval is up, and takes that ping's answer. A ping left unanswered would
// hold the next one back, so a session that stopped taking messages sends no ping.
void CheckAlive(CServiceRig& rig) {
    rig.EnsureLoggedIn();
    auto pings = [&] {
        size_t n = 0;
        for (const auto& s : rig.Transport().Sent()) n += s.type == msgtype::ping_request;
        return n;
    };
    if (const auto outstanding = rig.Transport().LastOfType(msgtype::ping_request))
        rig.Deliver(msgtype::ping_response, outstanding->id, "R1;300;9.9");
    const unsigned configId = rig.IdFor(0, 0);
    rig.Deliver(msgtype::srv_notify_comm_config, configId,
                fuzz::RequestBody("srv_notify_comm_config", {{"ping-interval", std::to_string(kCheckPingSeconds)}}));
    const auto answers = rig.Transport().For(configId);
    VELKO_FUZZ_CHECK(answers.size() == 1 && answers[0].type == msgtype::cl_ok);
    const size_t before = pings();
    rig.Advance(kCheckPingSeconds + 1);
    const auto ping = rig.Transport().LastOfType(msgtype::ping_request);
    VELKO_FUZZ_CHECK(ping && pings() > before);
    rig.Deliver(msgtype::ping_response, ping->id, "R1;" + std::to_string(kCheckPingSeconds) + ";9.9");
    VELKO_FUZZ_CHECK(rig.Transport().incoming.empty());
    VELKO_FUZZ_CHECK(rig.Session().ConnectionStatus() == kConnectionStatusLoggedIn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CServiceRig& rig = CServiceRig::Get();
    rig.Transport().Clear();
    rig.EnsureLoggedIn();
    for (const fuzz::SRecord& record : fuzz::ReadRecords(data, size)) {
        const unsigned id = rig.IdFor(record.mode, msgtype::ping_request);
        const uint16_t flags = (record.mode & 4) ? kMessageCompressed : 0;
        rig.Deliver(record.kind, id, rig.Expand(record.body), flags);
        rig.Settle();
    }
    rig.ExpireTransfers();
    rig.Settle();
    CheckAlive(rig);
    rig.CheckUntouched();
    rig.ResetFiles();
    return 0;
}
