#pragma once
// What modules and the notification manager see of the session, below both: the observer
// interface modules join (CBasicProtocolClient) and the one request the notification manager
// passes on (ISessionControl). The session implements them; neither side needs the other's
// headers.
#include <map>
#include <string>

namespace velko {

using TStringMap = std::map<std::string, std::string>;

// The session's observer interface. Every operation is optional; the session calls its clients
// in the order in which they registered, on the main thread.
class CBasicProtocolClient {
public:
    virtual void OnAuthenticated() {}
    virtual void OnDisconnected() {}
    virtual void OnOutputEmpty() {}
    virtual void OnLoginRequest(const TStringMap& /*tokenParameters*/, TStringMap& /*accountParameters*/,
                                TStringMap& /*agentParameters*/) {}
    virtual void OnPropertiesChanged(const TStringMap& /*properties*/) {}
    virtual void OnRequestClientConfiguration(TStringMap& /*configuration*/) {}
    virtual void OnRequestPingParameters() {}
    virtual void OnNotification(const char* /*name*/, const void* /*first*/, const void* /*second*/) {}

protected:
    ~CBasicProtocolClient() = default;
};

// The session as the notification manager drives it: a desktop program's "request_connect".
class ISessionControl {
public:
    virtual void Connect() = 0;

protected:
    ~ISessionControl() = default;
};

}  // namespace velko
