#pragma once
// The sessions window: one row per session (the file's name with its status pictures, a click
// opens the copy; the detail line; Save As, Retry, Cancel and Finish or Discard as the state
// allows), and its sheets: the discard question, the offline warning, the conflict sheet with
// its save dialog. A thin view on CLocalEditSessionsController; nothing here blocks (sheets are
// window-modal and answer by callback).
//
// Thread: the GUI thread.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "client/statusapp/editsessions/LocalEditSessionsController.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velko::statusapp {

// The status pictures as short marks with a spoken description.
QString SessionPicturesText(const std::vector<std::string>& images);
QString SessionPicturesDescription(const std::vector<std::string>& images);

class CSessionRowWidget : public QWidget {
    Q_OBJECT
public:
    explicit CSessionRowWidget(QWidget* parent);
    void Fill(const SSessionRow& row);

    QPushButton* Name() const { return m_Name; }
    QLabel* Detail() const { return m_Detail; }
    QPushButton* SaveAs() const { return m_SaveAs; }
    QPushButton* Retry() const { return m_Retry; }
    QPushButton* Cancel() const { return m_Cancel; }
    QPushButton* Finish() const { return m_Finish; }

signals:
    void NameClicked();
    void FinishClicked();
    void SaveAsClicked();
    void RetryClicked();

private:
    QPushButton* m_Name = nullptr;
    QLabel* m_Detail = nullptr;
    QPushButton* m_SaveAs = nullptr;
    QPushButton* m_Retry = nullptr;
    QPushButton* m_Cancel = nullptr;
    QPushButton* m_Finish = nullptr;
};

// The conflict sheet: rename and sync as new, or save elsewhere through the save dialog.
class CConflictSheet : public QDialog {
    Q_OBJECT
public:
    using TAnswer = std::function<bool(std::optional<ILocalEditSessionsView::SSheetAnswer>)>;
    CConflictSheet(QWidget* parent, const SConflictSheet& sheet, const QString& saveStart, TAnswer answer);

    QLineEdit* NewName() const { return m_NewName; }
    QPushButton* SaveButton() const { return m_Save; }
    QPushButton* BrowseButton() const { return m_Browse; }
    // The save dialog's answer (public for the tests): a path, and whether an existing file
    // there may be replaced.
    void Chosen(const QString& path, bool replaceConfirmed);
    void Browse();

private:
    void Save();

    QLineEdit* m_NewName = nullptr;
    QPushButton* m_Browse = nullptr;
    QPushButton* m_Save = nullptr;
    QString m_SaveStart;
    QString m_Original;
    bool m_Rename = true;
    bool m_ReplaceConfirmed = false;
    TAnswer m_Answer;
};

class CLocalEditSessionsWindow : public QWidget, public ILocalEditSessionsView {
    Q_OBJECT
public:
    explicit CLocalEditSessionsWindow(CLocalEditSessionsController& controller, QWidget* parent = nullptr);
    ~CLocalEditSessionsWindow() override;

    // ILocalEditSessionsView
    void RowInserted(size_t index) override;
    void RowChanged(size_t index) override;
    void RowRemoved(size_t index) override;
    void Present() override;
    void Close() override { close(); }
    bool HasSheet() const override { return !m_Sheet.isNull(); }
    void ShowOfflineWarning() override;
    void AskDiscard(const std::string& fileName, std::function<void(bool)> answer) override;
    void ShowConflictSheet(const SConflictSheet& sheet, const std::string& saveStart,
                           std::function<bool(std::optional<SSheetAnswer>)> answer) override;
    void ShowConflictingName(const std::string& originalName) override;

    size_t RowCount() const { return m_Rows.size(); }
    CSessionRowWidget* RowAt(size_t index) const { return index < m_Rows.size() ? m_Rows[index] : nullptr; }
    QWidget* Sheet() const { return m_Sheet; }

private:
    void Reload();
    void NameRows();
    size_t IndexOf(const CSessionRowWidget* row) const;

    CLocalEditSessionsController& m_Controller;
    QVBoxLayout* m_List = nullptr;
    QLabel* m_Empty = nullptr;
    std::vector<CSessionRowWidget*> m_Rows;
    QPointer<QWidget> m_Sheet;
};

}  // namespace velko::statusapp
