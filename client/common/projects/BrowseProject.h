#pragma once
// The selective-sync folder tree of one project: folders listed lazily through the agent (at
// most ten listings outstanding, the window raising or lowering priorities as folders are
// expanded and collapsed), merged with the project's subscription list (the folders the service
// records as included or excluded), with check states, the partial-selection marker, selected
// sizes, size requests and the subscription request document of the choice.
//
// Thread: the programs' main loop only; the port delivers the agent's answers there. The
// delegate and the port must outlive the tree. Items are owned by their parent (the root by the
// CBrowseProject) and never removed, only moved between a parent's visible and hidden children,
// so pointers to items stay valid as long as the tree.
//
// Failure: answers that do not parse or name no known folder are logged and otherwise ignored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/projects/AgentPort.h"
#include "client/common/projects/Project.h"
#include "common/data/Json.h"

namespace velko::projects {

class CBrowseProject;

inline constexpr size_t kMaxOutstandingListings = 10;
inline constexpr int64_t kSizeUnknown = -1;
inline constexpr int64_t kSizeNotAvailable = -2;
// The caller's permission level on a folder that it may only view.
inline constexpr int64_t kViewOnlyPermission = 15;

class CBrowseProjectItem {
public:
    using TPtr = std::unique_ptr<CBrowseProjectItem>;

    // A folder of a browse record ("fn" name, "fid" id, "sz" size).
    static TPtr initWithObject(const rapidjson::Value& record);
    // The root: the project folder, checked.
    static TPtr initEmptyForProject(const std::string& projectId, const std::string& name);
    // A folder known only from the subscription list: hidden, checked when included.
    static TPtr initHiddenForSubscriptionPoint(const std::string& itemId, int64_t size, bool include);
    // A placeholder ancestor of such a folder: hidden, unchecked.
    static TPtr initHiddenEmptyParentForItemId(const std::string& itemId);

    void updateWithObject(const rapidjson::Value& record);
    void updateWithSubscriptionPoint(int64_t size, bool include);
    // Also ends the size calculation of the folder.
    void setSize(int64_t size);
    void setCalculatingSize(bool calculating);
    void setChildrenFetched(bool fetched) { m_ChildrenFetched = fetched; }
    void setShowArrow(bool show) { m_ShowArrow = show; }
    void setHidden(bool hidden) { m_Hidden = hidden; }

    // Into the hidden or the visible children by the child's hidden flag; returns the child.
    CBrowseProjectItem* addChild(TPtr child);
    void hideChild(CBrowseProjectItem* child);
    void unHideChild(CBrowseProjectItem* child);
    // This item when its id matches, else depth first through the visible and then the hidden
    // children; null when absent.
    CBrowseProjectItem* childWithItemId(const std::string& itemId);
    std::vector<CBrowseProjectItem*> children() const;
    std::vector<CBrowseProjectItem*> hiddenChildren() const;
    void orderChildrenByName();
    // The subscription points among the hidden children and in their hidden subtrees.
    std::vector<CBrowseProjectItem*> subscriptionPoints() const;
    CBrowseProjectItem* parent() const { return m_Parent; }

    int checkFlag() const { return m_CheckFlag; }
    void setCheckFlag(int value) { setCheckFlag(value, true); }
    void setCheckFlag(int value, bool children) { setCheckFlag(value, children, false); }
    // With init, a subscription point keeps its state; without, unchecking a checked folder
    // marks it unsynced and checking clears the mark.
    void setCheckFlag(int value, bool children, bool init);
    void subscribeAllChildren(bool subscribe, bool init);
    void computeArrow();
    void computeSelectedSize();
    // Depth first through the visible children: the unsynced folders' ids (an unsynced folder
    // answers its own id only). True when any was found.
    bool isUnsyncedIds(std::vector<std::string>& ids) const;

    std::string labelText() const;
    const std::string& name() const { return m_Name; }
    const std::string& itemId() const { return m_ItemId; }
    // The size; when unknown, asks the agent for it and answers 0 meanwhile.
    int64_t size();
    int64_t storedSize() const { return m_Size; }
    int64_t selectedSize() const { return m_SelectedSize; }
    bool isCalculatingSize() const { return m_CalculatingSize; }
    bool isChildrenFetched() const { return m_ChildrenFetched; }
    bool showArrow() const { return m_ShowArrow; }
    bool isHidden() const { return m_Hidden; }
    bool isSubscriptionPoint() const { return m_SubscriptionPoint; }
    bool isUnsynced() const { return m_Unsynced; }
    void requestSizeCalculation();

private:
    friend class CBrowseProject;
    CBrowseProjectItem() = default;
    std::vector<TPtr>* ListHolding(const CBrowseProjectItem* child);
    void SetOwner(CBrowseProject* owner);

    CBrowseProject* m_Owner = nullptr;
    CBrowseProjectItem* m_Parent = nullptr;
    std::vector<TPtr> m_Children;
    std::vector<TPtr> m_HiddenChildren;
    std::string m_Name;
    std::string m_ItemId;
    int m_CheckFlag = 0;
    bool m_Unsynced = false;
    int64_t m_Size = kSizeUnknown;
    int64_t m_SelectedSize = 0;
    bool m_CalculatingSize = false;
    bool m_ChildrenFetched = false;
    bool m_ShowArrow = false;
    bool m_Hidden = false;
    bool m_SubscriptionPoint = false;
};

class IBrowseProjectDelegate {
public:
    virtual ~IBrowseProjectDelegate() = default;
    virtual void browseProjectChanged() = 0;
    virtual void parentLoaded() = 0;
    virtual void subscriptionPointsProcessed() = 0;
};

class CBrowseProject {
public:
    // Registers for "server_response", asks agent "1" for the project's subscription list and
    // queues the root folder for listing.
    CBrowseProject(IAgentPort& port, IBrowseProjectDelegate& delegate, const CProject& project);
    ~CBrowseProject();
    CBrowseProject(const CBrowseProject&) = delete;
    CBrowseProject& operator=(const CBrowseProject&) = delete;

    const std::string& projectId() const { return m_ProjectId; }
    const CProject& project() const { return m_Project; }
    CBrowseProjectItem* parent() const { return m_Parent.get(); }

    // The subscription request document of the current selection (UTF-8, pretty printed).
    std::string subscribeXML() const;
    std::optional<std::vector<std::string>> unsyncedBrowseProjectItemsIds() const;

    void addWithPriorityToFetchQueueArray(const std::vector<std::string>& ids);
    void lowerFetchPriorityArray(const std::vector<std::string>& ids);
    void addToFetchQueue(const std::string& id);
    void fetchDataForItem(const CBrowseProjectItem& item) { addToFetchQueue(item.itemId()); }
    void updateWaitingForIds();
    void processSubscriptionPoints(const std::string& payload);
    void handleServerResponse(const TAgentEvent& event);

    const std::vector<std::string>& waitingForIds() const { return m_WaitingForIds; }
    const std::vector<std::string>& fetchQueue() const { return m_FetchQueue; }

private:
    friend class CBrowseProjectItem;
    void RequestFolderSize(const std::string& folderId);
    void HandleBrowseFolder(const std::string& payload);
    void HandleFolderSize(const std::string& folderId, const std::string& size);
    void SendSyncRequest(TAgentEvent values);

    IAgentPort& m_Port;
    IBrowseProjectDelegate& m_Delegate;
    CProject m_Project;
    std::string m_ProjectId;
    CBrowseProjectItem::TPtr m_Parent;
    std::vector<std::string> m_WaitingForIds;
    std::vector<std::string> m_FetchQueue;
};

}  // namespace velko::projects
