#pragma once
// Shows a file in the desktop's file manager: org.freedesktop.FileManager1.ShowItems on the
// session bus where a file manager offers it (it selects the file); otherwise, or when the call
// fails, the fallback (the tray opens the file's folder with xdg-open). The call is
// asynchronous: nothing waits on the GUI thread.
//
// GUI thread. An answer that arrives after the revealer is gone is dropped.
#include <functional>
#include <memory>
#include <string>

#include "client/statusapp/transfers/TransferPorts.h"

class QObject;

namespace velko::statusapp {

class CFileManagerRevealer : public IFileRevealer {
public:
    explicit CFileManagerRevealer(std::function<void(const std::string& path)> fallback);
    ~CFileManagerRevealer() override;
    void RevealFile(const std::string& path) override;

private:
    std::function<void(const std::string&)> m_Fallback;
    std::unique_ptr<QObject> m_Context;  // ends the pending answers' connections with the revealer
};

}  // namespace velko::statusapp
