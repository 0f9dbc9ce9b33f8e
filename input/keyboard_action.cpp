#include "input/keyboard_action.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere {
namespace {

using json = nlohmann::json;

bool is_set(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>() != 0.0;
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return true; // binary: never produced by the parser
    }
}

const json* set_member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !is_set(*it)) return nullptr;
    return &*it;
}

const std::string& string_value(const json& value) {
    if (!value.is_string()) throw std::invalid_argument("not a string");
    return value.get_ref<const std::string&>();
}

// Carries out the action of the first set member; throws when it fails.
void carry_out(const json& body, input_facility& input) {
    if (!body.is_object()) throw std::invalid_argument("body is not a JSON object");
    if (const json* text = set_member(body, "text")) {
        input.type_text(string_value(*text));
    } else if (const json* key = set_member(body, "key")) {
        input.press_key(string_value(*key));
    } else if (const json* hotkeys = set_member(body, "hotkeys")) {
        if (!hotkeys->is_array()) throw std::invalid_argument("hotkeys is not an array");
        std::vector<std::string> names;
        for (const json& element : *hotkeys) names.push_back(string_value(element));
        input.press_combination(names);
    }
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool is_json_content_type(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    std::string_view media = content_type.substr(0, semicolon);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    constexpr std::string_view wanted = "application/json";
    if (media.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < media.size(); ++i)
        if (lower_ascii(media[i]) != wanted[i]) return false;
    return true;
}

reply keyboard_action(request& req, input_facility& input) {
    try {
        if (req.body_failed) return status_reply(false, 400);
        const auto content_type = req.header("content-type");
        if (!content_type || !is_json_content_type(*content_type)) return status_reply(false, 400);
        const json body = json::parse(req.body); // throws on anything that is not one JSON value
        carry_out(body, input);
    } catch (...) {
        return status_reply(false, 400);
    }
    return status_reply(true, 400);
}

} // namespace quillmere
