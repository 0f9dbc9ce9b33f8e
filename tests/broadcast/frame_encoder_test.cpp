// The frame encoder: any captured size becomes a 1280x720 JPEG, colours
// keep their channels, and rows are read by their stride.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/frame_encoder.h"
#include "tests/broadcast/frame_check.h"

namespace quillmere {
namespace {

struct bgrx_picture {
    int width, height, stride;
    std::vector<std::uint8_t> bytes;
    bgrx_picture(int w, int h, int padding = 0) : width(w), height(h), stride(w * 4 + padding) {
        // Padding between rows is filled with pure green: it must never show.
        bytes.assign(static_cast<std::size_t>(stride) * h, 0);
        for (std::size_t i = 0; i < bytes.size(); i += 4) bytes[i + 1] = 255;
    }
    void fill(int x0, int x1, int r, int g, int b) {
        for (int y = 0; y < height; ++y)
            for (int x = x0; x < x1; ++x) {
                auto* p = &bytes[static_cast<std::size_t>(y) * stride + x * 4];
                p[0] = static_cast<std::uint8_t>(b);
                p[1] = static_cast<std::uint8_t>(g);
                p[2] = static_cast<std::uint8_t>(r);
                p[3] = 0x5A;
            }
    }
    captured_image image() const { return {width, height, stride, bytes.data()}; }
};

test::rgb_image encode_and_decode(frame_encoder& encoder, const bgrx_picture& picture) {
    auto jpeg = encoder.encode(picture.image());
    auto image = test::decode_jpeg(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    EXPECT_TRUE(image);
    return image.value_or(test::rgb_image{});
}

TEST(frame_encoder, any_size_becomes_1280_by_720_and_keeps_its_colour) {
    struct size_case {
        int width, height, padding;
    };
    frame_encoder encoder; // one encoder serves frames of changing sizes
    for (const auto c : {size_case{1920, 1080, 0}, size_case{1280, 720, 0}, size_case{800, 600, 0},
                         size_case{64, 36, 0}, size_case{1366, 768, 64}, size_case{333, 201, 12}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " padding " << c.padding);
        bgrx_picture picture(c.width, c.height, c.padding);
        picture.fill(0, c.width, 210, 60, 20); // distinct channels: a swap shows
        const auto image = encode_and_decode(encoder, picture);
        EXPECT_EQ(image.width, 1280);
        EXPECT_EQ(image.height, 720);
        EXPECT_TRUE(test::all_near(image, 210, 60, 20));
    }
}

TEST(frame_encoder, a_four_by_three_picture_is_stretched_without_bars) {
    frame_encoder encoder;
    bgrx_picture picture(800, 600);
    picture.fill(0, 400, 255, 0, 0);
    picture.fill(400, 800, 0, 0, 255);
    const auto image = encode_and_decode(encoder, picture);
    ASSERT_EQ(image.width, 1280);
    // The halves meet in the middle of the output, and both edges are coloured.
    for (int y : {0, 360, 719}) {
        for (int x : {0, 300, 620}) EXPECT_GT(image.at(x, y)[0], 200) << x << "," << y;
        for (int x : {660, 1000, 1279}) EXPECT_GT(image.at(x, y)[2], 200) << x << "," << y;
    }
}

TEST(frame_encoder, refuses_a_malformed_image) {
    frame_encoder encoder;
    std::vector<std::uint8_t> bytes(64 * 4);
    for (const captured_image bad : {captured_image{0, 1, 4, bytes.data()}, captured_image{8, 8, 16, bytes.data()},
                                     captured_image{8, 8, 32, nullptr}})
        EXPECT_THROW(encoder.encode(bad), std::runtime_error);
}

} // namespace
} // namespace quillmere
