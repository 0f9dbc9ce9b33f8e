/*
 * Builds the fixed HTML page of the board's live view and serves it; its one image loads
 * /board-stream, whose parts the browser shows in turn.
 */
#include "broadcast/board_view.h"

#include <string_view>

namespace quillmere {

namespace {

// Allows viewers to zoom in up to five times.
constexpr std::string_view VIEWPORT = "width=device-width, initial-scale=1, maximum-scale=5.0, user-scalable=yes";
// The image fills the page's width, keeps its proportions and leaves panning and pinch-zoom to the
// browser.
constexpr std::string_view STYLE =
    "body {margin: 0;background: #000;display: flex;justify-content: center;align-items: center;"
    "height: 100vh;overflow: auto;}"
    "img {width: 100%;height: auto;object-fit: contain;touch-action: pan-x pan-y pinch-zoom;}";

std::string make_board_view_page() {
    std::string page;
    page += "<!DOCTYPE html>";
    page += "<html lang=\"en\">";
    page += "<head>";
    page += "<meta charset=\"UTF-8\">";
    page += "<meta name=\"viewport\" content=\"";
    page += VIEWPORT;
    page += "\">";
    page += "<title>Quillmere - Board Live View</title>";
    page += "<style>";
    page += STYLE;
    page += "</style>";
    page += "</head>";
    page += "<body>";
    page += "<img src=\"/board-stream\" alt=\"Board Stream\">";
    page += "</body>";
    page += "</html>";
    return page;
}

} // namespace

std::string board_view_page() {
    return make_board_view_page();
}

// Reads nothing from the request; each reply carries the same page.
reply board_view(request&) {
    return page_reply(board_view_page());
}

} // namespace quillmere
