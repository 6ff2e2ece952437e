/*
 * Turns values into nested elements on a stream, choosing the written form from the static type at
 * compile time. Dump writes the tags and WriteValue the content; an object's InternalDump is
 * called with the same writer and calls Dump again for its fields, so the nesting of calls becomes
 * the nesting of elements. The stream, the indent level and the item limit are shared by the whole
 * walk.
 */
#pragma once
// Writer of the internal dump: a readable, indented XML-like snapshot of the agent's state for
// support cases. Every object that takes part has a member
//
//     void InternalDump(CInternalDump& dump) const;   // (or non-const)
//
// which writes its fields with dump.Dump("name", value).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "common/base/RefCounted.h"
#include "common/text/Strings.h"

namespace velko {

// Declared early because HasInternalDump below names a reference to it.
class CInternalDump;

namespace dump_detail {

// Tested on a non-const T, so that a non-const InternalDump member counts as well.
template <class T, class = void>
struct HasInternalDump : std::false_type {};
template <class T>
struct HasInternalDump<T, std::void_t<decltype(std::declval<T&>().InternalDump(std::declval<CInternalDump&>()))>>
    : std::true_type {};

template <class T, class = void>
struct IsRange : std::false_type {};
template <class T>
struct IsRange<T, std::void_t<decltype(std::begin(std::declval<const T&>())),
                              decltype(std::end(std::declval<const T&>()))>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class K, class V>
struct IsPair<std::pair<K, V>> : std::true_type {};

// Recognises a list by its shape, a ForEach that accepts a function pointer plus an IsEmpty, so
// this header needs no list type by name.
template <class T, class = void>
struct IsLinkedList : std::false_type {};
template <class T>
struct IsLinkedList<T, std::void_t<decltype(std::declval<const T&>().ForEach(std::declval<void (*)(void*)>())),
                                   decltype(std::declval<const T&>().IsEmpty())>> : std::true_type {};

template <class T>
inline constexpr bool IsCharType = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                   std::is_same_v<T, unsigned char>;

}  // namespace dump_detail

class CInternalDump : private CNoncopyable {
public:
    static constexpr size_t kDefaultItemLimit = 500;

    explicit CInternalDump(std::ostream& out, size_t itemLimit = kDefaultItemLimit)
        : m_Out(out), m_ItemLimit(itemLimit) {}

    size_t ItemLimit() const { return m_ItemLimit; }
    void SetItemLimit(size_t limit) { m_ItemLimit = limit; }
    int32_t Level() const { return m_Level; }
    std::ostream& Stream() { return m_Out; }

    // The name goes out unescaped, so it must already be a valid element name; free text has to
    // pass through NormalizeName first. Keys, in the overload below, are escaped.
    void StartVariable(const char* name) {
        Indent();
        m_Out << '<' << name << '>';
    }
    template <class K>
    void StartVariable(const char* name, const K& key) {
        Indent();
        m_Out << '<' << name << " key=\"" << ToXmlString(key) << "\">";
    }
    // Writes no indent itself: after a scalar the end tag stays on the same line, and after nested
    // content DecreaseIndent has already placed it.
    void EndVariable(const char* name) { m_Out << "</" << name << ">\n"; }

    void Indent() {
        for (int32_t i = 0; i < m_Level; ++i) m_Out << ' ';
    }
    // Ends the line of the opening tag. Each call needs its DecreaseIndent before the matching
    // EndVariable, or the end tag and what follows are misplaced.
    void IncreaseIndent() {
        m_Out << '\n';
        ++m_Level;
    }
    void DecreaseIndent() {
        if (m_Level > 0) --m_Level;
        Indent();
    }

    void DumpValue(const char* text) {
        if (!text) m_Out << "(null)";
        else m_Out << EscapeXmlString(text);
    }
    void DumpValue(const std::string& text) { m_Out << EscapeXmlString(text); }

    template <class T>
    void Dump(const char* name, const T& value) {
        StartVariable(name);
        WriteValue(value);
        EndVariable(name);
    }

    // The first ItemLimit elements as "item" elements (map entries keyed), then the number of
    // the others as "more_items_count".
    template <class It>
    void DumpArrayValue(It first, It last) {
        // The limit holds for each container on its own, not for the dump as a whole. Elements
        // beyond it are still stepped over to be counted: with a limit of 4, six elements give
        // four items and a count of 2.
        IncreaseIndent();
        size_t written = 0;
        size_t more = 0;
        for (; first != last; ++first) {
            if (written < m_ItemLimit) {
                DumpItem(*first);
                ++written;
            } else {
                ++more;
            }
        }
        if (more) Dump("more_items_count", more);
        DecreaseIndent();
    }

