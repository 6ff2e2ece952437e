/*
 * Expands the message type list into the number-to-name table that MessageTypeName searches.
 */
#include "Agent/shell/transport/MessageTypes.h"

namespace velko {

#define VELKO_MESSAGE_TYPE_ROW(code, ident, name) {code, name},
const SKeyword ProtocolMessageNames[] = {VELKO_MESSAGE_TYPES(VELKO_MESSAGE_TYPE_ROW){0, nullptr}};
#undef VELKO_MESSAGE_TYPE_ROW

}  // namespace velko
