/*
 * Carries D-Bus signals with string and integer dictionaries over the user's session bus, on top
 * of sd-bus. Callbacks inside sd_bus_process only collect signals into m_Received; Process then
 * swaps that list out and calls the handlers with the mutex released, on whichever thread called
 * it. Process is driven either by Wait or by an attached event loop through an fd, a wake source
 * and a timer. A session has to be opened before matches, names or a loop can be added. One
 * recursive mutex guards the connection, because its methods call each other while holding it.
 */
#include "platform/bus/Bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <type_traits>

namespace velko::platform {

// ---------------------------------------------------------------------------------------------
// CBusDictionary

bool CBusDictionary::AddString(const std::string& key, const std::string& value) {
    // An existing key keeps its old value and the result is false; nothing is overwritten.
    return m_Values.emplace(key, value).second;
}

// The pointer refers into m_Values, so it is good only while that entry stays in the dictionary.
const CBusDictionary::Value* CBusDictionary::Find(const std::string& key) const {
    auto it = m_Values.find(key);
    return it == m_Values.end() ? nullptr : &it->second;
}

std::optional<std::string> CBusDictionary::GetString(const std::string& key) const {
    const Value* v = Find(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    return std::nullopt;
}

// Either stored width is accepted, so a caller need not know whether the sender used "i" or "x". A
// string entry gives nullopt even if it holds digits, just as a missing key does.
std::optional<int64_t> CBusDictionary::GetInt64(const std::string& key) const {
    const Value* v = Find(key);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<int32_t>(v)) return *i;
    if (const auto* x = std::get_if<int64_t>(v)) return *x;
    return std::nullopt;
}

std::optional<int32_t> CBusDictionary::GetInt32(const std::string& key) const {
    auto v = GetInt64(key);
    if (!v) return std::nullopt;
    // Keeps the low 32 bits instead of failing on a wide value: 4294967295 comes back as -1 and
    // 4294967297 as 1. The steps through unsigned types make this plain bit truncation.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v)));
}

// Numbers compare by value, whatever their width: int32 5 equals int64 5. A string equals only an
// identical string, so "5" and 5 differ. Once strings are ruled out, std::get<int64_t> cannot
// throw, since int32 was tested just before it.
bool CBusDictionary::ValuesEqual(const Value& a, const Value& b) {
    const auto* sa = std::get_if<std::string>(&a);
    const auto* sb = std::get_if<std::string>(&b);
    if (sa || sb) return sa && sb && *sa == *sb;
    auto number = [](const Value& v) -> int64_t {
        if (const auto* i = std::get_if<int32_t>(&v)) return *i;
        return std::get<int64_t>(v);
    };
    return number(a) == number(b);
}

bool CBusDictionary::operator==(const CBusDictionary& other) const {
    if (m_Values.size() != other.m_Values.size()) return false;
    // The two maps are walked in step, which needs equal keys to stand at equal positions; the
    // container must therefore iterate in key order. The size check above keeps b from running
    // past its end.
    for (auto a = m_Values.begin(), b = other.m_Values.begin(); a != m_Values.end(); ++a, ++b) {
        if (a->first != b->first || !ValuesEqual(a->second, b->second)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Message body <-> dictionary

namespace {

// Reads one integer held as T and stores it as a Wide (int32_t or int64_t) entry.
template <typename T, typename Wide>
int ReadInteger(sd_bus_message* m, char type, const std::string& key, CBusDictionary& out) {
    // T must have exactly the size that sd-bus writes for this type code, since it stores through
    // an untyped pointer. The entry is set only when a value was really read.
    T v = 0;
    int r = sd_bus_message_read_basic(m, type, &v);
    if (r > 0) {
        if constexpr (std::is_same_v<Wide, int32_t>) out.SetInt32(key, static_cast<int32_t>(v));
        else out.SetInt64(key, static_cast<int64_t>(v));
    }
    return r;
}

// Reads one variant's content into the dictionary. Integer kinds other than "i" and "x" that
// foreign senders may use are widened; other kinds are skipped.
int ReadVariant(sd_bus_message* m, const std::string& key, CBusDictionary& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    // The contents signature of a variant tells its kind before it is entered. Anything longer
    // than one character, such as "as" or "a{sv}", is a compound value and is skipped as a whole,
    // leaving the key out of the dictionary without an error.
    if (!contents || contents[0] == 0 || contents[1] != 0) return sd_bus_message_skip(m, "v");
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    switch (contents[0]) {
        case SD_BUS_TYPE_STRING: {
            const char* s = nullptr;
            r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s);
            if (r > 0) out.SetString(key, s ? s : "");
            break;
        }
        case SD_BUS_TYPE_INT32:
            r = ReadInteger<int32_t, int32_t>(m, SD_BUS_TYPE_INT32, key, out);
            break;
        case SD_BUS_TYPE_INT64:
            r = ReadInteger<int64_t, int64_t>(m, SD_BUS_TYPE_INT64, key, out);
            break;
        case SD_BUS_TYPE_BYTE:
            r = ReadInteger<uint8_t, int32_t>(m, SD_BUS_TYPE_BYTE, key, out);
            break;
        case SD_BUS_TYPE_BOOLEAN: {
            int v = 0;
            r = sd_bus_message_read_basic(m, SD_BUS_TYPE_BOOLEAN, &v);
            if (r > 0) out.SetInt32(key, v ? 1 : 0);
            break;
        }
        case SD_BUS_TYPE_INT16:
            r = ReadInteger<int16_t, int32_t>(m, SD_BUS_TYPE_INT16, key, out);
            break;
        case SD_BUS_TYPE_UINT16:
            r = ReadInteger<uint16_t, int32_t>(m, SD_BUS_TYPE_UINT16, key, out);
            break;
        case SD_BUS_TYPE_UINT32:
            // An unsigned 32-bit value goes to int64 because int32 could not hold its upper half:
            // 4294967295 stays 4294967295.
            r = ReadInteger<uint32_t, int64_t>(m, SD_BUS_TYPE_UINT32, key, out);
            break;
        case SD_BUS_TYPE_UINT64:
            r = ReadInteger<uint64_t, int64_t>(m, SD_BUS_TYPE_UINT64, key, out);
            break;
        default:
            // The content must be consumed even when it is not wanted, because sd-bus refuses to
            // leave a container that still has unread data.
            r = sd_bus_message_skip(m, contents);
            break;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Reads an "a{sv}" array from the message's current position. Returns a negative errno on failure,
// and out may then hold the entries read before it, so the caller has to discard them.
int ReadDictionary(sd_bus_message* m, CBusDictionary& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    for (;;) {
        r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r < 0) return r;
        // Zero from entering an entry means the end of the array, the normal way out; an empty
        // dictionary leaves here on the first pass.
        if (r == 0) break;
        const char* key = nullptr;
        r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key);
        if (r <= 0) return r < 0 ? r : -EBADMSG;
        // Copied because the pointer from sd-bus belongs to the message.
        std::string k = key ? key : "";
        r = ReadVariant(m, k, out);
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    return sd_bus_message_exit_container(m);
}

// The inverse of ReadDictionary. Each integer keeps its stored width ("i" or "x"), so a dictionary
// read back has the same types. A failure returns with containers still open, and the message is
// then fit only to be dropped, as EmitSignal does.
int AppendDictionary(sd_bus_message* m, const CBusDictionary& dictionary) {
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    for (const auto& [key, value] : dictionary.Values()) {
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r < 0) return r;
        r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key.c_str());
        if (r < 0) return r;
        if (const auto* s = std::get_if<std::string>(&value)) {
            r = sd_bus_message_append(m, "v", "s", s->c_str());
        } else if (const auto* i = std::get_if<int32_t>(&value)) {
            r = sd_bus_message_append(m, "v", "i", *i);
        } else {
            r = sd_bus_message_append(m, "v", "x", std::get<int64_t>(value));
        }
        if (r < 0) return r;
        r = sd_bus_message_close_container(m);
        if (r < 0) return r;
    }
    return sd_bus_message_close_container(m);
}

// The same clock and unit as sd-bus deadlines, so the two can be subtracted directly. 2 s and
// 500000 ns give 2000500.
uint64_t MonotonicUsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CBusConnection

struct CBusConnection::SMatch {
    std::vector<std::pair<MatchId, SBusSignal>>* received = nullptr;  // the owner's
    MatchId id = 0;
    // Owned here; releasing it ends the subscription and the callbacks into this object.
    sd_bus_slot* slot = nullptr;
    SignalHandler handler;
};

CBusConnection::CBusConnection() = default;

// Loop callbacks capture this, so they are taken away first. The slots go before the bus because
// each one refers to it, and the last step still writes out queued messages before closing.
CBusConnection::~CBusConnection() {
    Detach();
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    for (auto& [id, match] : m_Matches) {
        if (match->slot) sd_bus_slot_unref(match->slot);
        match->slot = nullptr;
    }
    m_Matches.clear();
    if (m_Bus) m_Bus = sd_bus_flush_close_unref(m_Bus);
}

int CBusConnection::OpenSession() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // A second call on an open connection changes nothing and succeeds. A connection still going
    // through its handshake counts as open too.
    if (m_Bus && sd_bus_is_open(m_Bus) > 0) return 0;
    if (m_Bus) return -ENOTCONN;  // a failed connection keeps its matches' slots; make a new object
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) return r;
    m_Bus = bus;
    return 0;
}

bool CBusConnection::IsOpen() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Bus && sd_bus_is_open(m_Bus) > 0;
}

