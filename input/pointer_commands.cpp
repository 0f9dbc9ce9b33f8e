#include "input/pointer_commands.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace quillmere {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Whether `text` is exactly a decimal number: digits with an optional point
// (at least one digit on either side), then an optional exponent with digits.
bool is_decimal_form(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

// For a number in the decimal form whose value does not fit a double: whether
// it is too large (rather than too close to zero). Its decimal magnitude, the
// place of its first non-zero digit plus its exponent, is then above 300 or
// below -300.
bool is_too_large(std::string_view text) {
    std::size_t i = 0;
    std::int64_t magnitude = 0; // place of the first non-zero digit: 0 for units, -1 for tenths
    bool seen = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (!seen && text[i] != '0') seen = true;
        if (seen) ++magnitude;
    }
    if (seen) magnitude -= 1; // units digit has place 0
    if (i < text.size() && text[i] == '.') ++i;
    for (std::int64_t fraction_place = -1; i < text.size() && is_digit(text[i]); ++i, --fraction_place) {
        if (!seen && text[i] != '0') {
            seen = true;
            magnitude = fraction_place;
        }
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        for (; i < text.size(); ++i) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0'); // enough to tell the side
        }
        if (negative) exponent = -exponent;
    }
    return seen && magnitude + exponent > 0;
}

// Reads a number already checked to be in the decimal form (no sign), rounded
// to the nearest double whatever locale the process runs in. A value too
// large gives infinity; one too close to zero gives zero or a subnormal.
double decimal_value(std::string_view text) {
    double value = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (read.ec == std::errc::result_out_of_range) return is_too_large(text) ? HUGE_VAL : 0.0;
    return value;
}

std::vector<std::string_view> split_at_colons(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

} // namespace

std::optional<double> parse_number_field(std::string_view field) {
    while (!field.empty() && is_ascii_space(field.front())) field.remove_prefix(1);
    while (!field.empty() && is_ascii_space(field.back())) field.remove_suffix(1);
    bool negative = false;
    std::string_view body = field;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_case(body, "nan")) {
        return negative ? -std::nan("") : std::nan("");
    }
    if (!is_decimal_form(body)) return std::nullopt;
    // The form is checked: it is read whole, giving the signed infinity on
    // overflow and zero (or a subnormal) on underflow.
    const double magnitude = decimal_value(body);
    return negative ? -magnitude : magnitude;
}

std::optional<pointer_command> parse_pointer_datagram(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    pointer_command command;
    const bool absolute = bytes.starts_with("abs_move:");
    if (absolute || bytes.starts_with("move:")) {
        const auto fields = split_at_colons(bytes);
        if (fields.size() < 3) return std::nullopt;
        const auto x = parse_number_field(fields[1]);
        if (!x) return std::nullopt;
        const auto y = parse_number_field(fields[2]);
        if (!y) return std::nullopt;
        command.action = absolute ? pointer_action::abs_move : pointer_action::rel_move;
        command.x = *x;
        command.y = *y;
        return command;
    }
    if (bytes == "click") command.action = pointer_action::click;
    else if (bytes == "right_click") command.action = pointer_action::right_click;
    else if (bytes == "mouse_down") command.action = pointer_action::mouse_down;
    else if (bytes == "mouse_up") command.action = pointer_action::mouse_up;
    else return std::nullopt;
    return command;
}

double clamp_coordinate(double value, int size) {
    const double last = static_cast<double>(size) - 1;
    if (last < value) value = last;
    if (!(value > 0)) value = 0; // also turns not-a-number and -0 into 0
    return value;
}

bool apply_move(const pointer_command& command, int width, int height, tracked_position& position) {
    if (command.action == pointer_action::abs_move) {
        const double px = command.x * static_cast<double>(width);
        const double py = command.y * static_cast<double>(height);
        if (!std::isfinite(px) || !std::isfinite(py)) return false;
        position.x = clamp_coordinate(std::trunc(px), width);
        position.y = clamp_coordinate(std::trunc(py), height);
        return true;
    }
    if (command.action == pointer_action::rel_move) {
        position.x = clamp_coordinate(position.x + command.x, width);
        position.y = clamp_coordinate(position.y + command.y, height);
        return true;
    }
    return false;
}

} // namespace quillmere
