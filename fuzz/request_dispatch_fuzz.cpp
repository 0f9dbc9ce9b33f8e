// Request dispatch: a method, a path and headers from the fuzz bytes are
// looked up in the host's route table. Each request gets its route (one that
// has the path and takes the method), a 404 (the path is in no route), or a
// 405 with an Allow header naming exactly the route's methods. The headers
// then go through the checks that guard the control routes against pages in
// a browser, which must never fail on any header text.
//
// Input: the method, a line feed, the path (query cut off as the service
// does), a line feed, then header lines "name:value".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/device_approval.h"
#include "platform/http.h"

using namespace quillmere;

namespace {

struct table_row {
    const char* path;
    std::vector<std::string> methods; // as the host enters them
};

// The host's route table (host/startup.cpp), with handlers that do nothing.
const std::vector<table_row>& host_table() {
    static const std::vector<table_row> rows{
        {"/", {}},
        {"/board-view", {}},
        {"/board-stream", {}},
        {"/keyboard-action", {"POST"}},
        {"/upload-file", {"POST"}},
        {"/connect", {"GET"}},
        {"/devices", {"GET", "POST"}},
    };
    return rows;
}

const app& host_app() {
    static app* web = [] {
        auto* a = new app;
        for (const auto& row : host_table())
            a->add_route({row.path, row.methods, [](request&) { return page_reply(""); }, {}, {}});
        return a;
    }();
    return *web;
}

std::string_view take_line(std::string_view& text) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

std::string joined(const std::vector<std::string>& methods) {
    std::string all;
    for (const auto& m : methods) all += (all.empty() ? "" : ", ") + m;
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    request req;
    req.method = std::string(take_line(input));
    std::string_view target = take_line(input);
    req.path = std::string(target.substr(0, target.find('?')));
    req.client_address = "192.168.1.20";
    while (!input.empty()) {
        std::string_view line = take_line(input);
        const auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        req.headers.emplace(std::move(name), std::move(value));
    }

    reply refusal;
    const route* found = host_app().find_route(req.method, req.path, refusal);
    const auto row = std::find_if(host_table().begin(), host_table().end(),
                                  [&](const table_row& r) { return req.path == r.path; });
    if (found != nullptr) {
        QM_FUZZ_CHECK(row != host_table().end());
        QM_FUZZ_CHECK(found->path == req.path);
        QM_FUZZ_CHECK(std::find(found->methods.begin(), found->methods.end(), req.method) != found->methods.end());
    } else if (row == host_table().end()) {
        QM_FUZZ_CHECK(refusal.status == 404);
        QM_FUZZ_CHECK(refusal.headers.empty());
    } else {
        const std::vector<std::string> methods = row->methods.empty() ? std::vector<std::string>{"GET"} : row->methods;
        QM_FUZZ_CHECK(refusal.status == 405);
        QM_FUZZ_CHECK(std::find(methods.begin(), methods.end(), req.method) == methods.end());
        QM_FUZZ_CHECK(refusal.headers.size() == 1);
        QM_FUZZ_CHECK(refusal.headers[0].first == "Allow" && refusal.headers[0].second == joined(methods));
    }
    QM_FUZZ_CHECK(!refusal.stream);

    const host_identity host{5555, "classroom-pc", [](const std::string& a) { return a == "192.168.1.10"; }};
    const bool passes = passes_browser_checks(req, host);
    // A client that sends none of the browser-borne headers (the tablet app)
    // always passes.
    if (!req.header("origin") && !req.header("sec-fetch-site") && !req.header("host")) QM_FUZZ_CHECK(passes);
    return 0;
}
