// Test tool: the tray's crash question or the support sheet, shown and saved as a picture.
//
//     velko_reports_shot --screenshot <folder>/crash-question.png
//     velko_reports_shot --screenshot <folder>/support-sheet.png
//     velko_reports_shot --screenshot <folder>/update-notice.png
//
// The picture's name says which; the support sheet shows a partner whose name holds markup (shown
// as text) and no phone; the update notice a newer version with its download page. Prints "screenshot saved" and exits 0 once the picture is written.
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>

#include "client/common/ui/SupportInfoSheet.h"
#include "client/statusapp/reports/CrashQuestion.h"
#include "client/statusapp/reports/TrayUpdates.h"
#include "client/statusapp/ui/MessageContent.h"
#include "client/statusapp/ui/PopupWindow.h"

using namespace velko;

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--screenshot") != 0) {
        fprintf(stderr, "usage: %s --screenshot <picture.png>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QString picture = QString::fromLocal8Bit(argv[2]);
    const bool sheet = QFileInfo(picture).fileName().startsWith(QStringLiteral("support"));
    const bool notice = QFileInfo(picture).fileName().startsWith(QStringLiteral("update"));
    struct CNoDelegate : statusapp::ui::IPopupDelegate {
        void PopupClicked(statusapp::ui::IPopup*) override {}
        void PopupHideSelf(statusapp::ui::IPopup*) override {}
        void PopupButtonPressed(statusapp::ui::IPopup*) override {}
    } delegate;
    statusapp::ui::CWindowPopup popup(statusapp::ui::kPopupTypeMessage, delegate, nullptr);

    QWidget parent;
    parent.setWindowTitle(QStringLiteral("Brimo Quillfen Preferences"));
    parent.resize(640, 420);
    statusapp::CCrashQuestion question;
    if (notice) {
        const statusapp::SPopup shown =
            statusapp::CTrayUpdates::Notice("8.5.0.0", "https://update.example.test/downloads/Quillfen%208.5.0.0.deb");
        const double seconds = statusapp::ui::kMaxTimeoutSeconds;
        popup.SetMessageContent(statusapp::ui::MessageContentFromPairs(statusapp::ui::MessagePairs(
            shown.text.c_str(), &seconds, shown.linkText.c_str(), shown.link.c_str(), shown.iconUrl.c_str())));
        popup.Show();
    } else if (sheet) {
        parent.show();
        reports::SSupportInfo info;
        info.partnerManaged = "Y";
        info.partnerName = "<b>Acme</b> IT Services";
        info.partnerEmail = "help@acme.test";
        info.partnerWebsite = "https://acme.test/help";
        info.velkoWebsite = "https://support.example.test/";
        ui::CSupportInfoSheet::SContext context;
        context.openMail = [](const std::string&) { return false; };
        context.openWeb = [](const std::string&) { return false; };
        ui::CSupportInfoSheet::ShowAsSheet(&parent, info, std::move(context));
    } else {
        question.Ask(1766000000, [](reports::ECrashAnswer) {});
    }
    int result = 1;
    QTimer::singleShot(1500, &app, [&] {
        QWidget* shown = notice  ? static_cast<QWidget*>(popup.Window())
                         : sheet ? static_cast<QWidget*>(ui::CSupportInfoSheet::Shown())
                                 : question.Box();
        if (shown && shown->grab().save(picture, "PNG")) {
            printf("screenshot saved %s\n", argv[2]);
            fflush(stdout);
            result = 0;
        }
        if (ui::CSupportInfoSheet* open = ui::CSupportInfoSheet::Shown()) delete open;
        app.exit(result);
    });
    app.exec();
    return result;
}
