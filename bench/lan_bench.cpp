// LAN transport throughput: push-chunk messages (262,144 data bytes each, the largest chunk)
// between two of the agent's connection handlers over loopback TLS, side by side with
// `openssl s_client` sending the same number of bytes to `openssl s_server`, whose output this
// program counts. Both sides use TLS 1.3 with TLS_AES_256_GCM_SHA384 where the tools are told
// so; ours negotiates its default (the same suite on this OpenSSL). Each transfer's time
// includes connecting and the handshake (and the peer check, answered at once here; for the
// tools, the process start-up).
//
//     lan_bench [MiB per transfer, default 1024, at most 4096] [rounds, default 3]
//
// The sender keeps the output queue short, as the upload handler does: the next chunk is made
// when the handler reports its output queue empty. The best round of each counts; MB are MiB.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <openssl/pem.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Agent/lan/net/ConnectionHandler.h"
#include "Agent/lan/net/TlsListener.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Network.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Tls.h"

using namespace velko;
using namespace velko::fsa;
using CChild = velko::testing::CChildProcess;

namespace {

// Seconds a transfer may take, counted from its start, so connecting and the handshake use up part
// of it.
constexpr double kDeadline = 120.0;
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";

// Reads prefix.crt and prefix.key. True only when both were parsed; a file that can't be opened
// leaves its member unset, which the last line turns into false.
bool Load(const std::string& prefix, STlsCertificate& out) {
    FILE* crt = fopen((prefix + ".crt").c_str(), "r");
    FILE* key = fopen((prefix + ".key").c_str(), "r");
    if (crt) out.certificate = PEM_read_X509(crt, nullptr, nullptr, nullptr);
    if (key) out.key = PEM_read_PrivateKey(key, nullptr, nullptr, nullptr);
    if (crt) fclose(crt);
    if (key) fclose(key);
    return out.certificate && out.key;
}

// The service vouches for every peer, from a thread of its own (as replies come on the thread of
// the service's messages).
class CAnsweringLink : public CLanSyncAPI {
public:
    CAnsweringLink() : m_Thread([this] { Run(); }) {}
    // The flag is set under the mutex, so Run can't miss it between testing its condition and
    // going to sleep. Run looks at m_Stop before the queue, so requests still waiting are dropped
    // and their handlers not called.
    ~CAnsweringLink() {
        {
            std::lock_guard lock(m_Mutex);
            m_Stop = true;
        }
        m_Cond.notify_all();
        m_Thread.join();
    }
    // Only queues the handler; Run calls it later on m_Thread. Ids start at 1. The handler may run
    // before the caller has seen the returned id, as the mutex is free once this returns.
    uint32_t SendFsaRequest(uint16_t, const std::string&, TResponseHandler handler) override {
        std::lock_guard lock(m_Mutex);
        m_Open.push_back({++m_Next, std::move(handler)});
        m_Cond.notify_all();
        return m_Next;
    }
    void ResetFsaResponseHandler(uint32_t) override {}
    bool SendFsaMessage(uint16_t, uint32_t, const std::string&) override { return true; }

private:
    void Run() {
        std::unique_lock lock(m_Mutex);
        for (;;) {
            m_Cond.wait(lock, [&] { return m_Stop || !m_Open.empty(); });
            if (m_Stop) return;
            auto [id, handler] = std::move(m_Open.front());
            m_Open.pop_front();
            // The handler runs without the mutex: it may send another request, and SendFsaRequest
            // locking the same non-recursive mutex on this thread would deadlock.
            lock.unlock();
            handler({kMsgServerOk, id, "{}"});
            lock.lock();
        }
    }
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    std::deque<std::pair<uint32_t, TResponseHandler>> m_Open;
    uint32_t m_Next = 0;
    bool m_Stop = false;
    // Must stay the last member: members are constructed in order of declaration, and Run uses the
    // mutex, the condition, the queue and the flag as soon as the thread starts.
    std::thread m_Thread;
};

// Sends `chunks` full chunks once approved, one more each time the output drains.
class CSenderSide : public CConnectionHandlerClient {
public:
    explicit CSenderSide(uint64_t chunks) : m_Left(chunks), m_Data(kMaxChunkData, 'x') {}
    void OnHandlerConnected(CConnectionHandler* h) override { Next(h); }
    void OnHandlerInvalidSignature(CConnectionHandler*) override { failed = true; }
    void OnHandlerDispatch(CConnectionHandler*, CMessage&) override {}
    void OnHandlerOutputQueueEmpty(CConnectionHandler* h) override { Next(h); }
    void OnHandlerDisconnected(CConnectionHandler*) override {}
    void OnHandlerConnectionError(CConnectionHandler*, os::EStatusCode) override { failed = true; }
    // Atomic because the handler's callbacks set it while the loop in OursOnce polls it from the
    // main thread.
    std::atomic<bool> failed{false};

private:
    // Sends one chunk per call and nothing once the count is used up. With 4 chunks, the connect
    // sends id 0, the next three drains send ids 1 to 3, and a further drain finds m_Left at 0 and
    // ends the chain.
    void Next(CConnectionHandler* h) {
        if (m_Left == 0) return;
        --m_Left;
        CMessage chunk(fsa_push_chunk);
        // Two 32-bit values go before the data. The receiver takes kChunkHeaderSize off each
        // payload, so a change of this layout must be matched there or the byte count goes wrong.
        chunk.Payload().Append(uint32_t(1));
        chunk.Payload().Append(uint32_t(m_ChunkId++));
        chunk.Payload().Append(m_Data.data(), m_Data.size());
        h->Send(chunk);
    }
    uint64_t m_Left;
    uint32_t m_ChunkId = 0;
    std::string m_Data;
};

// Counts data bytes without the chunk headers and notes the time at which the expected total is
// reached. Taking the time here keeps the 1 ms polling steps of OursOnce out of the result.
class CReceiverSide : public CConnectionHandlerClient {
public:
    explicit CReceiverSide(uint64_t bytes) : m_Expected(bytes) {}
    void OnHandlerConnected(CConnectionHandler*) override {}
    void OnHandlerInvalidSignature(CConnectionHandler*) override { failed = true; }
    void OnHandlerDispatch(CConnectionHandler*, CMessage& m) override {
        // A payload shorter than the header would make the unsigned subtraction below wrap round
        // to a huge count.
        if (m.Type() != fsa_push_chunk || m.Payload().Size() < kChunkHeaderSize) return;
        if ((m_Received += m.Payload().Size() - kChunkHeaderSize) >= m_Expected) done = bench::NowSeconds();
    }
    void OnHandlerOutputQueueEmpty(CConnectionHandler*) override {}
    void OnHandlerDisconnected(CConnectionHandler*) override {}
    void OnHandlerConnectionError(CConnectionHandler*, os::EStatusCode) override { failed = true; }
    // Both the end time and the signal that all data came in: 0 means not yet.
    std::atomic<double> done{0};
    std::atomic<bool> failed{false};

private:
    uint64_t m_Expected;
    uint64_t m_Received = 0;
};

class CListenerSide : public CTlsListenerClient {
public:
    CListenerSide(SEngineRuntime& engine, CTaskContext* context, const STlsCertificate& own, CConnectionHandler& handler,
                  CReceiverSide& receiver)
        : m_Engine(engine), m_Context(context), m_Own(own), m_Handler(handler), m_Receiver(receiver) {}
    void OnListenerConnectionRequest(int fd, const std::string&, uint16_t, CTlsContext* context) override {
        // The copy captured by the task holds the TLS context until StartAccept has run, which may
        // be after this call has returned.
        CSmartPtr<CTlsContext*> keep(context);
        // The handler is set up and started in its own task context, the same one OursOnce
        // acquires before halting it.
        m_Engine.queue->Submit([this, fd, keep] {
            m_Handler.Initialize(&m_Engine, 0, m_Context, &m_Own, &m_Receiver);
            m_Handler.StartAccept(fd, keep.Get());
        }, m_Context);
    }
    void OnListenerDisconnected() override {}
    void OnListenerError(os::EStatusCode) override {}

private:
    SEngineRuntime& m_Engine;
    CTaskContext* m_Context;
    const STlsCertificate& m_Own;
    CConnectionHandler& m_Handler;
    CReceiverSide& m_Receiver;
};

// One transfer between two handlers in this process. Returns the seconds from the connect to the
// last data byte, or -1 on failure or when the deadline passes.
double OursOnce(const std::string& dir, uint64_t chunks) {
    STlsCertificate a, b;
    if (!Load(dir + "/a", a) || !Load(dir + "/b", b)) return -1;
    CTaskQueue queue("zmr-lanbench", 4);
    CIoEventService io(&queue);
    CTimerService timers(&queue);
    io.Start();
    timers.Start();
    CAnsweringLink link;
    CServerConnection registry;
    registry.SetLink(&link);
    registry.SetConnected(true);
    CSignatureManager signatures(registry);
    SEngineRuntime engine{&queue, &io, &timers, &signatures};
    CSmartPtr<CTaskContext*> clientContext(new CTaskContext), serverContext(new CTaskContext);
    CConnectionHandler client, server;
    CSenderSide sender(chunks);
    CReceiverSide receiver(chunks * kMaxChunkData);
    CListenerSide accepting(engine, serverContext.Get(), b, server, receiver);
    CSmartPtr<CTlsListener*> listener(new CTlsListener);
    // Port 0 lets the system pick a free port; the client asks the listener for it below.
    if (!listener->Start("127.0.0.1", 0, &queue, &io, CTlsContext::Create(b), &accepting)) return -1;
    // Taken once the listener is up, so loading certificates and starting the services are not
    // counted.
    const double start = bench::NowSeconds();
    // The task captures locals by reference, so they must stay in place until the queue has been
    // stopped.
    queue.Submit([&] {
        client.Initialize(&engine, 1, clientContext.Get(), &a, &sender);
        client.StartConnect("127.0.0.1", listener->Port(), 2.0);
    }, clientContext.Get());
    while (receiver.done == 0 && !sender.failed && !receiver.failed && bench::NowSeconds() < start + kDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read before the teardown, so nothing that arrives while the handlers are being halted can
    // change the outcome.
    const double done = receiver.done;
    // The listener goes first, so that no new connection reaches the server handler. Each handler
    // is then halted while its context is held, which keeps its tasks from running at the same
    // time. The queue stops last, as the event and timer services are built on it.
    listener->Shutdown();
    {
        CTaskContextAcquire hold(queue, clientContext.Get());
        client.Halt();
    }
    {
        CTaskContextAcquire hold(queue, serverContext.Get());
        server.Halt();
    }
    signatures.Halt();
    io.Stop();
    timers.Stop();
    queue.Stop();
    return done > 0 ? done - start : -1;
}

// `openssl s_client` sending a file of the same size to `openssl s_server`, whose output is
// counted until every byte came out.
double ToolOnce(const std::string& dir, const std::string& file, uint64_t size) {
    int out[2];
    // Close-on-exec keeps stray copies of the pipe ends out of the children; a write end left open
    // in one of them would hold back the end of file on the read side.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    int in[2];
    // Becomes the server's standard input. Nothing is written to it; in[1] stays open until the
    // end so that the server doesn't meet an end of file there.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    const int port = velko::testing::FreePort();
    CChild server;
    const bool started = server.Start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                       dir + "/b.crt", "-key", dir + "/b.key", "-tls1_3", "-ciphersuites", kSuite},
                                      CChild::SOptions{{in[0], {}, false}, {out[1], {}, false}, {-1, dir + "/s_server.log", false}, false, false, {}});
    // The server has its own copies now. With ours of out[1] closed, read returns 0 when the
    // server exits instead of blocking.
    close(in[0]);
    close(out[1]);
    double result = -1;
    if (started) {
        // Waits for the server to listen before the clock starts, so of the two start-ups only the
        // client's is timed.
        const double until = bench::NowSeconds() + 20;
        while (!velko::testing::PortAccepts(port) && bench::NowSeconds() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CChild client;
        const double start = bench::NowSeconds();
        if (client.Start({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
                          "-ciphersuites", kSuite},
                         CChild::SOptions{{-1, file, false}, {-1, "/dev/null", false}, {-1, dir + "/s_client.log", false}, false, false, {}})) {
            std::vector<char> buffer(1 << 20);
            uint64_t count = 0;
            // The byte count marks the end, not the client's exit: -quiet also makes s_client
            // ignore the end of its input, so it stays connected until killed.
            while (count < size && bench::NowSeconds() < start + kDeadline) {
                const ssize_t n = read(out[0], buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                count += uint64_t(n);
            }
            if (count >= size) result = bench::NowSeconds() - start;
            client.Kill();
        }
        server.Kill();
    }
    close(out[0]);
    close(in[1]);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection whose other end has gone then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const uint64_t mib = uint64_t(bench::ArgInt(argc, argv, 1, 1024, 1, 4096));
    const int rounds = bench::ArgInt(argc, argv, 2, 3, 1, 100);
    bench::PrintMachine();
    velko::testing::CTempFolder dir;
    if (!velko::testing::MakeCertificate(dir / "a", {}, "/CN=zmr-lan-1") ||
        !velko::testing::MakeCertificate(dir / "b", {}, "/CN=zmr-lan-2")) {
        fprintf(stderr, "cannot make certificates\n");
        return 1;
    }
    const uint64_t chunks = mib * 4;  // 4 chunks of 256 KiB per MiB
    // Needs 64 bits: 4096 MiB gives 16,384 chunks and 4,294,967,296 bytes, one more than 32 bits
    // can hold.
    const uint64_t size = chunks * kMaxChunkData;
    // Written once, outside the timed part, and sent again in every round of the tools.
    const std::string file = dir / "data.bin";
    {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string block(1 << 20, 'x');
        // Writes mib blocks of 1 MiB, which must add up to size: ToolOnce waits for exactly that
        // many bytes and would fail on a shorter file.
        for (uint64_t i = 0; i < mib; ++i) {
            // Catches a failed open too, since writing to descriptor -1 returns -1.
            if (write(fd, block.data(), block.size()) != ssize_t(block.size())) return 1;
        }
        close(fd);
    }
    bool ok = true;
    const double ours = bench::BestOf(rounds, &ok, [&] { return OursOnce(dir.Path(), chunks) > 0; });
    const double tool = bench::BestOf(rounds, &ok, [&] { return ToolOnce(dir.Path(), file, size) > 0; });
    if (!ok) {
        fprintf(stderr, "a transfer failed or timed out\n");
        return 1;
    }
    bench::Report("lan push chunks", double(mib), "MB/s", ours, "openssl s_client", tool);
    return 0;
}
