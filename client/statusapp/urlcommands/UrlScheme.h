#pragma once
// Makes the tray the desktop's handler of "zmr:" links: its desktop entry declares the scheme
// (MimeType=x-scheme-handler/zmr;) and xdg-mime records it as the default handler, unless it
// already is. xdg-mime is run by argv, never through a shell, and its answers are waited for on
// a thread of the registration's own: the GUI thread never waits for it.
#include <string>
#include <thread>

namespace velko::statusapp {

inline constexpr const char* kUrlSchemeType = "x-scheme-handler/zmr";
inline constexpr const char* kDesktopEntryName = "brimo-quillfen.desktop";

// The default handler xdg-mime names for the scheme; empty when none or xdg-mime is missing.
std::string DefaultUrlSchemeHandler(const std::string& xdgMime);
// Records the desktop entry as the scheme's handler unless it is already; true when it is
// afterwards. Blocks while xdg-mime runs (at most a few seconds).
bool RegisterUrlScheme(const std::string& xdgMime, const std::string& desktopEntry = kDesktopEntryName);
// xdg-mime on the PATH; empty when there is none.
std::string FindXdgMime();

class CUrlSchemeRegistration {
public:
    // Starts the registration at once; empty xdgMime: the one on the PATH.
    explicit CUrlSchemeRegistration(std::string xdgMime = std::string());
    ~CUrlSchemeRegistration();  // waits for xdg-mime to end
    CUrlSchemeRegistration(const CUrlSchemeRegistration&) = delete;
    CUrlSchemeRegistration& operator=(const CUrlSchemeRegistration&) = delete;

private:
    std::thread m_Thread;
};

}  // namespace velko::statusapp
