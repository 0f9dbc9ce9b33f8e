// An owned Xlib display connection that never ends the process: a broken
// connection or a protocol error is recorded, and only the work that needed
// the display fails. Include only inside platform/x11.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace quillmere::x11 {

// One connection to the X server. Not shared between threads without a lock
// of the owner's. Throws std::runtime_error ("cannot open display :0") when
// the server cannot be reached.
class display_connection {
public:
    explicit display_connection(const char* name = nullptr);
    ~display_connection();
    display_connection(const display_connection&) = delete;
    display_connection& operator=(const display_connection&) = delete;

    Display* get() const { return display_; }
    // True once the connection to the server is lost; every later request on
    // it fails at once.
    bool broken() const;
    // Throws std::runtime_error("display connection lost") when broken().
    void check() const;

private:
    Display* display_ = nullptr;
};

// Catches protocol errors raised by requests made while it lives, on one
// display. failed() sends what is queued, waits for the server's answers and
// tells whether any request since the trap began was refused.
class error_trap {
public:
    explicit error_trap(Display* display);
    ~error_trap();
    error_trap(const error_trap&) = delete;
    error_trap& operator=(const error_trap&) = delete;
    bool failed();
    int error_code() const { return code_; }

private:
    Display* display_;
    unsigned long first_serial_;
    int code_ = 0;
};

} // namespace quillmere::x11
