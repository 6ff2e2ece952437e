/*
 * Checks the mapping from type to content as plain data, then a popup's buttons and its change of
 * type with real widgets but no queue. A recording delegate takes the queue's place, and the
 * popups are never shown. The tests that build one call UiTestApp first, since Qt widgets need an
 * application object.
 */
#include "client/statusapp/locking/SmartLockPopup.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "client/common/ui/testing/UiTestApp.h"
#include "client/statusapp/ui/Controls.h"

namespace velko::statusapp {
namespace {

// Notes each request without acting on it, so the popup stays as it is after a press and can still
// be examined.
class CRecordingDelegate : public ui::IPopupDelegate {
public:
    void PopupClicked(ui::IPopup*) override { calls.push_back("clicked"); }
    void PopupHideSelf(ui::IPopup*) override { calls.push_back("hide"); }
    void PopupButtonPressed(ui::IPopup*) override { calls.push_back("button"); }
    std::vector<std::string> calls;
};

TEST(SmartLockPopupContent, TypesGiveTheirTextsPicturesAndButtons) {
    struct Case {
        int type;
        std::string detail;
        std::vector<std::string> pictures;
        bool buttons;
        std::string lockButton, otherButton;
    };
    // Type 3 has no case of its own and covers the default branch. In rows without buttons the
    // empty titles are placeholders that the loop does not compare.
    const Case cases[] = {
        {6, "This file will automatically unlock after syncing is complete", {"syncing", "locked"}, false, "", ""},
        {7, "It has been 2 hours since you worked with this file. Are you done editing it?", {"in-sync", "locked"},
         true, "Close and Unlock", "Show the file"},
        {8, "Are you done editing this file?", {"in-sync", "locked"}, true, "Unlock Now", "Not Now"},
        {9, "File locked", {"in-sync", "locked"}, false, "", ""},
        {10, "File unlocked", {"in-sync"}, false, "", ""},
        {3, "", {"in-sync"}, true, "Unlock", "Not Now"},
    };
    for (const auto& c : cases) {
        // 7205 seconds are 2 hours and 5 seconds; the expected text stops at the hours, so the
        // seconds must be left out. Types other than 7 ignore the number.
        const SSmartLockPopupContent content = SmartLockPopupContent(c.type, 2 * 3600 + 5);
        EXPECT_EQ(content.detail, c.detail) << c.type;
        EXPECT_EQ(content.pictures, c.pictures) << c.type;
        EXPECT_EQ(content.buttons, c.buttons) << c.type;
        if (c.buttons) {
            EXPECT_EQ(content.lockButton, c.lockButton) << c.type;
            EXPECT_EQ(content.otherButton, c.otherButton) << c.type;
        }
    }
    // Hours follow days; minutes only when nothing came before.
    EXPECT_EQ(SmartLockPopupContent(7, 1800).detail.find("It has been 30 minutes since"), 0u);
    // 90060 seconds are 1 day, 1 hour and 1 minute. A match at position 0 that runs on to "since"
    // proves that the minute is not printed.
    EXPECT_EQ(SmartLockPopupContent(7, 86400 + 3600 + 60).detail.find("It has been 1 day 1 hour since"), 0u);
}

struct SAction {
    std::string path;
    int type;
    std::string action;
};

TEST(SmartLockPopup, ButtonsCallTheHookWithPathTypeAndActionThenClose) {
    velko::ui::testing::UiTestApp();
    // Blank, colon and quotes must reach the hook unchanged, while the label shows only what
    // follows the last slash.
    const std::string path = "/sync/team/a:b \"q\".docx";
    for (const char* action : {"UNLOCK", "NOTNOW"}) {
        CRecordingDelegate delegate;
        std::vector<SAction> actions;
        auto popup = CSmartLockPopup::Create(
            7, path, delegate,
            [&](const std::string& p, int t, const std::string& a) { actions.push_back({p, t, a}); }, 60.0);
        ASSERT_TRUE(popup);
        CSmartLockPopupWindow* window = popup->Window();
        EXPECT_EQ(window->FileName()->text().toStdString(), "a:b \"q\".docx");
        EXPECT_EQ(window->LockButton()->text(), "Close and Unlock");
        // Emitting the button's own signal replaces a mouse click and runs the whole chain:
        // button, window, Press, hook, delegate.
        if (std::string(action) == "UNLOCK")
            emit window->LockButton()->Activated();
        else
            emit window->OtherButton()->Activated();
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].path, path);
        EXPECT_EQ(actions[0].type, 7);
        EXPECT_EQ(actions[0].action, action);
        // One request to hide and no button call: a press is reported through the hook, not
        // through PopupButtonPressed.
        EXPECT_EQ(delegate.calls, std::vector<std::string>{"hide"});
    }
}

TEST(SmartLockPopup, ReminderNeedsTheTimeSinceTheUserLeftTheDocument) {
    velko::ui::testing::UiTestApp();
    CRecordingDelegate delegate;
    EXPECT_FALSE(CSmartLockPopup::Create(7, "/sync/a.docx", delegate, nullptr, std::nullopt));
    // The same missing time is accepted here, because the text of type 9 contains no duration.
    auto popup = CSmartLockPopup::Create(9, "/sync/a.docx", delegate, nullptr, std::nullopt);
    ASSERT_TRUE(popup);
    // isVisibleTo tells whether the button would appear if the window did; isVisible would be
    // false for any part of a window not yet shown.
    EXPECT_FALSE(popup->Window()->LockButton()->isVisibleTo(popup->Window()));
    EXPECT_EQ(popup->Window()->Pictures(), (std::vector<std::string>{"in-sync", "locked"}));
    // The queue reuses an open popup of the same path: new type, new texts.
    popup->UpdateData("/sync/a.docx", 8);
    EXPECT_EQ(popup->Type(), 8);
    EXPECT_TRUE(popup->Window()->LockButton()->isVisibleTo(popup->Window()));
    EXPECT_EQ(popup->Window()->Detail()->text(), "Are you done editing this file?");
    popup->UpdateData("/sync/a.docx", 10);
    // Going from 9 to 8 kept the same two pictures; going to 10 leaves one, so the labels are
    // rebuilt.
    EXPECT_EQ(popup->Window()->Pictures(), std::vector<std::string>{"in-sync"});
}

}  // namespace
}  // namespace velko::statusapp
