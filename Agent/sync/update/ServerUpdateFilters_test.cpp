// Content filters: which files a filter text keeps, how a folder's letters are normalised and passed down,
// and the filter a subscription stores before its project exists.
#include <gtest/gtest.h>

#include "Agent/sync/update/ProjectFilters.h"
#include "Agent/sync/update/testing/ServerUpdateRows.h"

namespace velko::sync {
namespace {

using testing::CServerUpdateRowsTest;

// These cases call the matcher directly, without rows or an engine. The letters are taken from
// left to right, and the first one that can decide ends the reading. An unknown letter is passed
// over: "X" alone keeps nothing, while "XO" still reaches "O". "Report.PDF" shows what case
// sensitivity means in practice: "D" does not recognise the ending, so "O" takes the file as one
// of no known kind. An ending needs its dot but nothing before it, so ".pdf" matches and "pdf"
// does not.
TEST(MatchFilterSpec, LettersAreReadInOrderOtherDecidesAtOnceAndEndingsAreCaseSensitive) {
    struct SCase {
        const char* spec;
        const char* name;
        bool kept;
    } cases[] = {
        {"DO", "report.pdf", true},
        {"DO", "notes.txt", true},
        {"DO", "photo.png", false},
        {"DO", "clip.mov", false},
        {"O", "photo.png", false},
        {"O", "notes.txt", true},
        // "O" decides before "V" is read.
        {"OV", "clip.mov", false},
        {"DIV", "clip.mov", true},
        {"DIV", "notes.txt", false},
        {"D", "Report.PDF", false},
        {"O", "Report.PDF", true},
        {"D", "sheet.xlsx", true},
        {"I", "scan.jpeg", true},
        {"V", "film.3gp", true},
        {"", "notes.txt", false},
        {"", "report.pdf", false},
        {"X", "notes.txt", false},
        {"XO", "notes.txt", true},
        {"D", ".pdf", true},
        {"D", "pdf", false},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(MatchFilterSpec(c.spec, c.name), c.kept) << "spec " << c.spec << ", " << c.name;
    }
}

class FilterTest : public CServerUpdateRowsTest {
protected:
    // A null row counts as not filtered, so FileStates would report a file whose row is gone as
    // "kept".
    static bool Filtered(const CSyncItemPtr& row) { return row && (row->content_flags() & CONTENT_FLAG_FILTER); }
    // A folder's signature holds its filter text. Null and empty must stay apart: an empty text is
    // a filter that keeps nothing, while null means either no filter or an inherited one, which
    // Filtered tells apart.
    static std::string Spec(const CSyncItemPtr& row) { return row->has_signature() ? row->signature() : "<null>"; }

