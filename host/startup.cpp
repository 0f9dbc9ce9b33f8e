#include "host/startup.h"

#include <thread>

#include "broadcast/board_stream.h"
#include "broadcast/board_view.h"
#include "handoff/connect.h"
#include "handoff/upload_file.h"
#include "host/settings.h"
#include "hub/hub_page.h"
#include "hub/qr_image.h"
#include "input/keyboard_action.h"
#include "input/udp_mouse_listener.h"
#include "platform/launch.h"
#include "platform/net.h"

namespace quillmere {

std::string get_local_ip() {
    std::string address = local_address_toward("10.255.255.255", 1);
    return address.empty() ? "127.0.0.1" : address;
}

void enter_routes(app& web, input_facility& input) {
    web.add_route({"/", {}, index, {}, {}});
    web.add_route({"/board-view", {}, board_view, {}, {}});
    web.add_route({"/board-stream", {}, board_stream, {}, {}});
    web.add_route({"/keyboard-action", {"POST"}, [&input](request& r) { return keyboard_action(r, input); }, {}, {}});
    web.add_route({"/upload-file", {"POST"}, upload_file, {}, open_upload_sink});
    web.add_route({"/connect", {"GET"}, connect, {}, {}});
}

void quillmere_host() {
    // The input facility lives as long as the process: the listener thread and
    // request threads use it until the process ends.
    static std::unique_ptr<input_facility> input = open_input_facility();
    static app web;

    HOST_IP = get_local_ip();
    SERVER_URL = "http://" + HOST_IP + ":" + std::to_string(PORT);
    BOARD_VIEW_URL = SERVER_URL + "/board-view";
    QR_SERVER_BASE64 = generate_qr_base64(SERVER_URL);
    QR_STUDENT_BASE64 = generate_qr_base64(BOARD_VIEW_URL);

    std::thread([] { udp_mouse_listener(*input, UDP_PORT); }).detach();

    enter_routes(web, *input);
    open_url(SERVER_URL);
    web.run("0.0.0.0", PORT);
}

} // namespace quillmere
