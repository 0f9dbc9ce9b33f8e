#include "hub/hub_page.h"

#include <string_view>

#include "host/settings.h"

namespace quillmere {

namespace {

// The page's fixed text, cut at its four insertion points. It begins with a
// line break and ends with a line break and four blanks.
constexpr std::string_view BEFORE_QR_SERVER = R"(
    <!DOCTYPE html>
    <html lang="en">
    <head>
        <meta charset="UTF-8">
        <title>Quillmere Smartboard Hub</title>
        <style>
            body { background-color: #0F172A; color: #F8FAFC; font-family: sans-serif; display: flex; flex-direction: column; align-items: center; justify-content: center; min-height: 100vh; margin: 0; }
            .container { display: flex; gap: 30px; flex-wrap: wrap; justify-content: center; }
            .card { background-color: #1E293B; padding: 25px; border-radius: 20px; text-align: center; border: 1px solid #334155; width: 300px; }
            h1 { font-size: 1.4rem; color: #38BDF8; margin-bottom: 8px; }
            p { color: #94A3B8; font-size: 0.9rem; margin-bottom: 15px; }
            .qr-box { background: white; padding: 10px; border-radius: 12px; display: inline-block; }
            img { display: block; width: 200px; height: 200px; }
            .ip-text { margin-top: 12px; font-family: monospace; font-size: 0.9rem; color: #34D399; background: #0F172A; padding: 6px 12px; border-radius: 6px; display: inline-block; }
        </style>
    </head>
    <body>
        <h1 style="color: #F8FAFC; margin-bottom: 30px; font-size: 2rem;">Quillmere Smartboard Control Hub</h1>
        <div class="container">
            <div class="card" style="border-top: 4px solid #3b82f6;">
                <h1>Teacher / System</h1>
                <p>Scan to connect Quillmere App:</p>
                <div class="qr-box"><img src="data:image/png;base64,)";

constexpr std::string_view BEFORE_SERVER_URL = R"(" alt="System QR"></div>
                <div class="ip-text">)";

constexpr std::string_view BEFORE_QR_STUDENT = R"(</div>
            </div>
            <div class="card" style="border-top: 4px solid #10b981;">
                <h1>Student Live Stream</h1>
                <p>Direct connect for accessibility view:</p>
                <div class="qr-box"><img src="data:image/png;base64,)";

constexpr std::string_view BEFORE_BOARD_VIEW_URL = R"(" alt="Student QR"></div>
                <div class="ip-text">)";

constexpr std::string_view AFTER_BOARD_VIEW_URL = R"(</div>
            </div>
        </div>
    </body>
    </html>
    )";

} // namespace

std::string hub_page(const std::string& qr_server, const std::string& server_url, const std::string& qr_student,
                     const std::string& board_view_url) {
    std::string page;
    page.reserve(BEFORE_QR_SERVER.size() + BEFORE_SERVER_URL.size() + BEFORE_QR_STUDENT.size() +
                 BEFORE_BOARD_VIEW_URL.size() + AFTER_BOARD_VIEW_URL.size() + qr_server.size() +
                 server_url.size() + qr_student.size() + board_view_url.size());
    page += BEFORE_QR_SERVER;
    page += qr_server;
    page += BEFORE_SERVER_URL;
    page += server_url;
    page += BEFORE_QR_STUDENT;
    page += qr_student;
    page += BEFORE_BOARD_VIEW_URL;
    page += board_view_url;
    page += AFTER_BOARD_VIEW_URL;
    return page;
}

reply index(request&) {
    return page_reply(hub_page(QR_SERVER_BASE64, SERVER_URL, QR_STUDENT_BASE64, BOARD_VIEW_URL));
}

} // namespace quillmere
