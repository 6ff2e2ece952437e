/*
 * Keeps each secret either in the Secret Service or in one private file, and names the item by
 * service and account. Read, Store and Delete first ask UseSecretService, whose answer the object
 * caches, and take the file's name from ItemPath, so they agree on where an item lives. They treat
 * the two places differently: Read falls back to the file, Store reports a refusal by the service
 * without trying the file, and Delete clears both.
 */
#include "platform/secrets/SecretStore.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velko::platform {
namespace {

// The attribute names here must match the ones Read, Store and Delete pass in their argument
// lists. With SECRET_SCHEMA_NONE the schema name takes part in the match too, so renaming it would
// hide items stored under the old name.
const SecretSchema* Schema() {
    static const SecretSchema schema = {
        "com.brimo.zmr.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

std::string EncodeComponent(const std::string& s, bool encodeDots) {
    // Everything but a small safe set is percent-encoded, and so is a leading dot, so that
    // ".", "..", "/" or NUL in a name can never address another file. The service's dots are
    // encoded too, so the first "." always separates service from account.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Without the cast a byte from 0x80 up could be negative, and c >> 4 would index outside
        // hex.
        unsigned char c = static_cast<unsigned char>(s[i]);
        // '%' is not in the safe set, so it becomes "%25" and a name that already holds "%2F"
        // cannot collide with one that holds "/".
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || (c == '.' && i > 0 && !encodeDots) || c == '@';
        if (safe) {
            out += char(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F, which gives hex[2] and hex[15], so "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Succeeds only if the last level ends up as a real directory, owned by the effective user and
// closed to group and others. An existing folder is accepted and tightened if needed.
bool MakePrivateFolder(const std::string& path) {
    // Create each missing level; the last one private.
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting at pos + 1 skips the slash of an absolute path: "/a/b" yields "/a", then "/a/b"
        // once find returns npos.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), pos == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // EEXIST above may also mean a file or a link. lstat does not follow a link at the last level,
    // so a link fails the directory test here.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

// The writes go through a volatile pointer so the compiler may not drop them as dead stores. The
// clear must come last, because the loop takes its length from size().
void WipeSecret(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 'f';
    secret.clear();
}

CSecretStore::CSecretStore(EBackend backend) : m_Backend(backend) {}

std::string CSecretStore::KeyringFolder() {
    std::string base;
    const char* xdg = getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the path would otherwise depend on the working
    // directory. The environment is read on each call, so a change takes effect at once.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/com.brimo.zmr/keyring";
}

std::string CSecretStore::ItemPath(const std::string& service, const std::string& account) {
    return KeyringFolder() + "/" + EncodeComponent(service, true) + "." + EncodeComponent(account, false);
}

bool CSecretStore::UseSecretService() {
    if (m_Backend == kFilesOnly) return false;
    if (m_ServiceState < 0) {
        // Ask the bus whether anyone owns the Secret Service name; never start one.
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        // Set before the query, so a missing bus, an error or a timeout counts as absent. The
        // object does not ask again, and a service that starts later is seen only by a new object.
        m_ServiceState = 0;
        if (bus) {
            // Waits at most 2000 ms. The call can reuse err because it runs only when the bus
            // lookup succeeded and left err null.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                2000, nullptr, &err);
            if (reply) {
                gboolean owned = FALSE;
                g_variant_get(reply, "(b)", &owned);
                m_ServiceState = owned ? 1 : 0;
                g_variant_unref(reply);
            }
            g_object_unref(bus);
        }
        if (err) g_error_free(err);
    }
    return m_ServiceState == 1;
}

bool CSecretStore::Read(const std::string& service, const std::string& account, std::string& secret,
                        std::string* error) {
    secret.clear();
    if (UseSecretService()) {
        GError* err = nullptr;
        // A null value means either no such item or a failed lookup. Both go on to the file, so
        // the error a caller gets describes the file attempt.
        gchar* value = secret_password_lookup_sync(Schema(), nullptr, &err, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
        if (value) {
            secret = value;
            secret_password_free(value);
            return true;
        }
        if (err) g_error_free(err);
        // Not in the Secret Service: it may have been stored in a file while none was running.
    }
    std::string path = ItemPath(service, account);
    // O_NOFOLLOW makes the open fail if the item's path is itself a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetError(error, std::string("no secret for ") + service + " " + account + ": " + strerror(errno));
        return false;
    }
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may change errno before the message is built.
            int e = errno;
            close(fd);
            // Drops the part already read, so a failed read leaves the caller an empty string.
            WipeSecret(secret);
            SetError(error, std::string("cannot read secret for ") + service + " " + account + ": " + strerror(e));
            return false;
        }
        if (n == 0) break;
        secret.append(buf, size_t(n));
    }
    memset(buf, 'f', sizeof buf);
    close(fd);
    return true;
}

bool CSecretStore::Store(const std::string& service, const std::string& account, const std::string& secret,
                         std::string* error) {
    if (UseSecretService()) {
        GError* err = nullptr;
        std::string label = service;
        gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &err, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr);
        if (ok) {
            // A stale file copy must not shadow the new secret later.
            unlink(ItemPath(service, account).c_str());
            return true;
        }
        std::string text = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        // No file is written in this case; the caller must handle the failure.
        SetError(error, "Secret Service refused the item " + service + " " + account + ": " + text);
        return false;
    }
    std::string folder = KeyringFolder();
    if (!MakePrivateFolder(folder)) {
        SetError(error, "cannot create the private folder " + folder + ": " + strerror(errno));
        return false;
    }
    std::string path = ItemPath(service, account);
    // The temporary file sits in the same folder, so rename stays within one file system and
    // replaces the old item in one step. A reader opens either the old secret or the new one, not
    // a half-written file.
    std::string temp = path + ".tmp-XXXXXX";
    // mkostemp replaces the X's in place, so from here on temp holds the real name that rename and
    // unlink need.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetError(error, "cannot create " + temp + ": " + strerror(errno));
        return false;
    }
    // mkostemp made it 0600 already; a file that cannot be kept private holds no secret.
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < secret.size()) {
        ssize_t n = write(fd, secret.data() + done, secret.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // A short write leaves done below the size and fails here. fsync runs before the rename, so
    // the item's name is not given to data that has not been flushed.
    ok = ok && done == secret.size() && fsync(fd) == 0;
    // close stands on the left of && so that the descriptor is closed even when an earlier step
    // failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        // The old item, if there was one, is still in place; only the temporary file goes.
        unlink(temp.c_str());
        SetError(error, "cannot write the secret of " + service + " " + account + ": " + strerror(e));
        return false;
    }
    return true;
}

bool CSecretStore::Delete(const std::string& service, const std::string& account, std::string* error) {
    bool ok = true;
    if (UseSecretService()) {
        GError* err = nullptr;
        // The return value is not used, because it is also false when nothing matched. Only err
        // marks a failure.
        secret_password_clear_sync(Schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(),
                                   nullptr);
        if (err) {
            SetError(error, std::string("Secret Service could not delete ") + service + " " + account + ": " +
                                err->message);
            g_error_free(err);
            ok = false;
        }
    }
    // Runs even after the service failed, since Read would still find a file copy. If both fail,
    // this message replaces the service's.
    if (unlink(ItemPath(service, account).c_str()) != 0 && errno != ENOENT) {
        SetError(error, "cannot delete the secret file of " + service + " " + account + ": " + strerror(errno));
        ok = false;
    }
    return ok;
}

}  // namespace velko::platform
