#pragma once
// Request parameters and JSON documents on their way to a log line or a dump. They carry
// passwords, file keys (which open a file's content to LAN peers), tokens and tickets: the value of
// every member with such a name is replaced by "***", at any depth, and the result is bounded and
// escaped like any outside text (LogText), since the service and the user-facing programs write
// these documents. Any thread; no state.
#include <map>
#include <string>
#include <string_view>

#include "common/data/Json.h"

namespace velko {

// True for "password", "pwd", "passwd", "key", "filekey", "token", "secret", "ticket",
// "onetimetoken", "ssoAuthToken", "handle" and "rctoken", in any letter case; names that merely
// contain one ("keyword", "passwords") are not secrets.
bool IsSecretName(std::string_view name);

// Compact JSON with the secrets' values replaced, through LogText.
std::string LoggableJson(const rapidjson::Value& value);
// The same for a JSON text; a text that is not JSON is logged as it is (bounded and escaped),
// since a secret in it cannot be told from the rest.
std::string LoggableJsonText(std::string_view text);
// A parameter map as a JSON object of strings, secrets replaced, through LogText.
std::string LoggableParams(const std::map<std::string, std::string>& params);
// A service's answer in whichever form it came: JSON as LoggableJsonText; XML (a text whose first
// non-blank character is "<", well formed or not) with the content of every element and the value
// of every attribute that has a secret name (namespace prefixes ignored) replaced; any other text read as
// entries separated by ",", ";", "&" or line breaks, each "name:value" or "name=value" with a
// secret name (blanks around it ignored) keeping its name and losing its value. So a push answer
// written as JSON, as key:value pairs or as "CODE;text" never shows a file key. Through LogText.
std::string LoggableAnswer(std::string_view text);

}  // namespace velko
