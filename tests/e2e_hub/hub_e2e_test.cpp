// The hub and live view pages as the real host serves them, and the QR codes
// on the hub page read back by a QR reader.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "broadcast/board_view.h"
#include "hub/hub_page.h"
#include "tests/e2e/harness.h"
#include "tests/hub/image_check.h"

namespace quillmere {
namespace {

using namespace e2e;

// In the private network namespace the host finds no LAN address and falls
// back to the loopback address.
const std::string SERVER = "http://127.0.0.1:5555";
const std::string BOARD_VIEW = "http://127.0.0.1:5555/board-view";

// The Base64 texts of the data URLs on the page, in order of appearance.
std::vector<std::string> embedded_images(const std::string& page) {
    static const std::string prefix = "data:image/png;base64,";
    std::vector<std::string> images;
    for (std::size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at)) {
        at += prefix.size();
        const std::size_t end = page.find('"', at);
        if (end == std::string::npos) break;
        images.push_back(page.substr(at, end - at));
    }
    return images;
}

class HostPages : public testing::Test {
protected:
    // The host writes nothing while serving (a sanitizer report would land here).
    void TearDown() override { EXPECT_EQ(host_.stderr_text(), ""); }

    virtual_display display_;
    host_process host_{display_};
};

TEST_F(HostPages, HubPageCarriesBothAddressesAndQrCodesThatReadBackAsThem) {
    const http_response first = http_get("/");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.headers.at("content-type"), "text/html; charset=utf-8");

    const std::vector<std::string> images = embedded_images(first.body);
    ASSERT_EQ(images.size(), 2u);
    // The page is exactly the fixed text around these four values.
    EXPECT_EQ(first.body, hub_page(images[0], SERVER, images[1], BOARD_VIEW));
    EXPECT_EQ(first.body.size(), 1976 + images[0].size() + SERVER.size() + images[1].size() + BOARD_VIEW.size());

    const std::string expected_address[] = {SERVER, BOARD_VIEW};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto png = test::base64_decode(images[i]);
        ASSERT_TRUE(png.has_value()) << "image " << i << " is not Base64";
        ASSERT_TRUE(test::has_png_signature(*png));
        EXPECT_EQ(test::read_qr_codes(*png), std::vector<std::string>{expected_address[i]}) << "image " << i;
    }

    // Every later request, with or without a query, gets the same bytes,
    // also when several ask at once.
    std::vector<std::future<http_response>> later;
    for (const char* target : {"/", "/?x=1&y=%3Cb%3E", "/?", "/", "/?lang=fr"}) {
        later.push_back(std::async(std::launch::async, [target] { return http_get(target); }));
    }
    for (auto& f : later) {
        const http_response r = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, first.body);
    }
}

TEST_F(HostPages, LiveViewPageIsTheSame502BytesWhateverTheRequestCarries) {
    const http_response plain = http_get("/board-view");
    const http_response busy =
        http_get("/board-view?zoom=3", {{"Accept", "image/png"}, {"Host", "board.example:80"}});
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(plain.body.size(), 502u);
    EXPECT_EQ(plain.body, board_view_page());
    EXPECT_EQ(busy.status, 200);
    EXPECT_EQ(busy.body, plain.body);
}

} // namespace
} // namespace quillmere