std::string CBusConnection::UniqueName() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    const char* name = nullptr;
    if (!m_Bus || sd_bus_get_unique_name(m_Bus, &name) < 0 || !name) return {};
    // The string belongs to the bus, so it is copied while the mutex is still held.
    return name;
}

namespace {

// Runs inside sd_bus_process, with the connection's mutex held: only collects.
template <class Match>
int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* match = static_cast<Match*>(userdata);
    SBusSignal signal;
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    signal.sender = text(sd_bus_message_get_sender(m));
    signal.path = text(sd_bus_message_get_path(m));
    signal.interface = text(sd_bus_message_get_interface(m));
    signal.member = text(sd_bus_message_get_member(m));
    if (sd_bus_message_has_signature(m, "a{sv}") > 0) {
        // Only a body that is exactly one "a{sv}" is read. If reading fails midway, the partial
        // entries are thrown away, so a handler sees either the whole dictionary or an empty one
        // with hasDictionary false.
        signal.hasDictionary = ReadDictionary(m, signal.dictionary) >= 0;
        if (!signal.hasDictionary) signal.dictionary = CBusDictionary();
    }
    match->received->emplace_back(match->id, std::move(signal));
    // Zero lets sd-bus offer the message to the other matches as well, so a signal covered by two
    // matches is collected once for each.
    return 0;
}

}  // namespace

