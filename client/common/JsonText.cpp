/*
 * Turns a property-list dictionary or array into JSON text by walking it recursively and feeding a
 * rapidjson writer. JsonStringWithPrettyPrint checks the root and picks the writer, and WriteNode
 * writes one node and calls itself for the children. The first value that fails ends the walk: its
 * reason travels back through error, and the half-written buffer is dropped in favour of an empty
 * collection.
 */
#include "client/common/JsonText.h"

#include "common/base/Logger.h"
#include "common/data/Json.h"

#include <rapidjson/prettywriter.h>

#include "client/common/SettingsDictionary.h"

namespace velko::client {

namespace {

// The root has depth 0, so a node at depth 256 is still written and one at 257 fails. This bounds
// the recursion and with it the stack.
constexpr int kMaxDepth = 256;

// A template because the rapidjson writers have no virtual methods: through a plain Writer
// reference the indentation of PrettyWriter would be lost.
template <class Writer>
bool WriteNode(Writer& writer, plist_t node, int depth, std::string& error) {
    if (depth > kMaxDepth) {
        error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            writer.StartObject();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            bool ok = true;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // A null value is how the iterator reports its end.
                if (!value) {
                    free(key);
                    break;
                }
                writer.Key(key ? key : "");
                free(key);
                if (!WriteNode(writer, value, depth + 1, error)) {
                    ok = false;
                    break;
                }
            }
            // The iterator belongs to this call, so a failing child breaks out of the loop instead
            // of returning, and both ways pass here.
            free(it);
            if (!ok) return false;
            writer.EndObject();
            return true;
        }
        case PLIST_ARRAY:
            writer.StartArray();
            for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
                if (!WriteNode(writer, plist_array_get_item(node, i), depth + 1, error)) return false;
            writer.EndArray();
            return true;
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            writer.String(text ? text : "");
            free(text);
            return true;
        }
        case PLIST_UINT:
            // Integers are read back as signed, so a stored -3 is written as -3 and not as
            // 18446744073709551613.
            writer.Int64(IntegerOfNode(node));
            return true;
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(node, &real);
            // NaN differs from itself, and infinity minus infinity is NaN, which differs from 0; a
            // finite number passes both tests.
            if (real != real || real - real != 0) {
                error = "a number that is not finite";
                return false;
            }
            writer.Double(real);
            return true;
        }
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            writer.Bool(flag != 0);
            return true;
        }
        default:
            error = "a value JSON cannot hold (data or date)";
            return false;
    }
}

}  // namespace

std::string JsonStringWithPrettyPrint(plist_t collection, bool pretty) {
    const bool dictionary = collection && plist_get_node_type(collection) == PLIST_DICT;
    const char* empty = dictionary ? "{}" : "[]";
    std::string error;
    if (!collection || (!dictionary && plist_get_node_type(collection) != PLIST_ARRAY)) {
        error = "neither a dictionary nor an array";
    } else {
        rapidjson::StringBuffer buffer;
        bool ok;
        if (pretty) {
            rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
            writer.SetIndent(' ', 2);
            ok = WriteNode(writer, collection, 0, error);
        } else {
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            ok = WriteNode(writer, collection, 0, error);
        }
        if (ok) return std::string(buffer.GetString(), buffer.GetSize());
    }
    VLOG(1, "mv_jsonStringWithPrettyPrint: error: " << error);
    return empty;
}

}  // namespace velko::client
