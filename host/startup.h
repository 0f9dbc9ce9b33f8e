// Start-up of the host: everything done once before serving.
#pragma once

#include <string>

#include "host/device_approval.h"
#include "platform/http.h"
#include "platform/input.h"

namespace quillmere {

// The host's IPv4 address on the local network: the local address of the
// route toward 10.255.255.255, found without sending anything. "127.0.0.1"
// when there is no such route. Throws when no datagram socket can be made.
std::string get_local_ip();

// Enters the six routes into `web`, in their fixed order, the three control
// routes gated by `devices`, then the devices page "/devices".
void enter_routes(app& web, input_facility& input, device_registry& devices);

// Runs start-up and then the HTTP service; returns only by throwing
// std::runtime_error naming the step that failed.
[[noreturn]] void quillmere_host();

} // namespace quillmere