// Subscribes to the signals of one interface, from one object path or, with an empty path, from
// any. Returns the id for RemoveSignalMatch, or 0 with a negative errno in error. The handler
// never runs inside this call; it waits for a later Process.
CBusConnection::MatchId CBusConnection::AddSignalMatch(const std::string& path,
                                                       const std::string& interface,
                                                       SignalHandler handler, int* error) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto fail = [&](int r) -> MatchId {
        if (error) *error = r;
        return 0;
    };
    if (!m_Bus) return fail(-ENOTCONN);
    // The names go into a match rule quoted with single quotes, so they must be plain D-Bus names.
    auto plain = [](const std::string& s) {
        for (char c : s) {
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/' || c == '_' || c == '-'))
                return false;
        }
        return true;
    };
    // A quote or comma in a name could end the quoted value and add further conditions to the
    // rule, so such names are refused with -EINVAL before the bus sees them.
    if (!plain(path) || !plain(interface) || interface.empty()) return fail(-EINVAL);
    std::string rule = "type='signal',interface='" + interface + "'";
    if (!path.empty()) rule += ",path='" + path + "'";

    auto match = std::make_shared<SMatch>();
    // The callback writes straight into this connection's list, so the connection must stay at one
    // address while matches exist.
    match->received = &m_Received;
    match->id = m_NextMatch++;
    match->handler = std::move(handler);
    int r = sd_bus_add_match(m_Bus, &match->slot, rule.c_str(), &OnMessage<SMatch>, match.get());
    if (r < 0) return fail(r);
    // Stored only after the bus accepted the rule. No signal is lost in between: callbacks run in
    // sd_bus_process, which Process calls under the mutex held here.
    m_Matches[match->id] = match;
    // The bus call above queues what arrives meanwhile without a trace on the fd.
    if (m_Loop && m_WakeSource) m_Loop->SignalSource(m_WakeSource);
    if (error) *error = 0;
    return match->id;
}

