/*
 * Keeps the folder tree of one project while the user chooses what to sync, and turns the choice
 * into a subscription request. The constructor asks the agent for the project's subscription
 * points and starts loading at the root; answers return as events and are merged into one tree of
 * items. A folder to be listed waits in m_FetchQueue, moves to m_WaitingForIds when its request is
 * sent, and leaves that list when its listing arrives, which lets the next one go out. The
 * delegate is told as the tree changes, and the result methods read the tree as it then stands.
 */
#include "client/common/projects/BrowseProject.h"

#include <libxml/tree.h>

#include <algorithm>
#include <memory>

#include "client/common/projects/SubscriptionRequest.h"
#include "common/base/Logger.h"
#include "common/contract/AgentEvents.h"
#include "common/data/Xml.h"
#include "common/text/LogText.h"
#include "common/text/Strings.h"

namespace velko::projects {
namespace {

// A missing key reads as empty text, so comparing it with a command name simply fails.
std::string ValueOf(const TAgentEvent& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? std::string() : it->second;
}

bool Contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void Erase(std::vector<std::string>& list, const std::string& id) {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// Empty parts are dropped: "12,,34," gives 12 and 34, and empty text gives no ids. Taking the end
// of the text for the missing last comma lets the last part go the same way as the others and
// moves start past the end, which stops the loop.
std::vector<std::string> SplitIds(const std::string& text) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) ids.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return ids;
}

// The node comes back without a parent, and the caller must attach it: only then is it freed with
// the document.
xmlNodePtr NewItem(const CBrowseProjectItem& item) {
    xmlNodePtr node = xmlNewNode(nullptr, BAD_CAST "item");
    xmlNewProp(node, BAD_CAST "id", BAD_CAST item.itemId().c_str());
    xmlNewProp(node, BAD_CAST "include", BAD_CAST(item.checkFlag() ? "1" : "0"));
    return node;
}

// A child is written when its marker is set (with its own children inside) or its state differs
// from its parent's; otherwise its state follows its parent's.
void SubscribeItem(const CBrowseProjectItem& item, xmlNodePtr element) {
    // Hidden children count too. Subscription points for folders that no listing has brought yet
    // are created as hidden items, and without them the request would lose those choices.
    std::vector<CBrowseProjectItem*> all = item.children();
    std::vector<CBrowseProjectItem*> hidden = item.hiddenChildren();
    all.insert(all.end(), hidden.begin(), hidden.end());
    for (const CBrowseProjectItem* child : all) {
        if (child->showArrow()) {
            xmlNodePtr node = NewItem(*child);
            SubscribeItem(*child, node);
            xmlAddChild(element, node);
        } else if (child->checkFlag() != item.checkFlag()) {
            // Under an included parent, an included child without a marker writes nothing, while
            // an excluded one gives an item with include="0".
            xmlAddChild(element, NewItem(*child));
        }
    }
}

}  // namespace

CBrowseProject::CBrowseProject(IAgentPort& port, IBrowseProjectDelegate& delegate, const CProject& project)
    : m_Port(port),
      m_Delegate(delegate),
      m_Project(project),
      m_ProjectId(project.id()),
      m_Parent(CBrowseProjectItem::initEmptyForProject(project.id(), project.name())) {
    m_Parent->SetOwner(this);
    // Registered before the first request goes out, so that no answer can come ahead of its
    // handler.
    m_Port.RegisterTarget(this, contract::events::kServerResponse,
                          [this](const TAgentEvent& e) { handleServerResponse(e); });
    // The points are asked for first, but the code does not rely on their coming first: a listing
    // updates items that points have created, and a point updates items that a listing has
    // created.
    SendSyncRequest({{"command", "get-partial-subscribe"}, {"project-id", m_ProjectId}});
    fetchDataForItem(*m_Parent);
}

// The registered handler captures this object, so it must be dropped before the members go.
CBrowseProject::~CBrowseProject() { m_Port.UnregisterTarget(this); }

// The requests all go to agent "1" under one event name; the command value tells them, and later
// their answers, apart.
void CBrowseProject::SendSyncRequest(TAgentEvent values) { m_Port.PostAgentEvent("1", "sync_request", values); }

