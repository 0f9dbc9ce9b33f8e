/*
 * Counts open board streams per client address under one mutex: each seat adds one for its address
 * when made and takes it back when destroyed, and now() returns a copy.
 */
#include "broadcast/board_viewers.h"

namespace quillmere {

board_viewers::seat::seat(board_viewers& viewers, std::string address)
    : viewers_(viewers), address_(std::move(address)) {
    std::lock_guard lock(viewers_.mutex_);
    ++viewers_.streams_[address_];
}

board_viewers::seat::~seat() {
    std::lock_guard lock(viewers_.mutex_);
    auto it = viewers_.streams_.find(address_);
    // Erasing at zero keeps now() free of addresses with no streams left.
    if (it != viewers_.streams_.end() && --it->second == 0) viewers_.streams_.erase(it);
}

std::map<std::string, std::size_t> board_viewers::now() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

board_viewers& live_viewers() {
    static board_viewers viewers;
    return viewers;
}

} // namespace quillmere