    // Stream form of the value, escaped.
    template <class K>
    static std::string ToXmlString(const K& key) {
        // K needs a stream operator. A char key is written as its number, as char values are.
        std::ostringstream s;
        if constexpr (dump_detail::IsCharType<K>) s << static_cast<int>(key);
        else s << key;
        return EscapeXmlString(s.str());
    }

    // Replaces blanks, control bytes and non-ASCII bytes by "_" so the text can name an element.
    static std::string NormalizeName(const std::string& name);

private:
    template <class T>
    void DumpItem(const T& element) {
        // Map entries are pairs, but so are the elements of a vector of pairs, which are keyed in
        // the same way.
        if constexpr (dump_detail::IsPair<T>::value) {
            StartVariable("item", element.first);
            WriteValue(element.second);
            EndVariable("item");
        } else {
            Dump("item", element);
        }
    }

    template <class T>
    void WriteValue(const T& value) {
        using V = std::remove_cv_t<T>;
        // The order of the branches matters: bool and the char types are arithmetic too and would
        // print as 1 or as a raw character, and std::string is also a range and would be split
        // into items.
        if constexpr (std::is_same_v<V, bool>) {
            m_Out << (value ? "true" : "false");
        } else if constexpr (std::is_same_v<V, std::string>) {
            DumpValue(value);
        } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
            DumpValue(static_cast<const char*>(value));
        } else if constexpr (std::is_array_v<V> && dump_detail::IsCharType<std::remove_cv_t<std::remove_extent_t<V>>>) {
            DumpValue(static_cast<const char*>(value));
        } else if constexpr (dump_detail::IsCharType<V>) {
            // A char field is a small number; written as a character it could break the markup.
            m_Out << static_cast<int>(value);
        } else if constexpr (std::is_enum_v<V>) {
            m_Out << static_cast<std::underlying_type_t<V>>(value);
        } else if constexpr (std::is_arithmetic_v<V>) {
            // Fractions take the stream's precision, six significant digits by default:
            // 0.123456789 is written as 0.123457.
            m_Out << value;
        } else if constexpr (dump_detail::HasInternalDump<V>::value) {
            IncreaseIndent();
            // The cast lets non-const InternalDump members be called on values that arrive by
            // const reference.
            const_cast<V&>(value).InternalDump(*this);
            DecreaseIndent();
        } else if constexpr (std::is_pointer_v<V>) {
            using P = std::remove_cv_t<std::remove_pointer_t<V>>;
            if constexpr (std::is_void_v<P>) {
                m_Out << value;
            } else if constexpr (dump_detail::HasInternalDump<P>::value) {
                // A pointer to a dumpable object is written as the object itself. Visited objects
                // are not tracked, so an InternalDump must not follow a pointer back to an object
                // still being dumped.
                if (!value) m_Out << "(null)";
                else WriteValue(*value);
            } else {
                m_Out << static_cast<const void*>(value);
            }
        } else if constexpr (dump_detail::IsRange<V>::value) {
            DumpArrayValue(std::begin(value), std::end(value));
        } else if constexpr (dump_detail::IsLinkedList<V>::value) {
            DumpLinkedList(value);
        } else {
            // Takes only CSmartPtr, so a type that fits no branch fails to compile here instead of
            // being written wrongly.
            WriteSmartPointer(value);
        }
    }

    template <class T, class Traits>
    void WriteSmartPointer(const CSmartPtr<T*, Traits>& pointer) {
        WriteValue(static_cast<const T*>(pointer.Get()));
    }

    template <class List>
    void DumpLinkedList(const List& list) {
        IncreaseIndent();
        size_t written = 0;
        size_t more = 0;
        // Elements arrive as pointers, so Dump takes the pointer branch and writes the object
        // behind each one. Those past the limit are only counted.
        list.ForEach([&](auto* element) {
            if (written < m_ItemLimit) {
                Dump("item", element);
                ++written;
            } else {
                ++more;
            }
        });
        if (more) Dump("more_items_count", more);
        DecreaseIndent();
    }

    // Held by reference: the stream must outlive the dump.
    std::ostream& m_Out;
    size_t m_ItemLimit;
    // Nesting depth, written as one blank per level.
    int32_t m_Level = 0;
};

}  // namespace velko
