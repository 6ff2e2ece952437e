#pragma once
// The import window: a thin Qt view over CProjectLoaderController. It draws SImportDisplay (the
// step, six label and value rows, the to-be-synced second line), forwards Hide/Close, Stop and
// the close box, and shows the controller's alerts window-modal with the answer by callback.
// GUI thread only.
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "client/statusapp/import/ProjectLoaderController.h"

namespace velko::statusapp {

class CProjectLoaderWindow : public QWidget, public IProjectLoaderView {
    Q_OBJECT
public:
    // Attaches itself to the controller and detaches when it goes; the controller must outlive it.
    explicit CProjectLoaderWindow(CProjectLoaderController& controller, QWidget* parent = nullptr);
    ~CProjectLoaderWindow() override;

    void Update(const SImportDisplay& display) override;
    void Show() override;
    void Hide() override;
    void ShowAlert(const SImportAlert& alert, std::function<void(int)> done) override;

    // Tests: the value field of a row ("project", "file", "matched", "tobesynced", "status",
    // "progress"), the step and the buttons.
    QLabel* ValueLabel(const QString& row) const;
    QLabel* StepLabel() const { return m_Step; }
    QPushButton* HideButton() const { return m_Hide; }
    QPushButton* StopButton() const { return m_Stop; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct SRow {
        QLabel* Label;
        QLabel* Value;
    };
    SRow AddRow(class QGridLayout* grid, int row, const QString& name, const QString& label);

    CProjectLoaderController& m_Controller;
    QLabel* m_Step = nullptr;
    SRow m_Project{}, m_File{}, m_Matched{}, m_ToBeSynced{}, m_Status{}, m_Progress{};
    QLabel* m_ToBeSynced2 = nullptr;
    QPushButton* m_Stop = nullptr;
    QPushButton* m_Hide = nullptr;
    bool m_Hiding = false;  // Hide() closes without it counting as the user's close box
};

}  // namespace velko::statusapp
