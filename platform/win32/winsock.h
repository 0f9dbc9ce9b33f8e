// Winsock for the win32 platform files: WSAStartup once per process, before a
// socket call. Include only inside platform/win32.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace quillmere::win32 {

// Starts Winsock 2.2 on the first call (any thread); later calls do nothing.
// Throws std::runtime_error when it cannot start.
void start_winsock();

// The text of a Winsock error ("address in use" for WSAEADDRINUSE), in lower
// case.
std::string socket_error_text(int error);

// The text of a failed bind's error. Windows refuses a port that another
// socket holds for exclusive use (SO_EXCLUSIVEADDRUSE, as the host's own
// sockets do) with WSAEACCES rather than WSAEADDRINUSE: "address in use".
std::string bind_error_text(int error);

} // namespace quillmere::win32
