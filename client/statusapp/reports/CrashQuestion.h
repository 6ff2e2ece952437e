#pragma once
// The question about new crash files, asked when the debug tab is on: "Report", "Don't
// Report", "Delete crash files". A message box of its own, modal to the application but answered
// by callback (no nested loop); Escape and closing the box answer "Don't Report", which leaves
// the files for the next start.
//
// Thread: the GUI thread. Destroying the object closes a box still shown; its answer then never
// comes.
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <ctime>
#include <functional>
#include <memory>

#include "client/common/reports/CrashReporter.h"

namespace velko::statusapp {

// "Crash occurred on <date>. Do you want to report this crash?" with the newest file's time.
QString CrashQuestionText(time_t newest);

class CCrashQuestion {
public:
    CCrashQuestion() = default;
    ~CCrashQuestion();
    CCrashQuestion(const CCrashQuestion&) = delete;
    CCrashQuestion& operator=(const CCrashQuestion&) = delete;

    // Shows the box in front; a box still shown from an earlier question is closed unanswered.
    void Ask(time_t newest, std::function<void(reports::ECrashAnswer)> answer);
    // The box while it is shown (tests, screenshots).
    QMessageBox* Box() const { return m_Box.data(); }

private:
    void Close();

    QPointer<QMessageBox> m_Box;
    std::shared_ptr<bool> m_Alive = std::make_shared<bool>(true);
};

}  // namespace velko::statusapp
