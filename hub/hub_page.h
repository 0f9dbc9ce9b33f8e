// The control hub page: the two connection addresses and their QR codes.
#pragma once

#include <string>

#include "platform/http.h"

namespace quillmere {

// The hub page: fixed text (1,976 bytes) with the four values put in
// unchanged (no escaping), in this order. The values must hold no HTML
// special character; the start-up values never do. Any thread.
std::string hub_page(const std::string& qr_server, const std::string& server_url, const std::string& qr_student,
                     const std::string& board_view_url);

// Handler of GET "/": the hub page built from the start-up values
// QR_SERVER_BASE64, SERVER_URL, QR_STUDENT_BASE64 and BOARD_VIEW_URL, as a
// page reply. Reads nothing from the request. Any request thread.
reply index(request& req);

} // namespace quillmere