namespace {

// The bus's NameOwnerChanged (name, old owner, new owner): the name and its new owner ("" when
// it has none). Runs inside sd_bus_process, with the connection's mutex held: only collects.
template <class Match>
int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* match = static_cast<Match*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // A message of another shape is ignored; returning the error would not help the other
    // handlers.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    SBusSignal signal;
    signal.sender = "org.freedesktop.DBus";
    signal.member = "NameOwnerChanged";
    signal.hasDictionary = true;
    signal.dictionary.SetString("name", name ? name : "");
    signal.dictionary.SetString("new-owner", newOwner ? newOwner : "");
    match->received->emplace_back(match->id, std::move(signal));
    return 0;
}

// Accepts well-known names such as "org.example.Service". Unique names like ":1.5" are refused, as
// are names without a dot or over the D-Bus limit of 255 characters.
bool PlainBusName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == ':' || name[0] == '.') return false;
    for (char c : name) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    }
    return name.find('.') != std::string::npos;
}

}  // namespace

// Reports in owned whether the name has an owner now, and calls the handler with true or false on
// later changes. On failure the result is 0, owned is false and no subscription remains.
CBusConnection::MatchId CBusConnection::WatchNameOwner(const std::string& name, NameOwnerHandler handler,
                                                       bool* owned, int* error) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto fail = [&](int r) -> MatchId {
        if (error) *error = r;
        return 0;
    };
    if (owned) *owned = false;
    if (!m_Bus) return fail(-ENOTCONN);
    // The name goes into a match rule quoted with single quotes.
    if (!PlainBusName(name)) return fail(-EINVAL);
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";

    auto match = std::make_shared<SMatch>();
    match->received = &m_Received;
    match->id = m_NextMatch++;
    // Turns the collected signal into a yes or no: a new owner of ":1.42" gives true, an empty one
    // false. A handover from one owner to another therefore also gives true.
    match->handler = [handler = std::move(handler)](const SBusSignal& s) {
        if (handler) handler(!s.dictionary.GetString("new-owner").value_or("").empty());
    };
    // Subscribing comes before asking for the present state. In the other order, a change between
    // the two steps would be missed; this way it is queued, and at worst the handler repeats what
    // owned already said.
    int r = sd_bus_add_match(m_Bus, &match->slot, rule.c_str(), &OnNameOwnerChanged<SMatch>, match.get());
    if (r < 0) return fail(r);
    sd_bus_error callError = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(m_Bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &callError, &reply, "s", name.c_str());
    int has = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&callError);
    if (r < 0) {
        // The match was never stored in m_Matches, so its slot has to be released here, before the
        // object that sd-bus points to goes away.
        sd_bus_slot_unref(match->slot);
        return fail(r);
    }
    m_Matches[match->id] = match;
    if (owned) *owned = has != 0;
    // The bus calls above queue what arrives meanwhile without a trace on the fd.
    if (m_Loop && m_WakeSource) m_Loop->SignalSource(m_WakeSource);
    if (error) *error = 0;
    return match->id;
}

int CBusConnection::RequestName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Bus) return -ENOTCONN;
    if (!PlainBusName(name)) return -EINVAL;
    // Without flags the request does not wait in the queue: a name held by another connection
    // gives an error at once. The positive success code is turned into 0 below.
    int r = sd_bus_request_name(m_Bus, name.c_str(), 0);
    if (m_Loop && m_WakeSource) m_Loop->SignalSource(m_WakeSource);
    return r < 0 ? r : 0;
}

int CBusConnection::ReleaseName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Bus) return -ENOTCONN;
    if (!PlainBusName(name)) return -EINVAL;
    int r = sd_bus_release_name(m_Bus, name.c_str());
    if (m_Loop && m_WakeSource) m_Loop->SignalSource(m_WakeSource);
    return r < 0 ? r : 0;
}

// Signals already collected for this id are dropped, since Process looks the id up again before
// each handler. A handler that Process has already started on another thread may still be running
// when this returns. An unknown id does nothing.
void CBusConnection::RemoveSignalMatch(MatchId id) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto it = m_Matches.find(id);
    if (it == m_Matches.end()) return;
    if (it->second->slot) sd_bus_slot_unref(it->second->slot);
    it->second->slot = nullptr;
    m_Matches.erase(it);
}

