/*
 * Holds the choices made for one item's public link and turns them into request values, which the
 * caller gets back; nothing is sent from here. The constructor loads an existing link or starts a
 * blank one. The setters change m_Link, m_Controls or m_ExpireAt and then run UpdateControls,
 * which derives what is enabled and visible; several setters in turn obey the enabled flags left
 * by the previous run. Apply settles the choices into m_Link before it builds the request.
 */
#include "client/common/ui/PublicLinkEditorModel.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "client/common/ui/LinkPassword.h"
#include "common/base/Logger.h"

namespace velko::ui {

namespace {

// The text after the last dot of the last path component, without the dot: "/a.b/file" gives
// nothing, "/x/.png" gives "png".
std::string Extension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

// Taken as unsigned char because tolower is undefined for negative values, which bytes above 127
// can be as plain char.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int DaysInMonth(int year, int month /* 0-11 */) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : kDays[month];
}

}  // namespace

// The first match wins. A missing key and a key with an empty value look the same to the caller.
std::string SAgentRequest::Value(const std::string& key) const {
    for (const auto& [k, v] : values)
        if (k == key) return v;
    return {};
}

// Calendar steps in local time, with the seconds dropped. Days may run past the month's end, as
// mktime carries them over: 30 January plus 7 is day 37, so 6 February. Months keep the day where
// they can: 31 January plus 1 month is 28 or 29 February. The callers here pass days or months,
// not both.
TSystemTime AddCalendar(TSystemTime from, int days, int months) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(from);
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_sec = 0;
    local.tm_mday += days;
    if (months) {
        int month = local.tm_mon + months;
        // November (10) plus 2 months is 12: one year on, month 0. Year and month must be final
        // before DaysInMonth is asked.
        local.tm_year += month / 12;
        local.tm_mon = month % 12;
        local.tm_mday = std::min(local.tm_mday, DaysInMonth(local.tm_year + 1900, local.tm_mon));
    }
    local.tm_isdst = -1;  // the target day's own daylight-saving state
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

CPublicLinkEditorModel::CPublicLinkEditorModel(SPublicLinkItem item, SPublicLinkAccount account,
                                               std::optional<SPublicLink> existing, Clock clock)
    : m_Item(std::move(item)), m_Account(std::move(account)), m_IsNew(!existing), m_Clock(std::move(clock)) {
    if (existing) {
        m_Link = *existing;
        m_Controls.downloadChecked = m_Link.downloadMode != "N";
        m_Controls.uploadChecked = m_Link.upload != "N";
        m_Controls.protectChecked = !m_Link.password.empty();
        m_ExpireAt = m_Link.expireAt;
        // An expiry beyond 99 years counts as none.
        const TSystemTime unlimited = AddCalendar(Now(), 0, 99 * 12);
        // A date too far off stays in m_ExpireAt; it is the unchecked box that makes Apply leave
        // it out.
        m_Controls.autoExpireChecked = m_ExpireAt && *m_ExpireAt <= unlimited;
        m_Controls.accessCountChecked = m_Link.accessLimit != -1;
    } else {
        m_Link.fileId = m_Item.fileId;
        m_Link.password.clear();
    }
    UpdateControls();
}

// No separator is added before linkPath, so it has to bring its own slash: cell "c1" and "/docs/a"
// give "/c1/docs/a".
std::string CPublicLinkEditorModel::GeneratedLinkPath() const {
    return m_Account.cellId.empty() ? m_Item.linkPath : "/" + m_Account.cellId + m_Item.linkPath;
}

bool CPublicLinkEditorModel::IsPdf(const std::string& path) { return Lower(Extension(path)) == "pdf"; }

bool CPublicLinkEditorModel::IsImage(const std::string& path) {
    static const char* const kImages[] = {"bmp", "gif", "ico", "jpg",  "jif", "jpeg",
                                          "jpe", "pgm", "png", "tif", "tiff", "dcm"};
    const std::string ext = Lower(Extension(path));
    return std::any_of(std::begin(kImages), std::end(kImages), [&](const char* e) { return ext == e; });
}

