// The socket calls the HTTP service makes beside its HTTP library: the
// listening socket it hands the library, and what it asks of a connection's
// socket while a stream reply is sent. Used by platform/http_service.cpp only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// A socket as the system names it: a descriptor, or a Windows SOCKET (which
// is pointer-sized). NO_SOCKET stands for none.
using native_socket = std::intptr_t;
inline constexpr native_socket NO_SOCKET = -1;

struct listening_socket {
    native_socket socket = NO_SOCKET; // for the library, which owns it from then on
    int port = 0;                     // the bound port
};

// Binds and listens on address:port (IPv4) with `backlog` pending
// connections, so that no other process can share the port (a restarted host
// may bind while old connections linger). Throws std::runtime_error naming the
// failure ("cannot listen on 0.0.0.0:5555: address in use").
listening_socket open_listening_socket(const std::string& address, int port, int backlog);

// True when the client has closed the connection (or it broke). Never waits.
bool client_has_gone(native_socket socket);

// Waits until the socket can take more bytes, for at most `timeout`. False
// when the client went or the time passed.
bool wait_until_writable(native_socket socket, std::chrono::milliseconds timeout);

// Bytes written to the connection that the client has not acknowledged yet
// (with those not even sent). Nothing where the system does not tell
// (Windows here): callers then take what has left for delivered.
std::optional<std::size_t> unacknowledged_bytes(native_socket socket);

// Lets at most about `bytes` wait unsent in the connection, so that
// wait_until_writable() answers only when nearly all has left. False when the
// system does not allow it.
bool limit_unsent_bytes(native_socket socket, std::size_t bytes);

// The dotted-decimal text of an IPv4 socket address (a sockaddr of family
// AF_INET, as the library hands it), or "" for another family.
std::string ipv4_text_of(const void* socket_address);

} // namespace quillmere
