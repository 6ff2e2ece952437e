/*
 * Finds or makes the self-signed certificate and key that the agent uses on the LAN. Obtain first
 * tries Load, which joins the certificate file with the key from the secret store and refuses a
 * pair that does not match or is near its end. Failing that, Make builds a new pair in memory and
 * Save stores it, key first. The rcid forms both the file name and the key's account, so Obtain
 * checks it before either is used. No pair is cached between calls, and the secret store is held
 * by reference, so it must outlive the object.
 */
#include "Agent/lan/net/LanCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "common/base/Logger.h"
#include "common/config/ConfigurationFolders.h"
#include "common/text/LogText.h"

namespace velko {

namespace {

struct SBioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using TBio = std::unique_ptr<BIO, SBioFree>;

// An rcid names a file and a secret: only a plain id may do that.
bool PlainId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        // Neither '/' nor '.' is in the set, so an id such as "../77" cannot lead the path out of
        // the folder.
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    return n > 0 ? std::string(data, size_t(n)) : std::string();
}

// Tries the folder itself first and climbs only on ENOENT. With /h present and /h/data/x wanted,
// mkdir of x fails, the inner call makes /h/data, and the second mkdir makes x. EEXIST counts as
// success, also when another process was quicker.
bool MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    return MakeFolder(path.substr(0, slash)) && (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
}

// Written beside the target and renamed over it, so a crash leaves the old file or the new one.
bool WriteAtomically(const std::string& path, const std::string& text) {
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // mkostemp writes the real name into temp, which rename and unlink need later.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on
    // incomplete content.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released after a failure too.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

bool ReadFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t n;
    text.clear();
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, size_t(n));
    close(fd);
    // n is 0 just at the end of the file. A read error leaves -1, and the size limit leaves n
    // above 0: with 65536 bytes held and one more read, the file is refused, not cut short.
    return n == 0;
}

long ExpiryOf(X509* certificate) {
    struct tm when{};
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    // An unreadable date gives 0, which Load takes for an expiry long past, so a new pair is made.
    if (!notAfter || ASN1_TIME_to_tm(notAfter, &when) != 1) return 0;
    return long(timegm(&when));
}

}  // namespace

CLanCertificateStore::CLanCertificateStore(platform::CSecretStore& secrets, std::string folder)
    : m_Secrets(secrets), m_Folder(std::move(folder)) {
    // Without a data folder m_Folder stays empty, and Obtain refuses.
    if (m_Folder.empty()) {
        const std::string data = config::XdgDataHome();
        if (!data.empty()) m_Folder = data + "/" + config::kProductFolderName;
    }
}

std::string CLanCertificateStore::CertificatePath(const std::string& rcid) const {
    return m_Folder + "/lan-" + rcid + ".crt";
}

bool CLanCertificateStore::Obtain(const std::string& configLabel, const std::string& rcid, long now,
                                  STlsCertificate& out, bool* made) {
    if (made) *made = false;
    if (!PlainId(rcid) || m_Folder.empty()) {
        VLOG(1, "FSA no LAN certificate for rcid " << LogText(rcid));
        return false;
    }
    // Load may fill one half before it fails. Working on a local leaves the caller's out untouched
    // when Obtain returns false.
    STlsCertificate stored;
    if (Load(configLabel, rcid, now, stored)) {
        std::swap(out.certificate, stored.certificate);
        std::swap(out.key, stored.key);
        return true;
    }
    STlsCertificate fresh;
    if (!Make(rcid, now, fresh) || !Save(configLabel, rcid, fresh)) {
        VLOG(1, "FSA cannot make the LAN certificate");
        return false;
    }
    // Logged before the swaps, after which fresh holds whatever out held.
    VLOG(3, "FSA made a new LAN certificate, signature=" << CSslConnection::GetCertificateInfo(fresh).fingerprint);
    std::swap(out.certificate, fresh.certificate);
    std::swap(out.key, fresh.key);
    if (made) *made = true;
    return true;
}

bool CLanCertificateStore::Load(const std::string& configLabel, const std::string& rcid, long now, STlsCertificate& out) {
    std::string pem;
    if (!ReadFile(CertificatePath(rcid), pem)) return false;
    std::string keyText;
    if (!m_Secrets.Read(configLabel, KeyAccount(rcid), keyText)) return false;
    TBio certBio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    TBio keyBio(BIO_new_mem_buf(keyText.data(), int(keyText.size())));
    if (certBio) out.certificate = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (keyBio) out.key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    // The PEM readers have built their own objects by now, so the text is wiped before any of the
    // checks below can return.
    platform::WipeSecret(keyText);
    // The match test also catches a Save that stored its key but could not write its certificate:
    // the old file then no longer fits the new key.
    if (!out.certificate || !out.key || X509_check_private_key(out.certificate, out.key) != 1) {
        VLOG(2, "FSA stored LAN certificate unusable, making a new one");
        return false;
    }
    const long expiry = ExpiryOf(out.certificate);
    // Exactly 30 days left (2592000 seconds) already renews, one second more does not. An expired
    // certificate gives a negative difference and renews as well.
    if (expiry - now <= kRenewBeforeSeconds) {
        VLOG(3, "FSA LAN certificate expires at " << expiry << ", making a new one");
        return false;
    }
    return true;
}

bool CLanCertificateStore::Make(const std::string& rcid, long now, STlsCertificate& out) {
    out.key = EVP_EC_gen("P-256");
    out.certificate = X509_new();
    if (!out.key || !out.certificate) return false;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    serial[0] &= 0x7F;  // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(out.certificate));
    BN_free(number);
    if (!serialSet) return false;
    const std::string name = "zmr-lan-" + rcid;
    X509_NAME* subject = X509_get_subject_name(out.certificate);
    // The order matters: the issuer is copied from the finished subject, and signing comes last
    // because the signature covers the fields set before it. Version 2 is how X.509 writes v3.
    // X509_sign returns the signature's length, hence the test for more than 0.
    return X509_set_version(out.certificate, 2) == 1 &&
           X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                      -1, -1, 0) == 1 &&
           X509_set_issuer_name(out.certificate, subject) == 1 &&
           ASN1_TIME_set(X509_getm_notBefore(out.certificate), time_t(now)) &&
           ASN1_TIME_set(X509_getm_notAfter(out.certificate), time_t(now + kValidSeconds)) &&
           X509_set_pubkey(out.certificate, out.key) == 1 && X509_sign(out.certificate, out.key, EVP_sha256()) > 0;
}

bool CLanCertificateStore::Save(const std::string& configLabel, const std::string& rcid, const STlsCertificate& pair) {
    TBio keyBio(BIO_new(BIO_s_mem()));
    TBio certBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certBio || PEM_write_bio_PrivateKey(keyBio.get(), pair.key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certBio.get(), pair.certificate) != 1) {
        return false;
    }
    std::string keyText = BioText(keyBio.get());
    std::string error;
    // The key goes first, so a new certificate file is not written unless its key is already
    // stored.
    const bool keyStored = m_Secrets.Store(configLabel, KeyAccount(rcid), keyText, &error);
    platform::WipeSecret(keyText);
    if (!keyStored) {
        VLOG(1, "FSA cannot store the LAN key: " << LogText(error));
        return false;
    }
    if (!MakeFolder(m_Folder) || !WriteAtomically(CertificatePath(rcid), BioText(certBio.get()))) {
        VLOG(1, "FSA cannot write the LAN certificate to " << LogText(CertificatePath(rcid)));
        return false;
    }
    return true;
}

}  // namespace velko
