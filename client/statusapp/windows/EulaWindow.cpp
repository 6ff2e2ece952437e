/*
 * Shows the two agreements on two pages and passes the user's decision to the offer. ShowAgreement
 * resets the window and starts both loads; one Next button first turns the page and then accepts.
 * The loads answer later, and m_Generation ties them to the current showing: replacing it makes
 * every earlier answer expire. Accepting, postponing and closing all replace it, so a late answer
 * can't write into a finished offer.
 */
#include "client/statusapp/windows/EulaWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/statusapp/windows/WindowTexts.h"
#include "client/statusapp/windows/DocumentFetch.h"
#include "client/statusapp/windows/TrayHost.h"

namespace velko::statusapp::windows {
namespace {

// Decides by the first character that isn't whitespace: "\n <html>" is HTML, while an empty or
// blank body is plain text.
bool LooksLikeHtml(const std::string& body) {
    const size_t first = body.find_first_not_of(" \t\r\n");
    return first != std::string::npos && body[first] == '<';
}

}  // namespace

CDocumentView::CDocumentView(QWidget* parent) : QTextBrowser(parent) {
    // With both off, a click doesn't navigate inside the view and only emits anchorClicked, which
    // is passed on as LinkChosen.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { emit LinkChosen(url.toString()); });
}

// The base class would read local files here, so it is deliberately not called. The invalid
// QVariant tells the text view that the resource has no data.
QVariant CDocumentView::loadResource(int, const QUrl&) {
    // Nothing the document names is fetched or read: no remote load, no local file.
    ++m_Refused;
    return QVariant();
}

void CDocumentView::SetDocument(const std::string& body) {
    const QString text = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
    if (LooksLikeHtml(body)) {
        setHtml(text);
    } else {
        setPlainText(text);
    }
}

CEulaWindow::CEulaWindow(ITrayHost& host, TFetchDocument fetch)
    : QWidget(nullptr, Qt::Window), m_Host(host), m_Fetch(std::move(fetch)) {
    setWindowTitle(Localized("EULAAccept.Title", "License Agreement"));
    setAccessibleName(windowTitle());
    auto* layout = new QVBoxLayout(this);
    m_Pages = new QStackedWidget(this);
    // MakePage fills the label and view members through its reference parameters, so they are null
    // until these two calls.
    m_Pages->addWidget(MakePage(m_FirstText, m_FirstView, 0));
    m_Pages->addWidget(MakePage(m_SecondText, m_SecondView, 1));
    layout->addWidget(m_Pages, 1);
    m_FirstAccept = new QCheckBox(Localized("EULAAccept.AcceptFirst", "I accept the first agreement"), this);
    m_SecondAccept = new QCheckBox(Localized("EULAAccept.AcceptSecond", "I accept the second agreement"), this);
    layout->addWidget(m_FirstAccept);
    layout->addWidget(m_SecondAccept);
    auto* buttons = new QHBoxLayout();
    m_Remind = new QPushButton(Localized("EULAAccept.Remind", "Remind Me Later"), this);
    m_Back = new QPushButton(Localized("EULAAccept.Back", "Back"), this);
    m_Next = new QPushButton(Localized("EULAAccept.Next", "Next"), this);
    m_Next->setDefault(true);
    m_Next->setObjectName("eulaNext");
    m_Back->setObjectName("eulaBack");
    m_Remind->setObjectName("eulaRemind");
    m_FirstAccept->setObjectName("eulaFirstAccept");
    m_SecondAccept->setObjectName("eulaSecondAccept");
    buttons->addWidget(m_Remind);
    buttons->addStretch(1);
    buttons->addWidget(m_Back);
    buttons->addWidget(m_Next);
    layout->addLayout(buttons);
    connect(m_Next, &QPushButton::clicked, this, &CEulaWindow::NextPressed);
    connect(m_Back, &QPushButton::clicked, this, &CEulaWindow::BackPressed);
    connect(m_Remind, &QPushButton::clicked, this, &CEulaWindow::RemindPressed);
    connect(m_FirstAccept, &QCheckBox::toggled, this, &CEulaWindow::UpdateNext);
    connect(m_SecondAccept, &QCheckBox::toggled, this, &CEulaWindow::UpdateNext);
    resize(640, 560);
}

CEulaWindow::~CEulaWindow() = default;

// Builds one page and returns it; text and view are output parameters. The index picks the wording
// and, later, the link that the browser button opens.
QWidget* CEulaWindow::MakePage(QLabel*& text, CDocumentView*& view, int index) {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    text = new QLabel(index == 0 ? Localized("EULAAccept.FirstPage", "Please read the license agreement.")
                                 : Localized("EULAAccept.SecondPage",
                                             "Please read the second agreement, then accept both to continue."),
                      page);
    text->setWordWrap(true);
    layout->addWidget(text);
    view = new CDocumentView(page);
    view->setAccessibleName(index == 0 ? Localized("EULAAccept.FirstDocument", "First agreement")
                                       : Localized("EULAAccept.SecondDocument", "Second agreement"));
    connect(view, &CDocumentView::LinkChosen, this, [this](const QString& url) {
        // Links inside a document are untested input: a relative link such as "terms.html" or
        // another scheme fails this check, and the click does nothing.
        if (IsHttpsAddress(url.toStdString())) m_Host.OpenWebPage(url.toStdString());
    });
    layout->addWidget(view, 1);
    auto* open = new QPushButton(Localized("EULAAccept.OpenInBrowser", "Open in Browser"), page);
    connect(open, &QPushButton::clicked, this, [this, index] {
        // m_Links is read at the time of the click, so the button follows the latest offer. The
        // bound covers a click before any links are set.
        if (static_cast<size_t>(index) < m_Links.links.size()) m_Host.OpenWebPage(m_Links.links[size_t(index)]);
    });
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(open);
    layout->addLayout(row);
    return page;
}

// Makes the window reusable: whatever an earlier offer left visible, enabled or coloured is set
// again here. The links and the new generation must be in place before Load, which uses both.
void CEulaWindow::ShowAgreement(const SEulaLinks& links, bool remind) {
    m_Links = links;
    m_Generation = std::make_shared<int>(0);  // answers for an earlier offer are dropped
    m_Pages->setCurrentIndex(0);
    m_Back->hide();
    m_Next->setText(Localized("EULAAccept.Next", "Next"));
    m_Next->setEnabled(true);
    m_FirstAccept->hide();
    m_SecondAccept->hide();
    m_Remind->setVisible(!remind);
    const QString style = remind ? QStringLiteral("color: #F3523E;") : QString();
    m_FirstText->setStyleSheet(style);
    m_SecondText->setStyleSheet(style);
    Load(0);
    Load(1);
    show();
    raise();
    activateWindow();
}

void CEulaWindow::Load(int index) {
    CDocumentView* view = Document(index);
    view->setPlainText(Localized("EULAAccept.Loading", "Loading…"));
    if (static_cast<size_t>(index) >= m_Links.links.size() || !m_Fetch) return;
    std::weak_ptr<int> generation = m_Generation;
    // The generation guards the raw view pointer too: as a member of the window it is destroyed
    // before the QWidget base deletes its child widgets.
    m_Fetch(m_Links.links[size_t(index)], [generation, view](CResult<std::string> body) {
        if (generation.expired()) return;
        if (body) {
            view->SetDocument(body.Value());
        } else {
            view->setPlainText(Localized("EULAAccept.LoadFailed",
                                         "The agreement could not be loaded. Use Open in Browser to read it."));
        }
    });
}

void CEulaWindow::NextPressed() {
    // On the first page the button only turns the page. Old ticks are cleared, so going back and
    // forward again means ticking both boxes anew.
    if (m_Pages->currentIndex() == 0) {
        m_Pages->setCurrentIndex(1);
        m_Back->show();
        m_Next->setText(Localized("EULAAccept.Accept", "Accept"));
        m_FirstAccept->setChecked(false);
        m_SecondAccept->setChecked(false);
        m_FirstAccept->show();
        m_SecondAccept->show();
        // Needed besides UpdateNext, because setChecked(false) on a box that is already clear
        // emits no toggled signal and the button would stay enabled.
        m_Next->setEnabled(false);
        return;
    }
    // Tested again because NextPressed is public and can be called without the button, whose
    // enabled state would otherwise be the only guard.
    if (!m_FirstAccept->isChecked() || !m_SecondAccept->isChecked()) return;
    if (m_Offer) m_Offer->Accept();
    Finish();
}

void CEulaWindow::BackPressed() {
    // The page changes first, so UpdateNext no longer controls the button, which has to be usable
    // on the first page without ticks.
    m_Pages->setCurrentIndex(0);
    m_Back->hide();
    m_FirstAccept->hide();
    m_SecondAccept->hide();
    m_Next->setText(Localized("EULAAccept.Next", "Next"));
    m_Next->setEnabled(true);
}

void CEulaWindow::RemindPressed() {
    if (m_Offer) m_Offer->RemindLater();
    Finish();
}

void CEulaWindow::UpdateNext() {
    if (m_Pages->currentIndex() == 1) m_Next->setEnabled(m_FirstAccept->isChecked() && m_SecondAccept->isChecked());
}

// Runs after the offer has been told. Hiding keeps the window for the next offer, and the new
// generation drops loads still on their way.
void CEulaWindow::Finish() {
    m_Finishing = true;
    hide();
    m_Finishing = false;
    m_Generation = std::make_shared<int>(0);
}

void CEulaWindow::closeEvent(QCloseEvent* event) {
    // Closed by the window manager: the agent asks again later, like Remind me later.
    if (!m_Finishing && m_Offer && m_Offer->Showing()) m_Offer->RemindLater();
    m_Generation = std::make_shared<int>(0);
    QWidget::closeEvent(event);
}

}  // namespace velko::statusapp::windows