// The answer comes back as a "browse-command" event whose server-command is getFolderSize, and
// ends in HandleFolderSize.
void CBrowseProject::RequestFolderSize(const std::string& folderId) {
    SendSyncRequest({{"command", "get-folder-size"}, {"folderid", folderId}});
}

// --- Fetch queue ------------------------------------------------------------------------------

void CBrowseProject::addToFetchQueue(const std::string& id) {
    // An id that is queued or already asked for is not added again, so a folder has at most one
    // request on its way. The update runs in either case and fills free places.
    if (!Contains(m_FetchQueue, id) && !Contains(m_WaitingForIds, id)) m_FetchQueue.push_back(id);
    updateWaitingForIds();
}

// Moves the ids to the head of the queue in the order given: with a, b, c queued, the ids c, d
// make it c, d, a, b before the update sends from it. An id whose request is already out is
// skipped, and a repeated one counts once.
void CBrowseProject::addWithPriorityToFetchQueueArray(const std::vector<std::string>& ids) {
    std::vector<std::string> front;
    for (const std::string& id : ids) {
        if (Contains(m_WaitingForIds, id) || Contains(front, id)) continue;
        Erase(m_FetchQueue, id);
        front.push_back(id);
    }
    m_FetchQueue.insert(m_FetchQueue.begin(), front.begin(), front.end());
    updateWaitingForIds();
}

// Moves the ids to the tail, in the order given: with a, b, c queued, the id a makes it b, c, a.
// Ids not in the queue are not added, and nothing is sent, since no place has become free.
void CBrowseProject::lowerFetchPriorityArray(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        if (!Contains(m_FetchQueue, id)) continue;
        Erase(m_FetchQueue, id);
        m_FetchQueue.push_back(id);
    }
}

void CBrowseProject::updateWaitingForIds() {
    for (size_t round = 0;
         round < kMaxOutstandingListings && m_WaitingForIds.size() < kMaxOutstandingListings && !m_FetchQueue.empty();
         ++round) {
        // A copy, because the erase on the next line destroys the element.
        std::string id = m_FetchQueue.front();
        m_FetchQueue.erase(m_FetchQueue.begin());
        // Noted as waiting before the request is posted, so that an answer handled during the call
        // would already find it here.
        m_WaitingForIds.push_back(id);
        SendSyncRequest({{"command", "browse-folder"}, {"onlyfolders", "Y"}, {"sparse", "Y"}, {"id", id}});
    }
}

// --- Answers ----------------------------------------------------------------------------------

void CBrowseProject::handleServerResponse(const TAgentEvent& event) {
    // Server responses to other parts of the program arrive here as well; a command without a
    // branch below is ignored.
    const std::string command = ValueOf(event, "command");
    if (command == "get-partial-subscribe") {
        auto result = event.find("result");
        auto payload = event.find("payload");
        if (result == event.end() || payload == event.end() || result->second.empty() || payload->second.empty()) {
            VLOG(1, "ERROR: Wrong response: " << LogText(result == event.end() ? std::string() : result->second));
        } else if (result->second != "1") {
            VLOG(1, "ERROR: result invalid: " << LogText(result->second));
            // The service keeps no list for the project (one not synced here yet): the whole
            // project is the choice, and the tree must not wait for points that never come.
            if (payload->second.rfind("NOT_FOUND", 0) == 0) m_Delegate.subscriptionPointsProcessed();
        } else {
            processSubscriptionPoints(payload->second);
        }
    } else if (command == "browse-command") {
        if (ValueOf(event, "server-command") == "getFolderSize")
            HandleFolderSize(ValueOf(event, "folder-id"), ValueOf(event, "size"));
    } else if (command == "browse-folder") {
        HandleBrowseFolder(ValueOf(event, "payload"));
    }
}

void CBrowseProject::HandleFolderSize(const std::string& folderId, const std::string& sizeText) {
    CBrowseProjectItem* item = m_Parent->childWithItemId(folderId);
    if (!item) {
        VLOG(1, "ERROR: Received calculation for non existing folderId: " << LogText(folderId));
        return;
    }
    const int64_t size = ReadNumber(sizeText);
    // Not available: the calculation has ended all the same, or the label would say
    // "Calculating size..." for good.
    item->setSize(size == kSizeUnknown ? kSizeNotAvailable : size);
    // Must follow setSize, so that the selected size is worked out from the new value.
    item->computeSelectedSize();
    m_Delegate.browseProjectChanged();
}

