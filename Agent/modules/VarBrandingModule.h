#pragma once
// The branding module: a partner's branding arrives as account properties named "branding." +
// key (names, colours, image addresses). The agent does not use them itself; it copies them
// into "branding.plist" of the configuration folder (a dictionary of strings, keys without the
// prefix) and tells the desktop programs to reload it (settings-changed hint 0x8). A property
// message without branding entries leaves the file as it is.
//
// Threads: the main loop (the session calls its clients there).
#include <string>

#include "Agent/shell/services/ProtocolModule.h"
#include "Agent/shell/services/Session.h"
#include "common/base/RefCounted.h"

namespace velko {

class CVarBrandingModule : public CProtocolModule, public CBasicProtocolClient, public CTarget, private CNoncopyable {
public:
    static constexpr unsigned kBrandingHint = 0x8;

    CVarBrandingModule() : CProtocolModule("VarBranding") {}
    ~CVarBrandingModule() { Halt(); }

    // Joins the session once (a second call does not register again); the configuration is
    // not used.
    bool Initialize(CConfiguration* configuration, ISession* session) override;
    void Halt() override;
    void InternalDump(CInternalDump&) override {}
    void OnPropertiesChanged(const TStringMap& properties) override;

    // Where the file goes; empty: the agent's configuration folder (tests point it elsewhere).
    void SetFilePath(std::string path) { m_Path = std::move(path); }

private:
    ISession* m_Session = nullptr;
    std::string m_Path;
};

}  // namespace velko