    // A folder below P with the four kinds of files.
    struct SFolder {
        CSyncItemPtr folder;
        std::vector<CSyncItemPtr> files;  // report.pdf, notes.txt, photo.png, clip.mov
    };
    // The last argument of Add joins the folder's and the file's name, as in "s-topnotes.txt", so
    // folders made in one test need different names to keep these values distinct.
    SFolder MakeFolder(long long parentId, const std::string& name) {
        SFolder f;
        OnEngine([&] {
            f.folder = Add(parentId, ITEM_TYPE_FOLDER, name);
            for (const char* file : {"report.pdf", "notes.txt", "photo.png", "clip.mov"})
                f.files.push_back(Add(f.folder->id(), ITEM_TYPE_FILE, file, InSync, 0, "s-" + name + file));
        });
        return f;
    }
    // "kept" or "filtered" per file, in the folder's order.
    std::vector<std::string> FileStates(const SFolder& f) {
        // The files serve only for their ids here. Their rows are read again, because a filter
        // update changes the stored rows and not necessarily the objects MakeFolder returned.
        std::vector<std::string> out;
        for (const CSyncItemPtr& file : f.files) out.push_back(Filtered(Row(file->id())) ? "filtered" : "kept");
        return out;
    }
};

// The first case shows why the stored order matters. "ODV" is stored as "DOV", so "O" is read
// before "V" and refuses clip.mov although the set contains "V". "VVD" loses its duplicate and
// becomes "DV". "IDVO" names all four kinds and so filters nothing, and "E" wins even next to
// another letter, as in "DE". An empty text is no removal: the folder stays filtered and loses all
// four files.
TEST_F(FilterTest, ASpecIsSortedAndMadeUniqueAndAFullSetOrTheLetterERemovesTheFilter) {
    const std::string K = "kept", F = "filtered";
    struct SCase {
        const char* spec;
        bool filtered;  // the folder keeps a filter
        const char* stored;
        std::vector<std::string> files;
    } cases[] = {
        {"ODV", true, "DOV", {K, K, F, F}},
        {"VVD", true, "DV", {K, F, F, K}},
        {"IDVO", false, "<null>", {K, K, K, K}},
        {"E", false, "<null>", {K, K, K, K}},
        {"DE", false, "<null>", {K, K, K, K}},
        {"", true, "", {F, F, F, F}},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string("spec ") + c.spec);
        SFolder f = MakeFolder(m_Project->id(), "case" + std::to_string(n++));
        // Every case starts from a folder filtered to images only.
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.UpdateFilter(f.folder.Get(), "I"); }), "");
        // This start lets a case show changes both ways: "VVD" has to bring back report.pdf and
        // clip.mov and also drop photo.png.
        ASSERT_EQ(FileStates(f), (std::vector<std::string>{F, F, K, F}));
        ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                      // The second update works on the row as the first one stored it, with its
                      // flag and text already set.
                      CSyncItemPtr folder = Engine().ItemsDb().Load(f.folder->id());
                      u.UpdateFilter(folder.Get(), c.spec);
                  }),
                  "");
        CSyncItemPtr folder = Row(f.folder->id());
        EXPECT_EQ(Filtered(folder), c.filtered);
        EXPECT_EQ(Spec(folder), c.stored);
        EXPECT_EQ(FileStates(f), c.files);
    }
}

// One bad letter refuses the whole text, so the valid "D" in "DX" has no effect either. This is
// stricter than MatchFilterSpec, which passes over an unknown letter and reads on. The log line
// names just the letter that was not understood.
TEST_F(FilterTest, AnUnknownLetterInAFolderSpecChangesNothingAndIsLogged) {
    SFolder f = MakeFolder(m_Project->id(), "x");
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.UpdateFilter(f.folder.Get(), "DX"); }), "");
    EXPECT_FALSE(Filtered(Row(f.folder->id())));
    EXPECT_EQ(FileStates(f), (std::vector<std::string>{"kept", "kept", "kept", "kept"}));
    EXPECT_EQ(m_Log.Count("Sync unknown filter spec for folder: X", 1), 1u);
}

// The subfolder gets its own text before the parent is filtered, so the plain "D" has something to
// leave alone. "R" is an instruction and not part of the stored text: after "DR" the subfolder
// inherits "D". Its photo.png, kept under "I", is then filtered, and its report.pdf comes back.
TEST_F(FilterTest, ASubfolderKeepsItsOwnSpecUnlessTheFilterIsRecursive) {
    SFolder top = MakeFolder(m_Project->id(), "top");
    SFolder sub = MakeFolder(top.folder->id(), "sub");
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.UpdateFilter(sub.folder.Get(), "I"); }), "");
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.UpdateFilter(top.folder.Get(), "D"); }), "");
    EXPECT_EQ(Spec(Row(top.folder->id())), "D");
    EXPECT_EQ(Spec(Row(sub.folder->id())), "I");
    EXPECT_EQ(FileStates(sub), (std::vector<std::string>{"filtered", "filtered", "kept", "filtered"}));

    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  CSyncItemPtr folder = Engine().ItemsDb().Load(top.folder->id());
                  u.UpdateFilter(folder.Get(), "DR");
              }),
              "");
    CSyncItemPtr rewritten = Row(sub.folder->id());
    // The flag without a text is how a row says that its filter comes from a folder above.
    EXPECT_TRUE(Filtered(rewritten));
    EXPECT_EQ(Spec(rewritten), "<null>");  // inherited now
    EXPECT_EQ(FileStates(sub), (std::vector<std::string>{"kept", "filtered", "filtered", "filtered"}));

    // New files of the subfolder are checked against the filter text it inherits.
    bool doc = false, image = false;
    std::string spec;
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  // MatchFilter takes a plain name, so it can be asked about a file that has no
                  // row yet.
                  doc = u.MatchFilter(rewritten.Get(), "new.doc");
                  image = u.MatchFilter(rewritten.Get(), "new.jpg");
                  EXPECT_TRUE(u.GetFilter(rewritten.Get(), spec));
              }),
              "");
    EXPECT_TRUE(doc);
    EXPECT_FALSE(image);
    EXPECT_EQ(spec, "D");
}

