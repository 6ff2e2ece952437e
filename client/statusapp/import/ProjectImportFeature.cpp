/*
 * Wires the import parts together and forwards the entry points to them. One constructor creates
 * its own port and projects list, the other borrows the caller's; both then use the same raw
 * pointers, so Build and the dialog need not know which case applies. Build stacks import,
 * controller and window, each on the one before.
 */
#include "client/statusapp/import/ProjectImportFeature.h"

#include "client/common/AgentSettings.h"
#include "client/common/ProgramConfig.h"
#include "client/common/projects/ProjectsList.h"
#include "client/statusapp/import/ImportProjects.h"
#include "client/statusapp/import/PopulateProjectsDialog.h"
#include "client/statusapp/import/ProjectLoaderController.h"
#include "client/statusapp/import/ProjectLoaderWindow.h"

namespace velko::statusapp {

CProjectImportFeature::CProjectImportFeature(platform::CEventLoop& loop, const std::string& agentId)
    : m_Loop(loop),
      m_OwnPort(std::make_unique<projects::CBusAgentPort>()),
      m_OwnProjects(std::make_unique<projects::CProjectsList>(*m_OwnPort, loop)),
      m_Port(m_OwnPort.get()),
      m_Projects(m_OwnProjects.get()) {
    Build(agentId);
}

CProjectImportFeature::CProjectImportFeature(platform::CEventLoop& loop, projects::IAgentPort& port,
                                             projects::CProjectsList& list, const std::string& agentId)
    : m_Loop(loop), m_Port(&port), m_Projects(&list) {
    Build(agentId);
}

void CProjectImportFeature::Build(const std::string& agentId) {
    // Read when a request comes: the folder may change while the tray runs.
    m_Import = std::make_unique<CProjectsListImport>(*m_Projects, [agentId] {
        // agentId is captured by value because the lambda runs long after Build's argument is
        // gone.
        client::zmrAgentSettings account(client::AccountFolderPath(agentId));
        account.load();
        return account.masterProjectFolder();
    });
    m_Controller = std::make_unique<CProjectLoaderController>(*m_Port, m_Loop, *m_Import, agentId);
    m_Window = std::make_unique<CProjectLoaderWindow>(*m_Controller);
}

CProjectImportFeature::~CProjectImportFeature() {
    // The window holds a reference to the controller, and the controller one to m_Import and the
    // port, so they go in this order.
    m_Window.reset();
    m_Controller.reset();
}

void CProjectImportFeature::ShowWindow() { m_Controller->ShowWindow(); }

bool CProjectImportFeature::MenuItemVisible() const { return m_Controller->MenuItemVisible(); }

std::string CProjectImportFeature::MenuItemTitle() { return CProjectLoaderController::MenuItemTitle(); }

void CProjectImportFeature::OpenPopulateDialog(const std::vector<projects::CProject>& projects, QWidget* parent,
                                               CPopulateProjects::TDelegate delegate) {
    // The starter captures this, so the feature must still exist when a dialog presses Start.
    auto starter = [this](const std::vector<projects::CProject>& chosen, const std::string& source) {
        m_Projects->startImportProjects(chosen, source, std::nullopt);
    };
    // It deletes itself when closed.
    auto* dialog = new CPopulateProjectsDialog(*m_Port, m_Loop, starter, std::move(delegate), parent);
    // Filled before it is shown, so the project line is right from the start.
    dialog->Model().SetProjectsList(projects);
    dialog->ShowAsSheet();
}

}  // namespace velko::statusapp