int CBusConnection::EmitSignal(const std::string& path, const std::string& interface,
                               const std::string& member, const CBusDictionary& dictionary) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Bus || sd_bus_is_open(m_Bus) <= 0) return -ENOTCONN;
    // Only a connection that is still starting reads while it flushes (its hello and the answer).
    const bool starting = sd_bus_is_ready(m_Bus) <= 0;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(m_Bus, &m, path.c_str(), interface.c_str(), member.c_str());
    if (r < 0) return r;
    r = AppendDictionary(m, dictionary);
    if (r >= 0) r = sd_bus_send(m_Bus, m, nullptr);
    // The bus keeps its own reference to a queued message, so this one is released on success and
    // failure alike.
    sd_bus_message_unref(m);
    if (r < 0) return r;
    // Written at once: the poster may be a thread without a loop, and the loop's fd interest
    // then never has to change for output.
    r = sd_bus_flush(m_Bus);
    // Flushing a connection that is still starting reads from it too; whatever it read must be
    // handed to the handlers by the loop, which level-triggered epoll would not wake for. A
    // running connection only writes here: waking the loop for every signal sent would cost it a
    // pass and a read that finds nothing per signal. A failed flush wakes it to see the error.
    if ((starting || r < 0) && m_Loop && m_WakeSource) m_Loop->SignalSource(m_WakeSource);
    return r < 0 ? r : 0;
}

int CBusConnection::GetFd() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Bus ? sd_bus_get_fd(m_Bus) : -ENOTCONN;
}

uint32_t CBusConnection::GetEvents() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Bus) return 0;
    int r = sd_bus_get_events(m_Bus);
    return r < 0 ? 0 : static_cast<uint32_t>(r);
}

// An absolute time on the monotonic clock in microseconds, not a duration. UINT64_MAX means there
// is no deadline, and errors give the same answer.
uint64_t CBusConnection::GetTimeoutUsec() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    uint64_t t = UINT64_MAX;
    if (!m_Bus || sd_bus_get_timeout(m_Bus, &t) < 0) return UINT64_MAX;
    return t;
}

// Handles everything pending without blocking. Returns the number of handlers called, 0 if there
// was nothing to do, or a negative errno; signals collected before an error are still delivered
// first.
int CBusConnection::Process() {
    std::vector<std::pair<MatchId, SBusSignal>> received;
    int error = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        if (!m_Bus) return -ENOTCONN;
        for (;;) {
            // Each call does one step of work, so it repeats until sd-bus reports nothing left.
            // Stopping early could leave messages in its queue, for which the fd gives no further
            // wake-up.
            int r = sd_bus_process(m_Bus, nullptr);
            if (r < 0) {
                error = r;
                break;
            }
            if (r == 0) break;
        }
        received.swap(m_Received);
        // After an error the bus is closed but kept, as the matches' slots still refer to it; from
        // here on sd_bus_is_open tells the callers that it is gone.
        if (error) sd_bus_close(m_Bus);
    }
    int handled = 0;
    for (auto& [id, signal] : received) {
        std::shared_ptr<SMatch> match;
        {
            std::lock_guard<std::recursive_mutex> lock(m_Mutex);
            auto it = m_Matches.find(id);
            if (it != m_Matches.end()) match = it->second;
        }
        if (!match || !match->handler) continue;  // removed by an earlier handler
        // Runs without the mutex, so a handler may add or remove matches, or wait for another
        // thread that uses the connection, without a deadlock.
        match->handler(signal);
        ++handled;
    }
    return error ? error : handled;
}

// Waits at most the given seconds for activity, less if sd-bus has an earlier deadline. It returns
// after one poll, so 0 can also mean that something arrived which no handler took.
int CBusConnection::Wait(double seconds) {
    int r = Process();
    // Work already queued would not make the fd readable, so it is handled before any sleep.
    if (r != 0) return r;
    int fd = GetFd();
    if (fd < 0) return fd;
    uint64_t deadline = GetTimeoutUsec();
    double limit = seconds;
    if (deadline != UINT64_MAX) {
        uint64_t now = MonotonicUsec();
        // A deadline of 5000000 at time 4400000 caps the wait at 0.6 s; one that has passed makes
        // the poll return at once.
        limit = std::min(limit, deadline > now ? double(deadline - now) / 1e6 : 0.0);
    }
    pollfd p{fd, static_cast<short>(GetEvents()), 0};
    // The extra millisecond keeps the cast from rounding a short wait down to zero and spinning:
    // 0.0005 s gives 1.5, so 1 ms. The cap stops very long waits from overflowing int.
    int ms = limit <= 0 ? 0 : static_cast<int>(std::min(limit * 1000.0 + 1.0, double(INT_MAX)));
    // An interrupted poll is treated like a timeout, and the Process below still runs.
    if (poll(&p, 1, ms) < 0 && errno != EINTR) return -errno;
    return Process();
}

