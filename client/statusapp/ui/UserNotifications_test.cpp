/*
 * Drives the popup manager with fake popups and a virtual clock, so that long waits pass at once.
 * The fakes write what is done to them into a journal; the fixture ties journal, loop and manager
 * together, and its Advance call moves the clock and lets the loop run due timers. The fixture's
 * tests then compare identifiers, the journal or the posted events. The last three tests need no
 * fixture: they check how message pairs are read and built, and how mirrored screens are
 * recognised.
 */
#include "client/statusapp/ui/UserNotifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace velko::statusapp::ui {
namespace {

using Ids = std::vector<std::string>;

// A popup that records what the manager did to it; its journal outlives it.
struct SJournal {
    std::vector<std::string> lines;
    // Constructions minus destructions; it returns to 0 when the manager has let go of its popups.
    int live = 0;
};

class CFakePopup : public IPopup {
public:
    CFakePopup(SJournal& journal, std::string name, int type, int height)
        : m_Journal(journal), m_Name(std::move(name)), m_Type(type), m_Height(height) {
        ++m_Journal.live;
    }
    ~CFakePopup() override { --m_Journal.live; }
    void Show() override {
        m_Hidden = false;
        m_Journal.lines.push_back("show " + m_Name + " at " + std::to_string(m_Offset));
    }
    void Hide() override {
        m_Hidden = true;
        m_Journal.lines.push_back("hide " + m_Name);
    }
    bool Hidden() const override { return m_Hidden; }
    void SetYOffset(int offset) override {
        // A hidden popup records no move, so the offset that ShowPopup sets beforehand turns up in
        // the show line. The start value -1 would reveal a Show without an offset.
        if (!m_Hidden && offset != m_Offset) m_Journal.lines.push_back("move " + m_Name + " to " + std::to_string(offset));
        m_Offset = offset;
    }
    int Height() const override { return m_Height; }
    int Type() const override { return m_Type; }
    void SetType(int type) override { m_Type = type; }
    void SetMessageContent(const SMessageContent& content) override {
        m_Content = content;
        m_Journal.lines.push_back("update " + m_Name + " " + content.text);
    }
    const SMessageContent* MessageContent() const override { return m_Type == kPopupTypeMessage ? &m_Content : nullptr; }
    void UpdateData(const std::string& path, int type) override {
        m_Type = type;
        m_Journal.lines.push_back("data " + m_Name + " " + path + " " + std::to_string(type));
    }

    SMessageContent m_Content;

private:
    SJournal& m_Journal;
    std::string m_Name;
    bool m_Hidden = true;
    int m_Type;
    int m_Height;
    int m_Offset = -1;
};

class CFakeFactory : public IPopupFactory {
public:
    explicit CFakeFactory(SJournal& journal) : m_Journal(journal) {}
    // The delegate is ignored: tests call the manager's delegate methods themselves. Messages are
    // 50 high and path popups 70, so an offset shows which kind was counted.
    std::unique_ptr<IPopup> CreateMessagePopup(int type, const SMessageContent& content, IPopupDelegate&) override {
        auto p = std::make_unique<CFakePopup>(m_Journal, content.messageId, type, 50);
        // Set directly, so that creation leaves no update line in the journal.
        p->m_Content = content;
        return p;
    }
    std::unique_ptr<IPopup> CreatePathPopup(EPathPopup, int type, const std::string& path, IPopupDelegate&) override {
        return std::make_unique<CFakePopup>(m_Journal, path, type, 70);
    }

private:
    SJournal& m_Journal;
};

class Popups : public ::testing::Test {
protected:
    Popups() : m_Loop(&m_Clock), m_Factory(m_Journal) {
        m_Manager = std::make_unique<CUserNotifications>(
            m_Loop, m_Factory, [this](const std::string& agent, const std::string& event, const TPairs& pairs) {
                std::string line = "post " + agent + " " + event;
                for (const auto& [k, v] : pairs) line += " " + k + "=" + v;
                m_Posted.push_back(line);
            });
    }
    // Moves the clock, tells the loop, and runs it without waiting. Advance(0) leaves the time
    // alone but still fires timers that are due, such as the one Retire arms.
    void Advance(double seconds) {
        m_Clock.Advance(seconds);
        m_Loop.ClockChanged();
        m_Loop.RunInMode(0, false);
    }
    void Message(const std::string& id, const std::string& timeout = "", const std::string& text = "t") {
        TPairs pairs{{"id", id}, {"text", text}};
        if (!timeout.empty()) pairs.emplace_back("timeout", timeout);
        m_Manager->ShowMessage(pairs);
    }
    std::vector<std::string> Take() {
        auto out = std::move(m_Journal.lines);
        m_Journal.lines.clear();
        return out;
    }

