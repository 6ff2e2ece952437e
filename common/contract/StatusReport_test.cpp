/*
 * Builds status reports from tables in memory, reads them back and compares, and pins the exact
 * text of one document. Value texts are handed over already converted by StatusWrittenForm, while
 * value names, paths, the rcid and project attributes go in plain and are escaped during
 * formatting. Text that is not a complete report reads as an empty optional.
 */
#include "common/contract/StatusReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/Strings.h"

namespace velko::contract {
namespace {

// What the agent writes, a reader of the file gets back: the values in written form, the
// paths and project attributes plain, a project's missing "error-status" filled from
// "sync-mpf-status".
TEST(StatusReport, WrittenReportsReadBack) {
    struct SCase {
        const char* name;
        long long now;
        std::string rcid;
        StatusTable plainValues;  // stored through StatusWrittenForm
        std::vector<std::string> backupPaths;
        std::map<std::string, StatusTable> projects;
        // One table per project in the order of the map's keys; the keys themselves ("p1", "p2")
        // are not part of the document.
        std::vector<StatusTable> expectedProjects;
    };
    const SCase cases[] = {
        {"empty", 0, "", {}, {}, {}, {}},
        {"values and paths", 1700000000, "R1", {{"agent-online", "connected"}, {"backup-numfiles", "12"}},
         {"/home/jo/Documents", "/home/jo/Pictures"}, {}, {}},
        {"texts XML must escape", 5, "r&<\"", {{"a & b", "<tag> \"q\" 'a'"}, {"tab", "x\ty\nz\r"}},
         {"/a & b/<c>", "/quote\"d"}, {}, {}},
        {"control characters in values", 6, "r", {{"ctl", std::string("c\x01\x1f\x7f", 4)}}, {}, {}, {}},
        {"projects take the root status when they have none", 7, "r",
         {{"sync-mpf-status", "syncing"}},
         {},
         {{"p1", {{"name", "Alpha & Co"}, {"local-path", "/h/Alpha"}}},
          {"p2", {{"name", "Beta"}, {"error-status", "error-2"}}}},
         {{{"error-status", "syncing"}, {"local-path", "/h/Alpha"}, {"name", "Alpha & Co"}},
          {{"error-status", "error-2"}, {"name", "Beta"}}}},
        // Written as error-status="", which a reader does not tell from a missing attribute.
        {"no root status: an empty one", 8, "r", {}, {}, {{"p", {{"name", "n"}}}}, {{{"name", "n"}}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        StatusTable written;
        for (const auto& [name, text] : c.plainValues) written[name] = StatusWrittenForm(text);
        const std::string document = FormatStatusReport(c.now, c.rcid, written, c.backupPaths, c.projects);
        const std::optional<SStatusReport> read = ReadStatusReport(document);
        // The checks below dereference read, so a failed read has to end the test here, leaving
        // the remaining cases unrun.
        ASSERT_TRUE(read.has_value()) << document;
        EXPECT_EQ(read->now, c.now);
        EXPECT_EQ(read->rcid, c.rcid);
        // Compared with written, not plainValues: the reader leaves a value's escapes in place, so
        // read->values can go straight back into FormatStatusReport.
        EXPECT_EQ(read->values, written);
        EXPECT_EQ(read->backupPaths, c.backupPaths);
        EXPECT_EQ(read->projects, c.expectedProjects);
        // Written again from what was read, the document is the same byte for byte.
        EXPECT_EQ(FormatStatusReport(c.now, c.rcid, read->values, c.backupPaths, c.projects), document);
        for (const auto& [name, text] : read->values) {
            // The agent's percent escape and the carriage return's reference stay written.
            if (c.plainValues.at(name).find_first_of("\x01\x1f\x7f\r") == std::string::npos) {
                EXPECT_EQ(UnescapeString(text), c.plainValues.at(name)) << name;
            }
        }
    }
}

// The project has no error-status and the values hold no "sync-mpf-status", hence error-status="".
// A line break follows each value and item, but not the opening tags.
TEST(StatusReport, TheDocumentAsWritten) {
    EXPECT_EQ(FormatStatusReport(3, "R<1", {{"agent-online", "connected"}, {"x&y", "1"}}, {"/a&b"},
                                 {{"p", {{"name", "N"}}}}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<status-report now=\"3\" platform=\"linux\" rcid=\"R&lt;1\" product=\"Brimo Quillfen\">"
              "<value name=\"agent-online\">connected</value>\n"
              "<value name=\"x&amp;y\">1</value>\n"
              "<list name=\"backup-configuration\"><item>/a&amp;b</item>\n</list>\n"
              "<list name=\"sync-projectlist\"><project name=\"N\" error-status=\"\"></project>\n</list>\n"
              "</status-report>\n");
    // Tab and line feed stay as they are; a bare carriage return would be turned into a line feed
    // by an XML parser, so it becomes a reference.
    EXPECT_EQ(StatusWrittenForm("tab\tline\nret\r"), "tab\tline\nret&#13;");
    // Control bytes are written in hexadecimal without a leading zero: 0x01 gives %1; and 0x1F
    // gives %1F;.
    EXPECT_EQ(StatusWrittenForm("ctl\x01\x1f\x7f"), "ctl%1;%1F;%7F;");
}

TEST(StatusReport, OtherDocumentsAreNoReport) {
    for (const char* document : {"", "not xml", "<other><value name=\"a\">1</value></other>", "<status-report><value"})
        EXPECT_FALSE(ReadStatusReport(document).has_value()) << document;
}

}  // namespace
}  // namespace velko::contract
