// The board stream: the route "/board-stream" and its frame producer, an
// endless multipart/x-mixed-replace body of JPEG frame parts of the first
// individual monitor, at most one part every FRAME_PERIOD per stream, sent
// only when the board changed.
#pragma once

#include <memory>

#include "broadcast/frame_sharing.h"
#include "platform/http.h"

namespace quillmere {

inline constexpr char BOARD_STREAM_TYPE[] = "multipart/x-mixed-replace; boundary=frame";

// The frame producer of one board stream, pulled by the HTTP service on the
// request's thread. The first next() joins the captures of the first
// individual monitor (opening a capture context) and gives the first part at
// once, with its head in front. Each later next() waits until FRAME_PERIOD
// has passed since the previous frame started (when it was asked for, or when
// its capture began if that was later), then until the board
// has changed since (or, on a still board, until STILL_REPEAT_PERIOD and
// the stream's share of STILL_REPEAT_SPREAD have passed, for the same frame
// again), and gives the image followed by the next
// part's head. A failure, or the client gone, ends the producer: next()
// returns false and its share is released. stop() releases the share at
// once. `frames` must outlive it.
std::unique_ptr<stream_source> generate_board_frames(frame_sharing& frames = desktop_frames());

// GET "/board-stream": reads nothing from the request and returns at once.
// The stream counts among live_viewers() under the client's address while it lives.
reply board_stream(request& req);

} // namespace quillmere
