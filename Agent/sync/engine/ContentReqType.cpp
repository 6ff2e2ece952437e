/*
 * Defines the three content kind records and turns a kind pointer into its log name, testing the
 * ALL_REQ_TYPES marker before dereferencing.
 */
#include "Agent/sync/engine/ContentReqType.h"

namespace velko::sync {

const SContentReqType ReqTypeOrig{"ORIGINAL_FILE", nullptr, 0};
const SContentReqType ReqTypePdf{"PDF", "pdf", 0x2};
const SContentReqType ReqTypeImg{"IMG_PC", "jpg", 0x20};

const char* ReqTypeName(const SContentReqType* type) {
    if (type == ALL_REQ_TYPES) return "ALL";
    return type ? type->name : "(none)";
}

}  // namespace velko::sync
