/*
 * Holds the wizard's pages in one table and answers from it which entry shows a tab and where Go
 * Back leads.
 */
#include "client/setup/SetupPages.h"

namespace velko::setup {

const std::vector<SSetupPage>& SetupPagesTable() {
    // Built once, on the first call, then shared by reference; C++ makes that first initialization
    // thread-safe.
    static const std::vector<SSetupPage> kPages = {
        {kPageCredentials, "Orsetta.Login", "Setup $(BRAND_SHORT_NAME)", true},
        {kPageTeam, "Orsetta.ChooseTeam", "Choose Your Team", true},
        {kPageTwoFactor, "Orsetta.TwoFactor", "Two Factor Authentication Required", false},
        {kPageAgreementFirst, "Orsetta.Privacy", "End User License and Privacy Agreement", false},
        {kPageAgreementLast, "Orsetta.Privacy", "End User License and Privacy Agreement", false},
        {kPageBackupConfiguration, "Orsetta.BackupConfiguration", "Backup Configuration", false},
        {kPageCalculatingStorage, "Orsetta.CalculatingStorage", "Calculating Storage Usage", false},
        {kPageSetupComplete, "Orsetta.SetupComplete", "Setup Complete", false},
    };
    return kPages;
}

int PageForTab(int tabIndex) {
    const std::vector<SSetupPage>& pages = SetupPagesTable();
    for (size_t i = 0; i < pages.size(); ++i)
        if (pages[i].tabIndex == tabIndex) return static_cast<int>(i);
    return -1;
}

int PreviousPage(int position, size_t accountsOffered) {
    const std::vector<SSetupPage>& pages = SetupPagesTable();
    // Past this check both position and position - 1 are valid indexes. A position beyond the
    // table comes back unchanged.
    if (position <= 0 || position >= static_cast<int>(pages.size())) return position <= 0 ? 0 : position;
    // From 7 the entry before is page 6, so the result is 5.
    if (pages[position - 1].tabIndex == kPageCalculatingStorage) return position - 2;
    // From 3 this gives 1 with two accounts offered and 0 with one or none; the two-factor page is
    // skipped either way.
    if (pages[position].tabIndex == kPageAgreementFirst) return accountsOffered > 1 ? position - 2 : position - 3;
    return position - 1;
}

}  // namespace velko::setup
