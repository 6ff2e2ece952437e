#pragma once
// What the service's item and project requests share: reading their parameters, the log line of
// a request, and the answers to the exceptions their database work may raise. Each request class
// answers its request at once (an empty "cl_ok", type 32, or "cl_error" with a result code) and
// leaves the disk work to its scheduled command.
//
// Engine thread only; no state.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "Agent/sync/update/ServerUpdate.h"

namespace velko::sync {

class CUpdateEngine;
using RequestParams = std::map<std::string, std::string>;

// "key=value " for each parameter in key order. Secrets (file keys, passwords) show "***", the
// excluded keys are left out, and the values are escaped like any outside text.
std::string RequestLogText(const RequestParams& params, std::initializer_list<const char*> excluded = {});

// The parameter's text; null when absent.
const std::string* FindParam(const RequestParams& params, const char* name);
// The leading decimal number of a parameter, as "%lld" reads it; false when absent or when the
// text does not start with a number.
bool ParamNumber(const RequestParams& params, const char* name, long long& value);

// Why a name the service sends cannot name a new or renamed item; null when it can. The name is
// made a valid file name on its way into the row ("/" and NUL become "_", a leading dot "_"),
// which leaves two names nothing can be placed under: the empty one, which would make the item's
// path its parent's own (RESPONSE_INVALID_PARAMETER), and one longer than a file name may be,
// NAME_MAX bytes (RESPONSE_INVALID_FILENAME): the service hears so at once, instead of an "ok"
// for an item that could never reach the disk.
const char* ServiceNameRefusal(const std::string& name);

// Runs work, which returns a result code, or null for success, or kAnswered when it answered the
// request itself, and answers the message id: success with the empty client message of type 32,
// a code with "cl_error". Never with a batch-operation id: these requests are not part of one.
// Exceptions: a database error goes to the engine's exception policy and answers "FAILURE"; a
// name collision (CFileExistsError) answers "FILE_EXIST"; an inconsistency goes to the policy
// and answers "SYNC_ERROR"; anything else goes to the policy and answers "FAILURE".
extern const char* const kAnswered;

void AnswerRequest(CUpdateEngine* engine, uint32_t msgId, const char* place, int line,
                   const std::function<const char*()>& work);

// The server update over the engine's tables, for one call chain.
CServerUpdate EngineServerUpdate(CUpdateEngine* engine);

}  // namespace velko::sync
