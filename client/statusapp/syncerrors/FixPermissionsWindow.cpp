/*
 * Shows the controller's violations in a table and passes the user's input back to it. Data comes
 * in when ReloadRows or SetButtons is called, and both read the cells through RowValue; ticks,
 * double clicks and buttons go out as controller calls. m_Reloading marks changes the window makes
 * itself, so that filling the table is not taken for user input. m_Sheet holds the one open
 * question sheet, and m_Closing keeps one close from reaching the controller twice.
 */
#include "client/statusapp/syncerrors/FixPermissionsWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "client/common/ProgramConfig.h"
#include "client/common/ui/MessageBox.h"

namespace velko::statusapp {

namespace {

// The position is the table column and the text is the identifier handed to RowValue, so the order
// must match the header labels set in the constructor.
const char* const kViolationColumns[] = {"checkbox", "project", "file", "issue"};
constexpr int kViolationColumnCount = 4;

QString FixQ(const std::string& s) { return QString::fromStdString(s); }
QString FixL(const char* key, const char* english) { return FixQ(client::LocalizedText(key, english)); }

}  // namespace

CFixPermissionsWindow::CFixPermissionsWindow(CFixPermissionsController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), m_Controller(controller) {
    setObjectName("FixPermissions");
    setWindowTitle(FixL("FixPermissions.Title", "Permission Violations"));
    m_Table = new QTableWidget(0, kViolationColumnCount, this);
    m_Table->setObjectName("violations");
    m_Table->setAccessibleName(FixL("FixPermissions.TableName", "Permission violations"));
    m_Table->setHorizontalHeaderLabels({QString(), FixL("FixPermissions.Project", "Project"),
                                        FixL("FixPermissions.File", "File"), FixL("FixPermissions.Issue", "Issue")});
    m_Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_Table->verticalHeader()->hide();
    m_Table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_Table->horizontalHeader()->setStretchLastSection(true);
    // itemChanged also fires when code sets an item, not just on a user's tick. Without the
    // m_Reloading test a reload would write the states it has just read back into the controller.
    connect(m_Table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (m_Reloading || item->column() != 0) return;
        // The table row serves as the controller's index: ReloadRows fills the rows in the
        // controller's order, and sorting is not turned on here.
        m_Controller.SetRowChecked(static_cast<size_t>(item->row()), item->checkState() == Qt::Checked);
    });
    connect(m_Table, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { m_Controller.DoubleClickRow(static_cast<size_t>(row)); });

    m_SelectAll = new QCheckBox(FixL("FixPermissions.SelectAll", "Select all"), this);
    m_SelectAll->setObjectName("selectAll");
    // clicked, unlike toggled, is not emitted by setChecked, so SetButtons can update this box
    // without starting another SelectAll.
    connect(m_SelectAll, &QCheckBox::clicked, this, [this](bool on) { m_Controller.SelectAll(on); });
    m_Fix = new QPushButton(FixL("FixPermissions.Fix", "Fix"), this);
    m_Fix->setObjectName("fix");
    m_Fix->setDefault(true);
    connect(m_Fix, &QPushButton::clicked, this, [this] { m_Controller.FixClicked(); });
    m_Close = new QPushButton(FixL("FixPermissions.Close", "Close"), this);
    m_Close->setObjectName("close");
    connect(m_Close, &QPushButton::clicked, this, [this] { close(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_SelectAll);
    buttons->addStretch(1);
    buttons->addWidget(m_Close);
    buttons->addWidget(m_Fix);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_Table, 1);
    layout->addLayout(buttons);
    resize(760, 360);
    // Comes last, so the table and buttons exist by the time the controller can call back through
    // the view.
    m_Controller.SetView(this);
}

CFixPermissionsWindow::~CFixPermissionsWindow() { m_Controller.SetView(nullptr); }

void CFixPermissionsWindow::ReloadRows() {
    m_Reloading = true;
    const size_t count = m_Controller.NumberOfViolations();
    m_Table->setRowCount(static_cast<int>(count));
    for (size_t row = 0; row < count; ++row) {
        const int r = static_cast<int>(row);
        // Fresh items on each reload: the table owns what setItem gives it and deletes the item
        // that was there before.
        auto* check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        check->setCheckState(m_Controller.RowValue(row, kViolationColumns[0]) == "1" ? Qt::Checked : Qt::Unchecked);
        check->setData(Qt::AccessibleTextRole, FixL("FixPermissions.FixThis", "Fix this violation"));
        m_Table->setItem(r, 0, check);
        for (int column = 1; column < kViolationColumnCount; ++column) {
            auto* item = new QTableWidgetItem(FixQ(m_Controller.RowValue(row, kViolationColumns[column])));
            item->setToolTip(item->text());
            m_Table->setItem(r, column, item);
        }
    }
    m_Reloading = false;
}

void CFixPermissionsWindow::SetButtons(bool fixEnabled, bool selectAllChecked, bool selectAllEnabled) {
    m_Fix->setEnabled(fixEnabled);
    m_SelectAll->setChecked(selectAllChecked);
    m_SelectAll->setEnabled(selectAllEnabled);
    // A row's box may have changed through select-all or a reset: show the model's state.
    m_Reloading = true;
    for (int row = 0; row < m_Table->rowCount(); ++row) {
        // A cell has no item until setItem is called for it, so this can be null.
        if (QTableWidgetItem* item = m_Table->item(row, 0)) {
            item->setCheckState(m_Controller.RowValue(static_cast<size_t>(row), kViolationColumns[0]) == "1" ? Qt::Checked
                                                                                                   : Qt::Unchecked);
        }
    }
    m_Reloading = false;
}

void CFixPermissionsWindow::Present() {
    show();
    raise();
    activateWindow();
}

void CFixPermissionsWindow::Hide() {
    CloseActionSheet();
    hide();
}

void CFixPermissionsWindow::ShowActionSheet(const std::string& description) {
    CloseActionSheet();
    ui::SMessageBox box;
    box.text = FixQ(description);
    box.icon = QMessageBox::Question;
    box.buttons = {FixL("FixPermissions.Save", "Save"), FixL("FixPermissions.Discard", "Discard"),
                   FixL("FixPermissions.Cancel", "Cancel")};
    // The answer can come after the window is gone; the QPointer then reads null and the callback
    // returns.
    QPointer<CFixPermissionsWindow> self(this);
    m_Sheet = ui::ShowWindowModalMessageBox(this, box, [self](int button) {
        if (!self) return;
        // Cleared before the controller is told, so a CloseActionSheet or Hide made from within
        // its handler finds no sheet to close.
        self->m_Sheet = nullptr;
        if (button == ui::kFirstButtonReturn) {
            self->m_Controller.SaveClicked();
        } else if (button == ui::kSecondButtonReturn) {
            self->m_Controller.DiscardClicked();
        } else {
            self->m_Controller.CancelClicked();
        }
    });
}

void CFixPermissionsWindow::CloseActionSheet() {
    if (!m_Sheet) return;
    QMessageBox* sheet = m_Sheet;
    // Forgotten before close(), so a call that comes back here while the sheet closes returns at
    // the test above.
    m_Sheet = nullptr;
    sheet->close();
}

void CFixPermissionsWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // The controller's Close hides the window again; once is enough.
    if (m_Closing) return;
    // Set just for the controller's call: a close event raised within it stops at the test above,
    // while a later close by the user reaches the controller again.
    m_Closing = true;
    m_Controller.Close();
    m_Closing = false;
}

}  // namespace velko::statusapp
