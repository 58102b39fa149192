// The benchmark programs' loopback listeners: the peers that the test programs connect to.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace goldbench {

// A listening socket at `address` (host order, a loopback address) on a port the system picks,
// not inherited by the programs started later; INVALID_SOCKET when one cannot be opened. The
// port goes to `port`. WSAStartup must have been called.
inline SOCKET loopback_listener(u_long address, int& port) {
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    int len = sizeof a;
    if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener != INVALID_SOCKET) ::closesocket(listener);
        return INVALID_SOCKET;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(listener), HANDLE_FLAG_INHERIT, 0);
    port = ntohs(a.sin_port);
    return listener;
}

}  // namespace goldbench