    // The order matters: members die in reverse, so the manager goes first, while the loop it
    // removes timers from and the journal its popups write to still exist.
    platform::CVirtualClock m_Clock;
    platform::CEventLoop m_Loop;
    SJournal m_Journal;
    CFakeFactory m_Factory;
    std::vector<std::string> m_Posted;
    std::unique_ptr<CUserNotifications> m_Manager;
};

TEST_F(Popups, OneAtATimeInArrivalOrderAndHiddenAfterTheirTime) {
    // A popup's time starts when it is shown, not when it arrives: a ends at 2 s, b runs from 2 to
    // 6, c from 6 to 14.
    Message("a", "2");
    Message("b", "4");
    Message("c");  // no time-out: 8 s
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:a"});
    EXPECT_EQ(m_Manager->WaitingIdentifiers(), (Ids{"MESSAGE:b", "MESSAGE:c"}));
    Advance(1.9);
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:a"});
    Advance(0.1);
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:b"});
    Advance(3.9);
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:b"});
    Advance(0.1);
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:c"});
    Advance(7.9);
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:c"});
    Advance(0.1);
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
    Advance(0);
    EXPECT_EQ(m_Journal.live, 0) << "hidden popups are destroyed at the next pass";
}

TEST_F(Popups, AutoHideTimesByType) {
    struct SCase {
        int type;
        double seconds;  // < 0: stays
    };
    // Type 11 is absent because its time comes from the message. An hour without a change stands
    // for staying, and HasTimer confirms that no timer was set.
    const SCase cases[] = {{1, 5}, {9, 5}, {10, 5}, {4, 3}, {6, 8}, {0, -1}, {2, -1}, {3, -1}, {5, -1}, {7, -1}, {8, -1}};
    m_Manager->SetConnectionStatus(4);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string path = "/p/" + std::to_string(c.type);
        m_Manager->ShowNotificationForSmartLock(c.type, path);
        ASSERT_EQ(m_Manager->ShownIdentifiers(), Ids{"SMARTLOCK:" + path});
        if (c.seconds < 0) {
            EXPECT_FALSE(m_Manager->HasTimer("SMARTLOCK:" + path));
            Advance(3600);
            EXPECT_EQ(m_Manager->ShownIdentifiers().size(), 1u);
            // The screen must be empty before the next case, or that popup would wait instead of
            // being shown.
            m_Manager->HideNotificationForLockPath(path);
        } else {
            Advance(c.seconds - 0.01);
            EXPECT_EQ(m_Manager->ShownIdentifiers().size(), 1u);
            Advance(0.01);
        }
        EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
    }
}

TEST_F(Popups, SameIdentifierUpdatesInPlaceAndRestartsTheTimer) {
    Message("a", "5", "first");
    Advance(4);
    // Sent at 4 s, this moves the end from 5 to 9: the popup is still there at 8 and gone at 9.
    Message("a", "5", "second");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:a"});
    EXPECT_TRUE(m_Manager->WaitingIdentifiers().empty());
    Advance(4);
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:a"}) << "the timer started again";
    Advance(1);
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
    EXPECT_EQ(Take(), (std::vector<std::string>{"show a at 0", "update a second", "hide a"}));
}

TEST_F(Popups, HideByPrefixRemovesShownAndWaiting) {
    Message("job1", "60");
    Message("job10", "60");
    Message("other", "60");
    // The hide request brings up nothing itself. job10 leaves the waiting line before job1 is
    // hidden, so it does not appear in between.
    m_Manager->ShowMessage({{"id", "job1"}, {"hide", "1"}});
    // "job1" is a prefix of "job10": both go; the other message is shown next.
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:other"});
    EXPECT_TRUE(m_Manager->WaitingIdentifiers().empty());
}

TEST_F(Popups, ZeroTimeoutHidesAtTheNextPass) {
    // Zero is not the case that stays, which takes a negative time. The timer is due at once, yet
    // it fires from the loop, so the popup is still shown when Message returns.
    Message("now", "0");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:now"});
    Advance(0);
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
}

