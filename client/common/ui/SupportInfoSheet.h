#pragma once
// The support contacts of a partner-managed account (reports::SSupportInfo, kept in
// support_info.plist): a heading with the product's help title, the partner's name, phone,
// e-mail and web site, and the buttons that write to the partner ("Contact") or open the maker's
// support site ("Learn more"). A missing phone, e-mail or web site hides its line's icon.
//
// Window-modal over its parent and opened with open(): the program's loop goes on, nothing
// waits. One sheet at a time. The icons follow the appearance (dark or light palette).
//
// GUI thread.
#include <QDialog>
#include <QPointer>
#include <functional>
#include <string>

#include "client/common/reports/SupportInfo.h"

class QLabel;
class QPushButton;

namespace velko::ui {

class CSupportInfoSheet : public QDialog {
    Q_OBJECT
public:
    enum class EIcon { kPhone, kEmail, kWeb, kHeading, kPartner };

    struct SContext {
        std::string userId;  // the default account's, in the mail's body
        std::string rcid;
        // Opens a "mailto:" message; unset: the desktop's mail opener.
        std::function<bool(const std::string&)> openMail;
        // Opens the support site (https); unset: the desktop's browser.
        std::function<bool(const std::string&)> openWeb;
    };

    // Shows the sheet over parent's window; nullptr (and nothing happens) while one is shown.
    static CSupportInfoSheet* ShowAsSheet(QWidget* parent, const reports::SSupportInfo& info, SContext context);
    // The sheet while it is shown.
    static CSupportInfoSheet* Shown();
    // The image of a line's icon by appearance ("3048_phone_w" for the phone on a dark one).
    static QString IconName(EIcon icon, bool dark);

    ~CSupportInfoSheet() override;

    QLabel* Heading() const { return m_Heading; }
    QLabel* Partner() const { return m_Partner; }
    QLabel* Icon(EIcon icon) const;
    // The icon names in use (tests, screenshots).
    QString IconNameShown(EIcon icon) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    CSupportInfoSheet(QWidget* parent, const reports::SSupportInfo& info, SContext context);
    void LoadInfo();
    void AppearanceChanged();
    void ContactUs();
    void LearnMore();

    reports::SSupportInfo m_Info;
    SContext m_Context;
    QLabel* m_Heading = nullptr;
    QLabel* m_Partner = nullptr;
    QLabel* m_Phone = nullptr;
    QLabel* m_Email = nullptr;
    QLabel* m_Web = nullptr;
    QLabel* m_Icons[5] = {};
    bool m_Dark = false;
    static QPointer<CSupportInfoSheet> s_Shown;
};

}  // namespace velko::ui
