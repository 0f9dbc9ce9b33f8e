#include "platform/x11/display.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace quillmere::x11 {
namespace {

struct error_record {
    unsigned long serial = 0;
    int code = 0;
};

std::mutex registry_mutex;
std::map<Display*, error_record>& last_errors() {
    static std::map<Display*, error_record> errors;
    return errors;
}
std::map<Display*, bool>& broken_displays() {
    static std::map<Display*, bool> broken;
    return broken;
}

int record_protocol_error(Display* display, XErrorEvent* event) {
    std::lock_guard lock(registry_mutex);
    auto& record = last_errors()[display];
    record.serial = event->serial;
    record.code = event->error_code;
    return 0;
}

// Called first when a connection breaks; the default one prints and exits.
int ignore_io_error(Display*) { return 0; }

// Called after the IO error handler; returning marks the display dead instead
// of ending the process.
void mark_broken(Display* display, void*) {
    std::lock_guard lock(registry_mutex);
    broken_displays()[display] = true;
}

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_protocol_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

} // namespace

display_connection::display_connection(const char* name) {
    install_handlers_once();
    display_ = XOpenDisplay(name);
    if (display_ == nullptr) {
        const char* shown = name != nullptr ? name : XDisplayName(nullptr);
        throw std::runtime_error(std::string("cannot open display ") + (shown && *shown ? shown : "(unset)"));
    }
    XSetIOErrorExitHandler(display_, mark_broken, nullptr);
}

display_connection::~display_connection() {
    bool lost = false;
    {
        std::lock_guard lock(registry_mutex);
        last_errors().erase(display_);
        auto it = broken_displays().find(display_);
        lost = it != broken_displays().end() && it->second;
        if (it != broken_displays().end()) broken_displays().erase(it);
    }
    if (lost) {
        // XCloseDisplay on a lost connection can wait forever; release the
        // socket and leave the dead connection's memory behind.
        ::close(ConnectionNumber(display_));
        return;
    }
    XCloseDisplay(display_);
}

bool display_connection::broken() const {
    std::lock_guard lock(registry_mutex);
    auto it = broken_displays().find(display_);
    return it != broken_displays().end() && it->second;
}

void display_connection::check() const {
    if (broken()) throw std::runtime_error("display connection lost");
}

error_trap::error_trap(Display* display) : display_(display), first_serial_(NextRequest(display)) {}

error_trap::~error_trap() = default;

bool error_trap::failed() {
    XSync(display_, False);
    std::lock_guard lock(registry_mutex);
    auto it = last_errors().find(display_);
    if (it == last_errors().end() || it->second.serial < first_serial_) return false;
    code_ = it->second.code;
    return true;
}

} // namespace quillmere::x11
