/*
 * Drives the store status through a session fixture with a controllable clock and checks the
 * messages sent, the events posted and the files written. The fixture plays the uploads' part: it
 * lends its own mutex, counters and running byte count, and records each event in m_Events instead
 * of passing it to the notification manager. Tests call the session events directly, deliver
 * service messages, and move the clock with Advance to see when quota requests go out.
 */
#include "Agent/store/StoreStatus.h"

#include <gtest/gtest.h>

#include "Agent/shell/session/SessionTestSupport.h"
#include "common/os/Files.h"

namespace velko {
namespace {

using session_test::SessionFixture;

// Holds the status in an optional so that TearDown can destroy it at a chosen moment, before the
// session it is registered with.
class StoreStatusTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        m_Status.emplace();
        // Attached before Initialize, which zeroes the counters through these pointers. The lambda
        // reads m_RunningBytes at each notice, so a test can change it at any time.
        m_Status->AttachUploads(m_UploadsMutex, {&m_TotalBytes, &m_StoredBytes, &m_TotalFiles, &m_StoredFiles},
                                [this] { return m_RunningBytes; });
        m_Status->SetEventSink([this](const std::string& name, const auto& values) {
            m_Events.push_back({name, std::map<std::string, std::string>(values.begin(), values.end())});
        });
        // Passing false keeps the status out of the client lists, so login, logout and property
        // changes reach it only when a test calls them.
        ASSERT_TRUE(m_Status->Initialize(m_Config.get(), m_Session.get(), false));
    }
    void TearDown() override {
        // The destructor runs Halt, which uses the session's dispatcher, so the status has to go
        // before the base class tears the session down.
        m_Status.reset();
        SessionFixture::TearDown();
    }
    size_t Sent(unsigned type) { return m_Transport.OfType(type).size(); }
    // OnAuthenticated only posts the start of the timer; Run lets the loop carry it out, so that
    // the poll timer is registered when this returns.
    void LoggedIn() {
        m_Status->OnAuthenticated();
        Run();
    }
    // Wraps parameter elements in the request document that HandleNotifyStoreStatus parses.
    static std::string Status(const std::string& parameters) {
        return "<request id=\"srv_notify_store_status\"><parameters>" + parameters + "</parameters></request>";
    }

    CMutex m_UploadsMutex;
    // Stands for what the running uploads have sent; it is added to the "stored-bytes" of a
    // notice.
    unsigned long long m_RunningBytes = 0;
    unsigned long long m_TotalBytes = 0, m_StoredBytes = 0;
    unsigned long m_TotalFiles = 0, m_StoredFiles = 0;
    std::optional<CStoreStatus> m_Status;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> m_Events;
};

