#pragma once
// The public-link editor without its window: which choices the user has for one file or folder
// of a synced project (by the item's permission level and the account's switches), the expiry,
// and the sync requests that create or remove the link. The window (and the clipboard, the QR
// code, mail) sits on top; it calls the setters on the user's actions and shows Controls().
//
// GUI thread, like the window; no call blocks. The clock is injectable for the expiry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/Result.h"

namespace velko::ui {

using TSystemTime = std::chrono::system_clock::time_point;

// Permission levels of a synced item that the editor looks at.
inline constexpr int kPermAccess = 1054;  // read only: no direct link, no download switch
inline constexpr int kPermUpdate = 1064;
inline constexpr int kPermCreate = 1074;  // upload into a folder's link

// What the account allows for public links (from the account's settings).
struct SPublicLinkAccount {
    bool publicUploadEnabled = false;
    bool publicPasswordEnabled = false;
    bool publicExpirationEnabled = false;
    std::string convertTargets;  // extensions the service converts to PDF, separated by ","
    std::string cellId;          // the account's cell, prefixed to link paths when not empty
};

// A link as the account's public-link list holds it.
struct SPublicLink {
    std::string fileId;
    std::string url;  // path below the web front end
    std::string password;
    std::string downloadMode = "Y";  // "Y" originals, "P" as PDF, "N" none
    std::string upload = "N";        // "Y" or "N"
    bool directLink = false;
    int32_t accessLimit = -1;               // -1: no limit
    std::optional<TSystemTime> expireAt;    // none: never expires
};

// The item the editor is for.
struct SPublicLinkItem {
    std::string path;        // local path
    std::string fileId;
    int permissions = 0;     // the item's permission level
    bool isFolder = false;
    std::string linkPath;    // the signed link path for the item (without the cell id)
};

// What the window shows and lets the user change.
struct SPublicLinkControls {
    bool isNew = true;
    bool directLinkEnabled = false;
    bool downloadChecked = true, downloadEnabled = false;
    bool downloadTypeEnabled = false, pdfTypeEnabled = false;
    bool uploadChecked = false, uploadEnabled = false;
    bool protectChecked = false, protectEnabled = false, passwordVisible = false;
    bool autoExpireChecked = false, autoExpireEnabled = false, durationVisible = false;
    bool accessCountChecked = false, accessCountEnabled = false, accessCountVisible = false;
    bool deleteVisible = false, urlVisible = false, shareEnabled = false;
};

// The durations of the expiry pop-up: index 0 is its title row.
enum EDuration { kOneDay = 1, kSevenDays = 2, kOneMonth = 3, kTwoMonths = 4, kSixMonths = 5, kOneYear = 6, kNoExpiry = 7 };

// An agent event: its name and string values, in order.
struct SAgentRequest {
    std::string agentId;
    std::string eventName;
    std::vector<std::pair<std::string, std::string>> values;
    std::string Value(const std::string& key) const;
};

class CPublicLinkEditorModel {
public:
    using Clock = std::function<TSystemTime()>;

    // existing: the item's current link, none for a new one. clock: null for the system clock.
    CPublicLinkEditorModel(SPublicLinkItem item, SPublicLinkAccount account, std::optional<SPublicLink> existing,
                           Clock clock = nullptr);

    const SPublicLinkControls& Controls() const { return m_Controls; }
    const SPublicLink& Link() const { return m_Link; }
    bool IsNew() const { return m_IsNew; }
    // The link's path as the editor would send it: the cell id (when set) then the link path.
    std::string GeneratedLinkPath() const;

    void SetDirectLink(bool direct);
    void SetDownloads(bool on);
    void SetPdfDownloads(bool pdf);
    void SetUpload(bool on);
    void SetPasswordProtection(bool on);  // clears the password either way
    void SetPassword(std::string password) { m_Link.password = std::move(password); }
    // A new random password in the field.
    CResult<void> GeneratePassword();
    void SetAutoExpire(bool on);  // on: one month from now
    void SelectDuration(int index);
    void SetExpireAt(TSystemTime when);
    const std::optional<TSystemTime>& ExpireAt() const { return m_ExpireAt; }
    void SetAccessCountLimit(bool on, int32_t count);

    // The "sync_request" that creates or changes the link, or an error for the user (an expiry
    // not in the future: nothing is to be sent). A new link stops being new.
    CResult<SAgentRequest> Apply();
    SAgentRequest RemoveRequest() const;
    // The notice after the link was put on the clipboard.
    SAgentRequest CopiedNotice(const std::string& fileName) const;

    // File kinds by name.
    static bool IsPdf(const std::string& path);
    static bool IsImage(const std::string& path);
    bool IsConvertible(const std::string& path) const;

private:
    void UpdateControls();
    TSystemTime Now() const { return m_Clock ? m_Clock() : std::chrono::system_clock::now(); }

    SPublicLinkItem m_Item;
    SPublicLinkAccount m_Account;
    SPublicLink m_Link;
    bool m_IsNew;
    std::optional<TSystemTime> m_ExpireAt;
    Clock m_Clock;
    SPublicLinkControls m_Controls;
};

// `from` moved by the calendar, in local time, cut to the minute: days or months later (a day
// past the end of the target month becomes its last day).
TSystemTime AddCalendar(TSystemTime from, int days, int months);

}  // namespace velko::ui
