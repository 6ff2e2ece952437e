// Random sequences of local events (create, write, rename, move, delete, a file replaced by a
// folder) applied through the local update, checked after every event against a model of the
// tree: every entry on "disk" has exactly one named row of its kind, dirty for its upload or
// creation, with its parent, name, size and mtime; every other row has vanished; no two named
// rows of a folder share a name; every row reaches the project folder through its parents.
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Agent/sync/update/testing/LocalUpdateFixture.h"

namespace velko::sync {
namespace {

using testing::CLocalUpdateFixture;

// Each round draws one of six events in Step, which calls the local update and edits m_Model to
// match, and Check then reads the sync_items table back and compares it with the model. The id of
// the row that the update returns is the model's key, so a later event on an entry loads its row
// by that id. One seeded generator makes the choices and m_Trace records the events carried out,
// so a failure names its seed and the events that led to it. The test body runs a sequence per
// seed and empties the project in between, since model and table must start out equal.
struct SNode {
    long long parent;
    std::string name;
    bool folder;
    int64_t mtime;
    int64_t size;
};

class LocalEventsTest : public CLocalUpdateFixture {
protected:
    // Engine thread. The model: row id → entry, for every entry on "disk" (the project folder
    // itself is not in it).
    std::map<long long, SNode> m_Model;
    // Every random choice draws from this one generator, so adding, removing or reordering a draw
    // changes all later events of a seed.
    std::mt19937 m_Random;
    // Grows by one for each create, write and replacement and is not reset between seeds, so a
    // write changes the mtime even when it draws the size the file already had. A moved file keeps
    // its mtime.
    int64_t m_Clock = 100;
    std::ostringstream m_Trace;

    // The list must not be empty: size() - 1 would wrap around to the largest size_t. The result
    // refers into the list, so a caller that passes a temporary has to copy it within the same
    // statement.
    template <class T>
    const T& Pick(const std::vector<T>& values) {
        return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(m_Random)];
    }
    // Draws 0 to 99, so Chance(30) holds for the 30 values 0 to 29.
    bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(m_Random) < percent; }

    CDirectoryEntry Entry(const SNode& node) {
        CDirectoryEntry entry;
        entry.m_Name = node.name;
        // The local update tells a folder from a file by the S_IFMT bits alone, and an entry of
        // another type would get no item.
        entry.m_Mode = node.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        entry.m_ModificationTime = node.mtime;
        entry.m_Size = node.size;
        return entry;
    }
    std::vector<long long> Folders() {
        // The project folder is listed first, so the result is never empty and can go to Pick
        // unchecked.
        std::vector<long long> out{m_Project->id()};
        for (auto& [id, node] : m_Model)
            if (node.folder) out.push_back(id);
        return out;
    }
    std::vector<long long> Live(bool files, bool folders) {
        std::vector<long long> out;
        for (auto& [id, node] : m_Model)
            if (node.folder ? folders : files) out.push_back(id);
        return out;
    }
    // The live entry of that name in the folder, 0 when none.
    long long Holder(long long parent, const std::string& name) {
        for (auto& [id, node] : m_Model)
            if (node.parent == parent && node.name == name) return id;
        return 0;
    }
    std::vector<std::string> FreeNames(long long parent) {
        std::vector<std::string> out;
        // Created and renamed entries take their names from these six, so a folder holds at most
        // six live entries and names are soon used again.
        for (const char* name : {"a", "b", "c", "d", "e", "f"})
            if (!Holder(parent, name)) out.push_back(name);
        return out;
    }
    CSyncItemPtr Row(long long id) { return Items().StrictLoad(id); }
    CSyncItemPtr Folder(long long id) { return id == m_Project->id() ? Items().StrictLoad(id) : Row(id); }
    // Changes the model only, for an entry whose row the local update retires by itself. The
    // children are collected first because erasing while iterating over the map would invalidate
    // the iterator.
    void Forget(long long id) {
        std::vector<long long> children;
        for (auto& [child, node] : m_Model)
            if (node.parent == id) children.push_back(child);
        for (long long child : children) Forget(child);
        m_Model.erase(id);
    }
    // Every entry of the subtree vanishes, the deepest first, as the watcher reports them.
    void Vanish(long long id) {
        std::vector<long long> children;
        for (auto& [child, node] : m_Model)
            if (node.parent == id) children.push_back(child);
        for (long long child : children) Vanish(child);
        Local().ObsoleteItem(Row(id).Get());
        m_Model.erase(id);
    }
    // The node may be a copy that still has its old parent, as after a move, so the parent is set
    // from the argument. Without an item the model stays as it is, and the trace says so.
    void Add(long long parent, const SNode& node, const CSyncItemPtr& item) {
        if (!item) {
            m_Trace << " [no item]";
            return;
        }
        m_Model[item->id()] = node;
        m_Model[item->id()].parent = parent;
    }

