#pragma once
// The answer to the service's configuration request (type 229): the master project folder and
// the external project folders with the kind of volume each lies on, as one JSON object in
// "cl_ok" (type 32):
//   {"mpfpath":"<path>","mpfvolume":"<type>","epf":[{"path":"<path>","volume":"<type>","pid":<id>},...]}
// The volume types are "FIXED", "REMOVABLE", "REMOTE", "CDROM" or "UNKNOWN". The document is
// written by the JSON writer, so a path holding a quotation mark, a backslash or a line break
// stays one string with the same value. A project id that is a decimal number is written as a
// number, as the service reads it; any other id as a string, never as raw text.
//
// Engine thread only; cannot fail.
#include <cstdint>
#include <map>
#include <string>

namespace velko::sync {

class CUpdateEngine;

class CGenerateConfiguration {
public:
    explicit CGenerateConfiguration(CUpdateEngine* engine) : m_Engine(engine) {}
    // The parameters are only logged.
    void Process(uint32_t msgId, const std::map<std::string, std::string>& params);
    // The JSON text of the answer.
    std::string BuildText();

private:
    CUpdateEngine* m_Engine;
};

}  // namespace velko::sync
