#pragma once
// Decides which synced files need renditions made by the service (a PDF of an office document,
// a picture) and drops a local rendition that no longer matches its file: a file of a convertible
// type that becomes in sync is marked need-convert and its old rendition removed; a file about to
// be uploaded loses its rendition flags. It also turns content that the put-file command received
// into a new file item or an update of an existing one.
//
// Attached to the engine's client list (for the configuration) and to the items table's (for
// the updates). Engine thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Agent/sync/engine/UpdateEngineClient.h"
#include "Agent/sync/files/ContentReqType.h"
#include "Agent/sync/store/ItemsDb.h"
#include "common/data/InternalDump.h"
#include "common/os/FileSystem.h"

namespace velko::sync {

class CFileContentManager : public CItemsDbClient, public CUpdateEngineClient, public CTarget, private CNoncopyable {
public:
    struct SFilter {
        std::vector<std::string> _Targets;  // extensions without ".", in look-up order
        size_t longest = 0;
    };

    static constexpr const char* kDefaultTargets = "docx,doc,xls,xlsx,ppt,pptx";

    // Where an item's local content of a kind lies; empty when it has none there.
    using ContentPathSource = std::function<std::string(CSyncItem*, const SContentReqType*)>;

    ~CFileContentManager();

    void Initialize(CUpdateEngine* engine) override;
    void Halt() override;
    void OnNotifyWorkerStarted() override;
    void OnNotifyConfig(CSyncConfig* oldConfig, CSyncConfig* newConfig) override;

    void OnItemPreCreate(CSyncItem*, ESyncOperation) override {}
    void OnItemPreUpdate(CSyncItem* item, ESyncOperation operation) override;

    void UpdateConversionTargets(const std::string& list);
    void UpdateConversionTargetsImg(const std::string& list);
    void ProcessItem(CSyncItem* item);
    CSyncItemPtr RequestCreateFileItem(int64_t parentId, const std::string& name, const std::string& contentPath);
    void RequestUpdateFile(int64_t itemId, const std::string& lut, const std::string& contentPath);

    // Without a source of its own an item answers through the storage traits of its project
    // folder (the null traits, which have none, outside every project folder); tests may put
    // their own source in. Engine thread.
    void SetContentPathSource(ContentPathSource source) { m_ContentPath = std::move(source); }

    const SFilter& Filter() const { return m_Filter; }
    const SFilter& FilterImg() const { return m_FilterImg; }
    void InternalDump(CInternalDump& dump) const;

private:
    std::string DisabledTargets() const;
    std::string ContentPath(CSyncItem* item, const SContentReqType* type);
    void Report(int64_t parentId, int64_t itemId, const std::string& contentPath, os::EStatusCode status);

    SFilter m_Filter;
    SFilter m_FilterImg;
    ContentPathSource m_ContentPath;
};

// Fills the filter from a comma-separated list, leaving out the disabled ones (null: none).
void FilterParse(CFileContentManager::SFilter& filter, const std::string& list, const std::string* disabled);
// Whether the name's extension is one of the filter's, compared case-insensitively.
bool FilterMatch(const CFileContentManager::SFilter& filter, const std::string& name);

}  // namespace velko::sync