// "secs-to-next-upload" is kept within about 68 years: the largest 64-bit value would overflow
// the sum with the wall clock (undefined; a garbage time).
TEST_F(StoreStatusTest, AHugeNextUploadDelayIsSaturated) {
    LoggedIn();
    // The expected times are computed from the test clock in Unix seconds, the scale used by
    // "next-upload-timestamp".
    const long wallNow = long(m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    // The largest value is cut to 2147483647 s ahead, a negative one is raised to 0 and so gives
    // the current time, and 60 passes unchanged.
    const std::pair<const char*, long> cases[] = {
        {"9223372036854775807", wallNow + 2147483647L},
        {"-9223372036854775808", wallNow},
        {"60", wallNow + 60},
    };
    unsigned id = 0x20000;
    for (const auto& [secs, expected] : cases) {
        SCOPED_TRACE(secs);
        // Leaves only this case's event to be counted.
        m_Events.clear();
        Deliver(msgtype::srv_notify_store_status, ++id,
                Status(std::string("<total-bytes>1</total-bytes><secs-to-next-upload>") + secs + "</secs-to-next-upload>"));
        ASSERT_EQ(m_Events.size(), 1u);
        EXPECT_EQ(m_Events[0].second["next-upload-timestamp"], std::to_string(expected));
    }
}

TEST_F(StoreStatusTest, AStatusIsAcknowledgedReportedAndFollowedByAQuotaRequestWithinHalfASecond) {
    LoggedIn();
    // Together with the 1000 stored bytes in the notice this makes the 5001000 expected below.
    m_RunningBytes = 5000000;
    Deliver(msgtype::srv_notify_store_status, 0x10001,
            Status("<total-bytes>900000000</total-bytes><total-files>40</total-files>"
                   "<stored-bytes>1000</stored-bytes><stored-files>12</stored-files><banned-files>2</banned-files>"
                   "<secs-to-next-upload>120</secs-to-next-upload><warn-mesg>Almost full</warn-mesg>"
                   "<info-url>https://x/i</info-url>"));
    auto oks = m_Transport.OfType(msgtype::cl_ok);
    ASSERT_EQ(oks.size(), 1u);
    // The acknowledgement has to repeat the id of the notice and carry no payload.
    EXPECT_EQ(oks[0].id, 0x10001u);
    EXPECT_EQ(oks[0].payload, "");
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].first, "store_status");
    auto& e = m_Events[0].second;
    EXPECT_EQ(e["stored-bytes"], "5001000");
    EXPECT_EQ(e["total-bytes"], "900000000");
    EXPECT_EQ(e["total-files"], "40");
    EXPECT_EQ(e["stored-files"], "12");
    EXPECT_EQ(e["banned-files"], "2");
    EXPECT_EQ(e["total-progress"], "0");
    EXPECT_EQ(e["warn-mesg"], "Almost full");
    // The notice has no "warn-url", yet the event still carries the key, with an empty value.
    EXPECT_EQ(e["warn-url"], "");
    const long wallNow = long(m_Clock.AbsoluteNow() + platform::kAbsoluteTimeIntervalSince1970);
    EXPECT_EQ(e["next-upload-timestamp"], std::to_string(wallNow + 120));

    // The login's poll timer runs: the quota request follows after half a second.
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 0u);
    // The login's first poll is due only after 10 s, so a request after half a second shows that
    // the notice moved the timer forward.
    Advance(0.5);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 1u);
}

TEST_F(StoreStatusTest, WithoutAPollTimerTheQuotaIsAskedAtOnceAndMissingValuesReadAsZero) {
    LoggedIn();
    m_Status->OnDisconnected();
    m_Status->OnAuthenticated();
    m_Status->StartPolling(600, 10);
    Run();
    // With the timer gone, UpdateStoreStatus goes straight to RequestStorageQuotaStatus, which
    // returns because the status is logged out.
    m_Status->OnDisconnected();  // stops the timer; the status below still counts
    // "x12" does not start with a digit and reads as 0, while "77abc" reads as 77. The missing
    // delay leaves the next upload time at 0.
    Deliver(msgtype::srv_notify_store_status, 7, Status("<total-files>x12</total-files><stored-bytes>77abc</stored-bytes>"));
    ASSERT_EQ(m_Events.size(), 1u);
    EXPECT_EQ(m_Events[0].second["next-upload-timestamp"], "0");
    EXPECT_EQ(m_Events[0].second["total-files"], "0");
    EXPECT_EQ(m_Events[0].second["stored-bytes"], "77");
    // Logged out: the request is skipped silently.
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 0u);
}

TEST_F(StoreStatusTest, AnUnreadableStatusIsRefusedAndChangesNothing) {
    LoggedIn();
    Deliver(msgtype::srv_notify_store_status, 9, "not xml");
    auto errors = m_Transport.OfType(msgtype::cl_error);
    ASSERT_EQ(errors.size(), 1u);
    // The refusal goes out as an error reply with the id of the notice, in place of an
    // acknowledgement, and no event is posted.
    EXPECT_EQ(errors[0].payload, "Invalid notification");
    EXPECT_EQ(errors[0].id, 9u);
    EXPECT_EQ(Sent(msgtype::cl_ok), 0u);
    EXPECT_TRUE(m_Events.empty());
}

