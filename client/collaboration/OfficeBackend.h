#pragma once
// The office program as smart locking sees it: its running processes and their windows, and the
// few operations the smart locks need (is a document saved, close a document, open a file).
//
// Paths are data: a backend hands them to the office program as arguments of that program's own
// calls and never pastes them into script, macro or command text, so a quote or a line break in
// a file name stays part of the name.
//
// Main thread only. A close completes later, on the main thread, through its callback (never
// inside the call), so a close never runs inside the event handler that decided on it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velko::collab {

struct SRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool IsZero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
    bool operator==(const SRect&) const = default;
};

// The office program the manager watches: its identifier in SOfficeProcess::bundle.
inline constexpr char kLibreOfficeIdentifier[] = "org.libreoffice.LibreOffice";

struct SOfficeProcess {
    int pid = 0;
    std::string name;    // the program's display name
    std::string bundle;  // the identifier the manager watches (kLibreOfficeIdentifier)
};

struct SOfficeWindow {
    uint32_t id = 0;           // 0: no window
    std::string documentPath;  // empty for a new, never saved document
    std::string title;
    SRect rect;
    bool focused = false;
    bool minimised = false;
};

enum class ESaving { No = 0, Yes = 1, Ask = 2 };
// The saving choice of a close request: 0 no, 1 yes, any other value ask.
ESaving SavingFromInt(int saving);
const char* SavingText(ESaving saving);  // "no", "yes", "ask"

// Answers of a close: the document was closed (0), no open document matched (-2), the program is
// not running (-1), or the program reported an error (-3).
enum ECloseResult { kClosed = 0, kNotRunning = -1, kNoSuchDocument = -2, kCloseFailed = -3 };

class IOfficeBackendListener {
public:
    virtual ~IOfficeBackendListener() = default;
    virtual void OnProcessActivated(const SOfficeProcess& process) = 0;
    virtual void OnProcessTerminated(int pid) = 0;
    virtual void OnDesktopSwitched() = 0;
    // Windows of the process came, went, moved or changed focus or document.
    virtual void OnWindowsChanged(int pid) = 0;
};

class IOfficeBackend {
public:
    using TCloseDone = std::function<void(int result)>;

    virtual ~IOfficeBackend() = default;
    virtual std::vector<SOfficeProcess> RunningProcesses() = 0;
    virtual std::optional<SOfficeProcess> FrontmostProcess() = 0;
    virtual std::vector<SOfficeWindow> Windows(int pid) = 0;
    // Whether the open document at path has no unsaved changes; nullopt when unknown.
    virtual std::optional<bool> IsDocumentSaved(int pid, const std::string& path) = 0;
    // Closes the open document at path with the saving choice; done runs later with an ECloseResult.
    virtual void CloseDocument(int pid, const std::string& path, ESaving saving, TCloseDone done) = 0;
    // Opens path in the program of the process (pid 0: the desktop's default program).
    virtual bool OpenDocument(int pid, const std::string& path) = 0;
    // At most one listener; null removes it.
    virtual void SetListener(IOfficeBackendListener* listener) = 0;
};

}  // namespace velko::collab