TEST_F(Popups, DismissedTypeZeroSessionStaysAwayUntilAnotherTypeIsAsked) {
    m_Manager->ShowNotificationForSession(0, "/doc");
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty()) << "no agent logged in: dropped";
    m_Manager->SetConnectionStatus(4);
    m_Manager->ShowNotificationForSession(0, "/doc");
    m_Manager->PopupClicked(m_Manager->ShownPopup("SESSION:/doc"));
    EXPECT_EQ(m_Manager->DismissedIdentifiers(), Ids{"SESSION:/doc"});
    m_Manager->ShowNotificationForSession(0, "/doc");
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
    // Type 1 is let through and clears the dismissal. Its popup then hides itself after 5 s, which
    // does not count as a click, so type 0 works again at the end.
    m_Manager->ShowNotificationForSession(1, "/doc");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"SESSION:/doc"});
    EXPECT_TRUE(m_Manager->DismissedIdentifiers().empty());
    Advance(5);
    m_Manager->ShowNotificationForSession(0, "/doc");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"SESSION:/doc"});
}

TEST_F(Popups, MessagesIgnoreTheDismissedListAndTheConnection) {
    Message("m", "60");
    m_Manager->PopupClicked(m_Manager->ShownPopup("MESSAGE:m"));
    EXPECT_TRUE(m_Manager->DismissedIdentifiers().empty()) << "type 11 is never dismissed for good";
    // The click hid the popup, so this builds a new one under the same identifier. No connection
    // status was set, and messages do not ask for it.
    Message("m", "60");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:m"});
}

TEST_F(Popups, OneOnScreenMakesTheNextWaitAndItTakesTheTopSlot) {
    m_Manager->SetConnectionStatus(4);
    // Exactly one on screen queues; with none or two on screen a popup shows at once.
    m_Manager->ShowNotificationForSmartLock(2, "/a");
    m_Manager->ShowNotificationForSmartLock(2, "/b");
    EXPECT_EQ(m_Manager->WaitingIdentifiers(), Ids{"SMARTLOCK:/b"});
    m_Manager->HideNotificationForLockPath("/a");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"SMARTLOCK:/b"});
    // The slot below /b: its height of 70 plus the margin of 10 makes 80. The journal has /b at 0,
    // because /a left the list before the offset was computed.
    EXPECT_EQ(m_Manager->CountOffset(), 70 + kPopupMargin);
    EXPECT_EQ(Take(), (std::vector<std::string>{"show /a at 0", "hide /a", "show /b at 0"}));
}

TEST_F(Popups, ButtonPostsItsLinkToEveryProgramAndClosesThePopup) {
    m_Manager->ShowMessage({{"id", "x"}, {"text", "t"}, {"url-text", "Open"}, {"url-link", "notification:sync:1"}});
    m_Manager->PopupButtonPressed(m_Manager->ShownPopup("MESSAGE:x"));
    EXPECT_EQ(m_Posted,
              std::vector<std::string>{"post 0 user_message message-delivery=load-url link-url=notification:sync:1"});
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
}

TEST_F(Popups, MirroredDisplaysEmptyEverythingUnlessAllowed) {
    Message("a", "60");
    Message("b", "60");
    // b must not take a's place here, so the line is cleared before a is hidden. c is dropped
    // rather than stored, and has to be sent again once the setting allows popups.
    m_Manager->SetIsMirroringDisplays(true);
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
    EXPECT_TRUE(m_Manager->WaitingIdentifiers().empty());
    Message("c", "60");
    EXPECT_TRUE(m_Manager->ShownIdentifiers().empty());
    m_Manager->SetShowNotificationsWhenMirroring(true);
    Message("c", "60");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"MESSAGE:c"});
}

TEST_F(Popups, MovedSessionFileKeepsItsPopup) {
    m_Manager->SetConnectionStatus(4);
    m_Manager->ShowNotificationForSession(2, "/old");
    m_Manager->UpdateNotificationPathFrom("/old", "/new");
    // Without the rename this request would find no SESSION:/new and join the waiting line.
    // Instead it updates the moved popup, as the type change from 2 to 3 shows.
    m_Manager->ShowNotificationForSession(3, "/new");
    EXPECT_EQ(m_Manager->ShownIdentifiers(), Ids{"SESSION:/new"});
    EXPECT_EQ(m_Manager->ShownPopup("SESSION:/new")->Type(), 3);
}

