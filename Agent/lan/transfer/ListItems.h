#pragma once
// The JSON items of the lists the transfer handlers report ("transfers"): members in the order
// they are added, as the user-facing programs show them. No state beyond the object; any thread.
#include <cstdint>
#include <string>

#include "common/data/Json.h"

namespace velko::fsa {

class CListItem {
public:
    CListItem() { m_Writer.StartObject(); }
    void Add(const char* key, int64_t value) {
        m_Writer.Key(key);
        m_Writer.Int64(value);
    }
    void Add(const char* key, bool value) {
        m_Writer.Key(key);
        m_Writer.Bool(value);
    }
    void Add(const char* key, const std::string& value) {
        m_Writer.Key(key);
        m_Writer.String(value.data(), rapidjson::SizeType(value.size()));
    }
    std::string Text() {
        if (!m_Closed) m_Writer.EndObject();
        m_Closed = true;
        return std::string(m_Buffer.GetString(), m_Buffer.GetSize());
    }

private:
    rapidjson::StringBuffer m_Buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_Writer{m_Buffer};
    bool m_Closed = false;
};

// The "transfers" item that says a transfer ended: its direction (0 upload, 1 download), its id
// and, when it failed, why.
inline std::string TransferEndedItem(int64_t direction, uint32_t transferId, const char* reason) {
    CListItem item;
    item.Add("dir", direction);
    item.Add("transferid", int64_t(transferId));
    if (reason) item.Add("error", std::string(reason));
    return item.Text();
}

}  // namespace velko::fsa