TEST_F(StoreStatusTest, AStatusReportIsPostedOnlyWithFilesOrAWarning) {
    // No files and no warning yet, so nothing is posted.
    m_Status->OnReportStatus();
    EXPECT_TRUE(m_Events.empty());
    Deliver(msgtype::srv_notify_store_status, 1, Status("<warn-mesg>Full</warn-mesg>"));
    // Delivering a notice posts an event of its own; clearing it leaves only the one from
    // OnReportStatus.
    m_Events.clear();
    m_Status->OnReportStatus();
    EXPECT_EQ(m_Events.size(), 1u);
    // This notice has no "warn-mesg" and so clears the earlier warning; the report now rests on
    // the file count alone.
    Deliver(msgtype::srv_notify_store_status, 2, Status("<total-files>3</total-files>"));
    m_Events.clear();
    m_Status->OnReportStatus();
    EXPECT_EQ(m_Events.size(), 1u);
}

TEST_F(StoreStatusTest, ThePollScheduleFollowsLoginAndUploads) {
    LoggedIn();
    EXPECT_EQ(m_Status->PollingInterval(), CStoreStatus::kIdleInterval);
    // Half a second short of the first poll at 10 s; the next step passes it.
    Advance(9.5);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 0u);
    Advance(1);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 1u);
    // The clock now stands 610.5 s after login, past the second poll at 610 s.
    Advance(600);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 2u);

    // Uploading: every 30 s, the first after 1 s.
    m_Status->StartPolling(CStoreStatus::kUploadInterval, CStoreStatus::kUploadFirstPoll);
    Run();
    Advance(1);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 3u);
    // Two intervals of 30 s after the first upload poll, hence two more requests.
    Advance(60);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 5u);

    // The last upload gone: back to 600 s, the first after 5 s.
    m_Status->StartPolling(CStoreStatus::kIdleInterval, CStoreStatus::kLastUploadFirstPoll);
    Run();
    Advance(5);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 6u);
    // One second short of the idle interval, so nothing is due yet.
    Advance(599);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 6u);

    m_Status->OnDisconnected();
    EXPECT_FALSE(m_Status->PollTimerRunning());
    // Two idle intervals pass without a request, since logging out stopped the timer.
    Advance(1200);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 6u);
}

TEST_F(StoreStatusTest, OnlyALaterDifferentQuotaSizeAsksForTheQuota) {
    LoggedIn();
    ASSERT_TRUE(m_Status->PollTimerRunning());
    struct SCase {
        const char* value;
        size_t requests;
    } cases[] = {{"100", 0}, {"200", 1}, {"200", 1}, {"300", 2}};
    for (const auto& c : cases) {
        m_Status->OnPropertiesChanged({{"account.quota_size", c.value}, {"other", "x"}});
        // Long enough for a request moved forward by UpdateStoreStatus. The whole test takes 2.5
        // s, so the login's poll at 10 s never adds to the count.
        Advance(0.5);
        EXPECT_EQ(Sent(msgtype::cl_req_quota), c.requests) << c.value;
    }
    // A change without the quota key asks for nothing.
    m_Status->OnPropertiesChanged({{"other", "y"}});
    Advance(0.5);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 2u);
}

// Answers of 1 MiB or more are neither kept, written nor logged whole: an unsolicited 200 MiB
// answer once stayed in memory and went to disk and into one log line.
TEST_F(StoreStatusTest, QuotaAndFolderAnswersOfAMebibyteOrMoreAreRefused) {
    const std::string quota = m_Config->m_ConfigurationFolder + "/storage_quota.xml";
    const std::string folders = m_Config->m_ConfigurationFolder + "/storage_folders.xml";
    // The tags put this 15 bytes above 1 MiB, so both handlers have to drop it.
    const std::string big = "<quota>" + std::string(1 << 20, 'q') + "</quota>";
    Deliver(msgtype::srv_resp_quota, 60, big);
    Deliver(msgtype::srv_resp_folder_storage, 61, big);
    EXPECT_LT(velko::testing::ReadFile(quota).size(), size_t(1 << 20));
    EXPECT_LT(velko::testing::ReadFile(folders).size(), size_t(1 << 20));
    // Looks at the settings in memory too, since a dropped answer must reach neither the file nor
    // the stored copy.
    EXPECT_TRUE(m_Config->Copy(&CConfiguration::m_StorageQuotaStatus).empty());
    EXPECT_TRUE(m_Config->Copy(&CConfiguration::m_StorageFoldersStatus).empty());
    EXPECT_TRUE(m_Events.empty());
    // Just below the bound the answer is kept.
    const std::string fits = "<q>" + std::string((1 << 20) - 8, 'q') + "</q>";
    ASSERT_EQ(fits.size(), size_t((1 << 20) - 1));
    Deliver(msgtype::srv_resp_quota, 62, fits);
    EXPECT_EQ(velko::testing::ReadFile(quota), fits);
}