TEST_F(Popups, WaitingLineKeepsTheNewestHundred) {
    Message("shown", "60");
    // 150 arrivals against a limit of 100 push out the first 50, w0 to w49, so w50 is now the
    // oldest. One on screen plus 100 waiting gives the 101 live popups below.
    for (int i = 0; i < 150; ++i) Message("w" + std::to_string(i), "60");
    const Ids waiting = m_Manager->WaitingIdentifiers();
    ASSERT_EQ(waiting.size(), kMaxWaitingPopups);
    EXPECT_EQ(waiting.front(), "MESSAGE:w50");
    EXPECT_EQ(waiting.back(), "MESSAGE:w149");
    Advance(0);
    EXPECT_EQ(m_Journal.live, 101) << "the dropped popups are destroyed";
}

TEST(MessageContent, SenderTextIsBounded) {
    struct SCase {
        TPairs pairs;
        SMessageContent want;
    };
    const std::string longText(5000, 'x');
    // 2100 two-byte characters, 4200 bytes in total. The expected cut at 4000 bytes equals 2000
    // characters, as for plain letters, so the limit counts characters and does not split one.
    const std::string umlauts = [] {
        std::string s;
        for (int i = 0; i < 2100; ++i) s += "\xC3\xA4";
        return s;
    }();
    // Time-outs out of range are clamped, -5 to 0 and 1e12 to 86400, while nan and junk give the
    // default 8. The icon addresses that use another scheme, contain a space or are overlong end
    // up empty.
    const SCase cases[] = {
        {{{"id", "1"}, {"text", "hi"}}, {"1", "hi", 8, "", "", ""}},
        {{{"text", "hi"}, {"url-text", "Go"}}, {"hiurlText", "hi", 8, "Go", "", ""}},
        {{{"id", "1"}, {"text", longText}}, {"1", std::string(2000, 'x'), 8, "", "", ""}},
        {{{"id", "1"}, {"text", umlauts}}, {"1", umlauts.substr(0, 4000), 8, "", "", ""}},
        {{{"id", "1"}, {"timeout", "-5"}}, {"1", "", 0, "", "", ""}},
        {{{"id", "1"}, {"timeout", "1e12"}}, {"1", "", 86400, "", "", ""}},
        {{{"id", "1"}, {"timeout", "nan"}}, {"1", "", 8, "", "", ""}},
        {{{"id", "1"}, {"timeout", "junk"}}, {"1", "", 8, "", "", ""}},
        {{{"id", "1"}, {"timeout", "2.5"}}, {"1", "", 2.5, "", "", ""}},
        {{{"id", "1"}, {"icon-url", "https://h/i.png"}}, {"1", "", 8, "", "", "https://h/i.png"}},
        {{{"id", "1"}, {"icon-url", "http://h/i.png"}}, {"1", "", 8, "", "", ""}},
        {{{"id", "1"}, {"icon-url", "file:///etc/passwd"}}, {"1", "", 8, "", "", ""}},
        {{{"id", "1"}, {"icon-url", "https://h/a b"}}, {"1", "", 8, "", "", ""}},
        {{{"id", "1"}, {"icon-url", "https://" + std::string(3000, 'h')}}, {"1", "", 8, "", "", ""}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(PairValue(c.pairs, "text").substr(0, 10) + PairValue(c.pairs, "timeout") +
                     PairValue(c.pairs, "icon-url").substr(0, 20));
        EXPECT_EQ(MessageContentFromPairs(c.pairs), c.want);
    }
}

TEST(MessageContent, TraysOwnMessagesEndAtTheFirstMissingArgument) {
    const double seconds = 3;
    EXPECT_EQ(MessagePairs("t", &seconds, "Go", "l", "https://i"),
              (TPairs{{"text", "t"}, {"timeout", "3.000000"}, {"url-text", "Go"}, {"url-link", "l"}, {"icon-url", "https://i"}}));
    // A null url-text ends the list, so the link and icon after it are left out although they were
    // given.
    EXPECT_EQ(MessagePairs("t", &seconds, nullptr, "l", "https://i"), (TPairs{{"text", "t"}, {"timeout", "3.000000"}}));
}

TEST(Mirroring, TwoScreensWithTheSameGeometry) {
    EXPECT_FALSE(ScreensMirrored({{0, 0, 1920, 1080}}));
    // Equal size is not enough: side by side, the screens differ in x.
    EXPECT_FALSE(ScreensMirrored({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}));
    EXPECT_TRUE(ScreensMirrored({{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}));
}

}  // namespace
}  // namespace velko::statusapp::ui
