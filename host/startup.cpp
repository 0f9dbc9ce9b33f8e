#include "host/startup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "broadcast/board_stream.h"
#include "broadcast/board_viewers.h"
#include "broadcast/board_view.h"
#include "handoff/connect.h"
#include "handoff/upload_file.h"
#include "host/device_approval.h"
#include "host/devices_page.h"
#include "host/settings.h"
#include "hub/hub_page.h"
#include "hub/qr_image.h"
#include "input/keyboard_action.h"
#include "input/udp_mouse_listener.h"
#include "platform/launch.h"
#include "platform/net.h"
#include "platform/status_icon.h"
#include "platform/system.h"

namespace quillmere {

std::string get_local_ip() {
    std::string address = local_address_toward("10.255.255.255", 1);
    return address.empty() ? "127.0.0.1" : address;
}

namespace {

// When the host is asked to end (on POSIX SIGTERM, SIGINT, and SIGHUP when
// its terminal closes; on Windows the session's end, a closed console or the
// icon's Quit), a thread of its own removes the temporary files of uploads in
// flight, releases what the input facility holds down and undoes its keyboard
// map changes; the process then ends as it was asked, at once.

// The input facility, once it is open.
std::atomic<input_facility*> open_input{nullptr};

// How long a stop waits for the input facility to let go. Long enough for a
// keystroke under way and a call waiting for clients to look its bindings up
// (at most a second); short enough that a stop stays prompt when the X server
// has stopped answering.
constexpr auto INPUT_RELEASE_WAIT = std::chrono::milliseconds(1500);

void release_input() {
    input_facility* input = open_input.load();
    if (input == nullptr) return;
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> done = released->get_future();
    std::thread([input, released] {
        input->release_all();
        released->set_value();
    }).detach();
    done.wait_for(INPUT_RELEASE_WAIT);
}

void end_on_stop() {
    end_on_stop_request([] {
        end_uploads();
        release_input();
    });
}

// The one line a host that serves without its pointer listener prints.
void report_pointer_listener(const std::string& failure) {
    if (failure.empty()) return;
    std::fprintf(stderr, "quillmere_host: %s; the pointer will not move\n", failure.c_str());
    std::fflush(stderr);
}

} // namespace

void enter_routes(app& web, input_facility& input, device_registry& devices) {
    // Lives as long as the process: its lookups may outlast any request.
    static device_names names(name_of_ipv4_address);
    host_identity host{PORT, machine_name(), [&devices](const std::string& a) { return devices.is_host(a); }};
    web.add_route({"/", {}, index, {}, {}});
    web.add_route({"/board-view", {}, board_view, {}, {}});
    web.add_route({"/board-stream", {}, board_stream, {}, {}});
    web.add_route({"/keyboard-action", {"POST"}, [&input](request& r) { return keyboard_action(r, input); },
                   control_gate(devices, host), {}, KEYBOARD_BODY_LIMIT});
    web.add_route({"/upload-file", {"POST"}, upload_file, control_gate(devices, host), open_upload_sink});
    web.add_route({"/connect", {"GET"}, connect, control_gate(devices, host), {}});
    const devices_page_services page_services{request_stop, &names, [] { return live_viewers().now(); }};
    web.add_route({"/devices", {"GET", "POST"},
                   [&devices, page_services](request& r) { return quillmere::devices(r, devices, page_services); },
                   devices_gate(devices, host), {}, DEVICES_FORM_LIMIT});
}

void quillmere_host() {
    end_on_stop();
    // Frame buffers (hundreds of kilobytes, made and freed on whichever viewer
    // thread captures) always get memory of their own that goes back when
    // freed; with the allocator's sliding threshold they would settle in the
    // per-thread heaps, whose memory grows by fragments over hours.
    tune_memory_allocator();
    // The input facility lives as long as the process: the listener thread and
    // request threads use it until the process ends.
    static std::unique_ptr<input_facility> input = open_input_facility();
    open_input = input.get();
    static app web;

    HOST_IP = get_local_ip();
    SERVER_URL = "http://" + HOST_IP + ":" + std::to_string(PORT);
    BOARD_VIEW_URL = SERVER_URL + "/board-view";
    QR_SERVER_BASE64 = generate_qr_base64(SERVER_URL);
    QR_STUDENT_BASE64 = generate_qr_base64(BOARD_VIEW_URL);
    // Control is served to devices the teacher approves; a new one asking
    // brings up the devices page in the host's browser.
    static device_registry devices([] { open_url(SERVER_URL + "/devices"); });

    // The listener tells how its set-up went; a failure is reported once the
    // HTTP service serves, so a host that cannot serve at all names only that.
    auto listener_set_up = std::make_shared<std::promise<std::string>>();
    std::future<std::string> listener_outcome = listener_set_up->get_future();
    std::thread([listener_set_up] {
        udp_mouse_listener(
            *input, UDP_PORT,
            [](const std::string& sender) { return devices.allows_control(sender, asked_by::datagram); },
            [listener_set_up](const std::string& failure) { listener_set_up->set_value(failure); });
    }).detach();

    enter_routes(web, *input, devices);
    open_url(SERVER_URL);
    web.run("0.0.0.0", PORT, [&listener_outcome] {
        // Once it serves: a host that cannot serve shows no icon.
        show_status_icon("Quillmere Board Host: " + SERVER_URL,
                         {{"Show the hub", [] { open_url(SERVER_URL); }},
                          {"Devices", [] { open_url(SERVER_URL + "/devices"); }},
                          {"Quit", [] { request_stop(); }}});
        report_pointer_listener(listener_outcome.get());
    });
}

} // namespace quillmere
