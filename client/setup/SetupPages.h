#pragma once
// The set-up wizard's page table and its Go Back rule. Pure data and functions; any thread.
#include <cstddef>
#include <string>
#include <vector>

namespace velko::setup {

enum ESetupPage {
    kPageCredentials = 0,
    kPageTeam = 1,
    kPageTwoFactor = 2,
    kPageAgreementFirst = 3,
    kPageAgreementLast = 4,
    kPageBackupConfiguration = 5,
    kPageCalculatingStorage = 6,
    kPageSetupComplete = 7,
};

struct SSetupPage {
    int tabIndex;
    const char* titleKey;
    const char* title;  // English default; page 0's has branding placeholders
    bool hasGoBack;     // an operation of its own for Go Back (else the table's rule)
};

// The eight pages in table order (an entry's index equals its tab index).
const std::vector<SSetupPage>& SetupPagesTable();
// The entry showing a tab index; -1 when none does.
int PageForTab(int tabIndex);
// Where Go Back leads from position without a Go Back operation of its own: nowhere (the same
// position) on page 0; two back over the calculation page; from the first agreement page to the
// team page when more than one account was offered, else to page 0; otherwise one back.
int PreviousPage(int position, size_t accountsOffered);

}  // namespace velko::setup
