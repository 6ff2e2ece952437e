/*
 * Drives the photo manager through a recording port and a recording delegate, so each test sees
 * both what was asked of the agent and what was handed out. Answers are built as events and
 * delivered by hand, with small PNG images made on the spot. The tests cover the cache, the
 * answers without a usable photo, the emptying of a full cache and the unregistering at teardown.
 */
#include "client/common/web/UserPhotos.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include "client/common/web/WebTestSupport.h"
#include "common/base/Logger.h"
#include "common/text/Encoding.h"

namespace velko::web {
namespace {

using fakes::CRecordingPort;

// Keeps the calls in order and separates photos from errors; the placeholder arrives among the
// photos and is told apart by its content.
class CRecordingDelegate : public IUserPhotoDelegate {
public:
    void PhotoReceived(const std::string& userId, const QImage& photo) override { photos.emplace_back(userId, photo); }
    void PhotoError(const std::string& userId, const std::string& errorCode) override {
        errors.emplace_back(userId, errorCode);
    }
    std::vector<std::pair<std::string, QImage>> photos;
    std::vector<std::pair<std::string, std::string>> errors;
};

// The width serves as a mark: it survives the trip through PNG and Base64, so a test can recognise
// its image by it.
std::string PngBase64(int width) {
    QImage image(width, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Base64::encode(bytes.constData(), size_t(bytes.size()));
}

// The default empty error stands for success, since the manager treats an empty "error-code" like
// a missing one.
TAgentEvent Answer(const std::string& userId, const std::string& photo, const std::string& error = "") {
    return {{"command", "browse-command"}, {"server-command", "getUserPhoto"}, {"user-id", userId},
            {"error-code", error}, {"photo", photo}};
}

class UserPhotos : public ::testing::Test {
protected:
    UserPhotos() : m_Placeholder(1, 1, QImage::Format_RGB32) { m_Placeholder.fill(Qt::gray); }

    CMemoryLogger m_Log{6};
    CRecordingPort m_Port;
    CRecordingDelegate m_Delegate;
    QImage m_Placeholder;
};

TEST_F(UserPhotos, AskedOnceThenAnsweredFromTheCache) {
    CUserPhotoManager photos(m_Port, m_Delegate, m_Placeholder);
    photos.GetPhotoForUserId("42");
    ASSERT_EQ(m_Port.posted.size(), 1u);
    EXPECT_EQ(m_Port.posted[0].agentId, "1");
    EXPECT_EQ(m_Port.posted[0].eventName, "sync_request");
    EXPECT_EQ(m_Port.posted[0].values, (TAgentEvent{{"command", "get-user-photo"}, {"userid", "42"}}));
    // Asking alone tells the delegate nothing; no placeholder is shown while the answer is under
    // way.
    EXPECT_TRUE(m_Delegate.photos.empty());

    m_Port.Deliver("server_response", Answer("42", PngBase64(3)));
    ASSERT_EQ(m_Delegate.photos.size(), 1u);
    EXPECT_EQ(m_Delegate.photos[0].second.width(), 3);
    photos.GetPhotoForUserId("42");
    // Still the one request from before: the second call was answered from the cache, inside the
    // call.
    EXPECT_EQ(m_Port.posted.size(), 1u);
    ASSERT_EQ(m_Delegate.photos.size(), 2u);
    EXPECT_EQ(m_Delegate.photos[1].second.width(), 3);
}

TEST_F(UserPhotos, AnswersThatGiveNoPhoto) {
    CUserPhotoManager photos(m_Port, m_Delegate, m_Placeholder);
    // Four characters over the bound, 2097156 in all, which keeps the length a multiple of 4 as
    // Base64 text has it.
    const std::string tooLong(CUserPhotoManager::kMaxPhotoText + 4, 'A');
    struct SCase {
        const char* what;
        TAgentEvent event;
        bool placeholder;
        const char* error;
        const char* logged;
    };
    // A null error or log text means that the case doesn't check it. The first two error codes
    // give the placeholder, while "DENIED" reaches the delegate as an error.
    const SCase cases[] = {
        {"not loadable", Answer("1", "", "FailedToLoadPhoto"), true, nullptr, nullptr},
        {"could not load", Answer("2", "", "could not load user photo"), true, nullptr, nullptr},
        {"other error", Answer("3", "", "DENIED"), false, "DENIED", "ERROR: Can't get image for user: 3 error:DENIED"},
        {"not Base64", Answer("4", "!!!"), true, nullptr, "ERROR: no photo received: "},
        {"Base64 of no image", Answer("5", Base64::encode("plain text")), true, nullptr, "ERROR: no photo received: "},
        {"over the bound", Answer("6", tooLong), true, nullptr, "ERROR: no photo received: "},
    };
    for (const SCase& c : cases) {
        // Delegate and log are emptied for each case, so the counts of one below belong to this
        // event alone.
        m_Delegate.photos.clear();
        m_Delegate.errors.clear();
        m_Log.Clear();
        m_Port.Deliver("server_response", c.event);
        if (c.placeholder) {
            ASSERT_EQ(m_Delegate.photos.size(), 1u) << c.what;
            // QImage compares size and pixels here, not identity, so a copy of the placeholder is
            // equal.
            EXPECT_EQ(m_Delegate.photos[0].second, m_Placeholder) << c.what;
        }
        if (c.error) {
            ASSERT_EQ(m_Delegate.errors.size(), 1u) << c.what;
            EXPECT_EQ(m_Delegate.errors[0].second, c.error);
        }
        if (c.logged) {
            EXPECT_TRUE(m_Log.Contains(c.logged)) << c.what;
        }
    }
    // The placeholders handed out above must not have entered the cache, or a user would keep one
    // after a passing failure.
    EXPECT_TRUE(photos.UserPhotos().empty());
    // Nothing was cached: the next request asks the agent again.
    photos.GetPhotoForUserId("1");
    EXPECT_EQ(m_Port.posted.size(), 1u);

    // Events of other commands and answers without a user are ignored.
    m_Delegate.photos.clear();
    m_Port.Deliver("server_response", {{"command", "browse-command"}, {"server-command", "other"}});
    m_Port.Deliver("server_response", Answer("", PngBase64(1)));
    EXPECT_TRUE(m_Delegate.photos.empty());
    EXPECT_TRUE(m_Log.Contains("ERROR: empty user id: "));
}

TEST_F(UserPhotos, TheCacheIsEmptiedWholeWhenItOutgrowsItsBound) {
    CUserPhotoManager photos(m_Port, m_Delegate, m_Placeholder);
    const std::string png = PngBase64(1);
    // With "<=" this delivers 2001 photos. At the last one the map holds 2000, which isn't over
    // the bound, so nothing is cleared yet.
    for (size_t i = 0; i <= CUserPhotoManager::kMaxCachedPhotos; ++i)
        m_Port.Deliver("server_response", Answer(std::to_string(i), png));
    EXPECT_EQ(photos.UserPhotos().size(), CUserPhotoManager::kMaxCachedPhotos + 1);
    m_Port.Deliver("server_response", Answer("last", png));
    // The map held 2001 photos when "last" arrived, so it was emptied first and only the new photo
    // remains.
    EXPECT_EQ(photos.UserPhotos().size(), 1u);
    EXPECT_TRUE(m_Log.Contains("WARNING: user photos cache contains 2000 photos, removing all of them"));
}

TEST_F(UserPhotos, TeardownUnregisters) {
    {
        CUserPhotoManager photos(m_Port, m_Delegate, m_Placeholder);
        EXPECT_EQ(m_Port.registrations.size(), 1u);
    }
    // A registration left behind would call into the destroyed manager at the next event.
    EXPECT_TRUE(m_Port.registrations.empty());
}

}  // namespace
}  // namespace velko::web
