#pragma once
// One project of the service as the desktop programs see it: a dictionary of attributes, most of
// them texts the agent's project list gives (element name -> decoded text), plus the few the
// programs add: "status" (text), "ownedByMe" (a flag), "partialSubscriptionXML" (data: the
// selective subscription document) and "project-loader-path" (text).
//
// A value object; one thread at a time.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velko::projects {

// Reads a text as a 64-bit decimal number: leading blanks skipped, a text that starts with no
// number reads as 0, values beyond the range are clamped. Never throws.
int64_t ReadNumber(const std::string& text);
// A flag as the agent writes it ("0"/"1"); also "true"/"yes" in any case, and any non-zero number.
bool ReadFlag(const std::string& text);

struct SProjectValue {
    enum EKind { kText, kBool, kData };
    EKind Kind = kText;
    std::string Text;  // the text, or the bytes of a data value
    bool Flag = false;

    bool operator==(const SProjectValue&) const = default;
};

class CProject {
public:
    using TAttributes = std::map<std::string, SProjectValue>;

    static constexpr char kStatusKey[] = "status";
    static constexpr char kOwnedByMeKey[] = "ownedByMe";
    static constexpr char kPartialXmlKey[] = "partialSubscriptionXML";
    static constexpr char kLoaderPathKey[] = "project-loader-path";

    void SetText(const std::string& key, const std::string& value);
    void SetFlag(const std::string& key, bool value);
    void SetData(const std::string& key, const std::string& bytes);
    void Remove(const std::string& key) { m_Attributes.erase(key); }
    // The text of an attribute; empty when absent (data values give their bytes, flags "1"/"0").
    std::string Text(const std::string& key) const;
    bool Has(const std::string& key) const { return m_Attributes.count(key) != 0; }
    const TAttributes& Attributes() const { return m_Attributes; }
    void SetAttributes(TAttributes attributes) { m_Attributes = std::move(attributes); }

    void setId(const std::string& v) { SetText("id", v); }
    void setName(const std::string& v) { SetText("name", v); }
    void setOwner(const std::string& v) { SetText("owner", v); }
    void setPath(const std::string& v) { SetText("local-path", v); }
    // Nothing removes the attribute.
    void setProjectLoaderSourcePath(const std::optional<std::string>& path);

    std::string id() const { return Text("id"); }
    std::string rootId() const { return Text("root-id"); }
    std::string name() const { return Text("name"); }
    std::string owner() const { return Text("owner"); }
    std::string ownerId() const { return Text("owner-id"); }
    std::string path() const { return Text("local-path"); }
    std::optional<std::string> projectLoaderSourcePath() const;

    int64_t totalSize() const { return Number("total-size"); }
    int64_t totalFiles() const { return Number("total-files"); }
    int64_t totalFolders() const { return Number("total-folders"); }
    int64_t syncedSize() const { return Number("synced-size"); }
    int64_t syncedFiles() const { return Number("synced-files"); }
    bool subscribed() const { return Flag("subscribed"); }
    bool known() const { return Flag("known"); }
    bool external() const { return Flag("external"); }
    bool partial() const { return Flag("partial"); }
    bool archived() const { return Flag("archived"); }
    bool outOfQuota() const { return Flag("out-of-quota"); }
    bool ownedByMe() const;

    // The selective subscription document's text (nothing removes it).
    void setPartialSubscribeXML(const std::optional<std::string>& xml);
    std::optional<std::string> partialSubscribePayload() const;
    bool isPartialSubscribe() const { return Has(kPartialXmlKey); }
    bool shouldUseProjectLoader() const { return Has(kLoaderPathKey); }

private:
    int64_t Number(const std::string& key) const;
    bool Flag(const std::string& key) const;

    TAttributes m_Attributes;
};

}  // namespace velko::projects
