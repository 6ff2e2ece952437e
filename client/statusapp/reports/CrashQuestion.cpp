/*
 * Shows the crash question and turns the pressed button into an ECrashAnswer for the caller. Each
 * Ask makes a new m_Alive flag that the box's handler holds weakly; once the flag is false or gone
 * the answer is dropped, so neither a replaced question nor a destroyed object gets one.
 */
#include "client/statusapp/reports/CrashQuestion.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QLocale>
#include <QMessageBox>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/MessageBox.h"

namespace velko::statusapp {
namespace {

QString Text(const char* key, const char* english) { return QString::fromStdString(client::LocalizedText(key, english)); }

}  // namespace

QString CrashQuestionText(time_t newest) {
    const QString date = QLocale().toString(QDateTime::fromSecsSinceEpoch(qint64(newest)), QLocale::LongFormat);
    QString text = Text("CrashReporter.CrashOccured", "Crash occurred on %@. Do you want to report this crash?");
    // A translation without the place for the date still reads; the date is then left out.
    text.replace(QStringLiteral("%@"), date);
    return text;
}

CCrashQuestion::~CCrashQuestion() {
    *m_Alive = false;
    Close();
}

void CCrashQuestion::Close() {
    if (!m_Box) return;
    QMessageBox* box = m_Box.data();
    // Cleared before the delete, so that nothing running during the destruction finds the box
    // through m_Box.
    m_Box = nullptr;
    delete box;
}

void CCrashQuestion::Ask(time_t newest, std::function<void(reports::ECrashAnswer)> answer) {
    // An earlier box's answer is dropped with it.
    *m_Alive = false;
    Close();
    m_Alive = std::make_shared<bool>(true);
    ui::SMessageBox box;
    box.title = QStringLiteral("Brimo Quillfen");
    box.text = QStringLiteral("Brimo Quillfen");
    box.informativeText = CrashQuestionText(newest);
    box.icon = QMessageBox::Critical;
    box.buttons = {Text("CrashReporter.Report", "Report"), Text("CrashReporter.DontReport", "Don't Report"),
                   Text("CrashReporter.DeleteCrashFiles", "Delete crash files")};
    // Counts from 0, so this is "Don't Report".
    box.escapeButton = 1;
    std::weak_ptr<bool> alive = m_Alive;
    m_Box = ui::ShowWindowModalMessageBox(nullptr, box, [this, alive, answer = std::move(answer)](int button) {
        if (alive.expired() || !*alive.lock()) return;
        // Reset before the answer is given, so the callback can call Ask again without Close
        // deleting the box whose handler is still running.
        m_Box = nullptr;
        switch (button) {
            case ui::kFirstButtonReturn: answer(reports::ECrashAnswer::kReport); return;
            case ui::kThirdButtonReturn: answer(reports::ECrashAnswer::kDeleteCrashFiles); return;
            default: answer(reports::ECrashAnswer::kDontReport); return;
        }
    });
    m_Box->setObjectName(QStringLiteral("crashQuestion"));
    const char* names[] = {"crashReport", "crashDontReport", "crashDeleteFiles"};
    // Matched by text, because QMessageBox may return its buttons in another order than they were
    // given.
    for (QAbstractButton* button : m_Box->buttons())
        for (int i = 0; i < 3; ++i)
            if (button->text() == box.buttons[i]) button->setObjectName(QString::fromLatin1(names[i]));
    m_Box->raise();
    m_Box->activateWindow();
}

}  // namespace velko::statusapp
