#pragma once
// An announcement of the service ("announcement" with "json": {"title", "url", "width",
// "height"}). Without a web engine the page is not shown in a window of its own: the tray shows
// a popup titled from "title" whose button opens "url" in the user's browser, and only an https
// address is offered. Sizes have no use then and are ignored.
//
// Any thread; pure functions.
#include <string>

#include "common/base/Result.h"

namespace velko::statusapp::windows {

inline constexpr char kAnnouncementMessageId[] = "announcement";
inline constexpr size_t kMaxAnnouncementJson = 64 * 1024;

struct SAnnouncement {
    std::string title;  // "Announcement" when missing or empty
    std::string url;    // https
    bool operator==(const SAnnouncement&) const = default;
};

// The error's reason is the log line.
CResult<SAnnouncement> ParseAnnouncement(const std::string& json);

}  // namespace velko::statusapp::windows
