// Start-up of the host: everything done once before serving.
#pragma once

#include <string>

#include "platform/http.h"
#include "platform/input.h"

namespace quillmere {

// The host's IPv4 address on the local network: the local address of the
// route toward 10.255.255.255, found without sending anything. "127.0.0.1"
// when there is no such route. Throws when no datagram socket can be made.
std::string get_local_ip();

// Enters the six routes into `web`, in their fixed order.
void enter_routes(app& web, input_facility& input);

// Runs start-up and then the HTTP service; returns only by throwing
// std::runtime_error naming the step that failed.
[[noreturn]] void quillmere_host();

} // namespace quillmere
