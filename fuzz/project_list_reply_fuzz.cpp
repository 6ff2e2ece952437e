// The service's project list (the answer to cl_sync_req_projects) through the agent's reader,
// without an engine (no local look-up). Whatever the text, a read that succeeds gives entries
// that keep what the reader promises: Known equals Subscribed, Partial only for a subscribed
// project, nothing local, SyncedSize -1, and the accept mode a number's text. Each entry written
// back as the service writes it (names escaped, milliseconds, "Y") reads back the same.
#include <string>

#include "Agent/sync/commands/RequestProjectsCommand.h"
#include "common/text/Strings.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

// Builds the reply text that the second ParseResponse call reads, so every field the entry
// function compares has to be written here. A field left out would come back as the reader's
// default and fail the comparison.
std::string Written(const sync::SProjectListResponse& response) {
    // The accept mode goes in unescaped, which holds because CheckEntries has already shown it to
    // be empty or a plain number.
    std::string body = "<request><parameters><syncacceptmode>" + response.m_AcceptMode + "</syncacceptmode>";
    int index = 0;
    for (const sync::SProjectInfo& p : response.m_Projects) {
        // The quotes are part of the returned text, so callers append it straight after the equals
        // sign.
        auto yes = [](bool b) { return b ? "\"Y\"" : "\"N\""; };
        // Ids are made up from the position (p0, p1, ...) and not taken from the entry, so they
        // are distinct, and the ids are not compared afterwards. A LastModified of 5 is written as
        // 5000 and has to read back as 5.
        body += "<project id=\"p" + std::to_string(index++) + "\" name=\"" + EscapeString(p.Name) + "\" owner=\"" +
                EscapeString(p.Owner) + "\" encryptedmessage=\"" + EscapeString(p.EncryptedMessage) +
                "\" owneruserid=\"" + std::to_string(p.OwnerId) + "\" lastmodified=\"" +
                std::to_string(static_cast<long long>(p.LastModified) * 1000) + "\" totalsize=\"" +
                std::to_string(p.TotalSize) + "\" totalfiles=\"" + std::to_string(p.TotalFiles) +
                "\" totalfolders=\"" + std::to_string(p.TotalFolders) + "\" permissions=\"" +
                std::to_string(int(p.Permissions)) + "\" subscribing=" + yes(p.Subscribed) +
                " outofquota=" + yes(p.OutOfQuota) + " archived=" + yes(p.Archived) + " fullshare=" + yes(p.FullShare) +
                ">" + (p.Partial ? "<partials><partial/></partials>" : "") + "</project>";
    }
    return body + "</parameters></request>";
}

void CheckEntries(const sync::SProjectListResponse& response) {
    // An empty mode is allowed and must skip the conversion, since std::stoll throws on empty
    // text.
    if (!response.m_AcceptMode.empty()) {
        const std::string& mode = response.m_AcceptMode;
        // Only the canonical spelling passes: "7" gives "7" again, while "07" or "+7" would also
        // give "7" and differ.
        VELKO_FUZZ_CHECK(std::to_string(std::stoll(mode)) == mode);
    }
    for (const sync::SProjectInfo& p : response.m_Projects) {
        VELKO_FUZZ_CHECK(p.Known == p.Subscribed);
        VELKO_FUZZ_CHECK(!p.Partial || p.Subscribed);
        VELKO_FUZZ_CHECK(p.ItemId == 0 && p.RootId == 0 && p.LocalPath.empty() && !p.External);
        VELKO_FUZZ_CHECK(p.SyncedSize == -1 && p.SyncedFiles == 0 && !p.PublicLink && !p.Favorite);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::CDroppingLogger logger;
    const std::string text(reinterpret_cast<const char*>(data), size);
    sync::SProjectListResponse response;
    // A refused text ends the run here, so nothing is demanded of what the response then holds.
    if (!sync::CRequestProjectsCommand::ParseResponse(nullptr, response, text)) return 0;
    CheckEntries(response);

    sync::SProjectListResponse again;
    VELKO_FUZZ_CHECK(sync::CRequestProjectsCommand::ParseResponse(nullptr, again, Written(response)));
    // An empty mode is written as an empty element, which the reader turns into "0"; any other
    // mode must return unchanged.
    VELKO_FUZZ_CHECK(again.m_AcceptMode == (response.m_AcceptMode.empty() ? "0" : response.m_AcceptMode));
    VELKO_FUZZ_CHECK(again.m_Projects.size() == response.m_Projects.size());
    // Bounding by both sizes keeps the index valid in either list.
    for (size_t i = 0; i < response.m_Projects.size() && i < again.m_Projects.size(); ++i) {
        const sync::SProjectInfo& a = response.m_Projects[i];
        const sync::SProjectInfo& b = again.m_Projects[i];
        VELKO_FUZZ_CHECK(a.Name == b.Name && a.Owner == b.Owner && a.EncryptedMessage == b.EncryptedMessage);
        VELKO_FUZZ_CHECK(a.OwnerId == b.OwnerId && a.LastModified == b.LastModified && a.TotalSize == b.TotalSize);
        VELKO_FUZZ_CHECK(a.TotalFiles == b.TotalFiles && a.TotalFolders == b.TotalFolders);
        VELKO_FUZZ_CHECK(a.Permissions == b.Permissions && a.Subscribed == b.Subscribed);
        VELKO_FUZZ_CHECK(a.OutOfQuota == b.OutOfQuota && a.Archived == b.Archived && a.FullShare == b.FullShare);
        // Only the presence of partials survives the round trip: Written puts in one empty partial
        // element, whatever the input listed.
        VELKO_FUZZ_CHECK(a.Partial == b.Partial);
    }
    return 0;
}