// Merges one folder listing into the tree. The payload is an object whose first member has the
// folder's id as its name and the folder's record as its value, as in {"7": {"items": [...]}};
// further members are not read.
void CBrowseProject::HandleBrowseFolder(const std::string& payload) {
    rapidjson::Document document;
    if (!json::ParseObject(document, payload) || document.MemberCount() == 0) {
        VLOG(1, "ERROR: Error parsing JSON: " << LogText(payload.substr(0, 200)));
        return;
    }
    const auto& member = *document.MemberBegin();
    const std::string listedId(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& record = member.value;
    if (!record.IsObject()) {
        VLOG(1, "ERROR: Error parsing JSON: record of " << LogText(listedId) << " is no object");
        return;
    }
    const bool isRoot = listedId == m_ProjectId;
    CBrowseProjectItem* target = nullptr;
    if (isRoot) {
        target = m_Parent.get();
        target->setHidden(true);
    } else {
        target = m_Parent->childWithItemId(listedId);
    }
    if (!target) {
        VLOG(1, "ERROR: Item id: " << LogText(listedId) << " not found");
        // The delegate is told even though the tree has not changed, so that it can look at the
        // state again.
        m_Delegate.browseProjectChanged();
        return;
    }
    target->updateWithObject(record);
    auto items = record.FindMember("items");
    if (items != record.MemberEnd() && items->value.IsArray()) {
        for (const rapidjson::Value& child : items->value.GetArray()) {
            if (!child.IsObject()) continue;
            // An entry of typ "fi" is left out of the tree; one whose typ is missing or is no
            // string is kept.
            auto typ = child.FindMember("typ");
            if (typ != child.MemberEnd() && typ->value.IsString() && std::string(typ->value.GetString()) == "fi")
                continue;
            CBrowseProjectItem::TPtr fresh = CBrowseProjectItem::initWithObject(child);
            // Without an id the item could be neither found again nor named in the request.
            if (fresh->itemId().empty()) continue;
            // The item may be there from an earlier listing or from a subscription point that came
            // first. Updating it in place avoids a second item with the same id.
            if (CBrowseProjectItem* existing = target->childWithItemId(fresh->itemId())) {
                existing->updateWithObject(child);
            } else {
                CBrowseProjectItem* added = target->addChild(std::move(fresh));
                // A folder seen for the first time takes its parent's state, so it adds no
                // difference of its own to the request.
                added->setCheckFlag(target->checkFlag(), false);
            }
        }
    }
    target->setChildrenFetched(true);
    target->orderChildrenByName();
    // Gives back the place this listing held and sends the next queued request. An id that was not
    // waiting leaves the list as it is.
    if (!m_WaitingForIds.empty()) {
        Erase(m_WaitingForIds, listedId);
        updateWaitingForIds();
    }
    // A folder with the view-only permission is hidden under its parent and unchecked, so it
    // cannot stay part of the choice. The root has no parent and is left alone.
    auto per = record.FindMember("per");
    if (per != record.MemberEnd() && per->value.IsInt64() && per->value.GetInt64() == kViewOnlyPermission &&
        target->parent()) {
        target->parent()->hideChild(target);
        target->setCheckFlag(0, true);
    }
    m_Delegate.browseProjectChanged();
    // Comes after browseProjectChanged, and for the root only, so the delegate already knows of
    // the new tree when it learns that the root is loaded.
    if (isRoot) m_Delegate.parentLoaded();
}

// Applies the stored choice to the tree. Each include or exclude node names a folder by id: one
// already in the tree is updated, and for another the point and its missing ancestors are created
// as placeholders, which later listings fill in. Nodes of other names are passed over.
void CBrowseProject::processSubscriptionPoints(const std::string& payload) {
    CXmlTree document = CXmlTree::CreateFromString(payload);
    if (!document) {
        VLOG(1, "ERROR: Error parsing subscription points xml: " << LogText(payload.substr(0, 200)));
        return;
    }
    // The last "parameters" of "reply".
    CXmlTree parameters;
    if (document.Name() == "reply") {
        for (CXmlTree n = document.FirstChildNode(); n; n = n.NextNode())
            if (n.Name() == "parameters") parameters = n;
    }
    if (!parameters) {
        VLOG(1, "ERROR: Error parsing parameter in subscription points xml: no reply/parameters");
        // There is nothing to apply, but the delegate must still hear that the points are done, or
        // it would go on waiting for them.
        m_Delegate.subscriptionPointsProcessed();
        return;
    }
    for (CXmlTree node = parameters.FirstChildNode(); node; node = node.NextNode()) {
        const std::string name = node.Name();
        const std::string text = UnescapeString(node.Content());
        if (name == "projectid") {
            if (text == m_ProjectId) continue;
            VLOG(1, "WARNING: Received projectId: " << LogText(text) << " is not active one: " << LogText(m_ProjectId)
                                                    << ". Restarting processing of subscription points");
            break;
        }
        if (name != "include" && name != "exclude") continue;
        const bool include = name == "include";
        const int64_t size = ReadNumber(UnescapeString(node.Attribute("size")));
        if (CBrowseProjectItem* existing = m_Parent->childWithItemId(text)) {
            existing->updateWithSubscriptionPoint(size, include);
            continue;
        }
        CBrowseProjectItem* current = m_Parent.get();
        // Ancestors are listed from the top down: for "12,34", 12 is found or made under the root,
        // then 34 under 12, and the point goes under 34. Without the attribute the point goes
        // directly under the root.
        for (const std::string& ancestor : SplitIds(UnescapeString(node.Attribute("parents")))) {
            CBrowseProjectItem* found = current->childWithItemId(ancestor);
            if (!found) {
                found = current->addChild(CBrowseProjectItem::initHiddenEmptyParentForItemId(ancestor));
                // A made-up ancestor takes the state of the item above it, since the reply says
                // nothing about its own; only the point carries a choice.
                found->setCheckFlag(current->checkFlag(), true);
            }
            current = found;
        }
        if (!current) {
            VLOG(1, "ERROR: can't create parentItem");
            continue;
        }
        CBrowseProjectItem* point =
            current->addChild(CBrowseProjectItem::initHiddenForSubscriptionPoint(text, size, include));
        point->setCheckFlag(point->checkFlag(), false);
    }
    m_Delegate.subscriptionPointsProcessed();
}

// --- Results ----------------------------------------------------------------------------------

std::optional<std::vector<std::string>> CBrowseProject::unsyncedBrowseProjectItemsIds() const {
    std::vector<std::string> ids;
    // No value and an empty list are different answers. When isUnsyncedIds returns false, whatever
    // it has put into ids is dropped.
    if (!m_Parent->isUnsyncedIds(ids)) return std::nullopt;
    return ids;
}

// Writes the choice as XML: a request holding the project, and in it the root item with the items
// that differ nested inside. An included root 7 whose marker is set and whose child 34 is excluded
// gives item 7 with include="1" around item 34 with include="0".
std::string CBrowseProject::subscribeXML() const {
    // Frees the document on return, and with it the nodes attached to it by then.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
    xmlNodePtr request = xmlNewNode(nullptr, BAD_CAST "request");
    xmlDocSetRootElement(doc.get(), request);
    xmlNewProp(request, BAD_CAST "id", BAD_CAST sync::kSubscribeListRequestId);
    xmlNodePtr project = xmlNewChild(request, nullptr, BAD_CAST "project", nullptr);
    xmlNewProp(project, BAD_CAST "id", BAD_CAST m_Parent->itemId().c_str());
    xmlNewProp(project, BAD_CAST "hassource", BAD_CAST(m_Project.shouldUseProjectLoader() ? "true" : "false"));
    // A root neither included nor marked means that nothing is chosen, and the project element
    // stays without items.
    if (m_Parent->checkFlag() || m_Parent->showArrow()) {
        xmlNodePtr root = NewItem(*m_Parent);
        // Without the marker the root's state holds for the whole tree, so its children need not
        // be visited.
        if (m_Parent->showArrow()) SubscribeItem(*m_Parent, root);
        xmlAddChild(project, root);
    }
    xmlChar* bytes = nullptr;
    int length = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &bytes, &length, "UTF-8", 1);
    // Copied before the library's buffer is released with xmlFree. The test on length keeps a
    // negative value from becoming a huge size.
    std::string text(reinterpret_cast<const char*>(bytes), length > 0 ? static_cast<size_t>(length) : 0);
    xmlFree(bytes);
    return text;
}

}  // namespace velko::projects