    void Step() {
        const int kind = std::uniform_int_distribution<int>(0, 5)(m_Random);
        std::vector<long long> files = Live(true, false);
        std::vector<long long> all = Live(true, true);
        switch (kind) {
            case 0: {  // create
                const long long parent = Pick(Folders());
                std::vector<std::string> names = FreeNames(parent);
                // A folder with all six names taken makes this step a no-op; it still counts as a
                // step and is still checked.
                if (names.empty()) return;
                // Braced initialisers are evaluated left to right, which fixes the order of the
                // draws: name, kind, size. The size is drawn for a folder too and then set to 0.
                SNode node{parent, Pick(names), Chance(30), ++m_Clock, Chance(30) ? 0 : 7};
                if (node.folder) node.size = 0;
                m_Trace << " create(" << parent << "/" << node.name << (node.folder ? "/" : "") << ")";
                Add(parent, node, Local().CreateItem(Folder(parent).Get(), Entry(node)));
                break;
            }
            case 1: {  // write
                if (files.empty()) return;
                const long long id = Pick(files);
                // A reference, so the new mtime and size land in the model before Entry builds the
                // event from them.
                SNode& node = m_Model[id];
                node.mtime = ++m_Clock;
                node.size = std::uniform_int_distribution<int>(0, 3)(m_Random);
                m_Trace << " write(" << id << ")";
                Local().UpdateItem(Row(id).Get(), Entry(node));
                break;
            }
            case 2: {  // rename within the folder, over a file of that name when there is one
                if (all.empty()) return;
                const long long id = Pick(all);
                SNode node = m_Model[id];
                std::vector<std::string> names = FreeNames(node.parent);
                // Only a file may take a name in use, and only another file's; a folder is offered
                // free names alone.
                if (!node.folder) {
                    for (auto& [other, o] : m_Model)
                        if (other != id && o.parent == node.parent && !o.folder) names.push_back(o.name);
                }
                if (names.empty()) return;
                const std::string name = Pick(names);
                if (name == node.name) return;
                m_Trace << " rename(" << id << "," << name << ")";
                // RenameItem finds the row that holds the new name and makes it obsolete, so only
                // the model has to drop the replaced entry here.
                if (long long replaced = Holder(node.parent, name)) Forget(replaced);
                Local().RenameItem(Row(id).Get(), name);
                m_Model[id].name = name;
                break;
            }
            case 3: {  // a file moved to another folder: gone here, new there
                if (files.empty()) return;
                const long long id = Pick(files);
                // A copy, because the node is needed for the new entry after its place in the map
                // is erased.
                SNode node = m_Model[id];
                const long long target = Pick(Folders());
                if (target == node.parent || Holder(target, node.name)) return;
                m_Trace << " move(" << id << "," << target << ")";
                // The old row has to vanish before the new one is created, as two separate events;
                // the file then goes on under whatever row CreateItem returns.
                Local().ObsoleteItem(Row(id).Get());
                m_Model.erase(id);
                Add(target, node, Local().CreateItem(Folder(target).Get(), Entry(node)));
                break;
            }
            case 4: {  // delete
                if (all.empty()) return;
                const long long id = Pick(all);
                m_Trace << " delete(" << id << ")";
                Vanish(id);
                break;
            }
            case 5: {  // a file replaced by a folder of the same name
                if (files.empty()) return;
                const long long id = Pick(files);
                SNode node = m_Model[id];
                node.folder = true;
                node.size = 0;
                node.mtime = ++m_Clock;
                m_Trace << " replace(" << id << ")";
                // Erased before Add, so that the entry survives even if the update returned a row
                // with the same id.
                m_Model.erase(id);
                // With no existing item given, UpdateItem looks one up by server name, then
                // retires the file row that holds this local name and creates the folder.
                CSyncItemPtr none;
                Add(node.parent, node, Local().UpdateItem(Folder(node.parent).Get(), none, Entry(node)));
                break;
            }
        }
    }

