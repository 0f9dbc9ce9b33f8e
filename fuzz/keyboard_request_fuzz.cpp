// Keyboard requests: the fuzz bytes are the body of a POST with Content-Type
// application/json, handed to keyboard_action with a recording input facility.
// The reply is always the status reply, 200 with "success" or 400 with
// "error"; at most one action is carried out; a facility that fails turns a
// reply that carried out an action into the error reply.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "input/keyboard_action.h"

using namespace quillmere;

namespace {

class recording_input : public input_facility {
public:
    explicit recording_input(bool fail) : fail_(fail) {}
    std::vector<std::string> calls;

    screen_point screen_size() override { return {800, 600}; }
    screen_point pointer_position() override { return {0, 0}; }
    void move_pointer(double, double) override { record("move"); }
    void click() override { record("click"); }
    void right_click() override { record("right_click"); }
    void button_down() override { record("down"); }
    void button_up() override { record("up"); }
    void type_text(std::string_view text) override { record("text:" + std::string(text)); }
    void press_key(std::string_view name) override { record("key:" + std::string(name)); }
    void press_combination(const std::vector<std::string>& names) override {
        std::string all = "hotkeys";
        for (const auto& n : names) all += ":" + n;
        record(all);
    }
    void release_all() noexcept override {}

private:
    bool fail_;
    void record(std::string call) {
        calls.push_back(std::move(call));
        if (fail_) throw std::runtime_error("the display is gone");
    }
};

// Checks the reply's form and gives whether it was "success".
bool check_status_reply(const reply& answer) {
    QM_FUZZ_CHECK(answer.status == 200 || answer.status == 400);
    QM_FUZZ_CHECK(answer.content_type == "application/json");
    QM_FUZZ_CHECK(!answer.stream);
    const auto value = nlohmann::json::parse(answer.body, nullptr, false);
    QM_FUZZ_CHECK(value.is_object() && value.size() == 1 && value.contains("status"));
    const bool success = value["status"] == "success";
    QM_FUZZ_CHECK(success || value["status"] == "error");
    QM_FUZZ_CHECK(success == (answer.status == 200));
    return success;
}

reply ask(const std::string& body, recording_input& input) {
    request req;
    req.method = "POST";
    req.path = "/keyboard-action";
    req.client_address = "127.0.0.1";
    req.headers["content-type"] = "application/json";
    req.body = body;
    return keyboard_action(req, input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    recording_input working(false);
    const bool success = check_status_reply(ask(body, working));
    QM_FUZZ_CHECK(working.calls.size() <= 1);
    for (const auto& call : working.calls)
        QM_FUZZ_CHECK(call.starts_with("text:") || call.starts_with("key:") || call.starts_with("hotkeys"));
    // Only a JSON object can succeed.
    if (success) QM_FUZZ_CHECK(nlohmann::json::parse(body, nullptr, false).is_object());

    recording_input failing(true);
    const bool failing_success = check_status_reply(ask(body, failing));
    QM_FUZZ_CHECK(failing.calls == working.calls);
    QM_FUZZ_CHECK(failing_success == (success && working.calls.empty()));
    return 0;
}
