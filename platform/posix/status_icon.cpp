// The Linux build shows no icon: the menu entry starts the host, which runs
// in its terminal or its session until it is stopped.
#include "platform/status_icon.h"

namespace quillmere {

void show_status_icon(const std::string&, std::vector<status_menu_item>) {}

} // namespace quillmere
