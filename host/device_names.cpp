/*
 * Keeps the outcome of each address's name lookup, and runs each missing lookup on a detached
 * thread so name_of never waits. The shared state, guarded by one mutex, maps each address to its
 * answer, with an empty optional while a lookup runs, and counts the running lookups. name_of adds
 * the placeholder and raises the count before it starts a thread; the thread lowers the count and
 * fills in its entry.
 */
#include "host/device_names.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/system.h"

namespace quillmere {

struct device_names::state {
    lookup look_up;
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> known; // nothing: a lookup runs
    std::size_t running = 0;
};

device_names::device_names(lookup look_up) : state_(std::make_shared<state>()) {
    state_->look_up = std::move(look_up);
}

std::string device_names::name_of(const std::string& address) {
    {
        std::lock_guard lock(state_->mutex);
        if (auto found = state_->known.find(address); found != state_->known.end())
            return found->second.value_or("");
        if (state_->running >= MAX_NAME_LOOKUPS) return "";
        if (state_->known.size() >= MAX_KNOWN_NAMES) {
            // Forget the answers; keep the lookups that run (they will answer).
            for (auto it = state_->known.begin(); it != state_->known.end();)
                it = it->second ? state_->known.erase(it) : std::next(it);
            if (state_->known.size() >= MAX_KNOWN_NAMES) return "";
        }
        state_->known.emplace(address, std::nullopt);
        ++state_->running;
    }
    try {
        start_lookup(address);
    } catch (...) {
        // No thread to be had: the address is looked up when next asked for.
        std::lock_guard lock(state_->mutex);
        --state_->running;
        state_->known.erase(address);
    }
    return "";
}

void device_names::start_lookup(const std::string& address) {
    // The thread holds its own copy of the shared_ptr, so the state lives on after this object. An
    // empty name is stored as an answer too, so the address is not looked up again until the map
    // is cleared.
    std::thread([s = state_, address] {
        name_this_thread(NAME_LOOKUP_THREAD);
        std::string name;
        try {
            name = s->look_up(address);
        } catch (...) {
            name.clear();
        }
        std::lock_guard lock(s->mutex);
        --s->running;
        if (auto entry = s->known.find(address); entry != s->known.end()) entry->second = std::move(name);
    }).detach();
}

} // namespace quillmere
