#pragma once
// The agent's own LAN certificate: self-signed, P-256, common name "zmr-lan-" + rcid, valid one
// year, made at first use and made anew when it expires within 30 days (its signature then
// changes and must be registered with the service again). The private key lives only in the
// secret store (service: the configuration label, account: rcid + ".lan"); the certificate is a
// file "lan-<rcid>.crt" in $XDG_DATA_HOME/com.brimo.zmr. Neither is in the configuration folder,
// which diagnostics send to the service.
//
// Any thread; one caller at a time per rcid. Key bytes never reach a log.
#include <string>

#include "Agent/shell/net/SslConnection.h"
#include "platform/secrets/SecretStore.h"

namespace velko {

class CLanCertificateStore {
public:
    static constexpr long kValidSeconds = 365L * 86400;
    static constexpr long kRenewBeforeSeconds = 30L * 86400;

    // folder: where certificate files go (created 0700 on demand); empty: the product's folder
    // in $XDG_DATA_HOME.
    explicit CLanCertificateStore(platform::CSecretStore& secrets, std::string folder = {});

    // The certificate and key for rcid at wall-clock time `now` (seconds since 1970): the stored
    // pair when it exists, matches and is valid for more than 30 days, else a new pair, stored.
    // `made` tells which. False (logged) when the rcid is not a plain id, or nothing could be
    // made or stored.
    bool Obtain(const std::string& configLabel, const std::string& rcid, long now, STlsCertificate& out,
                bool* made = nullptr);

    std::string CertificatePath(const std::string& rcid) const;
    static std::string KeyAccount(const std::string& rcid) { return rcid + ".lan"; }

private:
    bool Load(const std::string& configLabel, const std::string& rcid, long now, STlsCertificate& out);
    bool Make(const std::string& rcid, long now, STlsCertificate& out);
    bool Save(const std::string& configLabel, const std::string& rcid, const STlsCertificate& pair);

    platform::CSecretStore& m_Secrets;
    std::string m_Folder;
};

}  // namespace velko
