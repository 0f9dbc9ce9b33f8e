// Reading pointer datagrams and moving the tracked position on an 800x600
// screen.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "input/pointer_commands.h"
#include "input/udp_mouse_listener.h"
#include "recording_input.h"

namespace quillmere {
namespace {

using namespace std::string_literals;
using testing_support::recording_input;

constexpr double inf = std::numeric_limits<double>::infinity();

struct number_case {
    std::string field;
    std::optional<double> expected; // nothing: not a number; NaN: not-a-number
};

TEST(NumberField, ReadsExactlyTheDecimalGrammar) {
    const double nan = std::nan("");
    // Covers an optional sign, digits on either side of an optional point but not on neither, an
    // optional exponent with at least one digit, the six C whitespace characters trimmed at both
    // ends, and inf, infinity and nan in any letter case. Out-of-range values become infinity or a
    // zero of the input's sign, even for exponents too long for any integer type. Hexadecimal, nan
    // payloads, digit separators, embedded zero bytes and non-ASCII characters are refused.
    const number_case cases[] = {
        {"0", 0.0},         {"0.5", 0.5},         {"-0.2", -0.2},       {"+1.7", 1.7},
        {"1.", 1.0},        {".5", 0.5},          {"-.5", -0.5},        {"1e3", 1000.0},
        {"1E+3", 1000.0},   {"2.5e-1", 0.25},     {"007", 7.0},         {" 3 ", 3.0},
        {"\t\n\r\v\f4\n", 4.0},
        {"inf", inf},       {"-Infinity", -inf},  {"+INF", inf},        {"iNfInItY", inf},
        {"nan", nan},       {"-NaN", nan},        {"NAN", nan},
        {"1e999", inf},     {"-1e999", -inf},     {"1e-999", 0.0},      {"-1e-999", -0.0},
        {"1e308", 1e308},
        // At the edges of the double range, and exponents past any integer.
        {"1.7976931348623157e308", 1.7976931348623157e308}, {"1.7976931348623159e308", inf},
        {"0.00017976931348623159e312", inf}, {"179769313486231590000e288", inf},
        {"4.9e-324", std::numeric_limits<double>::denorm_min()}, {"1e-310", 1e-310},
        {"2.4e-324", 0.0},  {"-2.4e-324", -0.0},  {"0.00001e-320", 0.0},  {"100000e-330", 0.0},
        {"0e99999999999999999999", 0.0},           {"1e99999999999999999999", inf},
        {"1e-99999999999999999999", 0.0},         {"-0", -0.0},
        // Not numbers.
        {"", std::nullopt},        {" ", std::nullopt},      {".", std::nullopt},
        {"-", std::nullopt},       {"+", std::nullopt},      {"e5", std::nullopt},
        {"1e", std::nullopt},      {"1e+", std::nullopt},    {"0x10", std::nullopt},
        {"0x1p3", std::nullopt},   {"nan(1)", std::nullopt}, {"nan()", std::nullopt},
        {"infin", std::nullopt},   {"in", std::nullopt},     {"1,5", std::nullopt},
        {"1.5.2", std::nullopt},   {"--1", std::nullopt},    {"+-1", std::nullopt},
        {"1 2", std::nullopt},     {"a", std::nullopt},      {"1a", std::nullopt},
        {"- 1", std::nullopt},     {"1\x00"s, std::nullopt}, {"\xc2\xa0" "1", std::nullopt},
        {"1_000", std::nullopt},   {"١", std::nullopt},      {"e", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("field \"" + c.field + "\"");
        const auto got = parse_number_field(c.field);
        // An ASSERT returns from the whole test, so the first case that disagrees on presence ends
        // the loop before *got is read.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        // NaN never compares equal to itself, so only its kind is checked.
        if (std::isnan(*c.expected)) {
            EXPECT_TRUE(std::isnan(*got));
        } else {
            EXPECT_EQ(*got, *c.expected);
            // EXPECT_EQ holds -0.0 equal to 0.0, so the sign is checked separately; for example,
            // -1e-999 must give -0.0.
            EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected));
        }
    }
}

TEST(Utf8, RejectsEveryMalformedForm) {
    // The empty string counts as valid, and the noncharacter U+FFFF and the highest code point are
    // accepted, while every malformed form is refused.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"abs_move:0.5:0.5", true},
        {"move:1:1:Übung ✓ 数学 😀", true},
        {"\x80", false},               // stray continuation byte
        {"\xc3", false},               // cut short
        {"\xc0\xaf", false},           // overlong "/"
        {"\xe0\x80\xaf", false},       // overlong
        {"\xed\xa0\x80", false},       // surrogate
        {"\xf4\x90\x80\x80", false},   // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xef\xbf\xbf", true},        // U+FFFF
        {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
    };
    for (const auto& [bytes, valid] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(is_valid_utf8(bytes), valid);
    }
}

// The upper bound is size minus one, and values inside [0, size - 1] come back unchanged,
// fractions included: 798.5 stays, while 799.5 and 800 become 799. NaN becomes 0, and -0.0 comes
// back as +0.0.
TEST(Clamp, BoundsToTheScreenAndTurnsNotANumberIntoZero) {
    EXPECT_EQ(clamp_coordinate(400, 800), 400);
    EXPECT_EQ(clamp_coordinate(800, 800), 799);
    EXPECT_EQ(clamp_coordinate(799.5, 800), 799);
    EXPECT_EQ(clamp_coordinate(798.5, 800), 798.5);
    EXPECT_EQ(clamp_coordinate(-0.5, 800), 0);
    EXPECT_EQ(clamp_coordinate(inf, 800), 799);
    EXPECT_EQ(clamp_coordinate(-inf, 800), 0);
    EXPECT_EQ(clamp_coordinate(std::nan(""), 800), 0);
    EXPECT_FALSE(std::signbit(clamp_coordinate(-0.0, 800)));
}

// One datagram acted on from a start position: what the facility is asked and
// where the tracked position ends.
struct datagram_case {
    std::string name;
    std::string bytes;
    // Position before the datagram; end is the position expected after it, which equals start when
    // the datagram is dropped.
    tracked_position start;
    std::vector<std::string> calls; // empty: nothing done
    tracked_position end;
};

// One recording facility serves all cases of a test, and check clears its calls first so each case
// is compared against only its own calls. The screen is 800x600, and the position is passed by
// reference so the function updates it in place.
class PointerDatagram : public ::testing::Test {
protected:
    recording_input input;
    void check(const datagram_case& c) {
        SCOPED_TRACE(c.name);
        input.calls.clear();
        tracked_position position = c.start;
        act_on_pointer_datagram(c.bytes, input, {800, 600}, position);
        EXPECT_EQ(input.calls, c.calls);
        EXPECT_EQ(position.x, c.end.x);
        EXPECT_EQ(position.y, c.end.y);
    }
};

TEST_F(PointerDatagram, AbsoluteMoves) {
    const tracked_position s{100, 100};
    // Fractions are scaled by the screen size, then clamped and truncated toward zero: 0.5 gives
    // 400 of 800 and 300 of 600, 0.9999 gives 799.92 and so 799, and 1 gives 800, clamped to 799.
    // The whole datagram is dropped when either number is infinite or NaN, when a product
    // overflows (1e308 times 800 is infinite, while 1e300 times 800 is not), or when any byte,
    // even in an ignored field, is not UTF-8.
    const datagram_case cases[] = {
        {"middle", "abs_move:0.5:0.5", s, {"move 400 300"}, {400, 300}},
        {"origin", "abs_move:0:0", s, {"move 0 0"}, {0, 0}},
        {"far corner clamped", "abs_move:1:1", s, {"move 799 599"}, {799, 599}},
        {"outside both ways", "abs_move:-0.2:1.7", s, {"move 0 599"}, {0, 599}},
        {"799.92 truncated", "abs_move:0.9999:0", s, {"move 799 0"}, {799, 0}},
        {"-0.08 truncated toward zero", "abs_move:-0.0001:0.001", s, {"move 0 0"}, {0, 0}},
        {"fourth field ignored", "abs_move:0.5:0.5:junk", s, {"move 400 300"}, {400, 300}},
        {"empty fourth field ignored", "abs_move:0.5:0.5:", s, {"move 400 300"}, {400, 300}},
        {"1e300 is finite", "abs_move:1e300:0.5", s, {"move 799 300"}, {799, 300}},
        {"spaces around numbers", "abs_move: 0.25 :\t0.5\n", s, {"move 200 300"}, {200, 300}},
        {"exponent form", "abs_move:2.5E-1:5e-1", s, {"move 200 300"}, {200, 300}},
        // Dropped: neither coordinate changes.
        {"one number field", "abs_move:0.5", s, {}, s},
        {"empty field", "abs_move::0.5", s, {}, s},
        {"empty second field", "abs_move:0.5:", s, {}, s},
        {"letter field", "abs_move:a:0.5", s, {}, s},
        {"letter in second field", "abs_move:0.5:x", s, {}, s},
        {"hexadecimal", "abs_move:0x1:0", s, {}, s},
        {"infinity", "abs_move:inf:0.5", s, {}, s},
        {"infinity in y only", "abs_move:0.5:-inf", s, {}, s},
        {"not-a-number", "abs_move:nan:0.5", s, {}, s},
        {"product exceeds the largest double", "abs_move:1e308:0.5", s, {}, s},
        {"bad bytes in a fourth field", "abs_move:0.5:0.5:\xff", s, {}, s},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(PointerDatagram, RelativeMoves) {
    const tracked_position s{100, 100};
    // Offsets are added to the tracked position and clamped, keeping fractions. Unlike absolute
    // moves, infinity is accepted and clamped to an edge, and NaN is clamped to 0. A start outside
    // the screen is bounded too: 1000 + 0 gives 799 and -5 + 0 gives 0.
    const datagram_case cases[] = {
        {"plain", "move:3:4", s, {"move 103 104"}, {103, 104}},
        {"fractions kept", "move:0.5:0.25", s, {"move 100.5 100.25"}, {100.5, 100.25}},
        {"left past the edge", "move:-900:0", s, {"move 0 100"}, {0, 100}},
        {"past the far corner", "move:900:900", s, {"move 799 599"}, {799, 599}},
        {"plus infinity", "move:inf:0", s, {"move 799 100"}, {799, 100}},
        {"minus infinity", "move:-infinity:0", s, {"move 0 100"}, {0, 100}},
        {"not-a-number both", "move:nan:NaN", s, {"move 0 0"}, {0, 0}},
        {"line feed after the last number", "move:1:2\n", s, {"move 101 102"}, {101, 102}},
        {"spaces around", "move: 1 : 2 ", s, {"move 101 102"}, {101, 102}},
        {"extra fields", "move:1:2:3:4", s, {"move 101 102"}, {101, 102}},
        {"start outside the screen bounded", "move:0:0", {1000, -5}, {"move 799 0"}, {799, 0}},
        {"hexadecimal", "move:0x10:0", s, {}, s},
        {"only one field", "move:1", s, {}, s},
        {"empty", "move::", s, {}, s},
        {"nan with payload", "move:nan(1):0", s, {}, s},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(PointerDatagram, ButtonsAndExactWords) {
    const tracked_position s{100, 100};
    // Button words must match the whole datagram exactly, letter case included, with no trailing
    // line feed or zero byte, unlike the number fields, which are trimmed. Button words never
    // change the tracked position.
    const datagram_case cases[] = {
        {"click", "click", s, {"click"}, s},
        {"right click", "right_click", s, {"right_click"}, s},
        {"down", "mouse_down", s, {"down"}, s},
        {"up", "mouse_up", s, {"up"}, s},
        {"click with line feed", "click\n", s, {}, s},
        {"click with zero byte", "click\0"s, s, {}, s},
        {"other letter case", "Click", s, {}, s},
        {"space before", " click", s, {}, s},
        {"upper case move word", "MOVE:1:1", s, {}, s},
        {"space before move word", " move:1:1", s, {}, s},
        {"empty datagram", "", s, {}, s},
        {"not UTF-8", "\xc3\x28", s, {}, s},
        {"unknown word", "scroll:1:1", s, {}, s},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(PointerDatagram, TwoHalfPixelMovesMakeOnePixel) {
    tracked_position position{100, 100};
    act_on_pointer_datagram("move:0.5:0", input, {800, 600}, position);
    act_on_pointer_datagram("move:0.5:0", input, {800, 600}, position);
    EXPECT_EQ(position.x, 101);
    EXPECT_EQ(position.y, 100);
}

// The new position is stored before the facility is asked, so the throwing move still leaves 110
// and the next move goes from there to 111. The facility's exception reaches the caller.
TEST_F(PointerDatagram, PositionIsStoredEvenWhenTheMoveFails) {
    tracked_position position{100, 100};
    input.fail_actions = true;
    EXPECT_THROW(act_on_pointer_datagram("move:10:10", input, {800, 600}, position), std::runtime_error);
    EXPECT_EQ(position.x, 110);
    input.fail_actions = false;
    act_on_pointer_datagram("move:1:1", input, {800, 600}, position);
    EXPECT_EQ(input.calls.back(), "move 111 111");
}

} // namespace
} // namespace quillmere
