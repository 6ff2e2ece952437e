#pragma once
// Photos of the user's team members: asked of agent "1" with a sync request, answered in a
// "server_response" event with the image file in Base64, cached by user id and handed to a
// delegate. The cache is emptied whole when it grows past kMaxCachedPhotos.
//
// Threads: the programs' main thread (dispatcher events and delegate calls). The port and the
// delegate must outlive the manager.
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include <QImage>

#include "client/common/web/AgentEventPort.h"
#include "common/base/RefCounted.h"

namespace velko::web {

class IUserPhotoDelegate {
public:
    virtual ~IUserPhotoDelegate() = default;
    virtual void PhotoReceived(const std::string& userId, const QImage& photo) = 0;
    virtual void PhotoError(const std::string& userId, const std::string& errorCode) = 0;
};

class CUserPhotoManager : private CNoncopyable {
public:
    static constexpr size_t kMaxCachedPhotos = 2000;
    // Base64 text longer than this is not decoded (a photo is a few KiB; the text is 4/3 of it).
    static constexpr size_t kMaxPhotoText = 2u << 20;

    // Registers "server_response" with the port. placeholder: the "dummy-user" image.
    CUserPhotoManager(IAgentEventPort& port, IUserPhotoDelegate& delegate, QImage placeholder);
    ~CUserPhotoManager();

    // A cached photo goes to the delegate at once; otherwise the agent is asked.
    void GetPhotoForUserId(const std::string& userId);
    void HandleServerResponse(const TAgentEvent& event);

    const std::map<std::string, QImage>& UserPhotos() const { return m_UserPhotos; }
    const QImage& Placeholder() const { return m_Placeholder; }

private:
    IAgentEventPort& m_Port;
    IUserPhotoDelegate& m_Delegate;
    QImage m_Placeholder;
    std::map<std::string, QImage> m_UserPhotos;
};

}  // namespace velko::web
