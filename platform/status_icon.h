// The host's icon in the desktop's notification area, with a menu of a few
// actions. Systems whose build has no such area (the Linux build: the host
// runs in its terminal or its session) show nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillmere {

struct status_menu_item {
    std::string label;            // UTF-8
    std::function<void()> action; // runs on a thread of its own; must not throw
};

// Shows the icon with `tooltip` (UTF-8, at most 127 characters are shown) and
// a menu of `items`, in order, opened by a click on the icon. Returns at once;
// the icon stays until the process ends and comes back when the desktop's
// shell restarts. Call once. Never throws: without an icon the host works as
// before.
void show_status_icon(const std::string& tooltip, std::vector<status_menu_item> items);

} // namespace quillmere