// Compares whole entries of a comma-separated list, ignoring case but not spaces. For "doc,docx"
// start goes 0, 4, 9 and the loop ends past the length of 8. An empty extension is refused first,
// since an empty list still yields one empty entry that would match it.
bool CPublicLinkEditorModel::IsConvertible(const std::string& path) const {
    const std::string ext = Lower(Extension(path));
    if (ext.empty()) return false;
    size_t start = 0;
    while (start <= m_Account.convertTargets.size()) {
        size_t comma = m_Account.convertTargets.find(',', start);
        if (comma == std::string::npos) comma = m_Account.convertTargets.size();
        if (Lower(m_Account.convertTargets.substr(start, comma - start)) == ext) return true;
        start = comma + 1;
    }
    return false;
}

// Safe to repeat after any change, but the order counts: the permission check may clear
// directLink, which then decides the download and upload boxes, and the later flags are read from
// those. A box unchecked here is not checked again when its control is enabled once more, so
// upload stays off after a direct link is switched off.
void CPublicLinkEditorModel::UpdateControls() {
    SPublicLinkControls& c = m_Controls;
    const int perms = m_Item.permissions;
    c.isNew = m_IsNew;
    c.deleteVisible = c.urlVisible = c.shareEnabled = !m_IsNew;
    c.directLinkEnabled = perms > kPermAccess;
    if (!c.directLinkEnabled) m_Link.directLink = false;
    if (m_Link.directLink) {
        c.downloadChecked = true;
        c.downloadEnabled = false;
        c.uploadChecked = c.uploadEnabled = false;
    } else {
        c.uploadEnabled = m_Item.isFolder && perms >= kPermCreate && m_Account.publicUploadEnabled;
        if (!c.uploadEnabled) c.uploadChecked = false;
        c.downloadEnabled = perms > kPermAccess;
    }
    c.downloadTypeEnabled = c.downloadChecked;
    // A folder can always offer PDF while downloads are on; a file only if it is convertible and
    // not a PDF or image already.
    c.pdfTypeEnabled = c.downloadChecked &&
                       (m_Item.isFolder || (IsConvertible(m_Item.path) && !IsPdf(m_Item.path) && !IsImage(m_Item.path)));
    c.protectEnabled = m_Account.publicPasswordEnabled;
    c.passwordVisible = c.protectChecked;
    c.autoExpireEnabled = c.accessCountEnabled = m_Account.publicExpirationEnabled;
    c.durationVisible = c.autoExpireChecked;
    c.accessCountVisible = c.accessCountChecked;
}

// Switching off leaves downloads checked, as they were while the direct link forced them on.
void CPublicLinkEditorModel::SetDirectLink(bool direct) {
    m_Link.directLink = direct && m_Controls.directLinkEnabled;
    if (!direct) m_Controls.downloadChecked = true;
    UpdateControls();
}

void CPublicLinkEditorModel::SetDownloads(bool on) {
    if (m_Controls.downloadEnabled) m_Controls.downloadChecked = on;
    UpdateControls();
}

void CPublicLinkEditorModel::SetPdfDownloads(bool pdf) {
    m_Link.downloadMode = pdf && m_Controls.pdfTypeEnabled ? "P" : "Y";
    UpdateControls();
}

void CPublicLinkEditorModel::SetUpload(bool on) {
    m_Controls.uploadChecked = on && m_Controls.uploadEnabled;
    UpdateControls();
}

// The password is cleared in both directions, so switching protection on starts without one.
void CPublicLinkEditorModel::SetPasswordProtection(bool on) {
    m_Controls.protectChecked = on && m_Controls.protectEnabled;
    m_Link.password.clear();
    UpdateControls();
}

// On failure the previous password and the controls stay as they were. Protection is not switched
// on here, and Apply drops the password while that box is unchecked.
CResult<void> CPublicLinkEditorModel::GeneratePassword() {
    CResult<std::string> password = GenerateLinkPassword();
    if (!password) return password.Error();
    m_Link.password = std::move(*password);
    UpdateControls();
    return {};
}

void CPublicLinkEditorModel::SetAutoExpire(bool on) {
    m_Controls.autoExpireChecked = on && m_Controls.autoExpireEnabled;
    if (m_Controls.autoExpireChecked) m_ExpireAt = AddCalendar(Now(), 0, 1);
    UpdateControls();
}

