// The reply kinds, the request's look-ups and the route table's pure lookup.
// Nothing here touches the network; platform/http_service.cpp serves the table.
#include "platform/http.h"

#include <algorithm>
#include <cctype>

namespace quillmere {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string> request::query(std::string_view name) const {
    // multimap keeps equal keys in insertion order, so find() gives the first.
    auto it = query_arguments.find(std::string(name));
    if (it == query_arguments.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return value;
    return std::nullopt;
}

reply page_reply(std::string html) {
    reply r;
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(html);
    return r;
}

reply status_reply(bool success, int error_status) {
    reply r;
    r.status = success ? 200 : error_status;
    r.content_type = "application/json";
    // The one member's value is one of two fixed words, so the text is fixed too.
    r.body = success ? R"({"status": "success"})" : R"({"status": "error"})";
    return r;
}

reply stream_reply(std::string media_type, std::unique_ptr<stream_source> source) {
    reply r;
    r.status = 200;
    r.content_type = std::move(media_type);
    r.stream = std::move(source);
    return r;
}

void app::add_route(route r) {
    if (r.methods.empty()) r.methods.push_back("GET");
    routes_.push_back(std::move(r));
}

const route* app::find_route(const std::string& method, const std::string& path, reply& refusal) const {
    for (const route& r : routes_) {
        if (r.path != path) continue;
        // A route entered with no method takes GET (add_route fills it in; a
        // table built another way is read the same).
        static const std::vector<std::string> get_only{"GET"};
        const std::vector<std::string>& methods = r.methods.empty() ? get_only : r.methods;
        if (std::find(methods.begin(), methods.end(), method) != methods.end()) return &r;
        refusal = reply{};
        refusal.status = 405;
        std::string allow;
        for (const std::string& m : methods) allow += (allow.empty() ? "" : ", ") + m;
        refusal.headers.emplace_back("Allow", allow);
        return nullptr;
    }
    refusal = reply{};
    refusal.status = 404;
    return nullptr;
}

} // namespace quillmere
