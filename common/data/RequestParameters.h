#pragma once
// Readers of the service's request bodies:
//
//     <request id="command"><parameters><key>value</key>...</parameters></request>
//
// and of the "properties" body that carries redirect information:
//
//     <properties><property name="domain">value</property>...</properties>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/data/Xml.h"

namespace velko {

// The "parameters" element of a "request" body; empty for any other body. The tree shares the
// parsed document, so nested elements below "parameters" can be walked.
CXmlTree GetRequestParameters(const std::string& payload);

// A request body of this many bytes or more is refused by ParseRequestParameters unread: its
// parameters are paths and numbers, and parsing a body the service inflated to 64 MiB would
// hold the caller (the main loop) for seconds.
inline constexpr size_t kMaxRequestBody = 1048576;

// Replaces params with the parameters of a request body (values decoded by UnescapeString).
// False, with params untouched, when the body has no "parameters" element or is
// kMaxRequestBody bytes or longer.
bool ParseRequestParameters(const std::string& payload, std::map<std::string, std::string>& params);

// The decoded texts, in document order, of every element named name directly under the
// "request" root. False (values empty) when the root is not "request".
bool ParseRequestParameterArray(const std::string& payload, const std::string& name, std::vector<std::string>& values);

// Sets properties[name] for every "property" element with a non-empty "name" attribute, values
// in escaped form (not decoded). False when the root is not "properties".
bool ParseRequestProperties(const std::string& payload, std::map<std::string, std::string>& properties);

}  // namespace velko
