/*
 * Checks the hub's two HTML pages byte for byte against copies rebuilt here from their parts. The
 * hub page copy comes from a style table, small tag builders and a list of indented lines; the
 * live view copy is a compact single line. The hub tests pin the fixed text at 1976 bytes, check
 * that four distinct values each land in place, and check that index serves the assigned start-up
 * values whatever the query. The live view tests pin its 502 bytes and its single line, and check
 * that board_view returns the same body for any request.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "broadcast/board_view.h"
#include "host/settings.h"
#include "hub/hub_page.h"

namespace quillmere {
namespace {

// ---- the hub page, written here from its rules ----

struct style_rule {
    // Printed as "selector { d1; d2; }" on one line, with declarations in this order.
    std::string selector;
    std::vector<std::string> declarations;
};

// Rule order is the order in the page, so reordering this table changes the expected bytes.
const std::vector<style_rule> HUB_STYLE = {
    {"body",
     {"background-color: #0F172A", "color: #F8FAFC", "font-family: sans-serif", "display: flex",
      "flex-direction: column", "align-items: center", "justify-content: center", "min-height: 100vh",
      "margin: 0"}},
    {".container", {"display: flex", "gap: 30px", "flex-wrap: wrap", "justify-content: center"}},
    {".card",
     {"background-color: #1E293B", "padding: 25px", "border-radius: 20px", "text-align: center",
      "border: 1px solid #334155", "width: 300px"}},
    {"h1", {"font-size: 1.4rem", "color: #38BDF8", "margin-bottom: 8px"}},
    {"p", {"color: #94A3B8", "font-size: 0.9rem", "margin-bottom: 15px"}},
    {".qr-box", {"background: white", "padding: 10px", "border-radius: 12px", "display: inline-block"}},
    {"img", {"display: block", "width: 200px", "height: 200px"}},
    {".ip-text",
     {"margin-top: 12px", "font-family: monospace", "font-size: 0.9rem", "color: #34D399", "background: #0F172A",
      "padding: 6px 12px", "border-radius: 6px", "display: inline-block"}},
};

// One card of the hub page: qr_base64 follows the data URL prefix in the img src, and address
// fills the ip-text box.
struct card {
    std::string top_colour;
    std::string heading;
    std::string text;
    std::string qr_base64;
    std::string alt;
    std::string address;
};

using attributes = std::vector<std::pair<std::string, std::string>>;

// Values are inserted as given, with no escaping, and no self-closing slash is written, so void
// elements such as meta and img are only their start tag.
std::string start_tag(const std::string& name, const attributes& attrs = {}) {
    std::string tag = "<" + name;
    for (const auto& [key, value] : attrs) tag += " " + key + "=\"" + value + "\"";
    return tag + ">";
}

// Content goes verbatim between the start tag and the end tag.
std::string element(const std::string& name, const attributes& attrs, const std::string& content) {
    return start_tag(name, attrs) + content + "</" + name + ">";
}

std::string expected_hub_page(const std::string& qr_server, const std::string& server_url,
                              const std::string& qr_student, const std::string& board_view_url) {
    // Each entry becomes a newline, then indent spaces, then the text.
    std::vector<std::pair<int, std::string>> lines; // indentation, text
    lines.push_back({4, "<!DOCTYPE html>"});
    lines.push_back({4, start_tag("html", {{"lang", "en"}})});
    lines.push_back({4, start_tag("head")});
    lines.push_back({8, start_tag("meta", {{"charset", "UTF-8"}})});
    lines.push_back({8, element("title", {}, "Quillmere Smartboard Hub")});
    lines.push_back({8, start_tag("style")});
    for (const auto& rule : HUB_STYLE) {
        std::string text = rule.selector + " {";
        // Example: the h1 rule becomes "h1 { font-size: 1.4rem; color: #38BDF8; margin-bottom:
        // 8px; }" at indent 12.
        for (const auto& d : rule.declarations) text += " " + d + ";";
        lines.push_back({12, text + " }"});
    }
    lines.push_back({8, "</style>"});
    lines.push_back({4, "</head>"});
    lines.push_back({4, start_tag("body")});
    lines.push_back({8, element("h1", {{"style", "color: #F8FAFC; margin-bottom: 30px; font-size: 2rem;"}},
                                "Quillmere Smartboard Control Hub")});
    lines.push_back({8, start_tag("div", {{"class", "container"}})});
    // Card order fixes the order of the four values in the page: qr_server, server_url,
    // qr_student, board_view_url.
    const card cards[] = {
        {"#3b82f6", "Teacher / System", "Scan to connect Quillmere App:", qr_server, "System QR", server_url},
        {"#10b981", "Student Live Stream", "Direct connect for accessibility view:", qr_student, "Student QR",
         board_view_url},
    };
    for (const card& c : cards) {
        lines.push_back(
            {12, start_tag("div", {{"class", "card"}, {"style", "border-top: 4px solid " + c.top_colour + ";"}})});
        lines.push_back({16, element("h1", {}, c.heading)});
        lines.push_back({16, element("p", {}, c.text)});
        lines.push_back({16, element("div", {{"class", "qr-box"}},
                                     start_tag("img", {{"src", "data:image/png;base64," + c.qr_base64},
                                                       {"alt", c.alt}}))});
        lines.push_back({16, element("div", {{"class", "ip-text"}}, c.address)});
        lines.push_back({12, "</div>"});
    }
    lines.push_back({8, "</div>"});
    lines.push_back({4, "</body>"});
    lines.push_back({4, "</html>"});

    std::string page;
    // The page therefore starts with a newline and ends with a newline followed by four spaces.
    for (const auto& [indent, text] : lines) page += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + text;
    return page + "\n    ";
}

TEST(HubPage, FixedTextIs1976BytesOfAscii) {
    // With all four values empty, only fixed text remains; being ASCII, its byte count equals its
    // character count.
    const std::string page = hub_page("", "", "", "");
    EXPECT_EQ(page.size(), 1976u);
    for (char c : page) ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "non-ASCII byte";
}

TEST(HubPage, MatchesThePageWrittenFromItsRulesByteForByte) {
    // Distinct values show that each lands in its own place.
    const std::string qr_server = "QRSERVER+/==";
    const std::string server_url = "http://10.1.2.3:5555";
    const std::string qr_student = "QRSTUDENT0Aa";
    const std::string board_view_url = "http://10.1.2.3:5555/board-view";
    // Checks that the rebuilt copy has the same fixed size, so the length check below compares
    // like with like.
    EXPECT_EQ(expected_hub_page("", "", "", "").size(), 1976u);
    const std::string page = hub_page(qr_server, server_url, qr_student, board_view_url);
    EXPECT_EQ(page, expected_hub_page(qr_server, server_url, qr_student, board_view_url));
    // Each value appears exactly once, so the page grows by exactly the sum of their lengths.
    EXPECT_EQ(page.size(), 1976u + qr_server.size() + server_url.size() + qr_student.size() + board_view_url.size());
}

TEST(HubPage, IndexServesTheStartUpValuesAsAPageReply) {
    // These are the start-up values that index builds its page from.
    QR_SERVER_BASE64 = "c2VydmVy";
    SERVER_URL = "http://127.0.0.1:5555";
    QR_STUDENT_BASE64 = "c3R1ZGVudA==";
    BOARD_VIEW_URL = "http://127.0.0.1:5555/board-view";
    request with_query;
    with_query.method = "GET";
    with_query.path = "/";
    // A query argument holding markup must leave the body unchanged, as the comparison with the
    // plain request shows.
    with_query.query_arguments.emplace("x", "<script>");
    request plain;
    const reply a = index(with_query);
    const reply b = index(plain);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(a.body, expected_hub_page(QR_SERVER_BASE64, SERVER_URL, QR_STUDENT_BASE64, BOARD_VIEW_URL));
    EXPECT_EQ(a.body, b.body);
    // A null stream means the whole reply is in the body.
    EXPECT_EQ(a.stream, nullptr);
}

// ---- the live view page, written here from its element table ----

std::string expected_board_view_page() {
    // Unlike the hub CSS, declarations here join with no spaces, as in "body {margin:
    // 0;background: #000;...}".
    const std::vector<std::pair<std::string, std::vector<std::string>>> style = {
        {"body",
         {"margin: 0", "background: #000", "display: flex", "justify-content: center", "align-items: center",
          "height: 100vh", "overflow: auto"}},
        {"img", {"width: 100%", "height: auto", "object-fit: contain", "touch-action: pan-x pan-y pinch-zoom"}},
    };
    std::string css;
    for (const auto& [selector, declarations] : style) {
        css += selector + " {";
        for (const auto& d : declarations) css += d + ";";
        css += "}";
    }
    const std::string head =
        start_tag("meta", {{"charset", "UTF-8"}}) +
        start_tag("meta", {{"name", "viewport"},
                           {"content", "width=device-width, initial-scale=1, maximum-scale=5.0, user-scalable=yes"}}) +
        element("title", {}, "Quillmere - Board Live View") + element("style", {}, css);
    const std::string body = start_tag("img", {{"src", "/board-stream"}, {"alt", "Board Stream"}});
    // Elements nest with no newlines, so the whole page is one line.
    return "<!DOCTYPE html>" + element("html", {{"lang", "en"}}, element("head", {}, head) + element("body", {}, body));
}

TEST(BoardViewPage, Is502BytesOnOneLineMatchingItsRules) {
    const std::string page = board_view_page();
    EXPECT_EQ(page.size(), 502u);
    EXPECT_EQ(expected_board_view_page().size(), 502u);
    EXPECT_EQ(page, expected_board_view_page());
    EXPECT_EQ(page.find('\n'), std::string::npos);
    // The live view page carries no script.
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(BoardViewPage, HandlerIgnoresTheRequest) {
    request plain;
    request busy;
    // Every request field is filled so that any use of it would change the body.
    busy.query_arguments.emplace("scale", "9");
    busy.headers.emplace("accept", "image/png");
    busy.body = "ignored";
    const reply a = board_view(plain);
    const reply b = board_view(busy);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(a.body, board_view_page());
    EXPECT_EQ(b.body, a.body);
}

} // namespace
} // namespace quillmere
