#pragma once
// The backup pages (5 and 6) as the wizard window's plug: builds them when the window asks for
// its page widgets, brings in the account's limits when page 5 shows (the capabilities have
// been stored by then), and hands the window's Continue to them.
//
// GUI thread. Outlives the window or not: the window's page stack owns the page widgets.
#include <functional>
#include <memory>

#include "client/setup/backup/BackupPages.h"
#include "client/setup/ui/SetupWindow.h"

namespace velko::setup {

class CWizardBackupPages : public ISetupBackupPages {
public:
    // settings: the account's, read afresh each time page 5 shows.
    explicit CWizardBackupPages(std::function<SBackupPagesSettings()> settings);
    ~CWizardBackupPages() override;

    QWidget* CreatePage(int page, IBackupPagesWizard& wizard) override;
    void PageShown(int page, int64_t quota) override;
    void ContinuePressed(int page) override;

    // Null until the window asked for the pages.
    CBackupPages* pages() const { return m_Pages.get(); }

private:
    std::function<SBackupPagesSettings()> m_Settings;
    std::unique_ptr<CBackupPages> m_Pages;
};

}  // namespace velko::setup
