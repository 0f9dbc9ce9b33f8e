// Which member of a keyboard request is carried out, and which requests fail.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input/keyboard_action.h"
#include "recording_input.h"

namespace quillmere {
namespace {

using testing_support::recording_input;

// One request body, the status its reply must carry, and the facility calls recorded in order; an
// empty list means the facility was never asked.
struct keyboard_case {
    std::string body;
    int status;                   // 200 or 400
    std::vector<std::string> calls; // what the facility was asked
};

// Builds a POST to /keyboard-action; an empty content_type leaves the content-type header out
// entirely, which is how the no-header case is built.
request json_request(const std::string& body, const std::string& content_type = "application/json") {
    request req;
    req.method = "POST";
    req.path = "/keyboard-action";
    if (!content_type.empty()) req.headers["content-type"] = content_type;
    req.body = body;
    return req;
}

void expect_reply(const reply& r, int status) {
    EXPECT_EQ(r.status, status);
    // The body must be exactly {"status":"success"} for 200 and {"status":"error"} for anything
    // else; a body that is not JSON makes parse throw, which gtest reports as a failure.
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"status", status == 200 ? "success" : "error"}}));
}

TEST(KeyboardAction, MemberRules) {
    // Members are tried as text, then key, then hotkeys, whatever their order in the body. A
    // member counts as set only when it is not null, false, zero, or an empty string, array or
    // object. Only the chosen member's form is checked, so hotkeys 5 beside a set text still
    // succeeds, while hotkeys 5 alone is 400. Member names match case-sensitively.
    const keyboard_case cases[] = {
        // The first set member wins; the others are not looked at.
        {R"({"text":"hi","key":"enter","hotkeys":["ctrl","c"]})", 200, {"text hi"}},
        {R"({"hotkeys":["ctrl","c"],"key":"enter","text":"hi"})", 200, {"text hi"}},
        {R"({"text":"hi","hotkeys":5})", 200, {"text hi"}},
        {R"({"text":null,"key":"enter"})", 200, {"key enter"}},
        {R"({"text":false,"key":"enter"})", 200, {"key enter"}},
        {R"({"text":0,"key":"enter"})", 200, {"key enter"}},
        {R"({"text":0.0,"key":"enter"})", 200, {"key enter"}},
        {R"({"text":"","key":"enter"})", 200, {"key enter"}},
        {R"({"text":[],"key":"enter"})", 200, {"key enter"}},
        {R"({"text":{},"key":"enter"})", 200, {"key enter"}},
        {R"({"key":"","hotkeys":["alt","tab"]})", 200, {"combo alt+tab"}},
        {R"({"text":null,"key":null,"hotkeys":["ctrl","shift","t"]})", 200, {"combo ctrl+shift+t"}},
        {R"({"hotkeys":["a"]})", 200, {"combo a"}},
        // Set values of every kind count, even when they look empty.
        {R"({"text":" "})", 200, {"text  "}},
        {R"({"text":"0"})", 200, {"text 0"}},
        // Nothing set: success, nothing done.
        {R"({})", 200, {}},
        {R"({"Text":"hi","KEY":"a","hotKeys":["a"]})", 200, {}},
        {R"({"text":"","key":false,"hotkeys":[]})", 200, {}},
        {R"({"other":"x"})", 200, {}},
        // A set member of a form its action cannot take.
        {R"({"hotkeys":5})", 400, {}},
        {R"({"hotkeys":true})", 400, {}},
        {R"({"hotkeys":"ctrl"})", 400, {}},
        {R"({"hotkeys":{"a":"ctrl"}})", 400, {}},
        {R"({"hotkeys":["ctrl",1]})", 400, {}},
        {R"({"hotkeys":["ctrl",null]})", 400, {}},
        {R"({"text":5})", 400, {}},
        {R"({"text":true})", 400, {}},
        {R"({"text":["a"]})", 400, {}},
        {R"({"key":1})", 400, {}},
        {R"({"key":{"k":1}})", 400, {}},
        // Bodies that are not a JSON object.
        {R"(["text"])", 400, {}},
        {R"("text")", 400, {}},
        {R"(5)", 400, {}},
        {R"(true)", 400, {}},
        {R"(false)", 400, {}},
        {R"(null)", 400, {}},
        {R"(text=hi)", 400, {}},
        {"", 400, {}},
        {R"({"text":"hi")", 400, {}},
        {R"({"text":"hi"} {"key":"a"})", 400, {}},
        {"{\"text\":\"\xff\"}", 400, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        recording_input input;
        auto req = json_request(c.body);
        expect_reply(keyboard_action(req, input), c.status);
        // Compared on failures too: a 400 must come with no facility call at all.
        EXPECT_EQ(input.recorded(), c.calls);
    }
}

TEST(KeyboardAction, ReadsTheBodyOnlyWhenItIsDeclaredJson) {
    // The media type is matched without regard to letter case, surrounding spaces or parameters,
    // but it must be exactly application/json, so a longer name or a +json type is refused.
    const std::pair<std::string, int> cases[] = {
        {"application/json", 200},
        {"Application/JSON", 200},
        {"application/json; charset=utf-8", 200},
        {" application/json ;charset=UTF-8", 200},
        {"", 400}, // no Content-Type header at all
        {"text/plain", 400},
        {"application/x-www-form-urlencoded", 400},
        {"multipart/form-data; boundary=x", 400},
        {"application/jsonx", 400},
        {"application/json-patch+json", 400},
    };
    for (const auto& [type, status] : cases) {
        SCOPED_TRACE(type);
        recording_input input;
        auto req = json_request(R"({"key":"enter"})", type);
        expect_reply(keyboard_action(req, input), status);
        // A body that is read asks the facility once, for the key; a refused one asks nothing.
        EXPECT_EQ(input.recorded().size(), status == 200 ? 1u : 0u);
    }
}

TEST(KeyboardAction, BodyTheServiceCouldNotReadIsAnError) {
    recording_input input;
    auto req = json_request(R"({"key":"enter"})");
    // Marks the body as unreadable while leaving a valid body in place, so only the flag can cause
    // the 400.
    req.body_failed = true;
    expect_reply(keyboard_action(req, input), 400);
    EXPECT_TRUE(input.recorded().empty());
}

TEST(KeyboardAction, FacilityFailureIsAnError) {
    // record stores each call before it throws, so calls are listed here and only the reply is
    // checked.
    for (const std::string body : {R"({"text":"abc"})", R"({"key":"nosuchkey"})", R"({"hotkeys":["ctrl","c"]})"}) {
        SCOPED_TRACE(body);
        recording_input input;
        input.fail_actions = true;
        auto req = json_request(body);
        expect_reply(keyboard_action(req, input), 400);
    }
}

} // namespace
} // namespace quillmere
