// Who watches the board stream now: a count of streams per client address,
// kept as streams begin and end. Any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace quillmere {

class board_viewers {
public:
    // One stream's place in the count, given back when it goes.
    class seat {
    public:
        seat(board_viewers& viewers, std::string address);
        ~seat();
        seat(const seat&) = delete;
        seat& operator=(const seat&) = delete;

    private:
        board_viewers& viewers_;
        std::string address_;
    };

    // The streams watching now, by client address (only addresses with one or more).
    std::map<std::string, std::size_t> now() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> streams_;
};

// The viewers of this process's board streams.
board_viewers& live_viewers();

} // namespace quillmere
