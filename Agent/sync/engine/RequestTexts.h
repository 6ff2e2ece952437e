#pragma once
// The texts of the sync requests the agent sends and of the replies that come back: the request
// document every agent command builds, its reader, the key:value reply list and the error reply
// with its result code. Free functions without state; any thread.
#include <map>
#include <string>

namespace velko::sync {

// The request document, byte for byte:
//
//     <?xml version="1.0" encoding="utf-8"?>\n
//     <request id="NAME"><parameters><a>x%20;y</a>\n<b>1</b>\n</parameters>\n</request>\n
//
// Parameters in ascending byte order of their names, values escaped (EscapeXmlString); a non-empty
// "entropy" value (itself XML) comes last and unescaped, an empty one is left out. Names and the
// request name are written as they are: they are the agent's own.
std::string GenerateRequestXml(const char* name, const std::map<std::string, std::string>& params);

// Adds the parameters of a request document to params (values unescaped; a later element of a
// name wins). False when the text is no XML, its root is not "request" or it has no "parameters";
// params keeps what it held.
bool ParseParameters(std::map<std::string, std::string>& params, const std::string& text);

// A reply list "key:value,key:value": a key has at least one character (its colon is searched
// from the entry's second character), a value keeps its colons and ends at the next comma. False at
// the first entry without a colon; entries read before stay. An empty text is an empty list.
bool ParseResponse(std::map<std::string, std::string>& params, const std::string& text);

// A reply for the log: the values of secret keys ("filekey", "password", ... as IsSecretName
// says) of a key:value list replaced by "***", the whole bounded and escaped (LogText). A text
// that is no such list is logged as it is, bounded and escaped.
std::string LoggableResponse(const std::string& text);

// The result code of an error reply "CODE;free text" ("SRV_OK;working": TRY_LATER, the service is
// still at it). A code the agent does not know, or a text without a semicolon, gives
// RESPONSE_INVALID_PARAMETER with a level 1 line; known, when given, tells whether the code was a
// recognised one, so that a newer service's code is not taken for a real INVALID_PARAMETER.
const char* ParseErrorResponse(const std::string& text, bool* known = nullptr);

}  // namespace velko::sync
