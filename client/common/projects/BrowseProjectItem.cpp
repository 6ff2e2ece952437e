/*
 * Folder nodes of the selective-sync tree, with a check state, a marker for a mixed selection
 * below and a selected size. A change of check state runs down through visible and hidden
 * children, then the marker and the selected size are recomputed from the item up to the root. The
 * marker has to come first, because it decides how the size is summed. Reading a size that is
 * still unknown asks the tree's owner for it, so recomputing a sum can post requests.
 */
#include <strings.h>

#include <algorithm>

#include "client/common/Formatting.h"
#include "client/common/ProgramConfig.h"
#include "client/common/projects/BrowseProject.h"

namespace velko::projects {
namespace {

// The same id may come as a number or as text; both end as the same string, so 11 and "11" match
// the same folder. A missing member or another type gives an empty id.
std::string IdText(const rapidjson::Value& record, const char* key) {
    auto it = record.FindMember(key);
    if (it == record.MemberEnd()) return std::string();
    const rapidjson::Value& v = it->value;
    if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
    if (v.IsInt64()) return std::to_string(v.GetInt64());
    if (v.IsUint64()) return std::to_string(v.GetUint64());
    return std::string();
}

// Text is parsed by ReadNumber and a double loses its fraction. Null, and an integer too large for
// int64_t, end at the caller's fallback.
int64_t NumberOf(const rapidjson::Value& record, const char* key, int64_t missing) {
    auto it = record.FindMember(key);
    if (it == record.MemberEnd()) return missing;
    const rapidjson::Value& v = it->value;
    if (v.IsInt64()) return v.GetInt64();
    if (v.IsString()) return ReadNumber(std::string(v.GetString(), v.GetStringLength()));
    if (v.IsDouble()) return static_cast<int64_t>(v.GetDouble());
    return missing;
}

std::string NameOf(const rapidjson::Value& record) {
    auto it = record.FindMember("fn");
    if (it == record.MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Sizes that are not known count as nothing in a sum.
int64_t Known(int64_t size) { return size < 0 ? 0 : size; }

}  // namespace

CBrowseProjectItem::TPtr CBrowseProjectItem::initWithObject(const rapidjson::Value& record) {
    TPtr item(new CBrowseProjectItem());
    if (record.IsObject()) {
        item->m_Name = NameOf(record);
        item->m_ItemId = IdText(record, "fid");
        item->m_Size = NumberOf(record, "sz", kSizeUnknown);
    }
    return item;
}

CBrowseProjectItem::TPtr CBrowseProjectItem::initEmptyForProject(const std::string& projectId,
                                                                 const std::string& name) {
    TPtr item(new CBrowseProjectItem());
    item->m_ItemId = projectId;
    item->m_Name = name;
    item->m_CheckFlag = 1;
    return item;
}

CBrowseProjectItem::TPtr CBrowseProjectItem::initHiddenForSubscriptionPoint(const std::string& itemId, int64_t size,
                                                                            bool include) {
    TPtr item(new CBrowseProjectItem());
    item->m_ItemId = itemId;
    item->m_Size = size;
    // The state goes straight into the field and not through setCheckFlag, so an excluded folder
    // gets no unsynced mark.
    item->m_CheckFlag = include ? 1 : 0;
    item->m_Hidden = true;
    item->m_SubscriptionPoint = true;
    return item;
}

CBrowseProjectItem::TPtr CBrowseProjectItem::initHiddenEmptyParentForItemId(const std::string& itemId) {
    TPtr item(new CBrowseProjectItem());
    item->m_ItemId = itemId;
    item->m_Hidden = true;
    return item;
}

void CBrowseProjectItem::SetOwner(CBrowseProject* owner) {
    m_Owner = owner;
    for (const auto* list : {&m_Children, &m_HiddenChildren})
        for (const TPtr& c : *list) c->SetOwner(owner);
}

void CBrowseProjectItem::updateWithObject(const rapidjson::Value& record) {
    if (!record.IsObject()) return;
    // The check flag is left alone here, so a folder recorded as excluded stays unchecked when its
    // listing reveals it.
    if (m_Hidden) {
        m_Name = NameOf(record);
        m_Size = NumberOf(record, "sz", kSizeUnknown);
        m_Hidden = false;
        m_SubscriptionPoint = false;
        if (m_Parent) m_Parent->unHideChild(this);
    } else if (m_Size == kSizeUnknown) {
        // A size already stored is kept, including kSizeNotAvailable.
        m_Size = NumberOf(record, "sz", kSizeUnknown);
        setCalculatingSize(false);
    }
    computeSelectedSize();
}

void CBrowseProjectItem::updateWithSubscriptionPoint(int64_t size, bool include) {
    setSize(size);
    // The state has to be set before the flag below: with init, setCheckFlag returns at once for a
    // subscription point. An item that already is one therefore gets the new size but keeps its
    // state.
    setCheckFlag(include ? 1 : 0, true, true);
    m_SubscriptionPoint = true;
    computeSelectedSize();
}

void CBrowseProjectItem::setSize(int64_t size) {
    m_Size = size;
    setCalculatingSize(false);
}

// Setting marks the item and its ancestors. Clearing stops at an item with a visible child still
// calculating: with 11 and 12 both pending, the answer for 11 leaves their parent set until 12 is
// answered.
void CBrowseProjectItem::setCalculatingSize(bool calculating) {
    if (calculating) {
        for (CBrowseProjectItem* i = this; i; i = i->m_Parent) i->m_CalculatingSize = true;
        return;
    }
    for (const TPtr& c : m_Children)
        if (c->m_CalculatingSize) return;
    m_CalculatingSize = false;
    if (m_Parent) m_Parent->setCalculatingSize(false);
}

std::vector<CBrowseProjectItem::TPtr>* CBrowseProjectItem::ListHolding(const CBrowseProjectItem* child) {
    for (auto* list : {&m_Children, &m_HiddenChildren})
        for (const TPtr& c : *list)
            if (c.get() == child) return list;
    return nullptr;
}

// Neither the marker nor the sizes of the parent are recomputed by adding a child.
CBrowseProjectItem* CBrowseProjectItem::addChild(TPtr child) {
    child->m_Parent = this;
    child->SetOwner(m_Owner);
    CBrowseProjectItem* raw = child.get();
    (child->m_Hidden ? m_HiddenChildren : m_Children).push_back(std::move(child));
    return raw;
}

void CBrowseProjectItem::hideChild(CBrowseProjectItem* child) {
    if (ListHolding(child) != &m_Children) return;
    auto it = std::find_if(m_Children.begin(), m_Children.end(), [&](const TPtr& c) { return c.get() == child; });
    // Moved out before the erase, which then removes an empty slot; erasing first would destroy
    // the item and its subtree.
    m_HiddenChildren.push_back(std::move(*it));
    m_Children.erase(it);
    child->m_Hidden = true;
}

void CBrowseProjectItem::unHideChild(CBrowseProjectItem* child) {
    if (ListHolding(child) != &m_HiddenChildren) return;
    auto it = std::find_if(m_HiddenChildren.begin(), m_HiddenChildren.end(),
                           [&](const TPtr& c) { return c.get() == child; });
    // Goes to the end of the visible children, so name order needs a new orderChildrenByName.
    m_Children.push_back(std::move(*it));
    m_HiddenChildren.erase(it);
    child->m_Hidden = false;
}

CBrowseProjectItem* CBrowseProjectItem::childWithItemId(const std::string& itemId) {
    if (m_ItemId == itemId) return this;
    for (const auto* list : {&m_Children, &m_HiddenChildren})
        for (const TPtr& c : *list)
            if (CBrowseProjectItem* found = c->childWithItemId(itemId)) return found;
    return nullptr;
}

std::vector<CBrowseProjectItem*> CBrowseProjectItem::children() const {
    std::vector<CBrowseProjectItem*> out;
    for (const TPtr& c : m_Children) out.push_back(c.get());
    return out;
}

std::vector<CBrowseProjectItem*> CBrowseProjectItem::hiddenChildren() const {
    std::vector<CBrowseProjectItem*> out;
    for (const TPtr& c : m_HiddenChildren) out.push_back(c.get());
    return out;
}

void CBrowseProjectItem::orderChildrenByName() {
    std::stable_sort(m_Children.begin(), m_Children.end(), [](const TPtr& a, const TPtr& b) {
        return strcasecmp(a->m_Name.c_str(), b->m_Name.c_str()) < 0;
    });
}

std::vector<CBrowseProjectItem*> CBrowseProjectItem::subscriptionPoints() const {
    std::vector<CBrowseProjectItem*> out;
    for (const TPtr& c : m_HiddenChildren) {
        if (c->m_SubscriptionPoint) out.push_back(c.get());
        // The search goes on below a point, as points nest: an excluded 11 with an included 111
        // inside yields both.
        std::vector<CBrowseProjectItem*> below = c->subscriptionPoints();
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

void CBrowseProjectItem::setCheckFlag(int value, bool children, bool init) {
    if (init && m_SubscriptionPoint) return;
    if (!init) {
        if (value == 0 && m_CheckFlag == 1) m_Unsynced = true;
        else if (value != 0) m_Unsynced = false;
    }
    // Set before the children, since a child's change makes this item compare its own flag with
    // theirs.
    m_CheckFlag = value;
    if (children) {
        for (const auto* list : {&m_Children, &m_HiddenChildren})
            for (const TPtr& c : *list) c->setCheckFlag(value != 0 ? 1 : 0, true, init);
    }
    computeArrow();
    computeSelectedSize();
}

void CBrowseProjectItem::subscribeAllChildren(bool subscribe, bool init) {
    for (const auto* list : {&m_Children, &m_HiddenChildren})
        for (const TPtr& c : *list) c->setCheckFlag(subscribe ? 1 : 0, true, init);
}

void CBrowseProjectItem::computeArrow() {
    // The marker shows when a child is marked or differs from this item's state. Hidden children
    // count too, so an excluded folder not yet listed marks its checked ancestors. Without
    // children the marker stays as it was.
    if (!m_Children.empty() || !m_HiddenChildren.empty()) {
        bool marker = false;
        for (const auto* list : {&m_Children, &m_HiddenChildren})
            for (const TPtr& c : *list)
                if (c->m_ShowArrow || c->m_CheckFlag != m_CheckFlag) marker = true;
        m_ShowArrow = marker;
    }
    if (m_Parent) m_Parent->computeArrow();
}

void CBrowseProjectItem::computeSelectedSize() {
    if (!m_ShowArrow) {
        m_SelectedSize = m_CheckFlag ? size() : 0;
    } else {
        const std::vector<CBrowseProjectItem*> points = subscriptionPoints();
        // A listed folder, or one without points, is summed from its visible children; the others
        // from their points.
        if (m_ChildrenFetched || points.empty()) {
            int64_t selected = 0, childrenSize = 0;
            for (const TPtr& c : m_Children) {
                if (c->m_CheckFlag || c->m_ShowArrow) selected += Known(c->m_SelectedSize);
                childrenSize += Known(c->m_Size);
            }
            // What the children do not cover are files directly inside: 1000 with children of 200
            // and 300 leaves 500. Bounded at zero, as the children may add up to more than this
            // folder's size, which counts as 0 while unknown.
            if (m_CheckFlag) selected += std::max<int64_t>(0, Known(size()) - childrenSize);
            m_SelectedSize = selected;
        } else {
            // Size 1000 with 200 excluded and 50 included below gives 850; an unchecked folder
            // starts from zero and gains the included points.
            int64_t selected = m_CheckFlag ? Known(size()) : 0;
            for (const CBrowseProjectItem* p : points)
                selected += p->m_CheckFlag ? Known(p->m_Size) : -Known(p->m_Size);
            m_SelectedSize = std::max<int64_t>(0, selected);
        }
    }
    if (m_Parent) m_Parent->computeSelectedSize();
}

bool CBrowseProjectItem::isUnsyncedIds(std::vector<std::string>& ids) const {
    if (m_Unsynced) {
        ids.push_back(m_ItemId);
        return true;
    }
    bool found = false;
    // The call stands before found, or the short circuit would skip the remaining children after
    // the first hit.
    for (const TPtr& c : m_Children) found = c->isUnsyncedIds(ids) || found;
    return found;
}

std::string CBrowseProjectItem::labelText() const {
    if (!m_CheckFlag && !m_ShowArrow) return m_Name;
    std::string detail;
    if (m_CalculatingSize) detail = client::LocalizedText("PartialSubscription.CalculatingSize", "Calculating size...");
    else if (m_SelectedSize == kSizeNotAvailable) detail = client::LocalizedText("PartialSubscription.NotAvailable", "N/A");
    else detail = client::FileSizeString(m_SelectedSize);
    return m_Name + " (" + detail + ")";
}

int64_t CBrowseProjectItem::size() {
    if (m_Size == kSizeUnknown) {
        requestSizeCalculation();
        return 0;
    }
    return m_Size;
}

// The flag blocks a second request until it is cleared, and because it spreads to the ancestors,
// an ancestor of unknown size does not ask either while it is set.
void CBrowseProjectItem::requestSizeCalculation() {
    // An item outside a tree has nobody to ask.
    if (m_CalculatingSize || !m_Owner) return;
    setCalculatingSize(true);
    m_Owner->RequestFolderSize(m_ItemId);
}

}  // namespace velko::projects
