#pragma once
// The eight sync lists the service keeps per account. Favorites and public links also mark the
// local items they name (content flags 0x10 and 0x8) and keep the marks right as items change;
// comments get provisional negative ids until the service gives the real one; recents are an
// ordered list of plain values; users answer name look-ups from a small cache and ask for the
// list again when a user is missing; the projects list goes stale whenever the project manager
// counts a change.
//
// Engine thread only, like their base.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "Agent/sync/engine/SyncListFactory.h"
#include "Agent/sync/store/ItemsDb.h"

namespace velko::sync {

// Favorites and public links: entries keyed by "fid" that mark the local item of that file id.
class CSyncListMarking : public CSyncListFactory, public CItemsDbClient {
public:
    void Initialize(CUpdateEngine* engine) override;
    void Halt() override;
    void AddItem(const rapidjson::Value& entry) override;
    void RemoveItem(const rapidjson::Value& entry) override;
    bool ProcessOnlineRequest(int requestId, rapidjson::Value& command, rapidjson::Document& request) override;
    void OnItemPreCreate(CSyncItem* item, ESyncOperation operation) override;
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override;

    // Whether the file id has an entry whose pending command does not remove it.
    bool IsMarked(const std::string& fileId);

protected:
    CSyncListMarking(const std::string& name, uint32_t flag, const char* addCommand, const char* removeCommand,
                     const char* idMember);
    // The changes written onto the entry by a command (null for none).
    virtual void BuildChanges(rapidjson::Value& changes, const rapidjson::Document& request,
                              rapidjson::Document::AllocatorType& allocator);
    // Sets or clears the flag on the item and writes it when that changes it.
    void Mark(CSyncItem* item, bool on, bool write);
    CSyncItemPtr FindLocalItem(const std::string& fileId);

private:
    uint32_t m_Flag;
    const char* m_AddCommand;
    const char* m_RemoveCommand;
    const char* m_IdMember;
};

class CSyncListFavorites : public CSyncListMarking {
public:
    CSyncListFavorites();
    bool IsFavorited(const std::string& fileId) { return IsMarked(fileId); }
};

class CSyncListPublicLinks : public CSyncListMarking {
public:
    CSyncListPublicLinks();
    bool HasLink(const std::string& fileId) { return IsMarked(fileId); }
    void RemoveItem(const rapidjson::Value& entry) override;

protected:
    void BuildChanges(rapidjson::Value& changes, const rapidjson::Document& request,
                      rapidjson::Document::AllocatorType& allocator) override;
};

class CSyncListLocks : public CSyncListFactory {
public:
    CSyncListLocks();
    bool ProcessOnlineRequest(int requestId, rapidjson::Value& command, rapidjson::Document& request) override;
};

class CSyncListComments : public CSyncListFactory {
public:
    CSyncListComments();
    bool ProcessOnlineRequest(int requestId, rapidjson::Value& command, rapidjson::Document& request) override;
    void ProcessOnlineResponse(rapidjson::Document& item, const rapidjson::Value& cmd, bool success,
                               rapidjson::Document& response) override;
};

class CSyncListRecents : public CSyncListFactory {
public:
    CSyncListRecents();
    bool ProcessItems(rapidjson::Value& items) override;
    void FindItems(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator, int limit) override;
    bool FindItem(rapidjson::Value& result, const rapidjson::Value& filter, Allocator& allocator) override;
    using CSyncListFactory::FindItem;
    using CSyncListFactory::FindItems;

protected:
    bool EntriesAreObjects() const override { return false; }
};

class CSyncListUsers : public CSyncListFactory {
public:
    static constexpr size_t kCacheSize = 50;
    CSyncListUsers();
    void Halt() override;
    bool ProcessUpdate(rapidjson::Value& update) override;
    bool FindUser(rapidjson::Document& result, long long userId);
    // A reference into the cache, valid until the cache is next emptied.
    const std::string& Username(long long userId);
    size_t MissingCount() const { return m_Missing.size(); }

private:
    std::map<long long, std::string> m_Cache;
    std::set<long long> m_Missing;
    time_t m_LastMissing = 0;
};

class CSyncListProjects : public CSyncListFactory {
public:
    CSyncListProjects();
    bool IsValid() override;
    void SetPendingUpdate() override;
    void SetUpdateFinished() override;
    // Where the project manager's change count is read; 0 until one is given.
    void SetChangeCountSource(std::function<int32_t()> source) { m_ChangeCountSource = std::move(source); }

private:
    int32_t CurrentChangeCount() const { return m_ChangeCountSource ? m_ChangeCountSource() : 0; }

    int32_t m_ChangeCount = 0;
    int32_t m_RequestedChangeCount = 0;
    std::function<int32_t()> m_ChangeCountSource;
};

class CSyncListGroups : public CSyncListFactory {
public:
    CSyncListGroups();
};

}  // namespace velko::sync
