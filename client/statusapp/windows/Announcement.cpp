/*
 * Turns an announcement's JSON into a title and an address that a popup can offer, and stops at
 * the first check that fails: size, then syntax, then the address.
 */
#include "client/statusapp/windows/Announcement.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "client/common/ProgramConfig.h"
#include "client/statusapp/windows/DocumentFetch.h"

namespace velko::statusapp::windows {

CResult<SAnnouncement> ParseAnnouncement(const std::string& json) {
    // Tested before parsing, so an oversized text costs no parse. A text of exactly 64 KiB (65536
    // bytes) still passes.
    if (json.size() > kMaxAnnouncementJson) return SError{"announcement", "ERROR: Error parsing JSON: too large", 0};
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return SError{"announcement",
                      "ERROR: Error parsing JSON: " +
                          (error.error != QJsonParseError::NoError ? error.errorString().toStdString()
                                                                   : std::string("not an object")),
                      0};
    const QJsonObject object = document.object();
    SAnnouncement announcement;
    // toString gives an empty string for a missing key and also for a value of another type, so
    // {"title": 5} ends up with the localized default below.
    announcement.title = object.value("title").toString().toStdString();
    if (announcement.title.empty())
        announcement.title = client::LocalizedText("AnnoucementWindow.annoucement", "Announcement");
    announcement.url = object.value("url").toString().toStdString();
    // A missing or non-string "url" is empty by now and is refused here as well.
    if (!IsHttpsAddress(announcement.url))
        return SError{"announcement", "ERROR: the announcement's address is not https: " + UrlForLog(announcement.url), 0};
    return announcement;
}

}  // namespace velko::statusapp::windows
