// The names that device addresses resolve to, for the devices page. A lookup
// runs on a thread of its own, never on the thread of a request: the page is
// served at once with the names known so far, and a name found later shows on
// the page's next refresh.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quillmere {

// Lookups that may run at once. An address asked for while all are busy is
// looked up when it is next asked for (the page refreshes every 2 seconds),
// so a resolver that does not answer ties up this many threads and no more.
inline constexpr std::size_t MAX_NAME_LOOKUPS = 4;
// Addresses whose answer is kept (the name, or that there is none) for the
// life of the host; when full, the answers are forgotten and looked up anew.
// A class of devices and the viewers' addresses fit many times over.
inline constexpr std::size_t MAX_KNOWN_NAMES = 256;

// The name each lookup thread goes by (otherwise it would carry the name of
// the request's thread that started it).
inline constexpr const char* NAME_LOOKUP_THREAD = "name lookup";

class device_names {
public:
    using lookup = std::function<std::string(const std::string& address)>;

    // `look_up` gives the name of an address, or "" (it may wait long).
    explicit device_names(lookup look_up);
    device_names(const device_names&) = delete;
    device_names& operator=(const device_names&) = delete;

    // The name of `address` when a lookup of it has ended with one, else "".
    // Starts a lookup when none has been made (and one may run now). Never
    // waits on a lookup. Any thread.
    std::string name_of(const std::string& address);

private:
    void start_lookup(const std::string& address);
    struct state;
    std::shared_ptr<state> state_; // shared with the lookup threads, which may outlive this
};

} // namespace quillmere
