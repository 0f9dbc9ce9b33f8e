// Settings fixed in the program, and the start-up values: written once during
// start-up, before any other thread exists, and read without locks afterwards.
#pragma once

#include <string>

namespace quillmere {

inline constexpr int PORT = 5555;     // TCP, the HTTP service
inline constexpr int UDP_PORT = 5556; // UDP, pointer datagrams

inline std::string HOST_IP;            // the host's IPv4 address, dotted decimal
inline std::string SERVER_URL;         // "http://" HOST_IP ":" PORT
inline std::string BOARD_VIEW_URL;     // SERVER_URL "/board-view"
inline std::string QR_SERVER_BASE64;   // PNG QR image of SERVER_URL, Base64
inline std::string QR_STUDENT_BASE64;  // PNG QR image of BOARD_VIEW_URL, Base64

} // namespace quillmere
