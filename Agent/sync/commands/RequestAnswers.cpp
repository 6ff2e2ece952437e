/*
 * Gives the request classes their common frame: parameter lookup, a log line with secrets masked,
 * the name check and the reply. AnswerRequest runs a request's work, maps its result or exception
 * to one code and sends the reply after the try block, so each failure caught there still gets an
 * answer.
 */
#include "Agent/sync/commands/RequestAnswers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Agent/sync/engine/UpdateEngine.h"
#include "common/data/Loggable.h"
#include "common/text/LogText.h"

namespace velko::sync {

// Compared by address in AnswerRequest, not by text, so work must return this very pointer to
// suppress the reply.
const char* const kAnswered = "answered";

// For example, fileid "f1" with a filekey gives "fileid=f1 filekey=*** ", with the trailing space
// kept.
std::string RequestLogText(const RequestParams& params, std::initializer_list<const char*> excluded) {
    std::string text;
    for (const auto& [key, value] : params) {
        bool skip = false;
        for (const char* name : excluded) skip = skip || key == name;
        if (skip) continue;
        text += LogText(key);
        text += '=';
        text += IsSecretName(key) ? std::string("***") : LogText(value);
        text += ' ';
    }
    return text;
}

const std::string* FindParam(const RequestParams& params, const char* name) {
    auto found = params.find(name);
    return found == params.end() ? nullptr : &found->second;
}

// "12ab" yields 12, while "abc" or a number outside the long long range yields false. On false,
// value keeps what it held.
bool ParamNumber(const RequestParams& params, const char* name, long long& value) {
    const std::string* text = FindParam(params, name);
    if (!text) return false;
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    value = number;
    return true;
}

CServerUpdate EngineServerUpdate(CUpdateEngine* engine) {
    return CServerUpdate(engine, engine->Config().Get(), engine->PathCache(), engine->ItemsDb(), engine->ProjectsDb(),
                         engine->SyncDb());
}

const char* ServiceNameRefusal(const std::string& name) {
    if (name.empty()) return RESPONSE_INVALID_PARAMETER;
    // Counts bytes, not characters: a name of exactly NAME_MAX bytes passes and one byte more is
    // refused.
    if (name.size() > NAME_MAX) return RESPONSE_INVALID_FILENAME;
    return nullptr;
}

void AnswerRequest(CUpdateEngine* engine, uint32_t msgId, const char* place, int line,
                   const std::function<const char*()>& work) {
    const char* code = RESPONSE_FAILURE;
    // The specific handlers must stay ahead of std::exception, or their own codes could be lost to
    // the general one. A file name collision is the one case not passed to ProcessException.
    try {
        code = work();
    } catch (const sqlite3x::database_error& e) {
        engine->ProcessException(place, line, e, false);
        code = RESPONSE_FAILURE;
    } catch (const CFileExistsError&) {
        code = RESPONSE_FILE_EXIST;
    } catch (const CConsistencyError& e) {
        engine->ProcessException(place, line, e, false);
        code = RESPONSE_SYNC_ERROR;
    } catch (const CSyncDbRecoveryError& e) {
        engine->ProcessException(place, line, e, false);
        code = RESPONSE_FAILURE;
    } catch (const CProjectConnectError& e) {
        engine->ProcessException(place, line, e, false);
        code = RESPONSE_FAILURE;
    } catch (const std::exception& e) {
        engine->ProcessException(place, line, e, false);
        code = RESPONSE_FAILURE;
    } catch (...) {
        engine->ProcessException(place, line, false, false);
        code = RESPONSE_FAILURE;
    }
    if (code == kAnswered) return;
    if (code == nullptr)
        engine->SendOk(msgId);
    else
        engine->SendError(msgId, code, 0);
}

}  // namespace velko::sync
