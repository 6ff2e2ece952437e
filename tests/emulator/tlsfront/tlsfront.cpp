// zmremu-tlsfront: the TLS side of one emulator connection, for the upload benchmark.
//
// Python's ssl module hands over one 16 KiB record per call, and a general-purpose TLS proxy
// makes several system calls per record; either caps what the Python emulator can take below
// what the agent sends. This program reads TLS ahead in large pieces, decrypts
// many records per wake-up and passes plaintext on in large writes, so the emulator's plain
// socket sees megabytes per call.
//
//     zmremu-tlsfront --cert FILE --key FILE --connect PORT
//
// Standard input is the accepted TCP socket (the emulator spawns one front per connection).
// After the handshake the front connects to 127.0.0.1:PORT, a listener of that connection
// alone, and moves bytes both ways until either side closes: the plain side's end sends the
// TLS close alert; the TLS side's end closes the plain socket. Nothing is logged but fatal
// errors, on standard error.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kReadAhead = 1 << 18;
constexpr size_t kWriteBatch = 1 << 18;
constexpr size_t kRecordRoom = 16384 + 1024;  // a record's plaintext fits
constexpr size_t kPlainRoom = 65536;
constexpr int kHandshakeSeconds = 30;

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "zmremu-tlsfront: %s", what);
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        fprintf(stderr, " [%s]", text);
    }
    fprintf(stderr, "\n");
    exit(1);
}

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void NonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("cannot make a socket non-blocking");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Bytes waiting to go on, in one contiguous piece that is compacted when room runs short.
struct SPipe {
    explicit SPipe(size_t size) : data(size) {}
    std::vector<char> data;
    size_t head = 0, tail = 0;
    size_t Size() const { return tail - head; }
    // Room at the end, after moving what waits to the front when that frees a useful amount.
    size_t RoomSize() {
        if (head == tail) head = tail = 0;
        if (data.size() - tail < data.size() / 4 && head > 0) {
            memmove(data.data(), data.data() + head, tail - head);
            tail -= head;
            head = 0;
        }
        return data.size() - tail;
    }
    char* Room() { return data.data() + tail; }
    const char* Data() const { return data.data() + head; }
};

int ConnectPlain(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("cannot reach the emulator");
    NonBlocking(fd);
    return fd;
}

// Writes what the pipe holds to fd; false when fd is gone. *more stays true while the socket
// took everything offered.
bool WriteOut(int fd, SPipe& pipe, bool* more) {
    while (*more && pipe.Size() > 0) {
        ssize_t n = write(fd, pipe.Data(), pipe.Size());
        if (n > 0) {
            pipe.head += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            *more = false;
            return true;
        }
        return false;
    }
    return true;
}

