// The scanned-folder index: names under the database's collation keeping the order of indexing,
// node ids with the first entry kept, and the path value's split.
#include "Agent/sync/changes/DirectoryScanWrapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velko::sync {
namespace {

struct SEntry {
    const char* name;
    uint64_t inode;
};

CDirectoryEntry* NewEntry(const SEntry& e) {
    auto* entry = new CDirectoryEntry();
    entry->m_Name = e.name;
    entry->m_Inode = e.inode;
    return entry;
}

// A listing in the scanner's order; the list owns the entries.
struct SListing {
    // Keeps each entry's pointer by position as well, so a test can name the expected entry by its
    // place in the listing; the pointers are valid only while the listing lives.
    explicit SListing(const std::vector<SEntry>& entries) {
        for (const SEntry& e : entries) {
            m_Ordered.push_back(NewEntry(e));
            m_List.PushBack(m_Ordered.back());
        }
    }
    CLinkedList<CDirectoryEntry> m_List;
    std::vector<CDirectoryEntry*> m_Ordered;
};

// "é" composed and decomposed, "ß" and its folding.
const char kCafeComposed[] = "caf\xC3\xA9";
// A plain e followed by a combining accent (CC 81) instead of the single character C3 A9: equal
// under the collation but different in bytes, so an exact look-up for one must miss the other.
const char kCafeDecomposed[] = "cafe\xCC\x81";

TEST(DirectoryScanWrapper, FindByNameTakesTheExactNameFirstThenTheFirstEqualOneUnlessExact) {
    // The literal is split before the last "e" because a hex escape takes every hex digit that
    // follows, and "\x9Fe" would be read as one escape.
    SListing listing({{"Report.txt", 11}, {"report.txt", 12}, {"notes", 13}, {"Stra\xC3\x9F" "e", 14},
                      {kCafeComposed, 15}, {"", 16}});
    CDirectoryScanWrapper index(listing.m_List);
    EXPECT_EQ(index.Count(), 6u);
    struct SCase {
        const char* name;
        bool exact;
        int found;  // position in the listing, -1 none
    };
    // "REPORT.TXT" equals entries 0 and 1 but matches neither byte for byte, so the loose look-up
    // gives 0 and the exact one nothing; "report.txt" gives 1 even when loose, because identical
    // bytes win over the order of indexing.
    const SCase cases[] = {
        {"report.txt", true, 1},  {"REPORT.TXT", false, 0}, {"REPORT.TXT", true, -1}, {"Report.txt", true, 0},
        {"report.txt", false, 1}, {"NOTES", false, 2},      {"missing", false, -1},   {"STRASSE", false, 3},
        {"STRASSE", true, -1},    {kCafeDecomposed, false, 4}, {kCafeDecomposed, true, -1}, {"", true, 5},
    };
    for (const SCase& c : cases) {
        CDirectoryEntry* expected = c.found < 0 ? nullptr : listing.m_Ordered[c.found];
        EXPECT_EQ(index.FindByName(c.name, c.exact), expected) << c.name << (c.exact ? " exact" : "");
        // The same question through the overload that takes an entry; only its name is set, as
        // nothing else is read.
        CDirectoryEntry view;
        view.m_Name = c.name;
        EXPECT_EQ(index.FindByName(view, c.exact), expected) << c.name;
    }
}

TEST(DirectoryScanWrapper, ANodeIdBelongsToItsFirstEntryAndNodeIdZeroToNone) {
    // "one" and "two" share node id 21, and the id of "high" has its top bit set, so as a signed
    // number it is negative and has to be looked up through the same cast.
    SListing listing({{"one", 21}, {"two", 21}, {"zero", 0}, {"high", 0x8000000000000001ull}, {"three", 3}});
    CDirectoryScanWrapper index(listing.m_List);
    EXPECT_EQ(index.FindByNodeId(21), listing.m_Ordered[0]);
    EXPECT_EQ(index.FindByName("two", true), listing.m_Ordered[1]);
    EXPECT_EQ(index.FindByName("zero", true), listing.m_Ordered[2]);
    EXPECT_EQ(index.FindByNodeId(0), nullptr);
    EXPECT_EQ(index.FindByNodeId(static_cast<int64_t>(0x8000000000000001ull)), listing.m_Ordered[3]);
    EXPECT_EQ(index.FindByNodeId(3), listing.m_Ordered[4]);
    EXPECT_EQ(index.FindByNodeId(4), nullptr);
    // No entry has an empty name, whatever the view of it.
    EXPECT_EQ(index.FindByName(std::string_view(), false), nullptr);
    EXPECT_EQ(index.FindByName("", false), nullptr);
}

TEST(DirectoryScanWrapper, InsertAppendsToTheListAndIndexesAfterTheEntriesBefore) {
    SListing listing({{"Report.txt", 31}, {"report.txt", 32}});
    CDirectoryScanWrapper index(listing.m_List);
    // Collides with the first entry by node id and with both by name. The list takes it over in
    // Insert, so the test does not delete it.
    CDirectoryEntry* added = NewEntry({"REPORT.TXT", 31});
    index.Insert(added);
    EXPECT_EQ(index.Count(), 3u);
    EXPECT_EQ(listing.m_List.Next(listing.m_Ordered[1]), added);
    EXPECT_EQ(index.FindByName("REPORT.TXT", true), added);
    // Equal to all three names and identical to none, so the order of indexing decides and the
    // inserted entry comes last.
    EXPECT_EQ(index.FindByName("rEpOrT.tXt", false), listing.m_Ordered[0]);
    EXPECT_EQ(index.FindByNodeId(31), listing.m_Ordered[0]);
}

TEST(Path, SplitsIntoParentAndName) {
    struct SCase {
        const char* path;
        const char* parent;
        const char* name;
    };
    // For "/x" the text before the slash is empty, yet the parent must be "/", which keeps it
    // apart from "Projects" with no parent at all.
    const SCase cases[] = {
        {"/Users/a/Projects", "/Users/a", "Projects"}, {"Projects", "", "Projects"}, {"/x", "/", "x"},
        {"/", "", ""}, {"", "", ""}, {"/Users/a/", "", ""}, {"a/b", "a", "b"},
    };
    for (const SCase& c : cases) {
        CPath path(c.path);
        EXPECT_EQ(path.Path(), c.path);
        EXPECT_EQ(path.Parent(), c.parent) << c.path;
        EXPECT_EQ(path.Name(), c.name) << c.path;
    }
}

}  // namespace
}  // namespace velko::sync
