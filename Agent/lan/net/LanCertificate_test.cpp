/*
 * Checks the certificate store against real files in a temporary home folder, with the time passed
 * in as a number. The fixture points the home, data and configuration folders there and uses a
 * secret store that works on files, so a test can read, spoil or delete what was stored. Most
 * tests call Obtain twice and compare fingerprints and the made flag to tell a pair found again
 * from a new one.
 */
#include "Agent/lan/net/LanCertificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TempFolder.h"

namespace velko {
namespace {

// Passed to Obtain as the current time, so the results do not depend on the machine's clock.
constexpr long kNow = 1800000000;  // 2027-01-15
constexpr long kDay = 86400;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Signature(const STlsCertificate& c) { return CSslConnection::GetCertificateInfo(c).fingerprint; }

// Members are built from top to bottom: the folder exists before the variables name it, and they
// are set before the secret store is built.
class LanCertificateTest : public ::testing::Test {
protected:
    testing::CTempFolder m_Home;
    testing::CEnvGuard m_HomeEnv{"HOME", m_Home.Path()};
    testing::CEnvGuard m_Data{"XDG_DATA_HOME", m_Home / "data"};
    testing::CEnvGuard m_Config{"XDG_CONFIG_HOME", m_Home / "config"};
    platform::CSecretStore m_Secrets{platform::CSecretStore::kFilesOnly};
};

TEST_F(LanCertificateTest, MadeOnceAndFoundAgainAfterARestart) {
    STlsCertificate first;
    bool made = false;
    {
        // The block ends this store's life, so the second one below can know the pair only from
        // what was saved.
        CLanCertificateStore store(m_Secrets);
        ASSERT_TRUE(store.Obtain("Quillfen", "4711", kNow, first, &made));
        EXPECT_TRUE(made);
        EXPECT_EQ(store.CertificatePath("4711"), m_Home.Path() + "/data/com.brimo.zmr/lan-4711.crt");
    }
    // What it is: self-signed P-256, "zmr-lan-" + rcid, one year from now.
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(first.certificate), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "zmr-lan-4711");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(first.certificate), X509_get_issuer_name(first.certificate)), 0);
    // The certificate's signature checks out with its own key, which together with equal subject
    // and issuer shows that it is self-signed.
    EXPECT_EQ(X509_verify(first.certificate, first.key), 1);
    char group[32] = "";
    size_t groupLength = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(first.key, "group", group, sizeof group, &groupLength), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(CSslConnection::GetCertificateInfo(first).expiry, kNow + 365 * kDay);

    STlsCertificate again;
    CLanCertificateStore restarted(m_Secrets);
    // Ten days on, 355 days are left, far from the 30 that call for renewal.
    ASSERT_TRUE(restarted.Obtain("Quillfen", "4711", kNow + 10 * kDay, again, &made));
    EXPECT_FALSE(made);
    EXPECT_EQ(Signature(again), Signature(first));
}

