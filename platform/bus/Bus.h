#pragma once
// A small wrapper over sd-bus for broadcast signals on the D-Bus session bus, our counterpart of
// the system's distributed notification center. Only the session bus is used, so nothing a
// process posts reaches another user.
//
// Every signal body is one a{sv} dictionary: strings travel as "s", 32-bit integers as "i" and
// 64-bit integers as "x". A connection is driven either by an event loop (Attach) or by hand
// (Process/Wait). Any thread may emit; received signals are handed to their handlers by the
// thread that processes the connection, outside the connection's lock, so a handler may emit
// or remove matches.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/runloop/EventLoop.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_slot sd_bus_slot;

namespace velko::platform {

// The body of a signal: string keys with string, 32-bit or 64-bit integer values.
class CBusDictionary {
public:
    using Value = std::variant<std::string, int32_t, int64_t>;

    void SetString(const std::string& key, const std::string& value) { m_Values[key] = value; }
    void SetInt32(const std::string& key, int32_t value) { m_Values[key] = value; }
    void SetInt64(const std::string& key, int64_t value) { m_Values[key] = value; }
    // Sets the value only when the key is absent; returns whether it was set.
    bool AddString(const std::string& key, const std::string& value);

    bool Has(const std::string& key) const { return m_Values.count(key) != 0; }
    void Remove(const std::string& key) { m_Values.erase(key); }
    size_t Size() const { return m_Values.size(); }
    bool Empty() const { return m_Values.empty(); }
    const std::map<std::string, Value>& Values() const { return m_Values; }
    const Value* Find(const std::string& key) const;

    // The string under key, or nullopt when absent or not a string.
    std::optional<std::string> GetString(const std::string& key) const;
    // A number under key converted to the width asked for (as a 32-bit read of a 64-bit
    // number keeps the low bits), or nullopt when absent or not a number.
    std::optional<int32_t> GetInt32(const std::string& key) const;
    std::optional<int64_t> GetInt64(const std::string& key) const;

    // Equal values: equal strings byte for byte, or numbers of equal value whatever their width.
    static bool ValuesEqual(const Value& a, const Value& b);
    bool operator==(const CBusDictionary& other) const;

private:
    std::map<std::string, Value> m_Values;
};

struct SBusSignal {
    std::string sender;  // the unique name of the connection that emitted it
    std::string path;
    std::string interface;
    std::string member;
    bool hasDictionary = false;  // false when the body was not a single a{sv}
    CBusDictionary dictionary;
};

class CBusConnection {
public:
    using SignalHandler = std::function<void(const SBusSignal&)>;
    using MatchId = uint64_t;  // 0 is never valid

    CBusConnection();
    // Detaches from the loop (on the loop's thread) and closes the connection.
    ~CBusConnection();
    CBusConnection(const CBusConnection&) = delete;
    CBusConnection& operator=(const CBusConnection&) = delete;

    // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS (or $XDG_RUNTIME_DIR/bus).
    // Returns 0 or a negative errno.
    int OpenSession();
    bool IsOpen();
    std::string UniqueName();

    // Receives the signals of `interface` broadcast for the object `path`. The match is in
    // place at the bus when this returns, so signals emitted afterwards arrive, including the
    // connection's own. Returns the match id, or 0 with *error set to a negative errno.
    MatchId AddSignalMatch(const std::string& path, const std::string& interface,
                           SignalHandler handler, int* error = nullptr);
    void RemoveSignalMatch(MatchId id);

    // Follows whether the well-known bus name has an owner. The bus's owner-change signals are
    // matched first, then the owner is asked: *owned is the state when this returns, and every
    // later gain or loss reaches the handler (true: owned) like a signal, in order; a change
    // that raced with the question may repeat the state *owned already gave. Returns the match
    // id (RemoveSignalMatch ends the watch), or 0 with *error set to a negative errno.
    using NameOwnerHandler = std::function<void(bool owned)>;
    MatchId WatchNameOwner(const std::string& name, NameOwnerHandler handler, bool* owned, int* error = nullptr);
    // Takes a well-known name for this connection (without queueing behind another owner) or
    // gives it back; the bus gives it back too when the connection closes. 0 or a negative errno
    // (-EEXIST: another connection owns it).
    int RequestName(const std::string& name);
    int ReleaseName(const std::string& name);

    // Broadcasts a signal whose body is the dictionary and waits until it has been written
    // to the bus. Returns 0 or a negative errno.
    int EmitSignal(const std::string& path, const std::string& interface,
                   const std::string& member, const CBusDictionary& dictionary);

    // Manual pumping, for programs and tests without a loop.
    int GetFd();
    uint32_t GetEvents();  // poll/epoll event bits the connection waits for
    // The monotonic deadline (CLOCK_MONOTONIC µs) by which Process must run, UINT64_MAX for none.
    uint64_t GetTimeoutUsec();
    // Reads everything pending without blocking and calls the handlers. Returns the number of
    // signals handed to handlers, or a negative errno (the connection is then closed).
    int Process();
    // Waits at most `seconds` for activity, then processes. Returns like Process.
    int Wait(double seconds);

    // Makes the loop drive the connection: its fd and its timeout become sources of the loop,
    // and handlers run on the loop's thread. Call on the loop's thread. One loop at a time.
    bool Attach(CEventLoop& loop);
    void Detach();  // on the attached loop's thread
    CEventLoop* AttachedLoop();

    // Called once when the connection fails while attached (after it was detached).
    void SetErrorHandler(std::function<void(int error)> handler);

private:
    struct SMatch;
    void UpdateLoopSources();
    void OnLoopActivity();

    std::recursive_mutex m_Mutex;
    sd_bus* m_Bus = nullptr;
    std::map<MatchId, std::shared_ptr<SMatch>> m_Matches;
    MatchId m_NextMatch = 1;
    std::vector<std::pair<MatchId, SBusSignal>> m_Received;  // filled during Process

    CEventLoop* m_Loop = nullptr;
    CEventLoop::Id m_FdSource = 0;
    uint32_t m_FdEvents = 0;  // the interest the loop holds for the fd
    CEventLoop::Id m_WakeSource = 0;
    CEventLoop::Id m_Timer = 0;
    std::function<void(int)> m_ErrorHandler;
};

}  // namespace velko::platform
