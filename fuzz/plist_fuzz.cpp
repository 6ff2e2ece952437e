// A settings file as the agent loads it: the input is written to a file and read through the
// configuration store's loader and the typed readers, every value fetched in every form a
// setting is read in, nested containers included; an array root also goes through the
// storage-folder list loader. VELKO_FUZZ_BINARY_PLIST=1 gives every input the binary form's
// magic, so the fuzzer spends its time inside the binary reader; the XML target leaves binary
// inputs out.
#include <cstring>
#include <string>

#include "common/config/ConfigStore.h"
#include "common/config/PropertyList.h"
#include "common/config/StorageConfiguration.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;
using namespace velko::config;

namespace {

constexpr int kMaxDepth = 24;
constexpr char kBinaryMagic[] = "bplist00";

void ReadArray(CArrayReader& array, int depth);
void ReadDictionary(const CPropertyReader& reader, int depth);

// Keys the agent's settings files hold, read from the root as the settings loader reads them.
const char* const kKeys[] = {"server", "port", "tls", "speed", "web_host", "api_host", "rcid",
                             "finger_prints", "master_project_folder", "file_chunk_size", "ssl_pin"};

void ReadValues(const CPropertyReader& reader, const std::string& name, int depth) {
    (void)reader.GetString(name, "default");
    (void)reader.GetFsString(name);
    (void)reader.GetBool(name, true);
    (void)reader.GetInt(name, -1);
    (void)reader.GetUint(name, 7);
    (void)reader.GetLongLong(name, -1);
    (void)reader.GetDouble(name, 0.5);
    CPropertyReader nested;
    if (reader.Get(name, nested)) ReadDictionary(nested, depth + 1);
    CArrayReader list;
    if (reader.Get(name, list)) ReadArray(list, depth + 1);
}

// Every value, each under a key of our own: the agent looks values up by names it knows and never
// lists a file's keys, so the walk must not read the keys (a key libplist cannot hand out as a
// C string would fail in the walk, not in the agent).
void ReadDictionary(const CPropertyReader& reader, int depth) {
    plist_t dict = reader.Dictionary();
    if (!dict || depth > kMaxDepth) return;
    if (depth == 0) {
        for (const char* key : kKeys) ReadValues(reader, key, depth);
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, nullptr, &value);
        if (!value) break;
        plist_t holder = plist_new_dict();
        plist_dict_set_item(holder, "value", plist_copy(value));
        CPropertyReader single(holder);
        plist_free(holder);
        ReadValues(single, "value", depth);
    }
    free(it);
}

void ReadArray(CArrayReader& array, int depth) {
    if (depth > kMaxDepth) return;
    const uint32_t count = array.Count();
    for (uint32_t i = 0; i < count; ++i) {
        bool flag = false;
        long long number = 0;
        double real = 0;
        std::string text;
        (void)array.GetAt(i, flag);
        (void)array.GetAt(i, number);
        (void)array.GetAt(i, real);
        (void)array.GetAtString(i, text);
        (void)array.GetAtFsString(i, text);
        CPropertyReader nested;
        if (array.GetAt(i, nested)) ReadDictionary(nested, depth + 1);
        CArrayReader list;
        if (array.GetAt(i, list)) ReadArray(list, depth + 1);
    }
    // A value that is no usable string (a zero byte inside) is refused, but the walk still
    // moves past it.
    std::string text;
    while (array.Cursor() < count) (void)array.GetNextString(text);
    VELKO_FUZZ_CHECK(array.Cursor() == count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    static fuzz::CScratchFile file(".plist");
    const size_t magic = sizeof kBinaryMagic - 1;
    const bool binary = size >= magic && memcmp(data, kBinaryMagic, magic) == 0;
    std::string bytes;
#if VELKO_FUZZ_BINARY_PLIST
    if (!binary) bytes.assign(kBinaryMagic, magic);
#else
    if (binary) return 0;
#endif
    bytes.append(reinterpret_cast<const char*>(data), size);
    const std::string& path = file.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

    CPropertyReader reader;
    if (reader.Load(path)) ReadDictionary(reader, 0);

    CArrayReader array;
    if (array.Load(path)) {
        ReadArray(array, 0);
        CFolderConfiguration folders;
        (void)LoadFolderConfiguration(folders, path);
        if (plist_t list = LoadStorageConfiguration(path)) {
            if (plist_get_node_type(list) == PLIST_ARRAY) {
                plist_t top = TopLevelPaths(list);
                DestroyProperties(top);
            }
            DestroyProperties(list);
        }
    }
    return 0;
}
