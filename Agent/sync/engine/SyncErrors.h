#pragma once
// Failures that make the engine give the database up and rebuild it from the service: a
// recovery that found the database beyond repair, and a project connection that could not be
// matched with it. Each carries one message.
#include <stdexcept>
#include <string>

namespace velko::sync {

class CSyncDbRecoveryError : public std::runtime_error {
public:
    explicit CSyncDbRecoveryError(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

class CProjectConnectError : public std::runtime_error {
public:
    explicit CProjectConnectError(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

}  // namespace velko::sync
