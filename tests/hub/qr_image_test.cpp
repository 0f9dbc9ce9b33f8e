/*
 * Tests the Base64 encoder against fixed vectors and a round trip over every byte value, then
 * checks generate_qr_base64 image by image. For each image, the text must decode and start with
 * the PNG signature. It must also unpack into a square of pure black and white 10-pixel modules
 * with a four-module white border, and read back through zbarimg as the input URL. Parameterized
 * cases pin the expected side for each URL length, and two failure tests pin the exceptions for
 * oversized text and for an embedded NUL byte.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "hub/qr_image.h"
#include "tests/hub/image_check.h"

namespace quillmere {
namespace {

struct base64_case {
    std::string input;
    std::string expected;
};

// The test vectors of RFC 4648, section 10, and bytes that reach every
// character of the alphabet, "+" and "/" included.
TEST(Base64Encode, MatchesRfc4648Vectors) {
    const base64_case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\x00\x00\x00", 3), "AAAA"},
        {std::string("\xff\xff\xff\xff", 4), "/////w=="},
        {std::string("\x89PNG\r\n\x1a\n", 8), "iVBORw0KGgo="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.input), c.expected) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Base64Encode, RoundTripsEveryByteValueWithoutLineBreaks) {
    std::string all;
    // 769 bytes cover each byte value three times plus a zero; 769 % 3 is 1, so the text is 1028
    // characters ending in "==".
    for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i % 256);
    const std::string text = base64_encode(all);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Decoding with the strict helper checks that the text is canonical and lossless.
    EXPECT_EQ(test::base64_decode(text), all);
}

struct qr_case {
    std::string name;
    std::string url;
    int expected_side; // smallest version that holds the text, 10 px a module, 4-module border
};

// Lets gtest show a parameter as its URL in failure messages.
void PrintTo(const qr_case& c, std::ostream* out) {
    *out << '"' << c.url << '"';
}

class QrImage : public testing::TestWithParam<qr_case> {};

TEST_P(QrImage, IsAPngOfTheRightSideWithWhiteBorderThatReadsBackAsTheUrl) {
    const qr_case& c = GetParam();
    const std::string base64 = generate_qr_base64(c.url);
    ASSERT_EQ(base64.size() % 4, 0u);
    const auto png = test::base64_decode(base64);
    ASSERT_TRUE(png.has_value()) << "not canonical Base64";
    ASSERT_TRUE(test::has_png_signature(*png));

    const auto image = test::decode_png(*png);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width, image->height);
    EXPECT_EQ(image->width, c.expected_side);
    // (17 + 4 * version + 8) * 10 for a whole version >= 1.
    ASSERT_EQ(image->width % 10, 0);
    // Example: side 330 gives 33 modules minus 8 border modules, 25, which is 17 + 4 * 2, version
    // 2.
    const int modules = image->width / 10 - 8;
    EXPECT_GE(modules, 21);
    EXPECT_EQ((modules - 17) % 4, 0);

    // Only pure black and pure white, opaque; every 10x10 module uniform;
    // the 40-pixel border white; the finder pattern's corner dark.
    const int side = image->width;
    int dark = 0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const auto* p = image->at(x, y);
            // The top-left pixel of the 10x10 cell holding (x, y).
            const auto* origin = image->at(x - x % 10, y - y % 10);
            ASSERT_TRUE((p[0] == 0 || p[0] == 255) && p[1] == p[0] && p[2] == p[0] && p[3] == 255)
                << "pixel " << x << "," << y;
            ASSERT_EQ(p[0], origin[0]) << "module not uniform at " << x << "," << y;
            // 40 pixels is four modules of 10 pixels.
            const bool border = x < 40 || y < 40 || x >= side - 40 || y >= side - 40;
            if (border) {
                ASSERT_EQ(p[0], 255) << "border not white at " << x << "," << y;
            }
            dark += p[0] == 0;
        }
    }
    // Finder patterns sit in each corner except the bottom-right, and their outer corner module
    // lies just inside the border, at pixel 40 or side - 41.
    EXPECT_EQ(image->at(40, 40)[0], 0);
    EXPECT_EQ(image->at(side - 41, 40)[0], 0);
    EXPECT_EQ(image->at(40, side - 41)[0], 0);
    EXPECT_GT(dark, 0);

    const auto codes = test::read_qr_codes(*png);
    // Exactly one symbol must be found, and its text must be the URL.
    ASSERT_EQ(codes.size(), 1u) << "zbarimg found no single code";
    EXPECT_EQ(codes[0], c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, QrImage,
    testing::Values(qr_case{"LoopbackServer", "http://127.0.0.1:5555", 330},            // 21 bytes: version 2
                    qr_case{"LoopbackBoardView", "http://127.0.0.1:5555/board-view", 370}, // 32 bytes: version 3
                    qr_case{"LongestServer", "http://192.168.100.200:5555", 370},          // 27 bytes: version 3
                    qr_case{"LongestBoardView", "http://192.168.100.200:5555/board-view", 370}, // 38: version 3
                    qr_case{"OneCharacter", "x", 290}),                                     // version 1
    [](const testing::TestParamInfo<qr_case>& info) { return info.param.name; });

TEST(QrImageFailure, TextThatNoVersionHoldsThrows) {
    // 3000 bytes is more than any version holds.
    EXPECT_THROW(generate_qr_base64(std::string(3000, 'a')), std::length_error);
}

TEST(QrImageFailure, TextWithNulByteThrowsInsteadOfBeingCut) {
    EXPECT_THROW(generate_qr_base64(std::string("http://a\0b", 10)), std::invalid_argument);
}

} // namespace
} // namespace quillmere
