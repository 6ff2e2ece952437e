/*
 * Answers photo requests from a map by user id and asks the agent for what isn't there. The answer
 * comes back later through the port as a "server_response" event, which is filtered, checked,
 * decoded and cached before the delegate hears of it. Missing or unreadable photos give the
 * placeholder, which isn't cached, so a later request asks again.
 */
#include "client/common/web/UserPhotos.h"

#include "common/base/Logger.h"
#include "common/data/Loggable.h"
#include "common/text/Encoding.h"
#include "common/text/LogText.h"

namespace velko::web {

namespace {

// A missing field reads as an empty one, so an event without "error-code" counts as a success.
std::string Value(const TAgentEvent& event, const char* name) {
    auto it = event.find(name);
    return it == event.end() ? std::string() : it->second;
}

// The event for a log line: the photo itself is neither useful nor small.
std::string EventForLog(const TAgentEvent& event) {
    std::map<std::string, std::string> shown(event.begin(), event.end());
    auto photo = shown.find("photo");
    if (photo != shown.end()) photo->second = "(" + std::to_string(photo->second.size()) + " bytes)";
    return LoggableParams(shown);
}

}  // namespace

CUserPhotoManager::CUserPhotoManager(IAgentEventPort& port, IUserPhotoDelegate& delegate, QImage placeholder)
    : m_Port(port), m_Delegate(delegate), m_Placeholder(std::move(placeholder)) {
    // The callback captures this, so the destructor must unregister it before the object goes.
    m_Port.RegisterTarget(this, "server_response", [this](const TAgentEvent& event) { HandleServerResponse(event); });
}

CUserPhotoManager::~CUserPhotoManager() { m_Port.UnregisterTarget(this); }

void CUserPhotoManager::GetPhotoForUserId(const std::string& userId) {
    auto cached = m_UserPhotos.find(userId);
    if (cached != m_UserPhotos.end()) {
        m_Delegate.PhotoReceived(userId, cached->second);
        return;
    }
    m_Port.PostAgentEvent("1", "sync_request", {{"command", "get-user-photo"}, {"userid", userId}});
}

void CUserPhotoManager::HandleServerResponse(const TAgentEvent& event) {
    if (Value(event, "command") != "browse-command" || Value(event, "server-command") != "getUserPhoto") return;
    const std::string userId = Value(event, "user-id");
    if (userId.empty()) {
        VLOG(1, "ERROR: empty user id: " << EventForLog(event));
        return;
    }
    const std::string errorCode = Value(event, "error-code");
    if (errorCode == "FailedToLoadPhoto" || errorCode == "could not load user photo") {
        m_Delegate.PhotoReceived(userId, m_Placeholder);
        return;
    }
    if (!errorCode.empty()) {
        VLOG(1, "ERROR: Can't get image for user: " << LogText(userId) << " error:" << LogText(errorCode));
        m_Delegate.PhotoError(userId, errorCode);
        return;
    }
    auto photo = event.find("photo");
    QImage image;
    std::string bytes;
    // Bounded before decoding: the text comes from the service through the agent.
    if (photo != event.end() && photo->second.size() <= kMaxPhotoText && Base64::decode(photo->second, bytes))
        image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
    // One test for four cases: no "photo" field, text over the bound, text that isn't Base64, and
    // bytes that aren't an image all leave the image null.
    if (image.isNull()) {
        VLOG(1, "ERROR: no photo received: " << EventForLog(event));
        m_Delegate.PhotoReceived(userId, m_Placeholder);
        return;
    }
    // Tested before the insertion and with "greater than", so the map can hold 2001 photos; the
    // next photo to arrive clears it and is then stored alone.
    if (m_UserPhotos.size() > kMaxCachedPhotos) {
        VLOG(2, "WARNING: user photos cache contains 2000 photos, removing all of them");
        m_UserPhotos.clear();
    }
    // Stored before the delegate is told, so a request made from inside PhotoReceived is answered
    // from the cache.
    m_UserPhotos[userId] = image;
    m_Delegate.PhotoReceived(userId, image);
}

}  // namespace velko::web
