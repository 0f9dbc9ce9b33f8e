// Serves an app's route table with libmicrohttpd, one thread per connection.
//
// Every callback that libmicrohttpd calls is noexcept and catches everything:
// an exception that reached the C library would end the process. A request's
// state (its `request`, its form reader and the sinks of its file parts) lives
// from the first call of the access handler until the request-completed
// callback, which is also where it ends when the client goes away mid-body.
#include "platform/http.h"

#include "platform/http_socket.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere {

namespace {

// A client that sends nothing, or a viewer that stops reading, for this long is
// cut off, so it cannot hold its thread for ever.
constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 20;
// Connections served at once; one more is refused by the library.
constexpr unsigned CONNECTION_LIMIT = 1000;
// Pending connections the kernel queues before they are accepted.
constexpr int LISTEN_BACKLOG = 128;
// The multipart reader's working buffer; it also bounds a part's header lines.
constexpr std::size_t FORM_READER_BUFFER = 32 * 1024;
// File parts one form may carry; a form with more is refused (body_failed).
constexpr std::size_t MAX_FORM_FILES = 64;
// Largest piece of a stream part handed to the connection in one go.
constexpr std::size_t STREAM_BLOCK_SIZE = 64 * 1024;
// How often, at most, a stream looks whether its client has acknowledged a part.
constexpr std::chrono::microseconds STREAM_ACK_CHECK_PERIOD{5000};
// Stream parts of all connections on their way at once (see sending_turns):
// two, so one part's last round trip overlaps the next one's start and the
// link stays busy, while a shared queue on the way holds at most about two
// parts' worth of packets.
constexpr std::size_t STREAM_PARTS_AT_ONCE = 2;
// The longest sending turn: a frame of 200 KB takes 16 ms on a 100 Mbit/s
// link; a part that takes longer goes on without its turn, so a viewer on a
// slow link holds the others back for at most this long per part.
constexpr std::chrono::milliseconds STREAM_TURN_LIMIT{100};
// How often a stream waiting for its turn looks whether its client has gone.
constexpr std::chrono::milliseconds CLIENT_CHECK_PERIOD{250};

std::string lower_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower_case(std::string(text.substr(0, prefix.size()))) == prefix;
}

[[noreturn]] void fail_to_listen(const std::string& address, int port, const std::string& reason) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + reason);
}

// ---- replies -------------------------------------------------------------

// Turns to send a stream part: a few parts of all streams are on their way at
// once, the others wait their turn, so a part that shows a change reaches
// each viewer in one burst, one viewer after the other, rather than all of
// them slowly at once behind a queue of each other's parts. A turn ends when
// its part is acknowledged, or after STREAM_TURN_LIMIT whatever happens, so
// a viewer on a slow link slows only itself.
class sending_turns {
public:
    using clock = std::chrono::steady_clock;

    // Waits for a turn, first come first served. Zero (no turn) when the
    // client has gone meanwhile.
    std::uint64_t take(native_socket socket) {
        std::unique_lock lock(mutex_);
        waiter me{++last_, {}};
        waiting_.push_back(&me);
        for (;;) {
            const auto now = clock::now();
            std::erase_if(held_, [now](const auto& turn) { return turn.second <= now; });
            const bool first = waiting_.front() == &me;
            if (first && held_.size() < STREAM_PARTS_AT_ONCE) {
                waiting_.pop_front();
                held_.emplace_back(me.id, now + STREAM_TURN_LIMIT);
                wake_first(); // the next in line may have a turn too
                return me.id;
            }
            // Only the first in line needs to know when a turn runs out.
            auto wake = now + CLIENT_CHECK_PERIOD;
            if (first)
                for (const auto& turn : held_) wake = std::min(wake, turn.second);
            me.wake.wait_until(lock, wake);
            if (client_has_gone(socket)) {
                std::erase(waiting_, &me);
                wake_first();
                return 0;
            }
        }
    }

