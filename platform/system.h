// Process-wide services of the host system: random bytes, the machine's name,
// the memory allocator's tuning and the request to stop.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quillmere {

// Fills `size` bytes at `data` from the system's cryptographic random source,
// waiting until it is ready. Any thread. Throws std::runtime_error when the
// source fails.
void fill_random_bytes(unsigned char* data, std::size_t size);

// This machine's name on the network as the system reports it (at most 255
// bytes), or "" when it cannot be read. Any thread.
std::string host_name();

// Sets the memory allocator up for a long-running server whose threads make
// and free buffers of hundreds of kilobytes: such buffers get memory of their
// own that goes back to the system when freed, so the heap does not grow by
// fragments over hours. Does nothing where the allocator has no such setting
// or does this already. Call once at start-up, before other threads run.
void tune_memory_allocator();

// Arranges that when the system asks the process to end (POSIX: SIGTERM,
// SIGINT, or SIGHUP when its terminal closes; Windows: a console closed or
// interrupted, the user logging off, the system shutting down, or
// request_stop()), `before_end` runs once on a thread of its own and the
// process then ends at once as that request asks (POSIX: by the same signal). `before_end` must not throw and should be done within
// a few seconds. Call once. Throws std::runtime_error when it cannot be
// arranged. On Windows the process ends with exit code 1 for the system's
// requests and 0 for request_stop() (the user's Quit).
void end_on_stop_request(std::function<void()> before_end);

// Reports a start-up failure: `line` and a newline on stderr. On Windows, when
// the process has nowhere to print it (started from the Start menu: no
// console and no stderr handed to it), it is shown in a message box too, and
// this returns once the box is closed. Any thread.
void report_start_failure(const std::string& line);

// Names the calling thread as debuggers, `top -H` and the system's lists of
// threads show it (Linux keeps the first 15 bytes). A thread that is not
// named goes by the name of the thread that started it. Does nothing where
// the system keeps no names or refuses. Any thread.
void name_this_thread(const std::string& name);

// Asks this process to end as the system would (POSIX: SIGTERM to itself):
// what end_on_stop_request() arranged then runs. Any thread.
void request_stop();

} // namespace quillmere
