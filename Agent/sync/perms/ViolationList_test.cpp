/*
 * Tests the violation list as a text form, as a limited container and as the target of merges and
 * item reports. Make builds a violation, Text and Read take a list to its text and back, and
 * ExpectSame compares two violations field by field. Sample gives four violations that are hard to
 * encode; each call makes new objects, so a test may change one sample without touching another.
 */
#include "Agent/sync/perms/ViolationList.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "Agent/sync/encoding/TextEncoding.h"

namespace velko::sync::perms {
namespace {

// Actions go in through AddAction, so the first one given is also the selected one; with none
// given the selection stays ACTION_NONE.
CViolationPtr Make(int64_t id, std::string path, std::string fileId, EItemPermissions perms,
                   EPermissionsDenied reason, std::vector<EActionType> actions, std::string param = "") {
    CViolationPtr v(new CViolation(id, std::move(path), std::move(fileId), perms, reason));
    for (EActionType a : actions) v->AddAction(a);
    v->m_Param = std::move(param);
    return v;
}

std::string Text(const CViolationList& list) {
    std::ostringstream out;
    list.Serialize(out);
    return out.str();
}

// Reads a text; true when it decoded whole.
bool Read(CViolationList& list, const std::string& text) {
    std::istringstream in(text);
    try {
        list.Unserialize(in);
        return true;
    } catch (const CTextDecodingException&) {
        // The list keeps what was read before the failure, and tests look at it after a false. An
        // exception of another type is not caught and fails the test.
        return false;
    }
}

void ExpectSame(const CViolation& a, const CViolation& b) {
    EXPECT_EQ(a.m_Id, b.m_Id);
    EXPECT_EQ(a.m_Path, b.m_Path);
    EXPECT_EQ(a.m_FileId, b.m_FileId);
    EXPECT_EQ(a.m_Perms, b.m_Perms);
    EXPECT_EQ(a.m_Reason, b.m_Reason);
    EXPECT_EQ(a.m_Actions, b.m_Actions);
    EXPECT_EQ(a.m_Param, b.m_Param);
    EXPECT_EQ(a.m_Selected, b.m_Selected);
}

// A list with what makes the form hard: colons and digits after a length, multi-byte UTF-8,
// an empty path, a file id, a param, several actions.
CViolationList Sample() {
    CViolationList list(250);
    list.Add(Make(42, "/home/a/P/x.txt", "", PERM_VIEW, UPDATE_PERMISSIONS_DENIED,
                  {ACTION_MOVE_DOWNLOAD, ACTION_DELETE_DOWNLOAD}));
    // The path ends in text that looks like lengths and numbers, so a reader that searched for
    // colons instead of counting bytes would go wrong. The parameter is 19 bytes but 13
    // characters, which shows up a length counted in characters.
    list.Add(Make(7, "/home/a/P/12:3:x:", "F-99", PERM_VIEW_ONLY, RENAME_PERMISSIONS_DENIED, {ACTION_RENAME},
                  "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.doc"));
    list.Add(Make(-3, "", "0:", PERM_NONE, DELETE_MODIFIED_DENIED, {ACTION_MOVE, ACTION_DELETE}, "/tmp/a:b"));
    list.Add(Make(9000000000LL, "/home/a/P/\xF0\x9F\x93\x81 folder", "x", PERM_OWNER, ACCESS_DENIED, {}));
    return list;
}

TEST(ViolationList, TheKnownExampleIsWrittenAndReadByteForByte) {
    // Total 1, limit 250, one violation; id 42, then a path of 16 bytes. No separator follows a
    // string, so the path runs straight into 0:, the empty file id. After it come permission 1044,
    // reason 2, two actions 6 and 5, the empty parameter 0: and the selected action 6.
    const std::string text = "1:250:1:42:16:/Users/a/P/x.txt0:1044:2:2:6:5:0:6:";
    CViolationList list(250);
    list.Add(Make(42, "/Users/a/P/x.txt", "", PERM_VIEW, UPDATE_PERMISSIONS_DENIED,
                  {ACTION_MOVE_DOWNLOAD, ACTION_DELETE_DOWNLOAD}));
    EXPECT_EQ(list.Violations()[0]->m_Selected, ACTION_MOVE_DOWNLOAD);
    EXPECT_EQ(Text(list), text);

    CViolationList back;
    ASSERT_TRUE(Read(back, text));
    EXPECT_EQ(back.Total(), 1u);
    EXPECT_EQ(back.Limit(), 250u);
    ASSERT_EQ(back.Violations().size(), 1u);
    ExpectSame(*back.Violations()[0], *list.Violations()[0]);
    EXPECT_EQ(Text(CViolationList()), "0:0:0:");
}

TEST(ViolationList, AddCountsEveryViolationAndKeepsThemUpToTheLimit) {
    struct SCase {
        unsigned long limit;
        int added;
        size_t kept;
        // How the text must begin: total, limit, count. Limit 2 with three adds gives 3:2:2:, so
        // the third is counted but not stored; limit 0 stores all three and gives 3:0:3:.
        const char* textStart;
    } cases[] = {{2, 3, 2, "3:2:2:"}, {0, 3, 3, "3:0:3:"}, {5, 3, 3, "3:5:3:"}, {1, 0, 0, "0:1:0:"}};
    for (const SCase& c : cases) {
        CViolationList list(c.limit);
        for (int i = 0; i < c.added; ++i) list.Add(Make(i, "/p", "", PERM_VIEW, ACCESS_DENIED, {ACTION_CREATE}));
        EXPECT_EQ(list.Total(), unsigned(c.added)) << c.limit;
        ASSERT_EQ(list.Violations().size(), c.kept) << c.limit;
        for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(list.Violations()[i]->m_Id, int64_t(i));
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(Text(list).rfind(c.textStart, 0), 0u) << Text(list);
        list.Clear();
        EXPECT_EQ(list.Total(), 0u);
        EXPECT_TRUE(list.IsEmpty());
        EXPECT_EQ(list.Limit(), c.limit);
    }
}

TEST(ViolationList, ColonsAndUtf8RoundTripAndAReadReplacesWhatTheListHeld) {
    const CViolationList sample = Sample();
    // Limit 3 and the old violation must both go. Four violations come back, more than the old
    // limit would have let Add keep.
    CViolationList back(3);
    back.Add(Make(1, "/old", "", PERM_VIEW, ACCESS_DENIED, {ACTION_CREATE}));
    ASSERT_TRUE(Read(back, Text(sample)));
    EXPECT_EQ(back.Total(), sample.Total());
    EXPECT_EQ(back.Limit(), 250u);
    ASSERT_EQ(back.Violations().size(), sample.Violations().size());
    for (size_t i = 0; i < back.Violations().size(); ++i) ExpectSame(*back.Violations()[i], *sample.Violations()[i]);
    EXPECT_EQ(Text(back), Text(sample));
}

// Any program on the bus may send the text: every cut of a good one reads to a prefix of its
// violations, from a stream that can seek and from one that cannot.
class CPipeBuffer : public std::streambuf {
public:
    // Reads straight from the caller's string without a copy, so the string must outlive the
    // buffer. The seek functions are not overridden and the standard ones report failure, so a
    // reader cannot learn by seeking how many bytes are left.
    explicit CPipeBuffer(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
};

TEST(ViolationList, EveryCutOfAGoodTextReadsToAPrefixOfItsViolations) {
    const CViolationList sample = Sample();
    const std::string text = Text(sample);
    for (size_t cut = 0; cut < text.size(); ++cut) {
        for (bool seekable : {true, false}) {
            std::string part = text.substr(0, cut);
            CViolationList back;
            bool whole = false;
            try {
                if (seekable) {
                    std::istringstream in(part);
                    back.Unserialize(in);
                } else {
                    CPipeBuffer buffer(part);
                    std::istream in(&buffer);
                    back.Unserialize(in);
                }
                whole = true;
            } catch (const CTextDecodingException&) {
            }
            // Only the last colon may go without loss: the reader skips one character after a
            // number without looking at it.
            EXPECT_EQ(whole, cut == text.size() - 1) << cut;
            // Guards the index into sample below; a cut must not yield more violations than were
            // written.
            ASSERT_LE(back.Violations().size(), sample.Violations().size()) << cut;
            for (size_t i = 0; i < back.Violations().size(); ++i) {
                ASSERT_TRUE(back.Violations()[i]) << cut;
                ExpectSame(*back.Violations()[i], *sample.Violations()[i]);
            }
            if (whole) {
                EXPECT_EQ(back.Violations().size(), sample.Violations().size());
            }
        }
    }
}

TEST(ViolationList, AForgedCountFailsBeforeReservingAndKeepsWhatWasRead) {
    struct SCase {
        const char* name;
        std::string text;
        size_t kept;
        // The total stands before the count, so it is taken even when no violation is. In the
        // "second violation cut" case the first one, 1:2:/a0:1044:2:1:6:0:6:, is whole and stays,
        // while the next ends after 1044 without a reason.
        unsigned long total;
    } cases[] = {
        {"huge count, nothing behind", "1:250:99999999999:", 0, 1},
        {"huge count, one violation behind", "1:250:99999999999:42:1:/0:1044:2:1:6:0:6:", 0, 1},
        {"count above the largest size", "1:0:18446744073709551615:", 0, 1},
        {"negative count", "1:0:-1:", 0, 1},
        {"second violation cut", "2:0:2:1:2:/a0:1044:2:1:6:0:6:2:2:/b0:1044", 1, 2},
        {"second violation's string too long", "2:0:2:1:2:/a0:1044:2:1:6:0:6:2:999:/b", 1, 2},
        {"action count beyond the text", "1:0:1:1:2:/a0:1044:2:99999999:6:", 0, 1},
    };
    for (const SCase& c : cases) {
        CViolationList list(5);
        EXPECT_FALSE(Read(list, c.text)) << c.name;
        EXPECT_EQ(list.Violations().size(), c.kept) << c.name;
        EXPECT_EQ(list.Total(), c.total) << c.name;
        for (const CViolationPtr& v : list.Violations()) EXPECT_TRUE(v) << c.name;
    }
}

TEST(ViolationList, DumpNamesEverythingAndStopsAfterTheLineThatPassesTheLength) {
    CViolationList list(250);
    list.Add(Make(42, "/Users/a/P/x.txt", "", PERM_VIEW, UPDATE_PERMISSIONS_DENIED,
                  {ACTION_MOVE_DOWNLOAD, ACTION_DELETE_DOWNLOAD}));
    // None of 3, 99 and 9 is a named value, so each prints as unknown. AddAction also selects the
    // 9, which makes the selection unknown as well.
    CViolationPtr odd = Make(5, "/b", "F1", EItemPermissions(3), EPermissionsDenied(99), {EActionType(9)}, "n");
    list.Add(odd);
    const std::string head = "violations: total=2 limit=250 size=2\n";
    const std::string first =
        "\tid=42 path=/Users/a/P/x.txt fileId= perms=PERM_VIEW reason=UPDATE_PERMISSIONS_DENIED "
        "actions={ACTION_MOVE_DOWNLOAD ACTION_DELETE_DOWNLOAD} param= selected=ACTION_MOVE_DOWNLOAD\n";
    const std::string second =
        "\tid=5 path=/b fileId=F1 perms=<UNKNOWN> reason=<UNKNOWN> actions={<UNKNOWN>} param=n selected=<UNKNOWN>\n";
    EXPECT_EQ(list.Dump(1000), head + first + second);
    EXPECT_EQ(list.Dump(head.size() + first.size() + second.size()), head + first + second);
    // The size equals the length before the second line, and only a larger size stops the loop, so
    // that line is still built and then cut off whole. Three bytes more than the head instead cut
    // inside the first line, and a length of 10 cuts inside the head.
    EXPECT_EQ(list.Dump(head.size() + first.size()), head + first + "...");
    EXPECT_EQ(list.Dump(head.size() + 3), (head + first).substr(0, head.size() + 3) + "...");
    EXPECT_EQ(list.Dump(10), head.substr(0, 10) + "...");
}

// The desktop program's merge: the user's choice survives a refresh that offers the same fixes,
// a changed offer takes the agent's selection, and the fresh list decides order and membership.
TEST(ViolationList, RefreshKeepsTheUsersChoiceUnlessTheFixesOfferedChanged) {
    CViolationList current = Sample();
    CViolationList same = Sample();
    current.Violations()[0]->m_Selected = ACTION_NONE;  // the user unticked it
    EXPECT_FALSE(current.Refresh(same));
    EXPECT_EQ(current.Violations()[0]->m_Selected, ACTION_NONE);

    CViolationList changedActions = Sample();
    changedActions.Violations()[0]->m_Actions = {ACTION_DELETE_DOWNLOAD};
    changedActions.Violations()[0]->m_Selected = ACTION_DELETE_DOWNLOAD;
    changedActions.Violations()[0]->m_Param = "p";
    EXPECT_TRUE(current.Refresh(changedActions));
    EXPECT_EQ(current.Violations()[0]->m_Selected, ACTION_DELETE_DOWNLOAD);
    EXPECT_EQ(current.Violations()[0]->m_Param, "p");

    // A new path only: copied, the selection stays.
    current.Violations()[1]->m_Selected = ACTION_NONE;
    CViolationList moved = Sample();
    // Violation 0 is set to what current holds after the refresh above. Otherwise its fixes would
    // differ too, and the true result would not prove that the path alone counts as a change.
    moved.Violations()[0]->m_Actions = {ACTION_DELETE_DOWNLOAD};
    moved.Violations()[0]->m_Selected = ACTION_DELETE_DOWNLOAD;
    moved.Violations()[0]->m_Param = "p";
    moved.Violations()[1]->m_Path = "/home/a/P/renamed";
    EXPECT_TRUE(current.Refresh(moved));
    EXPECT_EQ(current.Violations()[1]->m_Path, "/home/a/P/renamed");
    EXPECT_EQ(current.Violations()[1]->m_Selected, ACTION_NONE);
}

TEST(ViolationList, RefreshTakesTheFreshMembersOrderLimitAndTotal) {
    CViolationList current = Sample();
    const CViolation* kept = current.Violations()[2].Get();
    CViolationList fresh(10);
    fresh.Add(Make(-3, "", "0:", PERM_NONE, DELETE_MODIFIED_DENIED, {ACTION_MOVE, ACTION_DELETE}, "/tmp/a:b"));
    fresh.Add(Make(5, "/home/a/P/new", "", PERM_VIEW, CREATE_PERMISSIONS_DENIED, {ACTION_MOVE}));
    // The old list has no id 5, and only the old list is searched, so both entries become rows of
    // their own.
    fresh.Add(Make(5, "/home/a/P/twice", "", PERM_VIEW, CREATE_PERMISSIONS_DENIED, {ACTION_MOVE}));
    EXPECT_TRUE(current.Refresh(fresh));
    ASSERT_EQ(current.Violations().size(), 3u);
    EXPECT_EQ(current.Violations()[0].Get(), kept);  // the same object, brought up to date
    EXPECT_EQ(current.Violations()[1]->m_Path, "/home/a/P/new");
    EXPECT_EQ(current.Violations()[2]->m_Path, "/home/a/P/twice");
    EXPECT_EQ(current.Limit(), 10u);
    EXPECT_EQ(current.Total(), 3u);

    // Only the order changed: still a change for whoever shows the rows.
    CViolationList reordered(10);
    reordered.Add(current.Violations()[1]);
    reordered.Add(current.Violations()[0]);
    reordered.Add(current.Violations()[2]);
    // The copy shares its violations with current and reordered, so Update compares each object
    // with itself and only the index check can report a change. Id 5 now occurs twice: the first
    // takes index 1, which is marked used, so the second goes on to index 2.
    CViolationList copy = current;
    EXPECT_TRUE(copy.Refresh(reordered));
}

TEST(ViolationList, ItemReportsRemoveResolvedViolationsOrAskForTheList) {
    struct SCase {
        int64_t item;
        int32_t status, op;
        int result;
        size_t left;
    };
    // Item 42 is in the sample and item 1 is not. The last rows show that an unlisted item needs
    // both status 6 and operation 2: status 6 with operation 3, or status 0 with operation 2, asks
    // for nothing.
    const SCase cases[] = {
        {42, 0, 0, CViolationList::kViolationRemoved, 3}, {42, 1, 0, CViolationList::kViolationRemoved, 3},
        {42, 2, 0, CViolationList::kViolationRemoved, 3}, {42, 6, 0, CViolationList::kViolationRemoved, 3},
        {42, 7, 0, CViolationList::kViolationRemoved, 3}, {42, 3, 0, CViolationList::kFetchViolations, 4},
        {42, 4, 0, CViolationList::kFetchViolations, 4},  {42, 5, 0, CViolationList::kFetchViolations, 4},
        {42, 8, 0, CViolationList::kFetchViolations, 4},  {1, 6, 2, CViolationList::kFetchViolations, 4},
        {1, 6, 3, CViolationList::kNothingToDo, 4},       {1, 0, 2, CViolationList::kNothingToDo, 4},
    };
    for (const SCase& c : cases) {
        // A new list for each case, because a removal would change the next one's start.
        CViolationList list = Sample();
        EXPECT_EQ(list.ProcessNotification(c.item, c.status, c.op), c.result) << c.item << " " << c.status;
        EXPECT_EQ(list.Violations().size(), c.left);
        EXPECT_EQ(list.Total(), c.left);
    }
}

}  // namespace
}  // namespace velko::sync::perms
