// Test child: connects from 127.0.0.1 to 127.0.0.2 (or from ::1 to ::1) at the given port, sends
// one byte (wine attributes a socket to its process only once the process has done I/O on it),
// then holds the connection until the parent sends a byte or closes it, or 20 s pass. The two
// IPv4 ends differ so that a table that mixes up its local and remote fields shows it.
//   ostrel_net_child <port> <4|6>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int port = std::atoi(argv[1]);
    const bool v6 = std::strcmp(argv[2], "6") == 0;
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
    const SOCKET s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 4;
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<u_short>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // 127.0.0.1, any port
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 7;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) return 5;
    if (::send(s, "x", 1, 0) != 1) return 6;
    DWORD timeout_ms = 20000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    char b;
    ::recv(s, &b, 1, 0);
    ::closesocket(s);
    ::WSACleanup();
    return 0;
}
