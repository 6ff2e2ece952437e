#pragma once
// Kinds of content an item can have locally or in the download cache: the original and its
// renditions. Compared by identity (pointer): each kind is one constant record; a rendition's
// cache file name ends in its extension.
#include <cstdint>

namespace velko::sync {

struct SContentReqType {
    const char* name;
    const char* extension;  // null for the original
    uint32_t contentFlag;   // the item's content flag bit of the rendition
};

extern const SContentReqType ReqTypeOrig;  // "ORIGINAL_FILE"
extern const SContentReqType ReqTypePdf;   // "PDF", "pdf", 0x2
extern const SContentReqType ReqTypeImg;   // "IMG_PC", "jpg", 0x20

inline const SContentReqType* const REQ_TYPE_ORIGINAL = &ReqTypeOrig;
inline const SContentReqType* const REQ_TYPE_PDF = &ReqTypePdf;
inline const SContentReqType* const REQ_TYPE_IMG = &ReqTypeImg;
// Stands for every kind in the look-ups that accept it; never points at a record.
inline const SContentReqType* const ALL_REQ_TYPES = reinterpret_cast<const SContentReqType*>(~uintptr_t(0));

// The kind's name for log lines: "ALL" for ALL_REQ_TYPES, "(none)" for null.
const char* ReqTypeName(const SContentReqType* type);

}  // namespace velko::sync
