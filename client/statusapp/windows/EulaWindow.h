#pragma once
// The licence-agreement window: two pages, one per document; Next leads to the second page,
// where Accept is enabled only while both acceptance boxes are ticked; Remind me later (absent
// when the agent insists) postpones. The documents are fetched over https (bounded) and shown in
// a text view that runs no script and loads nothing by itself: links and images stay where they
// are, and "Open in Browser" shows the original in the user's browser.
//
// Thread: the GUI thread.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "client/statusapp/windows/EulaOffer.h"

namespace velko::statusapp::windows {

class ITrayHost;

// A view of a fetched document: HTML as rich text (no scripts exist there) or plain text;
// every resource it names (images, style sheets) is refused, links go to the host.
class CDocumentView : public QTextBrowser {
    Q_OBJECT
public:
    explicit CDocumentView(QWidget* parent = nullptr);
    void SetDocument(const std::string& body);
    // Resources asked for since creation (tests).
    int RefusedLoads() const { return m_Refused; }

signals:
    void LinkChosen(const QString& url);

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    int m_Refused = 0;
};

class CEulaWindow : public QWidget {
    Q_OBJECT
public:
    // Fetches a document (https, bounded); answers later on the GUI thread.
    using TFetchDocument = std::function<void(const std::string& url, std::function<void(CResult<std::string>)> done)>;

    CEulaWindow(ITrayHost& host, TFetchDocument fetch);
    ~CEulaWindow() override;

    // The offer's answers go here.
    void SetOffer(CEulaOffer* offer) { m_Offer = offer; }
    // Page 1, the documents loading; remind: the agent insists (no remind button, red texts).
    void ShowAgreement(const SEulaLinks& links, bool remind);

    void NextPressed();
    void BackPressed();
    void RemindPressed();

    int Page() const { return m_Pages->currentIndex(); }
    QPushButton* NextButton() const { return m_Next; }
    QPushButton* BackButton() const { return m_Back; }
    QPushButton* RemindButton() const { return m_Remind; }
    QCheckBox* FirstAccept() const { return m_FirstAccept; }
    QCheckBox* SecondAccept() const { return m_SecondAccept; }
    CDocumentView* Document(int page) const { return page == 0 ? m_FirstView : m_SecondView; }
    QLabel* PageText(int page) const { return page == 0 ? m_FirstText : m_SecondText; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* MakePage(QLabel*& text, CDocumentView*& view, int index);
    void Load(int index);
    void UpdateNext();
    void Finish();

    ITrayHost& m_Host;
    TFetchDocument m_Fetch;
    CEulaOffer* m_Offer = nullptr;
    SEulaLinks m_Links;
    bool m_Finishing = false;
    QStackedWidget* m_Pages = nullptr;
    QLabel* m_FirstText = nullptr;
    QLabel* m_SecondText = nullptr;
    CDocumentView* m_FirstView = nullptr;
    CDocumentView* m_SecondView = nullptr;
    QCheckBox* m_FirstAccept = nullptr;
    QCheckBox* m_SecondAccept = nullptr;
    QPushButton* m_Next = nullptr;
    QPushButton* m_Back = nullptr;
    QPushButton* m_Remind = nullptr;
    std::shared_ptr<int> m_Generation = std::make_shared<int>(0);
};

}  // namespace velko::statusapp::windows
