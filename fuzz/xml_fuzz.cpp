// XML from outside (the service's documents, files in the configuration folder) through both of
// the agent's readers: the tree navigator, every node visited and every text decoded as callers
// decode it, and the streaming reader with every attribute read in each form the readers use.
#include <string>

#include "common/data/Xml.h"
#include "fuzz/FuzzSupport.h"

using namespace velko;

namespace {

constexpr int kMaxDepth = 300;

void Visit(const CXmlTree& tree, int depth) {
    if (depth > kMaxDepth) return;
    for (CXmlTree node = tree; node; node = node.NextNode()) {
        (void)node.ElementName();
        (void)node.Name();
        (void)UnescapeString(node.Content());
        (void)node.ContentDump();
        for (const auto& [name, value] : node.Attributes()) {
            VELKO_FUZZ_CHECK(!value.empty());
            VELKO_FUZZ_CHECK(node.Attribute(name) == value);
        }
        std::map<std::string, std::string> pairs;
        node.KeyValuePairs(pairs);
        (void)node.FindChild("name");
        Visit(node.FirstChildNode(), depth + 1);
    }
}

void Stream(const uint8_t* data, size_t size) {
    CXmlReader reader;
    try {
        if (!reader.InitWithMemory(reinterpret_cast<const char*>(data), size)) return;
        while (reader.Read()) {
            (void)reader.NodeType();
            (void)reader.Depth();
            (void)reader.IsEmptyElement();
            (void)reader.LocalName();
            (void)reader.Value();
            if (reader.MoveToFirstAttribute()) {
                do {
                    std::string text;
                    bool flag = false;
                    long number = 0;
                    long long wide = 0;
                    (void)reader.Set("name", text);
                    (void)reader.Set("deleted", flag, "1");
                    (void)reader.Set("size", number);
                    (void)reader.Set("modified", wide);
                    (void)reader.LocalName();
                    (void)reader.Value();
                } while (reader.MoveToNextAttribute());
                (void)reader.MoveToElement();
            }
        }
        reader.Close();
    } catch (const CXmlReaderException&) {
        // A document the reader gives up on: its documented failure.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LogEverything();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Visit(CXmlTree::CreateFromString(text), 0);
    Stream(data, size);
    return 0;
}