    // What does not hold, empty when all does.
    std::string Check() {
        std::ostringstream problems;
        std::map<long long, CSyncItemPtr> rows;
        {
            // Reads the table itself, so a change left in memory without being written shows up as
            // a difference.
            sqlite3x::sqlite3_command command(Items().Connection(), "select * from sync_items");
            sqlite3x::sqlite3_reader reader = command.executereader();
            while (reader.read()) {
                CSyncItemPtr row(new CSyncItem(reader));
                rows[row->id()] = row;
            }
        }
        for (auto& [id, node] : m_Model) {
            auto it = rows.find(id);
            if (it == rows.end()) {
                problems << " entry " << id << " has no row;";
                continue;
            }
            const CSyncItem& row = *it->second;
            // No event here completes an upload or a creation, so a live row has to stay dirty
            // through later writes and renames.
            if (row.status() != AgentDirty || !row.HasFlag(FLAG_NOTIFY_DIRTY)) problems << " not dirty: " << row.Dump() << ";";
            if (!row.has_name() || row.name() != node.name) problems << " name: " << row.Dump() << ";";
            if (row.parent_id() != node.parent) problems << " parent: " << row.Dump() << ";";
            if (row.IsFolder() != node.folder) problems << " kind: " << row.Dump() << ";";
            // Size and mtime are compared for files only.
            if (!node.folder && (row.mtime() != node.mtime || row.size() != node.size)) {
                problems << " data: " << row.Dump() << ";";
            }
        }
        std::set<std::pair<long long, std::string>> names;
        for (auto& [id, row] : rows) {
            if (id == m_Project->id()) continue;
            // A vanished entry may have an obsolete row without a name or no row at all; both
            // pass.
            if (!m_Model.count(id)) {
                if (row->status() != AgentObsolete) problems << " stray row: " << row->Dump() << ";";
                if (row->has_name()) problems << " vanished row keeps its name: " << row->Dump() << ";";
            }
            // Rows without a name are left out, so several vanished rows of one folder do not
            // clash. A second named row with the same parent and name makes insert return false.
            if (row->has_name() && !names.insert({row->parent_id(), row->name()}).second) {
                problems << " name twice: " << row->Dump() << ";";
            }
            long long up = row->parent_id();
            size_t steps = 0;
            // The step limit ends the walk if parents form a loop: with 3 rows it stops after 4
            // moves. A parent of 0, a missing parent row and a loop all leave up different from
            // the project id, which is reported below. Vanished rows are walked too.
            while (up != 0 && up != m_Project->id() && steps <= rows.size()) {
                auto parent = rows.find(up);
                if (parent == rows.end()) break;
                up = parent->second->parent_id();
                ++steps;
            }
            if (up != m_Project->id()) problems << " does not reach the project: " << row->Dump() << ";";
        }
        return problems.str();
    }
};

TEST_F(LocalEventsTest, RandomSequencesKeepRowsAndTreeInStep) {
    for (unsigned seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u, 144u, 233u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string failure;
        // The lambda writes to failure by reference and the check below reads it, so OnEngine must
        // not return before the lambda is done.
        OnEngine([&] {
            m_Random.seed(seed);
            m_Trace.str("");
            // Stops at the first failure, so the last event in the trace is the one that broke a
            // rule.
            for (int step = 0; step < 60 && failure.empty(); ++step) {
                Step();
                failure = Check();
            }
            if (!failure.empty()) failure = "after" + m_Trace.str() + ":" + failure;
            // Leaves the project empty for the next sequence.
            Items().DeleteSubitems(m_Project->id());
            // Goes together with the deletion of the rows: entries left in the model would be
            // reported as having no row in the next sequence.
            m_Model.clear();
        });
        EXPECT_EQ(failure, "");
    }
}

}  // namespace
}  // namespace velko::sync
