#include "handoff/connect.h"

#include "platform/launch.h"

namespace quillmere {

reply connect(request& req) {
    const std::optional<std::string> tablet_ip = req.query("tablet_ip");
    if (!tablet_ip || tablet_ip->empty()) return status_reply(false, 400);
    // Only a web address goes to the browser as it is: anything else that
    // starts with "http" ("httpserver.local", "http/../notes.desktop") is a
    // host name like any other, never a path for the opener to open.
    const bool web_address = tablet_ip->starts_with("http://") || tablet_ip->starts_with("https://");
    const std::string url = web_address ? *tablet_ip : "http://" + *tablet_ip;
    open_url(url); // whether a browser could be started does not change the answer
    return status_reply(true, 400);
}

} // namespace quillmere