TEST_F(FilterTest, RemovingAFilterKeepsASubfolderWithItsOwnSpecAndAsksForTheOtherContentAgain) {
    SFolder top = MakeFolder(m_Project->id(), "top");
    SFolder inherits = MakeFolder(top.folder->id(), "inherits");
    SFolder own = MakeFolder(top.folder->id(), "own");
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.UpdateFilter(top.folder.Get(), "D"); }), "");
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  CSyncItemPtr folder = Engine().ItemsDb().Load(own.folder->id());
                  u.UpdateFilter(folder.Get(), "V");
              }),
              "");
    // Both checks are needed before the removal: they prove that this folder is filtered through
    // its parent, without which the later "kept" results would mean nothing.
    ASSERT_EQ(Spec(Row(inherits.folder->id())), "<null>");
    ASSERT_TRUE(Filtered(Row(inherits.folder->id())));

    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  CSyncItemPtr folder = Engine().ItemsDb().Load(top.folder->id());
                  u.UpdateFilter(folder.Get(), "E");
              }),
              "");
    EXPECT_FALSE(Filtered(Row(top.folder->id())));
    EXPECT_FALSE(Filtered(Row(inherits.folder->id())));
    EXPECT_EQ(FileStates(inherits), (std::vector<std::string>{"kept", "kept", "kept", "kept"}));
    // The folder's own text stops the removal from going further down, so its files still follow
    // "V".
    EXPECT_EQ(Spec(Row(own.folder->id())), "V");
    EXPECT_EQ(FileStates(own), (std::vector<std::string>{"filtered", "filtered", "filtered", "kept"}));
}

TEST_F(FilterTest, AFilterStoredBeforeTheProjectExistsIsAppliedOnceAndRemoved) {
    // With no text stored for the project the call does nothing, and the root folder stays
    // unfiltered.
    EXPECT_EQ(InTransaction([&](CServerUpdate& u) { u.ApplyPendingFilter(m_Project.Get()); }), "");
    EXPECT_FALSE(Filtered(Row(m_Project->id())));
    EXPECT_EQ(Property("content-filter-900"), "<none>");

    const std::string spec = "VD";
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.SetProjectFilter("900", &spec); }), "");
    // The text is stored as it was given. Sorting happens when it is applied, which is why the
    // root folder ends with "DV".
    EXPECT_EQ(Property("content-filter-900"), "VD");
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) {
                  CSyncItemPtr root = Engine().ItemsDb().Load(m_Project->id());
                  u.ApplyPendingFilter(root.Get());
              }),
              "");
    EXPECT_EQ(Spec(Row(m_Project->id())), "DV");
    EXPECT_EQ(Property("content-filter-900"), "<none>");

    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.SetProjectFilter("901", &spec); }), "");
    // A null text withdraws a stored filter, here for an id that has no project.
    ASSERT_EQ(InTransaction([&](CServerUpdate& u) { u.SetProjectFilter("901", nullptr); }), "");
    EXPECT_EQ(Property("content-filter-901"), "<none>");
}

}  // namespace
}  // namespace velko::sync