TEST_F(LanCertificateTest, KeyIsOnlyInTheSecretStore) {
    STlsCertificate pair;
    CLanCertificateStore store(m_Secrets);
    ASSERT_TRUE(store.Obtain("Quillfen", "4711", kNow, pair));
    // The account is the rcid plus ".lan", as KeyAccount builds it.
    const std::string item = platform::CSecretStore::ItemPath("Quillfen", "4711.lan");
    struct stat st{};
    ASSERT_EQ(stat(item.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(Slurp(item).find("PRIVATE KEY"), std::string::npos);
    // No other file holds it, and the configuration folder (sent with diagnostics) has nothing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Home.Path())) {
        if (!entry.is_regular_file() || entry.path() == item) continue;
        EXPECT_EQ(Slurp(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
        // rfind with position 0 matches only at the start, so a result of 0 would mean a file
        // below the configuration folder.
        EXPECT_NE(entry.path().string().rfind(m_Home / "config", 0), 0u) << entry.path();
    }
    EXPECT_NE(Slurp(store.CertificatePath("4711")).find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(LanCertificateTest, RenewedThirtyDaysBeforeExpiry) {
    struct SCase {
        long later;  // seconds after the first certificate was made
        bool made;
    };
    // A certificate lasts 365 days, so the days left are 365 minus the days passed. The two middle
    // cases lie one second apart, on either side of the limit.
    const SCase cases[] = {
        {334 * kDay, false},      // 31 days left
        {335 * kDay - 1, false},  // one second more than 30 days left
        {335 * kDay, true},       // 30 days left
        {400 * kDay, true},       // expired
    };
    for (const SCase& c : cases) {
        testing::CTempFolder folder;
        // Each case has its own empty folder. The secret store is shared and may still hold the
        // last case's key for "77", but without a certificate file Load fails and the first pair
        // is made anew.
        CLanCertificateStore store(m_Secrets, folder / "certs");
        STlsCertificate first;
        ASSERT_TRUE(store.Obtain("Quillfen", "77", kNow, first));
        STlsCertificate next;
        bool made = false;
        ASSERT_TRUE(store.Obtain("Quillfen", "77", kNow + c.later, next, &made));
        EXPECT_EQ(made, c.made) << c.later / kDay << " days";
        EXPECT_EQ(Signature(next) == Signature(first), !c.made);
        if (c.made) {
            // The new year counts from the renewal, not from the old expiry: renewed after 335
            // days, it ends 700 days after kNow.
            EXPECT_EQ(CSslConnection::GetCertificateInfo(next).expiry, kNow + c.later + 365 * kDay);
        }
    }
}

TEST_F(LanCertificateTest, UnusableStoredPairIsReplaced) {
    struct SCase {
        const char* name;
        void (*spoil)(platform::CSecretStore&, const std::string& certificatePath);
    };
    // Each entry breaks one half of a good pair. The lambdas capture nothing, as they must to
    // convert to the plain function pointer in SCase.
    const SCase cases[] = {
        {"key missing", [](platform::CSecretStore& s, const std::string&) { s.Delete("Quillfen", "9.lan"); }},
        {"key of another certificate",
         [](platform::CSecretStore& s, const std::string& path) {
             // Another label and another folder keep the foreign pair apart, so just its key is
             // then copied over the key of the pair under test.
             CLanCertificateStore other(s, path + ".other");
             STlsCertificate foreign;
             ASSERT_TRUE(other.Obtain("Other", "9", kNow, foreign));
             std::string key;
             ASSERT_TRUE(s.Read("Other", "9.lan", key));
             ASSERT_TRUE(s.Store("Quillfen", "9.lan", key));
         }},
        {"certificate damaged", [](platform::CSecretStore&, const std::string& path) { std::ofstream(path) << "garbage"; }},
        {"certificate missing", [](platform::CSecretStore&, const std::string& path) { std::filesystem::remove(path); }},
    };
    for (const SCase& c : cases) {
        CLanCertificateStore store(m_Secrets);
        STlsCertificate first;
        // From the second case on this may find the pair left by the case before. That does not
        // matter, as it only has to be good before it is spoiled.
        ASSERT_TRUE(store.Obtain("Quillfen", "9", kNow, first));
        c.spoil(m_Secrets, store.CertificatePath("9"));
        STlsCertificate next;
        bool made = false;
        ASSERT_TRUE(store.Obtain("Quillfen", "9", kNow, next, &made)) << c.name;
        EXPECT_TRUE(made) << c.name;
        EXPECT_EQ(X509_check_private_key(next.certificate, next.key), 1) << c.name;
    }
}

TEST_F(LanCertificateTest, RcidThatIsNotAPlainIdNamesNoFile) {
    // The newline case shows that the last character is checked too, not just the start of the id.
    for (const char* rcid : {"", "../77", "a/b", "77\n", ".."}) {
        CLanCertificateStore store(m_Secrets);
        STlsCertificate pair;
        EXPECT_FALSE(store.Obtain("Quillfen", rcid, kNow, pair)) << rcid;
        EXPECT_EQ(pair.certificate, nullptr);
    }
    // The refusal comes before anything is written, so not even the folder is made.
    EXPECT_FALSE(std::filesystem::exists(m_Home / "data/com.brimo.zmr"));
}

}  // namespace
}  // namespace velko