// Moves the records TLS made into out, growing it when they do not fit.
void Gather(BIO* records, SPipe& out) {
    while (const size_t pending = BIO_ctrl_pending(records)) {
        if (out.RoomSize() < pending) out.data.resize(out.tail + pending);
        int n = BIO_read(records, out.Room(), int(pending));
        if (n <= 0) return;
        out.tail += size_t(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--cert") cert = argv[i + 1];
        else if (name == "--key") key = argv[i + 1];
        else if (name == "--connect") port = atoi(argv[i + 1]);
    }
    if (cert.empty() || key.empty() || port <= 0 || port > 65535) {
        fprintf(stderr, "usage: zmremu-tlsfront --cert FILE --key FILE --connect PORT (TLS socket on stdin)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) Fail("no TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) Fail("cannot load the certificate");
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) Fail("cannot load the key");
    // Read ahead: one read() takes many records; SSL_read then decrypts them without a call.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);

    const int tls = 0;
    NonBlocking(tls);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new_socket(tls, BIO_NOCLOSE);
    // TLS output is gathered in memory, so a megabyte of records leaves in one write.
    BIO* records = BIO_new(BIO_s_mem());
    if (!ssl || !in || !records) Fail("no TLS session");
    SSL_set_bio(ssl, in, records);  // the session owns both now
    SPipe tlsOut(4 << 20);
    bool tlsWritable = true;
    auto release = [&] {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(tls);
    };

    const double deadline = Now() + kHandshakeSeconds;
    for (;;) {
        int rc = SSL_accept(ssl);
        Gather(records, tlsOut);
        bool flushed = true;
        while (flushed && tlsOut.Size() > 0) {
            tlsWritable = true;
            flushed = WriteOut(tls, tlsOut, &tlsWritable);
            if (flushed && tlsOut.Size() > 0) {
                pollfd p{tls, POLLOUT, 0};
                poll(&p, 1, 1000);
            }
        }
        if (rc == 1) break;
        int code = SSL_get_error(ssl, rc);
        // A peer that is not a TLS client, or gives up: the emulator sees the front leave.
        if (!flushed || code != SSL_ERROR_WANT_READ || Now() > deadline) {
            release();
            return 1;
        }
        pollfd p{tls, POLLIN, 0};
        poll(&p, 1, 1000);
    }
    const int plain = ConnectPlain(port);

    SPipe up(kBufferSize);    // TLS to plain
    SPipe down(kBufferSize);  // plain to TLS
    bool tlsEnded = false, plainEnded = false, plainBroken = false, closing = false;
    // Whether each side may have more without asking poll() first.
    bool tlsReadable = true, plainReadable = true, plainWritable = true;
    for (;;) {
        bool moved = false;
        // TLS in: decrypt what has arrived, as long as there is room for it.
        while (tlsReadable && !tlsEnded && up.RoomSize() >= kRecordRoom) {
            int n = SSL_read(ssl, up.Room(), int(up.RoomSize()));
            if (n > 0) {
                up.tail += size_t(n);
                moved = true;
                continue;
            }
            if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) tlsReadable = false;
            else tlsEnded = true;  // close alert, end of stream or a broken record
        }
        Gather(records, tlsOut);  // a key update or a ticket
        // Plain out. Once the emulator's side refuses more (it dropped the connection), what
        // the agent sends is dropped, but what the emulator sent before it left still reaches
        // the agent: a cut after some chunks must deliver those chunks.
        const size_t before = up.Size();
        if (!plainBroken && !WriteOut(plain, up, &plainWritable)) plainBroken = true;
        if (plainBroken) up.head = up.tail;
        moved |= up.Size() != before;
        if (tlsEnded && up.Size() == 0) break;
        // Plain in.
        while (plainReadable && !plainEnded && down.RoomSize() >= kPlainRoom) {
            ssize_t n = read(plain, down.Room(), down.RoomSize());
            if (n > 0) {
                down.tail += size_t(n);
                moved = true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                plainReadable = false;
            } else {
                plainEnded = true;
            }
        }
        // TLS out: records made in memory, written in large pieces.
        while (down.Size() > 0 && tlsOut.Size() < kBufferSize) {
            const size_t size = std::min(down.Size(), kWriteBatch);
            int n = SSL_write(ssl, down.Data(), int(size));
            if (n <= 0) goto done;
            down.head += size_t(n);
            Gather(records, tlsOut);
            moved = true;
        }
        if (plainEnded && down.Size() == 0 && !closing) {
            SSL_shutdown(ssl);  // the close alert; the peer's answer is not awaited
            Gather(records, tlsOut);
            closing = true;
        }
        {
            const size_t waiting = tlsOut.Size();
            if (!WriteOut(tls, tlsOut, &tlsWritable)) break;
            moved |= tlsOut.Size() != waiting;
        }
        if (closing && tlsOut.Size() == 0) break;
        if (moved) continue;
        pollfd fds[2] = {{tls, 0, 0}, {plain, 0, 0}};
        if (!tlsEnded && up.RoomSize() >= kRecordRoom) fds[0].events |= POLLIN;
        if (tlsOut.Size() > 0) fds[0].events |= POLLOUT;
        if (!plainEnded && down.RoomSize() >= kPlainRoom) fds[1].events |= POLLIN;
        if (up.Size() > 0) fds[1].events |= POLLOUT;
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if ((fds[0].revents | fds[1].revents) & POLLNVAL) break;
        // An error or a hang-up still lets the data before it be read: the reads see the end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) tlsReadable = true;
        if (fds[0].revents & (POLLOUT | POLLERR)) tlsWritable = true;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) plainReadable = true;
        if (fds[1].revents & (POLLOUT | POLLERR)) plainWritable = true;
    }
done:
    close(plain);
    release();
    return 0;
}
