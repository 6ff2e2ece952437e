#pragma once
// The answer to the service's request for the complete list of local project files
// ("srv_sync_req_syncfilelist", 190): an XML document of every project folder's files and
// sub-folders as they are on disk, annotated with the matching items' sync state, sent in chunks
// as "cl_sync_resp_syncfilelist" (221). Project folders can be large, so the document goes to a
// temporary file in the configuration folder, one folder per scheduler run.
//
// The temporary name is made unique with an exclusive create: two requests within one second
// each write their own file. A reconnect or disconnect ends the command without an answer; the
// unfinished file is deleted. Engine thread only.
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "Agent/sync/engine/ServerCommand.h"
#include "Agent/sync/store/SyncItem.h"

namespace velko::sync {

class CFileSystemTraits;
class CUpdateEngine;

class CFileListCommand : public CServerCommand {
public:
    static constexpr char FILE_LIST_COMMAND[] = "FileList";
    static constexpr uint16_t FILE_LIST_MESSAGE = 221;

    // Creates the temporary file and lists the project folders to visit.
    CFileListCommand(CUpdateEngine* engine, uint32_t msgId);
    ~CFileListCommand() override;

    const char* Kind() const override { return FILE_LIST_COMMAND; }
    // One folder, or the start of one project, per run; the document is sent after the last.
    void Execute(CCommandContext& context) override;
    void Abort(CCommandContext& context) override;
    void NotifyConnected(CCommandContext& context) override;
    void NotifyDisconnected(CCommandContext& context) override;
    void InternalDump(CInternalDump& dump) const override;

    uint32_t MsgId() const { return m_MsgId; }
    // Empty when no temporary file could be created.
    const std::string& FilePath() const { return m_FilePath; }
    // The next entry of the folder stack (a path or a marker); empty when there is none.
    std::string NextFolder() const { return m_Folders.empty() ? std::string() : m_Folders.front(); }

protected:
    void Handle(CCommandContext&) override {}

private:
    void OpenFile();
    void StartProjectList();
    bool ProcessNextFolder();
    bool ProcessNextProject();
    void ProcessProjectFolder(const std::string& projectId, const std::string& name, const std::string& path);
    void ProcessEntries(CSyncItem* folderItem, const std::string& folderPath, CLinkedList<CDirectoryEntry>& entries);
    void FinishProjectList();

    void WriteFolderAttributes(CSyncItem* item);
    void WriteFileAttributes(CSyncItem* item);
    void WriteAttribute(const char* name, const std::string& value);
    void Write(const std::string& text);
    void Flush();
    // Closes the file; with remove also deletes it.
    void CloseFile(bool remove);

    CUpdateEngine* m_Engine;
    uint32_t m_MsgId;
    std::string m_FilePath;
    int m_Fd = -1;
    bool m_WriteFailed = false;
    std::string m_Buffer;
    std::deque<std::string> m_Projects;
    // Folder paths still to list and the markers "F" (close a folder) and "P" (close a project);
    // pushed and popped at the front.
    std::list<std::string> m_Folders;
    CFileSystemTraits* m_Traits = nullptr;
};

}  // namespace velko::sync
