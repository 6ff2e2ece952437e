/*
 * Runs the message box confirmation with real buttons, clicked from code, and checks which clicks
 * count as a yes and what happens to a second question.
 */
#include "client/statusapp/urlcommands/UrlConfirmation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include "client/common/ui/testing/UiTestApp.h"

namespace velko::statusapp {
namespace {

SUrlConfirmation Question(bool destructive) { return {"Reinitialize account 2?", "It is emptied.", "Reinitialize", destructive}; }

TEST(UrlConfirmationBox, DefaultButtonAndEscapeNeverConfirm) {
    ui::testing::UiTestApp();
    // Only the default button of a harmless question confirms: {false, true} gives true. A
    // destructive one answers no to both Enter and Escape.
    const struct {
        bool destructive;
        bool pressDefault;  // Enter on the default button, else Escape
        bool confirmed;
    } cases[] = {{true, true, false}, {true, false, false}, {false, true, true}, {false, false, false}};
    for (const auto& c : cases) {
        CUrlConfirmationBox confirmation;
        // Optional, so that "not answered yet" differs from "answered no".
        std::optional<bool> answer;
        confirmation.Confirm(Question(c.destructive), [&](bool yes) { answer = yes; });
        QMessageBox* box = confirmation.OpenBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("Reinitialize account 2?"));
        EXPECT_EQ(box->informativeText(), QStringLiteral("It is emptied."));
        EXPECT_FALSE(answer) << "the question waits for the user";
        if (c.pressDefault)
            box->defaultButton()->click();
        else
            box->escapeButton()->click();
        // Lets queued events run before checking that the answer has arrived and that the box is
        // gone.
        QCoreApplication::processEvents();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, c.confirmed) << "destructive " << c.destructive << " default " << c.pressDefault;
        EXPECT_EQ(confirmation.OpenBox(), nullptr);
    }
}

TEST(UrlConfirmationBox, OneQuestionAtATime) {
    ui::testing::UiTestApp();
    CUrlConfirmationBox confirmation;
    std::optional<bool> first;
    std::optional<bool> second;
    confirmation.Confirm(Question(false), [&](bool yes) { first = yes; });
    confirmation.Confirm(Question(false), [&](bool yes) { second = yes; });
    // The refusal comes during Confirm itself, before any event is processed, and leaves the first
    // question open.
    EXPECT_EQ(second, false) << "a second command while one is asked is cancelled at once";
    EXPECT_FALSE(first);
    // Finds the action by its label, so the test does not depend on button order.
    for (QAbstractButton* button : confirmation.OpenBox()->buttons())
        if (button->text() == QStringLiteral("Reinitialize")) button->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(first, true);
}

}  // namespace
}  // namespace velko::statusapp
