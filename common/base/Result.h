#pragma once
// CResult<T>: a value, or the SError that says why there is none. Every function that returns
// one wants its outcome looked at ([[nodiscard]]); a caller that has nothing to do on failure
// still logs Error().Text() rather than dropping it.
//
//     CResult<std::string> text = ReadAll(path);
//     if (!text) { VLOG(1, text.Error().Text()); return; }
//     Use(*text);
//
// Value() and operator* on a failure, or Error() on a success, are programming faults: they
// throw std::bad_variant_access (CResult<void>'s Error() returns an empty SError).
#include <optional>
#include <utility>
#include <variant>

#include "common/base/Error.h"

namespace velko {

template <class T>
class [[nodiscard]] CResult {
public:
    CResult(T value) : m_State(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    CResult(SError error) : m_State(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool Ok() const { return m_State.index() == 0; }
    explicit operator bool() const { return Ok(); }

    const T& Value() const& { return std::get<0>(m_State); }
    T& Value() & { return std::get<0>(m_State); }
    T&& Value() && { return std::get<0>(std::move(m_State)); }
    const T& operator*() const& { return Value(); }
    T& operator*() & { return Value(); }
    const T* operator->() const { return &Value(); }
    T ValueOr(T fallback) const& { return Ok() ? Value() : std::move(fallback); }

    const SError& Error() const { return std::get<1>(m_State); }

private:
    std::variant<T, SError> m_State;
};

template <>
class [[nodiscard]] CResult<void> {
public:
    CResult() = default;
    CResult(SError error) : m_Error(std::move(error)) {}  // NOLINT: implicit by design

    bool Ok() const { return !m_Error; }
    explicit operator bool() const { return Ok(); }
    const SError& Error() const {
        static const SError kNone;
        return m_Error ? *m_Error : kNone;
    }

private:
    std::optional<SError> m_Error;
};

// The success of a CResult<void>.
inline CResult<void> Success() { return {}; }

}  // namespace velko