    void give_back(std::uint64_t turn) noexcept {
        if (turn == 0) return;
        std::lock_guard lock(mutex_);
        std::erase_if(held_, [turn](const auto& t) { return t.first == turn; });
        wake_first();
    }

private:
    struct waiter {
        std::uint64_t id;
        std::condition_variable wake;
    };

    void wake_first() {
        if (!waiting_.empty()) waiting_.front()->wake.notify_one();
    }

    std::mutex mutex_;
    std::deque<waiter*> waiting_;                                    // in the order they came
    std::vector<std::pair<std::uint64_t, clock::time_point>> held_; // and when each turn ends
    std::uint64_t last_ = 0;
};

// Lives as long as the process: request threads may still stream while the
// process ends.
sending_turns& stream_turns() {
    static sending_turns* turns = new sending_turns;
    return *turns;
}

// A stream reply's source and the part being handed to the connection. Lives
// as long as the library's response; the library calls read and free on the
// connection's thread only, so next() and stop() never run at the same time.
struct stream_state {
    std::unique_ptr<stream_source> source;
    stream_part part;       // shared with the producer and other connections
    std::size_t handed = 0; // bytes of `part` already given to the connection
    bool finished = false;  // next() returned false, or stop() was called
    native_socket socket = NO_SOCKET; // the connection's socket, once the reply is queued
    std::uint64_t turn = 0;           // the sending turn of the part, while it holds one

    explicit stream_state(std::unique_ptr<stream_source> s) : source(std::move(s)) {}
    ~stream_state() {
        stop_source();
        stream_turns().give_back(turn);
    }
    stream_state(const stream_state&) = delete;
    stream_state& operator=(const stream_state&) = delete;

    void stop_source() noexcept {
        if (finished) return;
        finished = true;
        try {
            source->stop();
        } catch (...) {
            // Nothing more can be done for a client that has gone.
        }
    }
};

// Waits until the bytes waiting unsent in the connection are below its
// unsent limit (set when the reply was queued), for at most the connection
// timeout. False when the client went or stalled meanwhile.
bool wait_until_nearly_sent(native_socket socket) {
    if (socket == NO_SOCKET) return true;
    return wait_until_writable(socket, std::chrono::seconds(CONNECTION_TIMEOUT_SECONDS));
}

// Waits until the client has acknowledged every byte written to the
// connection, for at most the connection timeout. False when the client went
// or stalled meanwhile.
bool wait_until_acknowledged(native_socket socket) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(CONNECTION_TIMEOUT_SECONDS);
    // Looks again soon, then less often: on a fast link the last bytes are
    // acknowledged within a fraction of a millisecond.
    std::chrono::microseconds pause{250};
    for (;;) {
        const auto waiting = unacknowledged_bytes(socket);
        if (!waiting || *waiting == 0) return true;
        if (client_has_gone(socket) || std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, STREAM_ACK_CHECK_PERIOD);
    }
}

// Ends a part's sending turn once the client has acknowledged the whole part,
// or once its turn has run out if that comes first. False when the client
// went or stalled meanwhile.
bool wait_for_delivery(stream_state& state) {
    if (state.socket == NO_SOCKET) return true;
    if (!wait_until_nearly_sent(state.socket) || !wait_until_acknowledged(state.socket)) return false;
    stream_turns().give_back(std::exchange(state.turn, 0));
    return true;
}

// Lets at most STREAM_UNSENT_LIMIT bytes wait unsent in the socket; the
// library then writes only as fast as the client takes them.
void bound_unsent_bytes(MHD_Connection* connection, stream_state& state) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    const auto socket = static_cast<native_socket>(info->connect_fd);
    if (limit_unsent_bytes(socket, STREAM_UNSENT_LIMIT)) state.socket = socket;
}

