/*
 * Lets a test drive the request handlers directly, without a login or an emulator. The fixture
 * queues a message on the recording transport, tells the session to read it, and turns the main
 * loop until an answer with the same id is recorded. Both ways of sending, whole messages and
 * streamed payloads, end up in one list of replies, so tests compare them alike. Calls that the
 * handlers make to the inventory are kept separately for the test to inspect. Configuration, tree
 * and selection must be in place before the handlers are created, and teardown goes in the
 * opposite direction.
 */
#pragma once
// For the tests of the service's file requests: a session over a transport that keeps every
// answer (streamed ones written out as frames), a real settings object in a temporary home, a
// tree with a selected folder, a folder outside the selection and links between them, and an
// inventory that records what it is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Agent/FileSystem/FileRequests.h"
#include "Agent/shell/session/SessionTestSupport.h"
#include "common/data/Xml.h"
#include "common/text/Strings.h"

namespace velko::filerequests_test {

// One answer with its header fields taken apart, whether it was sent as a message or parsed back
// out of a streamed frame.
struct SReply {
    unsigned type = 0, id = 0, flags = 0;
    std::string payload;
};

// Keeps messages and streamed payloads as the frames the connection would write.
class CRecordingTransport : public session_test::CFakeTransport {
public:
    bool Send(const CMessage& message) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        replies.push_back({message.Type(), message.Id(), message.Flags(), message.PayloadString()});
        return true;
    }
    bool Send(const CSmartPtr<CPayloadProvider*>& provider) override {
        CBuffer b;
        // Each call adds the next part to the buffer and false ends the stream. Draining happens
        // before the lock is taken, so a slow provider does not hold up readers of the list.
        while (provider->WritePayloadPart(b)) {
        }
        const std::string wire(reinterpret_cast<const char*>(b.Data()), b.Size());
        std::lock_guard<std::mutex> lock(m_Lock);
        size_t at = 0;
        // A frame has a 14-byte big-endian header: length at offset 2, flags at 6, type at 8, id
        // at 10. The length includes the header, so the payload "alpha" makes a frame of 19 bytes
        // and the next one starts 19 further on.
        while (at + 14 <= wire.size()) {
            auto u32 = [&](size_t i) {
                return uint32_t(uint8_t(wire[i])) << 24 | uint32_t(uint8_t(wire[i + 1])) << 16 |
                       uint32_t(uint8_t(wire[i + 2])) << 8 | uint32_t(uint8_t(wire[i + 3]));
            };
            const uint32_t length = u32(at + 2);
            // A length below 14 would wrap the payload size around, and a length of 0 would keep
            // the loop on the same spot forever. A frame cut off at the end is not recorded, so a
            // test sees it as a missing answer.
            if (length < 14 || at + length > wire.size()) break;
            SReply r;
            r.flags = unsigned(uint8_t(wire[at + 6])) << 8 | uint8_t(wire[at + 7]);
            r.type = unsigned(uint8_t(wire[at + 8])) << 8 | uint8_t(wire[at + 9]);
            r.id = u32(at + 10);
            r.payload = wire.substr(at + 14, length - 14);
            replies.push_back(std::move(r));
            at += length;
        }
        return true;
    }
    // Gives the first answer with this id; later ones with the same id stay unseen here. It
    // returns a copy, which remains valid after the lock is released and when the list grows.
    std::optional<SReply> For(unsigned id) {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (const auto& r : replies)
            if (r.id == id) return r;
        return std::nullopt;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return replies.size();
    }

private:
    // Guards replies in both Send methods and both readers, so an answer may be recorded on
    // another thread while the test polls.
    std::mutex m_Lock;
    std::vector<SReply> replies;
};

// Has no lock, unlike the transport, and tests read its vectors directly, so calls and reads must
// not overlap.
class CRecordingInventory : public IFileRequestsInventory {
public:
    void InvalidateThumbs(const std::string& thumbList) override { thumbLists.push_back(thumbList); }
    void InvalidateThumbs(const std::string& folder, const std::list<std::string>& names) override {
        folders.push_back({folder, names});
    }
    void PostFilterList(const CShareInfoFilterListPtr& filters) override { lists.push_back(filters); }
    std::vector<std::string> thumbLists;
    std::vector<std::pair<std::string, std::list<std::string>>> folders;
    std::vector<CShareInfoFilterListPtr> lists;
};

// Only the values are escaped; the names become tags as they are and must be valid element names.
// An empty list gives a well-formed request without parameters, which serves as the
// missing-filename case.
inline std::string RequestXml(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string xml = "<request id=\"x\"><parameters>";
    for (const auto& [k, v] : params) xml += "<" + k + ">" + EscapeString(v, true) + "</" + k + ">";
    return xml + "</parameters></request>";
}

class FileRequestsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_Root = m_Tmp.Path();
        m_Home = m_Root + "/home";
        // The settings folder has to exist before user_info.plist is written into it, and that
        // file before LoadSettings is called.
        ASSERT_TRUE(CreateFolder(m_Home + "/.config/com.brimo.zmr", true));
        m_Settings.emplace(m_Home, &m_Manager);
        platform::SetClock(&m_Clock);
        m_Loop = platform::CEventLoop::Current();
        velko::testing::WriteFile(m_Home + "/.config/com.brimo.zmr/user_info.plist",
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>rcid</key><string>R1</string><key>server</key><string>127.0.0.1</string>"
                                  "</dict></plist>\n");
        m_Config = std::make_unique<CConfiguration>();
        m_Config->LoadSettings("1");
        m_Session = std::make_unique<CBasicProtocol>();
        m_Session->SetNotifier(&m_Notifier);
        m_Session->SetReachabilitySourceFactory([] { return std::make_unique<session_test::CQuietReachability>(); });
        ASSERT_TRUE(m_Session->Initialize(m_Config.get(), &m_Transport));

        BuildTree();
        Select({m_Sel});
        // No login takes place in this fixture, so the authenticated handlers are registered by
        // hand.
        m_Requests = std::make_unique<CFileSystemRequests>(m_Config.get(), m_Session.get(), &m_Inventory);
        m_Requests->RegisterAuthenticatedHandlers();
        m_Requests->RegisterExcludedFilesHandler();
    }
    void TearDown() override {
        if (m_Requests) {
            m_Requests->UnregisterAuthenticatedHandlers();
            m_Requests->UnregisterExcludedFilesHandler();
        }
        // Users go before what they use: the requests hold pointers to the session and the
        // configuration, and the session was initialized with the configuration.
        m_Requests.reset();
        m_Session.reset();
        m_Config.reset();
        // Gives work still queued on the loop a chance to run while the clock and the settings
        // home exist.
        Run();
        // The clock is a member of the fixture, so the global pointer to it must be cleared before
        // the fixture is destroyed.
        platform::SetClock(nullptr);
        m_Settings.reset();
    }

    // sel/{a.txt, sub/b.txt, linkout -> out, filelink -> out/secret.txt, fifo}, out/secret.txt.
    void BuildTree() {
        m_Sel = m_Tmp.MakeFolder("sel");
        m_Out = m_Tmp.MakeFolder("out");
        m_Tmp.Write("sel/a.txt", "alpha");
        m_Tmp.Write("sel/sub/b.txt", "bravo");
        m_Tmp.Write("out/secret.txt", "secret");
        m_Tmp.Link("sel/linkout", m_Out);
        m_Tmp.Link("sel/filelink", m_Out + "/secret.txt");
        ASSERT_EQ(mkfifo((m_Sel + "/fifo").c_str(), 0600), 0);
    }
    // Both folders are removed completely first, because mkfifo fails when the FIFO is already
    // there.
    void ResetTree() {
        RecursiveRemoveFolder(m_Sel);
        RecursiveRemoveFolder(m_Out);
        BuildTree();
    }
    // Installs a new selection holding just these folders; it does not add to the previous one.
    void Select(const std::vector<std::string>& folders) {
        CFolderConfiguration::Ptr selection(new CFolderConfiguration());
        for (const auto& f : folders) selection->SetPathStored(f, true);
        m_Config->m_StorageConfiguration->SetFolderConfiguration(selection);
    }
    void Run() {
        // Three turns with no waiting, so that work queued by one turn can still run in the next.
        for (int i = 0; i < 3; ++i) m_Loop->RunInMode(0, false);
    }
    // Delivers a request and runs the main loop until it is answered (or 10 s passed).
    std::optional<SReply> Ask(unsigned type, const std::string& payload, unsigned flags = 0) {
        // Every request gets a fresh id, starting at 1001, so For cannot pick up the answer to an
        // earlier one.
        const unsigned id = ++m_NextId;
        m_Transport.incoming.push_back(CSmartPtr<CMessage*>(new CMessage(uint16_t(type), id, uint16_t(flags), payload)));
        m_Session->MessageReceived();
        // An answer may come only after later turns of the loop, so the loop is turned before each
        // check.
        velko::testing::WaitUntil([&] {
            m_Loop->RunInMode(0, false);
            return m_Transport.For(id).has_value();
        });
        return m_Transport.For(id);
    }
    // The error text, "cl_ok", or the type of another answer ("type N"); "none" without one.
    std::string Answer(unsigned type, const std::string& payload) {
        auto r = Ask(type, payload);
        if (!r) return "none";
        if (r->type == 32) return "cl_ok";
        if (r->type == 4) return r->payload;
        // File information, for example, shows up as "type 84", which lets the tables in the tests
        // hold plain strings for every result.
        return "type " + std::to_string(r->type);
    }

    // Declared first and therefore destroyed last, after the members that work inside the folder.
    velko::testing::CTempFolder m_Tmp;
    std::string m_Root, m_Home, m_Sel, m_Out;
    std::optional<testing_config::CPrivateSettingsHome> m_Settings;
    session_test::CSilentManager m_Manager;
    platform::CVirtualClock m_Clock;
    platform::CEventLoop* m_Loop = nullptr;
    CMemoryLogger m_Log{4};
    std::unique_ptr<CConfiguration> m_Config;
    // Declared before the session that keeps a pointer to it, so it also outlives the session when
    // members are destroyed in reverse order.
    CRecordingTransport m_Transport;
    session_test::CFakeNotifier m_Notifier;
    std::unique_ptr<CBasicProtocol> m_Session;
    CRecordingInventory m_Inventory;
    std::unique_ptr<CFileSystemRequests> m_Requests;
    unsigned m_NextId = 1000;
};

}  // namespace velko::filerequests_test
