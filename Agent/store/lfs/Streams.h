#pragma once
// File streams of the delta engine: a buffered reader and writer over a file descriptor, with
// the state bits callers test after the fact (a bad stream swallows every later operation and
// reports position -1), and a null stream that reads nothing and discards everything.
// One thread uses a stream at a time; a stream owns its descriptor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lfs {

struct ios_type {
    enum : int { eofbit = 1, badbit = 2, failbit = 4 };
};

using pos_type = int64_t;

class istream_type {
public:
    istream_type() = default;
    // Opens path for reading ("rb"); a file that cannot be opened makes the stream bad.
    explicit istream_type(const std::string& path) { open(path); }
    virtual ~istream_type();
    istream_type(const istream_type&) = delete;
    istream_type& operator=(const istream_type&) = delete;

    void open(const std::string& path);
    void close();
    bool is_open() const { return m_Fd >= 0; }

    // Reads up to n bytes; gcount() tells how many arrived. Fewer than n at the end of the file
    // sets eof; fewer for another reason sets fail.
    virtual istream_type& read(void* buffer, size_t n);
    virtual size_t gcount() const { return m_Count; }
    virtual istream_type& seekg(pos_type position);
    virtual pos_type tellg() const;
    // The file's size, -1 on a bad stream.
    virtual pos_type size() const;

    int rdstate() const { return m_State; }
    bool good() const { return m_State == 0; }
    bool bad() const { return (m_State & ios_type::badbit) != 0; }
    bool fail() const { return (m_State & (ios_type::badbit | ios_type::failbit)) != 0; }
    bool eof() const { return (m_State & ios_type::eofbit) != 0; }
    void clear() { m_State = m_Fd >= 0 ? 0 : ios_type::badbit; }

protected:
    int m_Fd = -1;
    int m_State = ios_type::badbit;
    pos_type m_Position = 0;
    size_t m_Count = 0;
};

class ostream_type {
public:
    ostream_type() = default;
    // Creates or truncates path ("wb"), mode 0600; failure makes the stream bad.
    explicit ostream_type(const std::string& path) { open(path); }
    virtual ~ostream_type();
    ostream_type(const ostream_type&) = delete;
    ostream_type& operator=(const ostream_type&) = delete;

    void open(const std::string& path);
    // Writes out what is buffered and closes; returns false when anything was lost.
    bool close();
    bool is_open() const { return m_Fd >= 0; }

    virtual ostream_type& write(const void* data, size_t n);
    virtual ostream_type& put(char c) { return write(&c, 1); }
    virtual ostream_type& seekp(pos_type position);
    // Bytes written so far at the write position (buffered ones included); -1 on a bad stream.
    virtual pos_type tellp() const;
    bool flush();

    int rdstate() const { return m_State; }
    bool good() const { return m_State == 0; }
    bool bad() const { return (m_State & ios_type::badbit) != 0; }
    bool fail() const { return (m_State & (ios_type::badbit | ios_type::failbit)) != 0; }

protected:
    int m_Fd = -1;
    int m_State = ios_type::badbit;
    pos_type m_Position = 0;  // of the first buffered byte
    std::vector<char> m_Buffer;
};

// Reads nothing (end of file and failed at once) and discards all output.
class nullstream_type : public istream_type, public ostream_type {
public:
    nullstream_type();
    istream_type& read(void* buffer, size_t n) override;
    istream_type& seekg(pos_type) override { return *this; }
    pos_type tellg() const override { return 0; }
    pos_type size() const override { return 0; }
    ostream_type& write(const void*, size_t) override { return *this; }
    ostream_type& seekp(pos_type) override { return *this; }
    pos_type tellp() const override { return 0; }
};

}  // namespace lfs