// ---------------------------------------------------------------------------------------------
// Loop driving

bool CBusConnection::Attach(CEventLoop& loop) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (m_Loop == &loop) return true;
    // One loop at a time: moving to another needs Detach first, and the session must already be
    // open.
    if (m_Loop || !m_Bus) return false;
    int fd = sd_bus_get_fd(m_Bus);
    if (fd < 0) return false;
    m_Loop = &loop;
    m_FdEvents = GetEvents();
    m_FdSource = loop.AddFd(fd, m_FdEvents, [this](uint32_t) { OnLoopActivity(); });
    m_WakeSource = loop.AddSource([this] { OnLoopActivity(); });
    UpdateLoopSources();
    // Whatever was read before attaching is handed over at the loop's next pass.
    loop.SignalSource(m_WakeSource);
    return true;
}

// Does nothing when no loop is attached, so the destructor can call it after OnLoopActivity
// already has. Id 0 marks a source that does not exist.
void CBusConnection::Detach() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Loop) return;
    if (m_FdSource) m_Loop->RemoveFd(m_FdSource);
    if (m_WakeSource) m_Loop->RemoveSource(m_WakeSource);
    if (m_Timer) m_Loop->RemoveTimer(m_Timer);
    m_FdSource = m_WakeSource = m_Timer = 0;
    m_Loop = nullptr;
}

CEventLoop* CBusConnection::AttachedLoop() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Loop;
}

void CBusConnection::SetErrorHandler(std::function<void(int error)> handler) {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_ErrorHandler = std::move(handler);
}

void CBusConnection::UpdateLoopSources() {
    // Called with the mutex held, on the loop's thread.
    if (!m_Loop || !m_Bus) return;
    // The interest is level-triggered: an unchanged one needs no system call.
    const uint32_t events = GetEvents();
    // m_FdEvents changes only if the loop took the new interest, so a failed change is tried again
    // on the next pass.
    if (events != m_FdEvents && m_Loop->ModifyFd(m_FdSource, events)) m_FdEvents = events;
    uint64_t deadline = GetTimeoutUsec();
    if (deadline == UINT64_MAX) {
        // The timer is parked rather than removed, ready for the next deadline.
        if (m_Timer) m_Loop->SetTimerFireTime(m_Timer, CEventLoop::kNever);
        return;
    }
    uint64_t now = MonotonicUsec();
    // The deadline is carried over to the loop's own clock as a distance from now: 250000
    // microseconds ahead with Now() at 100.0 fires at 100.25.
    double fire = m_Loop->Now() + (deadline > now ? double(deadline - now) / 1e6 : 0.0);
    if (m_Timer && m_Loop->HasTimer(m_Timer)) {
        m_Loop->SetTimerFireTime(m_Timer, fire);
    } else {
        m_Timer = m_Loop->AddTimer(fire, 0, [this] {
            // Cleared before the work, so that UpdateLoopSources adds a new timer instead of
            // setting the one that has just fired.
            m_Timer = 0;
            OnLoopActivity();
        });
    }
}

// The common end of the fd, wake and timer callbacks. Interest and timer are renewed after
// Process, since handling messages can change what sd-bus waits for.
void CBusConnection::OnLoopActivity() {
    int r = Process();
    std::function<void(int)> onError;
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        if (r >= 0 || (m_Bus && sd_bus_is_open(m_Bus) > 0)) {
            UpdateLoopSources();
            return;
        }
        // A closed connection stays readable (hang-up) and would spin the loop.
        Detach();
        onError = m_ErrorHandler;
    }
    // Called from a copy, after detaching and with the mutex released, so the handler may call
    // back into the connection or replace the error handler.
    if (onError) onError(r);
}

}  // namespace velko::platform
