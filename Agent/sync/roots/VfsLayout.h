#pragma once
// Where a virtual root keeps file content. The folder tree of such a root lives only in the
// database; the root folder R holds content files named by id:
//   local content (no server id yet) of item N:  R/l/<N / 1024>/<N>
//   server content of server file id S:          R/s/<S grouped by 5 from the right, last 4>
//     S shorter than 15 characters is led by "0/": "abcd" → 0/abcd, "abcdef" → 0/ab/cdef,
//     "abcdefghij" → 0/a/bcdef/ghij, 15 characters "abcdefghijklmno" → a/bcdef/ghijk/lmno
//   a rendition: the content path + "." + its extension ("pdf", "jpg").
// Server ids become path components, so only decimal ones have a content path: any other text
// (a "..", a "/") has none, and the operation on it fails with INVALID_PATH.
//
// Also the migration of the older layout (numbered bucket folders directly in the root) and the
// choice of content files no item claims. Files of the user that happen to sit in an adopted
// root are never touched: only decimal names are migrated, never onto an existing file, and
// only files at or below R/s and R/l are ever removed.
//
// Any thread; the functions touch only the paths they are given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/os/FileSystem.h"

namespace velko::sync {

// Decimal digits only, at least one.
bool IsDecimalName(const std::string& text);

// Empty extension: the main content.
std::string LocalVfsPath(const std::string& root, long long itemId, const std::string& extension = std::string());
// Empty when srvFileId is not decimal.
std::string SrvVfsPath(const std::string& root, const std::string& srvFileId,
                       const std::string& extension = std::string());

// Renames without ever replacing what is at `to` (kFileExistsError then); a missing parent of
// `to` is created and the rename tried once more.
os::EStatusCode VfsMove(const std::string& from, const std::string& to);

// Keeps an item's main content where the layout expects it when its server id changes from
// oldSrvId to newSrvId (either may be empty: none): local ↔ server tree, or one server path to
// another. Renditions are not moved; the result of the move, kSuccess when nothing moves, and
// kInvalidPath when a server id is not decimal.
os::EStatusCode MoveContentForServerId(const std::string& root, long long itemId, const std::string& oldSrvId,
                                       const std::string& newSrvId);

// What the layout needs to know of an item.
struct SVfsItem {
    bool m_IsFile = true;
    std::string m_SrvFileId;  // empty: none
    uint32_t m_ContentFlags = 0;
};
using TVfsItemById = std::function<std::optional<SVfsItem>(long long itemId)>;
using TVfsItemBySrvId = std::function<std::optional<SVfsItem>(const std::string& srvFileId)>;

// Content flags of a file item.
constexpr uint32_t kContentFlagPdf = 0x2;
constexpr uint32_t kContentFlagFiltered = 0x4;
constexpr uint32_t kContentFlagImg = 0x20;

// Moves the content files of one old bucket folder root/bucket into the layout, then removes
// the folder when it is empty. Entries whose leaf (the name up to its first ".") is not decimal,
// or is an id the old layout kept in another bucket (N / 1024), stay, as does anything whose
// target exists already.
void MigrateBucketFolder(const std::string& root, const std::string& bucket, const TVfsItemById& items);
// Every folder directly in the root whose name is decimal is migrated.
void MigrateVfsRoot(const std::string& root, const TVfsItemById& items);

// The names among a scanned folder's regular files that no item claims and that sit where the
// layout puts content (anything else there is the user's and stays). Only a folder at or below
// root/s or root/l has any; the server id prefix of a folder below root/s is made of the
// components after root/s/, a leading "0" group left out.
std::vector<std::string> VfsOrphans(const std::string& root, const std::string& folder,
                                    const std::vector<std::string>& files, const TVfsItemById& byId,
                                    const TVfsItemBySrvId& bySrvId);

}  // namespace velko::sync
