/*
 * Passes the wizard window's requests on to a CBackupPages object that is built on the first
 * request for a page; until then, showing a page or pressing Continue does nothing.
 */
#include "client/setup/ui/WizardBackupPages.h"

#include "client/setup/SetupPages.h"

namespace velko::setup {

CWizardBackupPages::CWizardBackupPages(std::function<SBackupPagesSettings()> settings) : m_Settings(std::move(settings)) {}

CWizardBackupPages::~CWizardBackupPages() = default;

QWidget* CWizardBackupPages::CreatePage(int page, IBackupPagesWizard& wizard) {
    // Both pages come from one object, so the second request reuses it, together with the wizard
    // and settings given at the first.
    if (!m_Pages) m_Pages = std::make_unique<CBackupPages>(wizard, m_Settings());
    if (page == kPageBackupConfiguration) return m_Pages->configurationPage();
    if (page == kPageCalculatingStorage) return m_Pages->calculationPage();
    // Null for page numbers other than these two.
    return nullptr;
}

void CWizardBackupPages::PageShown(int page, int64_t quota) {
    if (!m_Pages) return;
    if (page == kPageBackupConfiguration) {
        // The drive switches came with the capabilities, after the pages were built.
        SBackupPagesSettings settings = m_Settings();
        m_Pages->setLimits(quota, std::move(settings.excludedVolumes));
    }
    m_Pages->pageShown(page);
}

void CWizardBackupPages::ContinuePressed(int page) {
    if (m_Pages) m_Pages->continuePressed(page);
}

}  // namespace velko::setup
