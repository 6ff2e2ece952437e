#pragma once
// The set-up wizard's backup pages without their widgets. Page 5 ("Backup Configuration"): back
// up the Documents folder, another folder (refused on a volume the account may not back up) or
// nothing; Continue stores that first selection and tells the agent. Page 6 ("Calculating Storage
// Usage"): the chosen folders are measured under the account's filters and compared with the
// quota; a selection that fits goes on to the last page by itself, one that does not opens the
// backup selection window once, and "Fix It" opens it again.
//
// The selection starts with the mount roots excluded (other volumes are chosen folder by folder),
// where the original started with its volumes folder.
//
// Thread: the wizard's GUI thread. The host owns the scanner and the window and reports back.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velko::setup {

// What page 6 shows of the quota.
struct SQuotaDisplay {
    bool overQuota = false;
    unsigned barColor = 0;      // 0xRRGGBB
    std::string percentage;     // percentage text, or the over-quota word
    std::string quotaText;      // "Your Storage: 5.0 GB"
    std::string inSelection;    // shown within quota, else empty
    std::string outSelection;   // shown over quota, else empty
    double barFraction = 1.0;   // of the remembered full bar width
};

class IBackupPagesHost {
public:
    virtual ~IBackupPagesHost() = default;
    virtual void SetContinueEnabled(bool enabled) = 0;
    virtual void SetGoBackEnabled(bool enabled) = 0;
    // Page 5 → 6, page 6 → 7.
    virtual void GoToNextPage() = 0;
    virtual void SetFolderButtonEnabled(bool enabled) = 0;
    virtual void ShowSharePath(const std::string& path) = 0;
    virtual void ShowPathNotAllowed() = 0;
    // Cancels what the scanner holds, gives it the account's current filters, queues the paths.
    virtual void StartScan(const std::vector<std::string>& paths) = 0;
    virtual void CancelScan() = 0;
    virtual void SetProgressRunning(bool running) = 0;
    virtual void ShowQuota(const SQuotaDisplay& display) = 0;
    virtual void SetFixItVisible(bool visible) = 0;
    // Replaces any open backup selection window by a new one with this quota; the host reports
    // its end through SharingDialogDidFinish or SharingDialogCancelled.
    virtual void OpenSharingWindow(int64_t quota) = 0;
    virtual void ReleaseSharingWindow() = 0;
};

struct SBackupPagesAccount {
    std::string accountFolder;
    std::string agentId = "1";
    int64_t quota = 0;
    std::string documentsFolder;  // empty: the user's standard Documents folder
    // Whether a chosen folder lies on a volume the account may not back up.
    std::function<bool(const std::string& path)> isVolumeExcluded;
    // Default NotifyAgentSettingsChanged.
    std::function<void(const std::string& agentId, int hint)> notify;
};

class CBackupPagesModel {
public:
    enum ERow { kDocuments = 0, kOtherFolder = 1, kNoFolder = 2 };
    static constexpr int kSelectionHint = 0xFE87;

    CBackupPagesModel(IBackupPagesHost& host, SBackupPagesAccount account);

    // Page 5.
    void setupPreferences();
    void mySharedFoldersChanged(int row);
    int selectedRow() const { return m_Row; }
    // The folder the user chose in the folder chooser.
    void sharePathChosen(const std::string& path);
    const std::string& sharePath() const { return m_SharePath; }
    bool isSharePathEmpty() const;
    // Continue on page 5; false when the selection could not be stored (the page stays).
    bool actionPreferences();
    bool savePreference();

    // Page 6.
    void setupQuotaCheck();
    void scanSharedFolders();
    void folderScanResult(int64_t size);
    void folderScanningFinished();
    void navigateToCorrectPage();
    void sharingDialogDidFinishWithSize(int64_t bytes);
    void sharingDialogCancelled();
    void fixItButtonChanged();
    void actionQuotaCheck();

    int64_t selection() const { return m_MySelection; }
    int64_t quota() const { return m_Account.quota; }
    // The capabilities answer comes after the pages exist: its quota before page 5 shows.
    void setQuota(int64_t quota) { m_Account.quota = quota; }
    SQuotaDisplay quotaDisplay() const;
    static std::string computePercentage(int64_t selection, int64_t quota);

private:
    void setVisibilityOfShareButtonAndPath();
    void setVisibilityOfQuotaTab();
    void openSharingWindow();

    IBackupPagesHost& m_Host;
    SBackupPagesAccount m_Account;
    int m_Row = kDocuments;
    std::string m_SharePath;
    int64_t m_MySelection = 0;
    uint32_t m_BytesAmount = 0;
    bool m_WindowOpenedSinceScan = false;
};

}  // namespace velko::setup
