#pragma once
// Loopback ports for the tests' peers. Nothing here reaches beyond 127.0.0.1.
namespace velko::testing {

// A loopback port that was free a moment ago (bound once, then released).
int FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool PortAccepts(int port);

// A listening loopback socket (port picked by the system). Accepts nothing unless asked.
class CListener {
public:
    CListener();
    ~CListener();
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;
    int Port() const { return m_Port; }
    int Fd() const { return m_Fd; }
    int Accept();

private:
    int m_Fd = -1;
    int m_Port = 0;
};

}  // namespace velko::testing
