// A proxy's answers to the tunnel negotiation: the HTTPS proxy's CONNECT answer
// (VELKO_FUZZ_HTTPS_PROXY=1) or the SOCKS 5 replies. The first input byte shapes the exchange:
// bits 0-5 the most bytes one read returns (1..64, so answers arrive in pieces as a socket hands
// them over), bit 6 whether SOCKS credentials are configured; the rest is what the proxy sends.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "Agent/shell/net/Proxies.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

class CScriptedProxy : public IProxyChannel {
public:
    CScriptedProxy(const uint8_t* data, size_t size, size_t piece) : m_Data(data), m_Size(size), m_Piece(piece) {}

    bool WriteAll(const void*, size_t) override { return true; }
    int ReadSome(void* buffer, size_t size) override {
        VELKO_FUZZ_CHECK(size > 0);
        const size_t n = std::min({size, m_Piece, m_Size - m_Offset});
        memcpy(buffer, m_Data + m_Offset, n);
        m_Offset += n;
        return int(n);
    }
    size_t Offset() const { return m_Offset; }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Piece;
    size_t m_Offset = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    if (size == 0) return 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    const bool credentials = (data[0] & 0x40) != 0;
    CScriptedProxy proxy(data + 1, size - 1, piece);
    TProxySettings settings;
    if (credentials) {
        settings["socks_user"] = "user";
        settings["socks_password"] = "secret";
    }
#if VELKO_FUZZ_HTTPS_PROXY
    SProxyOutcome outcome = DoHttpsProxyConnect(proxy, settings, "service.example", 443);
#else
    SProxyOutcome outcome = DoSocks5(proxy, settings, "service.example", 443);
#endif
    switch (outcome.result) {
        case EProxyResult::kConnected:
#if VELKO_FUZZ_HTTPS_PROXY
            // The bytes after the answer are the tunnel's first bytes, exactly as they came.
            VELKO_FUZZ_CHECK(outcome.leftover.size() <= proxy.Offset());
            VELKO_FUZZ_CHECK(memcmp(outcome.leftover.data(), data + 1 + proxy.Offset() - outcome.leftover.size(),
                                    outcome.leftover.size()) == 0);
            VELKO_FUZZ_CHECK(proxy.Offset() <= kMaxProxyAnswer);
#else
            // SOCKS replies are read whole and no further: no reply byte reaches TLS.
            VELKO_FUZZ_CHECK(outcome.leftover.empty());
#endif
            break;
        case EProxyResult::kRefused:
            VELKO_FUZZ_CHECK(outcome.error.domain == TError::kPosix);
            VELKO_FUZZ_CHECK(outcome.error.code == EPROTO || outcome.error.code == EACCES ||
                             outcome.error.code == ECONNREFUSED);
            break;
        case EProxyResult::kChannelFailed:
            // The scripted channel never fails.
            VELKO_FUZZ_CHECK(false);
    }
    return 0;
}
