#pragma once
// The listing of the computer's folders that the service shows when a user picks folders to
// back up or a place to restore to: the top level (the user's standard folders; no volumes are
// listed) or one folder's content, optionally with files and subfolders' content.
//
// The listed path is resolved first and listed as what it resolves to; entries are read with
// lstat beneath the folder's own descriptor (links and special files are never followed nor
// listed), hidden names are left out, and a listing stops at kMaxDepth levels and kMaxEntries
// entries, so a huge subtree cannot exhaust memory; the fragment stays well formed whatever is
// cut. A listing also ends after kMaxRead directory entries read (listed or not: a walk of "/"
// without files reads every file name of the disk) and as soon as its stop check says so; the
// caller learns of that from Stopped(). One builder serves one listing, on one thread; it may
// block on the file system for as long as the listing takes, so it never runs on the main loop.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "common/data/Xml.h"
#include "common/system/Volumes.h"

namespace velko {

class CFolderTreeListBuilder {
public:
    static constexpr int kMaxDepth = 32;
    static constexpr size_t kMaxEntries = 50000;
    static constexpr size_t kMaxRead = 500000;
    // Asked between two directory entries; true gives the listing up.
    using StopCheck = std::function<bool()>;

    void SetStopCheck(StopCheck stop) { m_Stop = std::move(stop); }
    // The stop check ended the listing: what was written is incomplete (still well formed).
    bool Stopped() const { return m_Stopped; }

    void Build(XmlWriter& writer, std::ostream& out, bool includeSubfolders, bool includeFiles, bool allowNetwork,
               bool allowReadOnly, bool allowExternal, const std::string& path);
    static std::string ExtractPath(const std::string& path);
    bool AllowBackupForPath(const std::string& path);
    size_t EntriesWritten() const { return m_Entries; }

    // The standard folders in their order: (folder path); the names are their folder names.
    static std::vector<std::string> ShortcutFolders();

private:
    void WriteVolumes();
    void WriteShortcuts();
    void WriteFolderTree(int folderFd, const std::string& path, int depth);

    XmlWriter* m_Writer = nullptr;
    std::ostream* m_Out = nullptr;
    bool m_IncludeSubfolders = false, m_IncludeFiles = false;
    bool m_AllowNetwork = true, m_AllowReadOnly = true, m_AllowExternal = true;
    CVolumeInfoList m_VolumeTypes;
    size_t m_Entries = 0;
    size_t m_Read = 0;
    StopCheck m_Stop;
    bool m_Stopped = false;
};

}  // namespace velko
