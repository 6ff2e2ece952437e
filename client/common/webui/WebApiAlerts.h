#pragma once
// The web API's alerts as message boxes: the answer parser's "Fatal error" and the error report's
// titled warnings (IWebApiAlerts). Each box opens with open() and answers nobody, so the GUI loop
// never waits for it. It is window modal: over `parent`'s window it blocks that window only;
// without a parent it is a window of its own that blocks nothing (the tray has no main window).
//
// Titles and messages come from the service: they are shown as plain text (never as rich text,
// which could carry links or markup) and cut to kMaxAlertTextLength characters. The same alert
// (style, title, message) open already is brought forward instead of opened a second time, so a
// failing request repeated on a timer leaves one box, not a pile.
//
// Made and destroyed on the GUI thread. ShowAlert from another thread (a web answer completed on
// a worker) is posted to the GUI thread and shown there; one still queued when the object goes is
// dropped. The boxes delete themselves when closed; the destructor closes those still open.
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "client/common/web/WebApiResponse.h"

class QMessageBox;
class QObject;
class QWidget;

namespace velko::ui {

inline constexpr size_t kMaxAlertTextLength = 2000;

class CWebApiAlerts final : public web::IWebApiAlerts {
public:
    explicit CWebApiAlerts(QWidget* parent = nullptr);
    ~CWebApiAlerts() override;
    CWebApiAlerts(const CWebApiAlerts&) = delete;
    CWebApiAlerts& operator=(const CWebApiAlerts&) = delete;

    void ShowAlert(EStyle style, const std::string& title, const std::string& message,
                   const std::string& button) override;

    // The boxes open now, oldest first (tests).
    std::vector<QMessageBox*> OpenAlerts() const;

private:
    QPointer<QWidget> m_Parent;
    const bool m_HadParent;
    // Lives on the GUI thread: the receiver of alerts posted from other threads.
    std::unique_ptr<QObject> m_Gui;
    std::vector<QPointer<QMessageBox>> m_Open;
};

}  // namespace velko::ui