// Apart from kNoExpiry, a choice only moves the date; it takes effect in Apply while the
// auto-expire box is checked. An unknown index leaves the date alone.
void CPublicLinkEditorModel::SelectDuration(int index) {
    const TSystemTime now = Now();
    switch (index) {
        case kOneDay: m_ExpireAt = AddCalendar(now, 1, 0); break;
        case kSevenDays: m_ExpireAt = AddCalendar(now, 7, 0); break;
        case kOneMonth: m_ExpireAt = AddCalendar(now, 0, 1); break;
        case kTwoMonths: m_ExpireAt = AddCalendar(now, 0, 2); break;
        case kSixMonths: m_ExpireAt = AddCalendar(now, 0, 6); break;
        case kOneYear: m_ExpireAt = AddCalendar(now, 0, 12); break;
        case kNoExpiry:
            m_Controls.autoExpireChecked = false;
            m_ExpireAt = now;
            break;
        default: VLOG(1, "Undefined index of duration: " << index); break;
    }
    UpdateControls();
}

// A past time is accepted here and refused by Apply.
void CPublicLinkEditorModel::SetExpireAt(TSystemTime when) {
    m_ExpireAt = when;
    UpdateControls();
}

void CPublicLinkEditorModel::SetAccessCountLimit(bool on, int32_t count) {
    m_Controls.accessCountChecked = on && m_Controls.accessCountEnabled;
    // A count of 0 (or less) limits nothing: it travels as "no limit".
    m_Link.accessLimit = m_Controls.accessCountChecked && count > 0 ? count : -1;
    UpdateControls();
}

// The expiry is checked before m_Link is touched, so a refusal leaves the link unchanged. The same
// now serves the check and the duration, which therefore cannot come out negative.
CResult<SAgentRequest> CPublicLinkEditorModel::Apply() {
    const TSystemTime now = Now();
    if (m_Controls.autoExpireChecked && (!m_ExpireAt || *m_ExpireAt <= now))
        return SError{"Expiration time must be in future",
                      "Expiration date and time of public link must be set in future.", 0};
    m_Link.expireAt = m_Controls.autoExpireChecked ? m_ExpireAt : std::nullopt;
    m_Link.url = GeneratedLinkPath();
    if (!m_Controls.accessCountChecked) m_Link.accessLimit = -1;
    if (!m_Controls.downloadChecked)
        m_Link.downloadMode = "N";
    else if (m_Link.downloadMode != "P")
        m_Link.downloadMode = "Y";
    m_Link.upload = m_Controls.uploadChecked ? "Y" : "N";
    if (!m_Controls.protectChecked) m_Link.password.clear();

    // Otherwise the time left in milliseconds: an expiry one hour ahead is sent as 3600000.
    long long duration = -2;  // never expires
    if (m_Link.expireAt)
        duration = std::chrono::duration_cast<std::chrono::milliseconds>(*m_Link.expireAt - now).count();
    SAgentRequest request{"1",
                          "sync_request",
                          {{"command", "create-public-link"},
                           {"fileid", m_Item.fileId},
                           {"password", m_Link.password},
                           {"downloadmode", m_Link.downloadMode},
                           {"directlink", m_Link.directLink ? "1" : "0"},
                           {"upload", m_Link.upload},
                           {"duration", std::to_string(duration)},
                           {"expireAccessCount", std::to_string(m_Link.accessLimit)}}};
    // From here on the link counts as existing, so UpdateControls shows the URL and delete and
    // enables sharing.
    m_IsNew = false;
    UpdateControls();
    return request;
}

// The file id alone names the link. The model keeps its state, including m_IsNew.
SAgentRequest CPublicLinkEditorModel::RemoveRequest() const {
    return {"1", "sync_request", {{"command", "remove-public-link"}, {"fileid", m_Item.fileId}}};
}

SAgentRequest CPublicLinkEditorModel::CopiedNotice(const std::string& fileName) const {
    return {"0",
            "show_message",
            {{"title", "Quillfen"},
             {"text", "A link to '" + fileName + "' has been copied to your clipboard"},
             {"timeout", "5"}}};
}

}  // namespace velko::ui