TEST_F(StoreStatusTest, EqualQuotaAnswersWriteTheFileOnceAndFolderRequestsNeedALogin) {
    const std::string quota = m_Config->m_ConfigurationFolder + "/storage_quota.xml";
    const std::string folders = m_Config->m_ConfigurationFolder + "/storage_folders.xml";
    Deliver(msgtype::srv_resp_quota, 50, "<quota used=\"1\"/>");
    EXPECT_EQ(velko::testing::ReadFile(quota), "<quota used=\"1\"/>");
    // With the file removed, a second write would bring it back; that it stays away shows that an
    // equal answer is not written again.
    ASSERT_EQ(unlink(quota.c_str()), 0);
    Deliver(msgtype::srv_resp_quota, 51, "<quota used=\"1\"/>");
    EXPECT_FALSE(FileExists(quota));
    // Neither answer is acknowledged.
    EXPECT_EQ(Sent(msgtype::cl_ok) + Sent(msgtype::cl_error), 0u);

    // Before login the request is dropped, not kept for later: the count after login is 1.
    m_Status->OnAgentEvent("req_storage_folders", {});
    EXPECT_EQ(Sent(msgtype::cl_req_folder_storage), 0u);
    LoggedIn();
    // This name lacks the final "s" and is ignored, because event names are compared exactly.
    m_Status->OnAgentEvent("req_storage_folder", {});
    m_Status->OnAgentEvent("req_storage_folders", {});
    EXPECT_EQ(Sent(msgtype::cl_req_folder_storage), 1u);
    Deliver(msgtype::srv_resp_folder_storage, 52, "<folders/>");
    EXPECT_EQ(velko::testing::ReadFile(folders), "<folders/>");
}

TEST_F(StoreStatusTest, StoredBytesNeverGoBelowZero) {
    // The counter methods take no lock themselves, so the caller holds the uploads' mutex, as the
    // module does.
    CMutexLock lock(m_UploadsMutex);
    m_Status->AddStoredBytes(10);
    // Takes away more than is stored: 10 - 25 has to end at 0 and not wrap around.
    m_Status->SubtractStoredBytes(25);
    EXPECT_EQ(m_Status->Counters().storedBytes, 0u);
    m_Status->AddStoredFile();
    EXPECT_EQ(m_Status->Counters().storedFiles, 1u);
}

TEST_F(StoreStatusTest, HaltWithdrawsTheHandlersAndStopsPolling) {
    LoggedIn();
    EXPECT_TRUE(m_Session->Dispatcher().HasHandler(msgtype::srv_notify_store_status));
    m_Status->Halt();
    EXPECT_FALSE(m_Session->Dispatcher().HasHandler(msgtype::srv_notify_store_status));
    EXPECT_FALSE(m_Session->Dispatcher().HasHandler(msgtype::srv_resp_quota));
    EXPECT_FALSE(m_Session->Dispatcher().HasHandler(msgtype::srv_resp_folder_storage));
    // Goes past the first poll, due 10 s after login, to show that Halt stopped the timer.
    Advance(20);
    EXPECT_EQ(Sent(msgtype::cl_req_quota), 0u);
}

}  // namespace
}  // namespace velko
