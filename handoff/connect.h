// Opening the tablet's page: "/connect" hands a URL to the default browser.
#pragma once

#include "platform/http.h"

namespace quillmere {

// The handler of GET "/connect": reads the first "tablet_ip" query argument,
// puts "http://" in front of it unless it begins with the four letters "http"
// (compared case-sensitively), asks the browser to open it without waiting and
// answers the status reply "success" with 200, whether a browser could be
// started or not. An absent or empty "tablet_ip" gets "error" with 400 and
// nothing is opened. Called on the request's thread.
reply connect(request& req);

} // namespace quillmere
