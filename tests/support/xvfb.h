// A private X server for the tests and benchmarks: Xvfb with no TCP, no
// socket file (only the abstract socket of the network namespace it starts
// in) and no reset, on a display number it chooses itself.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmere::test_support {

// Started at construction (throws std::runtime_error when Xvfb does not
// start); stopped with SIGTERM (then SIGKILL) when the object goes.
class xvfb {
public:
    explicit xvfb(const std::string& geometry = "800x600x24", const std::vector<std::string>& extra_args = {});
    ~xvfb();
    xvfb(const xvfb&) = delete;
    xvfb& operator=(const xvfb&) = delete;
    const std::string& name() const { return name_; } // ":N"
    pid_t pid() const { return pid_; }
    // The X server goes away at once (SIGKILL), as when it crashes; its lock
    // and socket files are removed.
    void kill_server();

private:
    // One try: true once the server names its display.
    bool start(const std::string& geometry, const std::vector<std::string>& extra_args);

    std::string name_;
    pid_t pid_ = -1;
};

} // namespace quillmere::test_support
