/*
 * Defines the concrete sync lists on top of CSyncListFactory: each constructor names its table's
 * columns, and the overrides add what is special to a list. Favorites and public links also keep a
 * flag on the matching local items, both when an entry comes or goes and when an item is created
 * or given another file id. Locks and comments turn user requests into stored commands, recents
 * are merged by position instead of by key, users cache names and ask for a refresh on unknown
 * ids, and projects expire when a change count moves on.
 */
#include "Agent/sync/engine/SyncLists.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Agent/sync/engine/ListsManager.h"
#include "Agent/sync/engine/UpdateEngine.h"
#include "common/base/Logger.h"
#include "platform/clock/Clock.h"

namespace velko::sync {

namespace {

bool IsCommand(const rapidjson::Value& command, const char* name) {
    return command.IsString() && std::string(command.GetString(), command.GetStringLength()) == name;
}

// A file id the integer key column can hold: an integer, or a string of decimal digits.
bool IsFileIdValue(const rapidjson::Value& value) {
    if (value.IsInt64()) return true;
    // Any number of 18 digits fits 64 bits, while some of 19 digits do not. The string "-5" fails,
    // although the integer -5 passes.
    if (!value.IsString() || value.GetStringLength() == 0 || value.GetStringLength() > 18) return false;
    for (rapidjson::SizeType i = 0; i < value.GetStringLength(); ++i)
        if (value.GetString()[i] < '0' || value.GetString()[i] > '9') return false;
    return true;
}

// Accepts only text that strtoll reads to its end. An empty string, trailing characters as in
// "12x" and a value out of range, which sets errno, all give false; errno is cleared first because
// strtoll does not reset it on success.
bool ParseSigned64(const std::string& text, long long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

rapidjson::Value Copy(const rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(value, allocator);
}

}  // namespace

// --- favorites and public links ---

CSyncListMarking::CSyncListMarking(const std::string& name, uint32_t flag, const char* addCommand,
                                   const char* removeCommand, const char* idMember)
    : CSyncListFactory(name, 10800),
      m_Flag(flag),
      m_AddCommand(addCommand),
      m_RemoveCommand(removeCommand),
      m_IdMember(idMember) {}

// The client is added after the base has created the table, because the item callbacks query that
// table through IsMarked.
void CSyncListMarking::Initialize(CUpdateEngine* engine) {
    CSyncListFactory::Initialize(engine);
    engine->ItemsDb().AddClient(this);
}

// Leaves the items database while m_Engine is still set, since the base clears it. A second Halt
// finds no engine and skips this step.
void CSyncListMarking::Halt() {
    if (m_Engine) m_Engine->ItemsDb().RemoveClient(this);
    CSyncListFactory::Halt();
}

CSyncItemPtr CSyncListMarking::FindLocalItem(const std::string& fileId) {
    if (fileId.empty()) return CSyncItemPtr();
    return m_Engine->ItemsDb().FindItemWithFileId(fileId, std::string());
}

// Sets or clears only m_Flag and leaves the other bits alone: with a flag of 4, flags 3 become 7
// when set and 3 again when cleared. An item already in the right state is not written. The
// callbacks before a create or update pass write as false, because the item is about to be stored
// anyway.
void CSyncListMarking::Mark(CSyncItem* item, bool on, bool write) {
    const uint32_t flags = item->content_flags();
    const uint32_t marked = on ? (flags | m_Flag) : (flags & ~m_Flag);
    if (marked == flags) return;
    item->set_content_flags(marked);
    if (write) m_Engine->ItemsDb().Update(item, NO_SYNC_OPERATION);
}

// Turns an add or remove request into a stored command and marks the local item at once, before
// the service has answered. Returning false means the request is not taken over here: another
// command, or an id the key column cannot hold.
bool CSyncListMarking::ProcessOnlineRequest(int requestId, rapidjson::Value& command, rapidjson::Document& request) {
    const bool add = IsCommand(command, m_AddCommand);
    if (!add && !IsCommand(command, m_RemoveCommand)) return false;
    auto id = request.FindMember(m_IdMember);
    // The id becomes the entry's integer key: anything else is left to the service.
    if (id == request.MemberEnd() || !IsFileIdValue(id->value)) return false;
    CSyncItemPtr item = FindLocalItem(json::SrvFileId(id->value));
    rapidjson::Document scratch;
    auto& a = scratch.GetAllocator();
    rapidjson::Value attrs(rapidjson::kObjectType);
    attrs.AddMember("fid", Copy(id->value, a), a);
    rapidjson::Value changes;
    BuildChanges(changes, request, a);
    // An accepted removal deletes the entry. An accepted addition keeps it if the file is known
    // locally and otherwise has the whole list fetched again.
    const EUpdateType type = !add ? UPDATE_REMOVE : item ? UPDATE_KEEP : UPDATE_REFRESH;
    UpdateCommand(requestId, attrs, request, changes, type);
    if (item) Mark(item.Get(), add, true);
    return true;
}

void CSyncListMarking::BuildChanges(rapidjson::Value& changes, const rapidjson::Document&,
                                    rapidjson::Document::AllocatorType&) {
    changes.SetNull();
}

void CSyncListMarking::AddItem(const rapidjson::Value& entry) {
    CSyncListFactory::AddItem(entry);
    auto fid = entry.FindMember("fid");
    if (fid == entry.MemberEnd() || fid->value.IsNull()) return;
    CSyncItemPtr item = FindLocalItem(json::ToString(fid->value));
    if (item) Mark(item.Get(), true, true);
}

void CSyncListMarking::RemoveItem(const rapidjson::Value& entry) {
    CSyncListFactory::RemoveItem(entry);
    auto fid = entry.FindMember("fid");
    if (fid == entry.MemberEnd() || fid->value.IsNull()) return;
    CSyncItemPtr item = FindLocalItem(json::ToString(fid->value));
    if (item) Mark(item.Get(), false, true);
}

// Reads the mark from the table and not from the item, so it also answers for an item that is just
// being created. An entry whose pending command is the removal counts as unmarked, although its
// row stays until the service accepts.
bool CSyncListMarking::IsMarked(const std::string& fileId) {
    long long number = 0;
    if (!m_Engine || !ParseSigned64(fileId, number)) return false;
    rapidjson::Document row;
    rapidjson::Value filter(rapidjson::kObjectType);
    filter.AddMember("fid", static_cast<int64_t>(number), row.GetAllocator());
    if (!FindItem(row, filter)) return false;
    auto cmd = row.FindMember("_cmd");
    if (cmd != row.MemberEnd() && cmd->value.IsObject()) {
        auto payload = cmd->value.FindMember("payload");
        if (payload != cmd->value.MemberEnd() && payload->value.IsObject()) {
            auto command = payload->value.FindMember("command");
            if (command != payload->value.MemberEnd() && IsCommand(command->value, m_RemoveCommand)) return false;
        }
    }
    return true;
}

void CSyncListMarking::OnItemPreCreate(CSyncItem* item, ESyncOperation) {
    if (item->has_srv_file_id() && IsMarked(item->srv_file_id())) Mark(item, true, false);
}

void CSyncListMarking::OnItemPreUpdate(CSyncItem* item, ESyncOperation) {
    // The mark belongs to the file id, so only a changed id needs a new lookup. Losing the id, or
    // getting one that is not in the list, clears the flag.
    if (!item->IsChanged(CSyncItem::COL_SRV_FILE_ID)) return;
    Mark(item, item->has_srv_file_id() && IsMarked(item->srv_file_id()), false);
}

// The strings handed to the base decide which requests ProcessOnlineRequest takes and where it
// finds the id: "itemid" here, "fileid" for public links. fid is the integer key, so CheckListData
// drops entries without it and the second of two alike.
CSyncListFavorites::CSyncListFavorites()
    : CSyncListMarking("favorites", CONTENT_FLAG_FAVORITE, "addfavorite", "removefavorite", "itemid") {
    AddColumn("fid", "integer primary key", LIST_KIND_INTEGER, true);
    AddColumn("par", "text default null", LIST_KIND_JSON);
    AddColumn("typ", "text default null", LIST_KIND_STRING);
    AddColumn("fn", "text default null", LIST_KIND_STRING);
    AddColumn("usr", "integer default null", LIST_KIND_INTEGER);
    AddColumn("cha", "integer default null", LIST_KIND_INTEGER);
    AddColumn("ts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("sz", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lut", "integer default null", LIST_KIND_INTEGER);
    AddColumn("per", "integer default null", LIST_KIND_INTEGER);
    AddColumn("md5", "text default null", LIST_KIND_STRING);
    AddColumn("fav", "integer default null", LIST_KIND_INTEGER);
    AddColumn("link", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lockts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lockusr", "integer default null", LIST_KIND_INTEGER);
    // This column makes HasCommandColumn true, and with it Initialize reloads commands left over
    // from an earlier run.
    AddColumn("_cmd", "text default null", LIST_KIND_JSON);
}

CSyncListPublicLinks::CSyncListPublicLinks()
    : CSyncListMarking("publicLinks", CONTENT_FLAG_LINK, "addlink", "removelink", "fileid") {
    AddColumn("fid", "integer primary key", LIST_KIND_INTEGER, true);
    AddColumn("linkdetails", "text default null", LIST_KIND_JSON);
    AddColumn("par", "text default null", LIST_KIND_JSON);
    AddColumn("typ", "text default null", LIST_KIND_STRING);
    AddColumn("fn", "text default null", LIST_KIND_STRING);
    AddColumn("usr", "integer default null", LIST_KIND_INTEGER);
    AddColumn("cha", "integer default null", LIST_KIND_INTEGER);
    AddColumn("ts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("sz", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lut", "integer default null", LIST_KIND_INTEGER);
    AddColumn("per", "integer default null", LIST_KIND_INTEGER);
    AddColumn("md5", "text default null", LIST_KIND_STRING);
    AddColumn("lockts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lockusr", "integer default null", LIST_KIND_INTEGER);
    AddColumn("fav", "integer default null", LIST_KIND_INTEGER);
    AddColumn("link", "integer default null", LIST_KIND_INTEGER);
    AddColumn("_cmd", "text default null", LIST_KIND_JSON);
}

// Builds the link's row values ahead of the service's answer, renaming the request's members to
// those of linkdetails. With only "password" given, the details are accessCount 0,
// expireAccessCount 0 and pwd.
void CSyncListPublicLinks::BuildChanges(rapidjson::Value& changes, const rapidjson::Document& request,
                                        rapidjson::Document::AllocatorType& a) {
    changes.SetObject();
    rapidjson::Value details(rapidjson::kObjectType);
    auto copyOr0 = [&](const char* from, const char* to) {
        auto it = request.FindMember(from);
        details.AddMember(rapidjson::StringRef(to), it != request.MemberEnd() ? Copy(it->value, a) : rapidjson::Value(0),
                          a);
    };
    auto copyIf = [&](const char* from, const char* to) {
        auto it = request.FindMember(from);
        if (it != request.MemberEnd()) details.AddMember(rapidjson::StringRef(to), Copy(it->value, a), a);
    };
    copyOr0("accesscount", "accessCount");
    copyOr0("expireaccesscount", "expireAccessCount");
    copyIf("directlink", "directLink");
    copyIf("downloadmode", "downloadMode");
    copyIf("expireat", "expireAt");
    copyIf("password", "pwd");
    copyIf("duration", "duration");
    copyIf("upload", "upload");
    changes.AddMember("link", 1, a);
    changes.AddMember("linkdetails", details, a);
}

// Calls the factory's RemoveItem and not that of CSyncListMarking, which would clear the flag in
// any case. The row is gone before HasLink is asked, and the flag is cleared only if that says no.
void CSyncListPublicLinks::RemoveItem(const rapidjson::Value& entry) {
    CSyncListFactory::RemoveItem(entry);
    auto fid = entry.FindMember("fid");
    if (fid == entry.MemberEnd() || !fid->value.IsInt64()) return;
    const std::string fileId = std::to_string(fid->value.GetInt64());
    CSyncItemPtr item = FindLocalItem(fileId);
    if (item && !HasLink(fileId)) Mark(item.Get(), false, true);
}

// --- locks ---

CSyncListLocks::CSyncListLocks() : CSyncListFactory("locks", 10800) {
    AddColumn("fid", "integer primary key", LIST_KIND_INTEGER, true);
    AddColumn("par", "text default null", LIST_KIND_JSON);
    AddColumn("typ", "text default null", LIST_KIND_STRING);
    AddColumn("fn", "text default null", LIST_KIND_STRING);
    AddColumn("usr", "integer default null", LIST_KIND_INTEGER);
    AddColumn("cha", "integer default null", LIST_KIND_INTEGER);
    AddColumn("ts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("sz", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lut", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lockts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("lockusr", "integer default null", LIST_KIND_INTEGER);
    AddColumn("fav", "integer default null", LIST_KIND_INTEGER);
    AddColumn("link", "integer default null", LIST_KIND_INTEGER);
    AddColumn("per", "integer default null", LIST_KIND_INTEGER);
    AddColumn("md5", "text default null", LIST_KIND_STRING);
    AddColumn("_cmd", "text default null", LIST_KIND_JSON);
}

// Locking and unlocking are both settled by fetching the list again, so nothing but the command is
// written to the row meanwhile. A file without a row gets one holding just its fid and _cmd.
bool CSyncListLocks::ProcessOnlineRequest(int requestId, rapidjson::Value& command, rapidjson::Document& request) {
    if (!IsCommand(command, "lockfile") && !IsCommand(command, "unlockfile")) return false;
    auto id = request.FindMember("fileid");
    if (id == request.MemberEnd() || !IsFileIdValue(id->value)) return false;
    rapidjson::Document scratch;
    rapidjson::Value attrs(rapidjson::kObjectType);
    attrs.AddMember("fid", Copy(id->value, scratch.GetAllocator()), scratch.GetAllocator());
    UpdateCommand(requestId, attrs, request, rapidjson::Value(), UPDATE_REFRESH);
    return true;
}

// --- comments ---

CSyncListComments::CSyncListComments() : CSyncListFactory("comments", 10800) {
    m_Definition.extra_clause = "unique (fid, cid)";
    AddColumn("cid", "integer primary key", LIST_KIND_INTEGER, true);
    AddColumn("uid", "integer default null", LIST_KIND_INTEGER);
    AddColumn("fid", "integer default null", LIST_KIND_INTEGER);
    AddColumn("ts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("dl", "integer default null", LIST_KIND_BOOL);
    AddColumn("txt", "text default null", LIST_KIND_STRING);
    AddColumn("_cmd", "text default null", LIST_KIND_JSON);
}

// An added comment needs a row before the service has given it an id, so it is stored under a
// provisional negative cid; a deletion leaves an existing row in place until it is accepted. Both
// use UPDATE_REMOVE, and for additions ProcessOnlineResponse can put the real comment in place of
// the provisional one.
bool CSyncListComments::ProcessOnlineRequest(int requestId, rapidjson::Value& command, rapidjson::Document& request) {
    rapidjson::Document scratch;
    auto& a = scratch.GetAllocator();
    if (IsCommand(command, "addcomment")) {
        auto item = request.FindMember("itemid");
        auto message = request.FindMember("message");
        if (item == request.MemberEnd() || !item->value.IsInt64() || message == request.MemberEnd()) return false;
        // The provisional id is one below the smallest stored cid and at most -1: a minimum of 12
        // gives -1, a minimum of -3 gives -4. Several unanswered comments therefore have different
        // keys.
        long long smallest = CListTable(m_Engine->SyncDb(), m_Definition).Min("cid");
        if (smallest > 0) smallest = 0;
        const int64_t provisional = smallest - 1;
        rapidjson::Value attrs(rapidjson::kObjectType);
        attrs.AddMember("cid", provisional, a);
        attrs.AddMember("fid", Copy(item->value, a), a);
        rapidjson::Value changes(rapidjson::kObjectType);
        changes.AddMember("cid", provisional, a);
        changes.AddMember("fid", Copy(item->value, a), a);
        changes.AddMember("uid", static_cast<int64_t>(m_Engine->Config() ? m_Engine->Config()->UserId() : 0), a);
        changes.AddMember("txt", Copy(message->value, a), a);
        changes.AddMember("ts", static_cast<int64_t>(platform::UnixNow()) * 1000, a);
        changes.AddMember("dl", false, a);
        UpdateCommand(requestId, attrs, request, changes, UPDATE_REMOVE);
        return true;
    }
    if (IsCommand(command, "deletecomment")) {
        auto comment = request.FindMember("commentid");
        if (comment == request.MemberEnd() || !comment->value.IsInt64()) return false;
        rapidjson::Value attrs(rapidjson::kObjectType);
        attrs.AddMember("cid", Copy(comment->value, a), a);
        UpdateCommand(requestId, attrs, request, rapidjson::Value(), UPDATE_REMOVE);
        return true;
    }
    return false;
}

// Exchanges an accepted comment's provisional row for one under the real id, for instance -1 for
// 812, if the file is known locally. In the other accepted cases the base follows UPDATE_REMOVE
// and deletes the row.
void CSyncListComments::ProcessOnlineResponse(rapidjson::Document& item, const rapidjson::Value& cmd, bool success,
                                              rapidjson::Document& response) {
    if (success) {
        auto command = response.FindMember("command");
        auto commentId = response.FindMember("commentid");
        auto itemId = response.FindMember("itemid");
        if (command != response.MemberEnd() && IsCommand(command->value, "addcomment") &&
            commentId != response.MemberEnd() && commentId->value.IsInt64() && itemId != response.MemberEnd()) {
            const std::string fileId = json::SrvFileId(itemId->value);
            if (!fileId.empty() && m_Engine->ItemsDb().FindItemWithFileId(fileId, std::string())) {
                // The old row is reported and removed before cid changes, because both steps need
                // the provisional id to name it.
                Notify(LIST_ENTRY_REMOVED, item);
                RemoveItem(item);
                item["cid"].SetInt64(commentId->value.GetInt64());
                // The service's list may already have brought the comment under its real id.
                rapidjson::Document existing;
                rapidjson::Value filter(rapidjson::kObjectType);
                filter.AddMember("cid", commentId->value.GetInt64(), existing.GetAllocator());
                // Inserting a cid that is already there would break the primary key, so the row is
                // added and reported only if it is missing.
                if (!FindItem(existing, filter)) {
                    AddItem(item);
                    Notify(LIST_ENTRY_ADDED, item);
                }
                // Leaves before the base is called, whose UPDATE_REMOVE would delete the row just
                // added.
                return;
            }
        }
    }
    CSyncListFactory::ProcessOnlineResponse(item, cmd, success, response);
}

// --- recents ---

CSyncListRecents::CSyncListRecents() : CSyncListFactory("recents", 1) {
    AddColumn("id", "integer primary key autoincrement", LIST_KIND_INTEGER, true);
    AddColumn("value", "text not null", LIST_KIND_JSON);
}

// Merges by position, since the entries have no key of their own. Rows and items are compared
// pairwise, then either surplus rows are removed or surplus items added. Stored A, B, C against A,
// X updates the second row and removes the third. A JSON error thrown here ends in ProcessUpdate,
// before the commit.
bool CSyncListRecents::ProcessItems(rapidjson::Value& items) {
    if (!items.IsArray()) throw json::CJsonError("recents items are not an array");
    rapidjson::Document rows(rapidjson::kArrayType);
    {
        CListTableIterator it(m_Engine->SyncDb(), m_Definition, rapidjson::Value(), 0, "id");
        it.FetchToArray(rows);
    }
    auto& a = rows.GetAllocator();
    const rapidjson::SizeType stored = rows.Size(), given = items.Size();
    const rapidjson::SizeType n = std::min(stored, given);
    bool changed = false;
    long long largest = -1;
    for (rapidjson::SizeType i = 0; i < stored; ++i) {
        const rapidjson::Value& id = rows[i]["id"];
        if (id.IsInt64()) largest = std::max(largest, static_cast<long long>(id.GetInt64()));
    }
    // The value column holds JSON text: a string value is written as its JSON text too, or it
    // would read back as text that does not parse.
    auto asStored = [&a](const rapidjson::Value& row) {
        // Works on a copy, because Notify must get the value itself and not its JSON text: the
        // string abc is written with its quotes but reported without them.
        rapidjson::Value copy(row, a);
        const std::string text = json::ToString(row["value"]);
        copy["value"].SetString(text.c_str(), rapidjson::SizeType(text.size()), a);
        return copy;
    };
    for (rapidjson::SizeType i = 0; i < n; ++i) {
        rapidjson::Value& row = rows[i];
        if (row["value"] != items[i]) {
            row["value"].CopyFrom(items[i], a);
            UpdateItem(asStored(row));
            Notify(LIST_ENTRY_UPDATED, row);
            changed = true;
        }
    }
    for (rapidjson::SizeType i = n; i < stored; ++i) {
        RemoveItem(rows[i]);
        Notify(LIST_ENTRY_REMOVED, rows[i]);
        changed = true;
    }
    for (rapidjson::SizeType j = n; j < given; ++j) {
        // Positions are the ids; one already taken by a stored row moves past the largest.
        long long id = j;
        // With stored ids 5 and 6 a third item is at position 2, which is not above 6, so it gets
        // 7. Ids keep growing, and reading by id returns the items in the service's order.
        if (id <= largest) id = largest + 1;
        largest = std::max(largest, id);
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("id", static_cast<int64_t>(id), a);
        entry.AddMember("value", Copy(items[j], a), a);
        AddItem(asStored(entry));
        Notify(LIST_ENTRY_ADDED, entry);
        changed = true;
    }
    return changed;
}

void CSyncListRecents::FindItems(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator,
                                 int limit) {
    result.SetArray();
    CListTableIterator it(m_Engine->SyncDb(), m_Definition, filter, limit, "id");
    while (it.Next()) {
        rapidjson::Value row;
        it.Get(row, allocator);
        result.PushBack(Copy(row["value"], allocator), allocator);
    }
}

bool CSyncListRecents::FindItem(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator) {
    CListTableIterator it(m_Engine->SyncDb(), m_Definition, filter, 1, std::string());
    if (!it.Next()) {
        result.SetNull();
        return false;
    }
    rapidjson::Value row;
    it.Get(row, allocator);
    result.CopyFrom(row["value"], allocator);
    return true;
}

// --- users ---

CSyncListUsers::CSyncListUsers() : CSyncListFactory("users", 10800) {
    AddColumn("id", "integer primary key", LIST_KIND_INTEGER, true);
    AddColumn("nm", "text default null", LIST_KIND_STRING);
    AddColumn("mail", "text default null", LIST_KIND_STRING);
    AddColumn("sta", "text default null", LIST_KIND_STRING);
    AddColumn("tp", "text default null", LIST_KIND_STRING);
}

// An unknown id is noted in m_Missing and asks for a new list only the first time, and only if no
// update is required or pending already. Repeated lookups of a user the service does not list thus
// cause no stream of requests.
bool CSyncListUsers::FindUser(rapidjson::Document& result, long long userId) {
    rapidjson::Value filter(rapidjson::kObjectType);
    filter.AddMember("id", static_cast<int64_t>(userId), result.GetAllocator());
    if (FindItem(result, filter)) return true;
    if (m_Missing.insert(userId).second) {
        VLOG(3, "Added missing user ID " << userId);
        m_LastMissing = platform::UnixNow();
        if (m_State == STATE_UP_TO_DATE) {
            SetUpdateRequired();
            RequestListsUpdate();
        }
    }
    return false;
}

// Looks in the cache first and then in the table; a name not found is cached as empty until the
// next clear. The reference points into m_Cache, so it must not be kept past a later call: a full
// cache, a changed list or Halt clears it.
const std::string& CSyncListUsers::Username(long long userId) {
    static const std::string kNone;
    auto hit = m_Cache.find(userId);
    if (hit != m_Cache.end()) return hit->second;
    if (userId == 0) return kNone;
    if (m_Cache.size() >= kCacheSize) m_Cache.clear();
    std::string& name = m_Cache[userId];
    rapidjson::Document row;
    if (FindUser(row, userId)) {
        auto nm = row.FindMember("nm");
        if (nm != row.MemberEnd() && nm->value.IsString()) name.assign(nm->value.GetString(), nm->value.GetStringLength());
        VLOG(4, "Add user to cache [" << userId << "]: " << name);
    }
    return name;
}

// A changed list may hold new names, so the cache goes. m_Missing stays unless its last addition
// is over 1800 seconds old or it has more than 100 ids; an id still absent from the new list
// therefore does not request the next one at once.
bool CSyncListUsers::ProcessUpdate(rapidjson::Value& update) {
    const bool changed = CSyncListFactory::ProcessUpdate(update);
    if (changed) {
        m_Cache.clear();
        if (!m_Missing.empty() && (platform::UnixNow() - m_LastMissing > 1800 || m_Missing.size() > 100)) {
            VLOG(3, "Cleanup missing users set");
            m_Missing.clear();
        }
    }
    return changed;
}

void CSyncListUsers::Halt() {
    CSyncListFactory::Halt();
    m_Cache.clear();
    m_Missing.clear();
    m_LastMissing = 0;
}

// --- projects ---

CSyncListProjects::CSyncListProjects() : CSyncListFactory("projects", 15) {
    AddColumn("fid", "integer primary key", LIST_KIND_INTEGER, true);
    // Because of "not null", CheckListData refuses the whole snapshot if one project has no pid.
    AddColumn("pid", "integer not null", LIST_KIND_INTEGER);
    AddColumn("typ", "text default null", LIST_KIND_STRING);
    AddColumn("par", "text default null", LIST_KIND_JSON);
    AddColumn("fn", "text default null", LIST_KIND_STRING);
    AddColumn("pth", "text default null", LIST_KIND_STRING);
    AddColumn("usr", "integer default null", LIST_KIND_INTEGER);
    AddColumn("sz", "integer default null", LIST_KIND_INTEGER);
    AddColumn("ts", "integer default null", LIST_KIND_INTEGER);
    AddColumn("per", "integer default null", LIST_KIND_INTEGER);
    AddColumn("totalfiles", "integer default null", LIST_KIND_INTEGER);
    AddColumn("totalfolders", "integer default null", LIST_KIND_INTEGER);
    AddColumn("subscribed", "integer default null", LIST_KIND_STRING);
    AddColumn("outofquota", "integer default null", LIST_KIND_STRING);
    AddColumn("archived", "integer default null", LIST_KIND_STRING);
    AddColumn("fav", "integer default null", LIST_KIND_INTEGER);
    AddColumn("link", "integer default null", LIST_KIND_INTEGER);
}

// Besides its delay the list depends on the change count. The connection is tested here as well,
// as otherwise a moved count would make the list invalid while offline.
bool CSyncListProjects::IsValid() {
    if (!m_Engine || !m_Engine->UpdateScheduler().m_Connected) return true;
    if (m_State != STATE_UP_TO_DATE || m_ChangeCount != CurrentChangeCount()) return false;
    return CSyncListFactory::IsValid();
}

void CSyncListProjects::SetPendingUpdate() {
    // Remembers the count at the time of asking, not of the answer. Asked at 7 with a change to 8
    // on the way, the list ends with 7 and IsValid reports false, so the later change is not
    // missed.
    m_RequestedChangeCount = CurrentChangeCount();
    m_State = STATE_PENDING;
}

void CSyncListProjects::SetUpdateFinished() {
    m_ChangeCount = m_RequestedChangeCount;
    if (m_State == STATE_PENDING) m_State = STATE_UP_TO_DATE;
}

// --- groups ---

CSyncListGroups::CSyncListGroups() : CSyncListFactory("groups", 10800) {
    // Without a _cmd column Initialize loads no commands for this list; it only mirrors the
    // service's data.
    AddColumn("id", "integer primary key", LIST_KIND_INTEGER, true);
    AddColumn("nm", "text default null", LIST_KIND_STRING);
    AddColumn("desc", "text default null", LIST_KIND_STRING);
    AddColumn("parents", "text default null", LIST_KIND_JSON);
    AddColumn("restricted", "integer default 0", LIST_KIND_INTEGER);
}

}  // namespace velko::sync