ssize_t read_stream(void* cls, std::uint64_t, char* buffer, std::size_t max) noexcept {
    auto* state = static_cast<stream_state*>(cls);
    try {
        // The next part is asked for only once the previous one is handed over
        // and the client has it.
        while (!state->part || state->handed == state->part->size()) {
            if (state->finished) return MHD_CONTENT_READER_END_OF_STREAM;
            if (state->part && !wait_for_delivery(*state)) {
                state->stop_source();
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
            state->part.reset();
            state->handed = 0;
            const native_socket socket = state->socket;
            if (!state->source->next(state->part,
                                     [socket] { return socket != NO_SOCKET && client_has_gone(socket); })) {
                state->finished = true;
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            if (socket != NO_SOCKET) {
                if ((state->turn = stream_turns().take(socket)) == 0) {
                    state->stop_source();
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                }
                state->source->refresh(state->part);
            }
        }
        std::size_t size = std::min(max, state->part->size() - state->handed);
        std::memcpy(buffer, state->part->data() + state->handed, size);
        state->handed += size;
        return static_cast<ssize_t>(size);
    } catch (...) {
        // A producer that fails: it is stopped, and the connection is closed so
        // the client sees the body end abruptly rather than cleanly.
        state->stop_source();
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void free_stream(void* cls) noexcept {
    delete static_cast<stream_state*>(cls); // stops the source if it had not ended
}

MHD_Response* make_response(MHD_Connection* connection, reply& answer) {
    MHD_Response* response = nullptr;
    if (answer.stream) {
        auto* state = new stream_state(std::move(answer.stream));
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK_SIZE, &read_stream, state,
                                                      &free_stream);
        if (response == nullptr) {
            delete state;
            return nullptr;
        }
        bound_unsent_bytes(connection, *state);
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return nullptr;
    }
    bool headers_ok = true;
    if (!answer.content_type.empty())
        headers_ok = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str()) ==
                     MHD_YES;
    for (const auto& [name, value] : answer.headers)
        headers_ok = headers_ok && MHD_add_response_header(response, name.c_str(), value.c_str()) == MHD_YES;
    if (!headers_ok) { // a header the library refuses (line breaks, ...)
        MHD_destroy_response(response);
        return nullptr;
    }
    return response;
}

MHD_Result send_bare_status(MHD_Connection* connection, unsigned status) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result send_reply(MHD_Connection* connection, reply& answer) {
    if (answer.status < 100 || answer.status > 999) return send_bare_status(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
    MHD_Response* response = make_response(connection, answer);
    if (response == nullptr) return send_bare_status(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response); // the connection holds its own reference
    return queued;
}

// ---- requests ------------------------------------------------------------

// The share of BODY_MEMORY_BUDGET still free, for all requests together.
class body_budget {
public:
    // Takes `bytes` from what is free; false (and nothing taken) when there
    // is not that much.
    bool take(std::size_t bytes) noexcept {
        std::size_t free = free_.load(std::memory_order_relaxed);
        do {
            if (bytes > free) return false;
        } while (!free_.compare_exchange_weak(free, free - bytes, std::memory_order_relaxed));
        return true;
    }
    void give_back(std::size_t bytes) noexcept { free_.fetch_add(bytes, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> free_{BODY_MEMORY_BUDGET};
};

// Everything one request holds between the library's calls.
struct request_state {
    explicit request_state(body_budget& b) : budget(b) {}

    const route* target = nullptr;
    request req;
    bool answered = false; // a reply is queued; the rest of the body is ignored
    body_budget& budget;
    std::size_t charged = 0; // taken from the budget for this request's body

    enum class body_mode { buffer, form, discard } mode = body_mode::buffer;
    MHD_PostProcessor* form = nullptr;
    // The file part being received: its index in req.files and where the next
    // piece should start.
    bool in_file_part = false;
    std::uint64_t part_next_offset = 0;

    request_state(const request_state&) = delete;
    request_state& operator=(const request_state&) = delete;
    ~request_state() {
        // A form still open here was cut off: whatever the reader flushes now is
        // not written anywhere.
        req.body_failed = true;
        close_form();
        release_budget();
    }

    // Takes `bytes` more from the budget for this request; false when there
    // is not that much left.
    bool charge(std::size_t bytes) noexcept {
        if (!budget.take(bytes)) return false;
        charged += bytes;
        return true;
    }
    void release_budget() noexcept {
        budget.give_back(charged);
        charged = 0;
    }

    // Ends the form reader; false when the form was not complete and well formed.
    bool close_form() noexcept {
        if (form == nullptr) return true;
        bool complete = MHD_destroy_post_processor(form) == MHD_YES;
        form = nullptr;
        return complete;
    }

    void fail_body() noexcept {
        req.body_failed = true;
        close_form();
        mode = body_mode::discard;
        req.body.clear();
        req.body.shrink_to_fit();
        release_budget();
    }
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) noexcept {
    try {
        auto& headers = *static_cast<std::map<std::string, std::string>*>(cls);
        std::string name = lower_case(key != nullptr ? key : "");
        std::string text = value != nullptr ? value : "";
        auto [it, inserted] = headers.emplace(name, text);
        // A repeated header reads as one list, so no copy of it is overlooked.
        if (!inserted) it->second += ", " + text;
        return MHD_YES;
    } catch (...) {
        return MHD_NO;
    }
}

MHD_Result collect_argument(void* cls, MHD_ValueKind, const char* key, const char* value) noexcept {
    try {
        auto& arguments = *static_cast<std::multimap<std::string, std::string>*>(cls);
        arguments.emplace(key != nullptr ? key : "", value != nullptr ? value : "");
        return MHD_YES;
    } catch (...) {
        return MHD_NO;
    }
}

std::string client_address_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return {};
    return ipv4_text_of(info->client_addr);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The refusal of a body whose framing two readers could take differently
// (several lengths, a length beside a transfer coding) or whose transfer coding
// the service does not read. Given before the body is read, which also closes
// the connection, so no part of such a body is ever taken for a request.
std::optional<unsigned> framing_refusal(const request& req) {
    const auto length = req.header("content-length"); // repeated headers are joined with ", "
    const auto coding = req.header("transfer-encoding");
    if (coding) {
        if (length) return MHD_HTTP_BAD_REQUEST;
        if (lower_case(std::string(trimmed(*coding))) != "chunked") return MHD_HTTP_NOT_IMPLEMENTED;
    }
    if (length) {
        const std::string_view digits = trimmed(*length);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return MHD_HTTP_BAD_REQUEST;
    }
    return std::nullopt;
}

// Receives the pieces of a multipart form. A file part (one with a filename)
// gets its sink at its first piece; other parts are not kept.
MHD_Result on_form_piece(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                         const char* data, std::uint64_t offset, std::size_t size) noexcept {
    auto* state = static_cast<request_state*>(cls);
    try {
        if (state->req.body_failed) return MHD_NO;
        if (filename == nullptr) {
            state->in_file_part = false;
            return MHD_YES;
        }
        std::string field = key != nullptr ? key : "";
        // A piece at offset 0 after a piece with content starts a new part; so
        // does one with another field or file name.
        bool starts = !state->in_file_part ||
                      (offset == 0 && (state->part_next_offset != 0 || state->req.files.back().field != field ||
                                       state->req.files.back().filename != filename));
        if (starts) {
            if (state->req.files.size() >= MAX_FORM_FILES) {
                state->req.body_failed = true;
                return MHD_NO;
            }
            state->req.files.push_back(form_file{field, filename, nullptr});
            state->in_file_part = true;
            state->part_next_offset = 0;
            if (state->target->open_file_sink) {
                try {
                    auto& sink = state->req.files.back().sink;
                    sink = state->target->open_file_sink(state->req, field, filename);
                    // A sink that would hold more than the budget has left is
                    // closed (discarding what it made) and the form refused.
                    if (sink && !state->charge(sink->memory_held())) {
                        sink.reset();
                        state->req.body_failed = true;
                        return MHD_NO;
                    }
                } catch (...) {
                    state->req.body_failed = true;
                    return MHD_NO;
                }
            }
        }
        state->part_next_offset = offset + size;
        file_sink* sink = state->req.files.back().sink.get();
        if (sink != nullptr && size > 0) {
            try {
                sink->write(data, size);
            } catch (...) {
                state->req.body_failed = true;
                return MHD_NO;
            }
        }
        return MHD_YES;
    } catch (...) {
        state->req.body_failed = true;
        return MHD_NO;
    }
}

void take_body_piece(request_state& state, const char* data, std::size_t size) {
    switch (state.mode) {
    case request_state::body_mode::discard:
        return;
    case request_state::body_mode::buffer: {
        const std::size_t limit = state.target->body_limit;
        if (size > limit - state.req.body.size()) {
            state.fail_body();
            return;
        }
        // A body of declared length was charged that length before it came;
        // one of undeclared length (chunked) is charged its route's limit at
        // its first piece. Its memory is taken once, so it never grows past
        // what was charged.
        if (state.charged == 0) {
            if (!state.charge(limit)) {
                state.fail_body();
                return;
            }
            state.req.body.reserve(limit);
        }
        state.req.body.append(data, size);
        return;
    }
    case request_state::body_mode::form:
        if (MHD_post_process(state.form, data, size) != MHD_YES) state.fail_body();
        return;
    }
}

} // namespace

class http_service_impl {
public:
    explicit http_service_impl(const app& owner) : owner_(owner) {}
    ~http_service_impl() { stop(); }
    http_service_impl(const http_service_impl&) = delete;
    http_service_impl& operator=(const http_service_impl&) = delete;

    int start(const std::string& address, int port) {
        if (port < 0 || port > 65535) fail_to_listen(address, port, "invalid port");
        const listening_socket listening = open_listening_socket(address, port, LISTEN_BACKLOG);
        daemon_ = MHD_start_daemon(
            MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD, 0, nullptr, nullptr, &on_request, this,
            MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listening.socket), MHD_OPTION_CONNECTION_TIMEOUT,
            static_cast<unsigned int>(CONNECTION_TIMEOUT_SECONDS), MHD_OPTION_CONNECTION_LIMIT,
            static_cast<unsigned int>(CONNECTION_LIMIT), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            static_cast<unsigned int>(MAX_CONNECTIONS_PER_ADDRESS), MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this,
            MHD_OPTION_EXTERNAL_LOGGER, &log_nothing, nullptr, MHD_OPTION_END);
        if (daemon_ == nullptr) fail_to_listen(address, port, "the HTTP service could not start");
        return listening.port;
    }

    void stop() noexcept {
        if (daemon_ == nullptr) return;
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }

private:
    static void log_nothing(void*, const char*, va_list) {}

    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char*, const char* upload_data, std::size_t* upload_data_size,
                                 void** context) noexcept {
        auto* self = static_cast<http_service_impl*>(cls);
        try {
            if (*context == nullptr) return self->begin(connection, url, method, context);
            auto& state = *static_cast<request_state*>(*context);
            if (state.answered) { // a refused request: its body is not looked at
                *upload_data_size = 0;
                return MHD_YES;
            }
            if (*upload_data_size > 0) {
                take_body_piece(state, upload_data, *upload_data_size);
                *upload_data_size = 0;
                return MHD_YES;
            }
            // The whole body is in: run the handler and queue its reply.
            if (!state.close_form()) state.req.body_failed = true;
            return answer(connection, state);
        } catch (...) {
            if (*context != nullptr) static_cast<request_state*>(*context)->answered = true;
            return send_bare_status(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
        }
    }

    // Runs the request's handler and queues its reply.
    static MHD_Result answer(MHD_Connection* connection, request_state& state) {
        state.answered = true;
        reply given;
        try {
            given = state.target->on_request(state.req);
        } catch (...) {
            return send_bare_status(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
        }
        return send_reply(connection, given);
    }

    // The first call for a request: its headers are in, its body is not.
    MHD_Result begin(MHD_Connection* connection, const char* url, const char* method, void** context) {
        auto owned = std::make_unique<request_state>(budget_);
        request_state& state = *owned;
        *context = owned.release(); // freed by on_completed whatever happens next

        state.req.method = method != nullptr ? method : "";
        state.req.path = url != nullptr ? url : "";
        state.req.client_address = client_address_of(connection);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &state.req.headers);
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect_argument, &state.req.query_arguments);

        if (const auto refused = framing_refusal(state.req)) {
            state.answered = true;
            return send_bare_status(connection, *refused);
        }
        reply refusal;
        state.target = owner_.find_route(state.req.method, state.req.path, refusal);
        if (state.target == nullptr) {
            state.answered = true;
            return send_reply(connection, refusal);
        }
        if (state.target->before_body) {
            std::optional<reply> gated;
            try {
                gated = state.target->before_body(state.req);
            } catch (...) {
                state.answered = true;
                return send_bare_status(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
            }
            if (gated) {
                state.answered = true;
                return send_reply(connection, *gated);
            }
        }
        if (!plan_body(connection, state)) {
            // Refused before any of it is stored: answered at once, and the
            // connection closes without reading the body.
            state.fail_body();
            return answer(connection, state);
        }
        return MHD_YES;
    }

    // Chooses how the request's body is taken and takes the memory it needs
    // from the budget; false when the body is refused before it is read.
    static bool plan_body(MHD_Connection* connection, request_state& state) {
        const route& target = *state.target;
        const auto content_type = state.req.header("content-type");
        if (target.open_file_sink && content_type && starts_with_ignoring_case(*content_type, "multipart/form-data")) {
            if (!state.charge(FORM_READER_BUFFER)) return false;
            state.form = MHD_create_post_processor(connection, FORM_READER_BUFFER, &on_form_piece, &state);
            if (state.form != nullptr)
                state.mode = request_state::body_mode::form;
            else
                state.fail_body(); // no boundary, or one the reader cannot use: read and dropped
            return true;
        }
        if (target.body_limit == 0) {
            state.mode = request_state::body_mode::discard; // not refused: just not kept
            return true;
        }
        state.mode = request_state::body_mode::buffer;
        const auto length = state.req.header("content-length"); // digits only (framing_refusal)
        if (!length) return true;
        std::string_view digits = trimmed(*length);
        digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of('0')));
        if (digits.size() > 19) return false; // far beyond any limit
        const std::size_t declared = digits.empty() ? 0 : std::stoull(std::string(digits));
        if (declared > target.body_limit) return false;
        if (declared == 0) return true;
        if (!state.charge(declared)) return false;
        state.req.body.reserve(declared);
        return true;
    }

    static void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) noexcept {
        // Destroys the request, and with it the sinks its handler did not keep.
        delete static_cast<request_state*>(*context);
        *context = nullptr;
    }

    const app& owner_;
    MHD_Daemon* daemon_ = nullptr;
    body_budget budget_;
};

app::app() = default;
app::~app() = default;

int app::start(const std::string& address, int port) {
    if (service_) throw std::logic_error("the HTTP service is already running");
    auto service = std::make_unique<http_service_impl>(*this);
    int bound = service->start(address, port);
    service_ = std::move(service);
    return bound;
}

void app::stop() {
    service_.reset();
}

void app::run(const std::string& address, int port, const std::function<void()>& once_serving) {
    start(address, port);
    if (once_serving) once_serving();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

} // namespace quillmere
