// The live view page: the board stream as one image, full width, on black,
// zoomable by pinching up to five times.
#pragma once

#include <string>

#include "platform/http.h"

namespace quillmere {

// The live view page: one constant line of 502 ASCII bytes whose only image
// has the source "/board-stream". Any thread.
std::string board_view_page();

// Handler of GET "/board-view": the live view page as a page reply. Reads
// nothing from the request. Any request thread.
reply board_view(request& req);

} // namespace quillmere
