// The HTTP service the program serves on: an exact-path route table, the three
// reply kinds (page, status, stream), 404/405/500 answers, one thread per
// connection. The implementation hides the HTTP library; features see only this.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Receives the content of one file field of a multipart/form-data body while the
// body arrives, so an upload of any size never sits in memory. Called on the
// request's thread only. write() throws on failure (disk full, ...); after a throw
// nothing more is written and the request is marked `body_failed`.
// Destroying a sink that was not committed by its handler discards what it wrote.
class file_sink {
public:
    virtual ~file_sink() = default;
    virtual void write(const char* data, std::size_t size) = 0;
    // The most of the content it holds in memory at once (a write buffer),
    // taken from BODY_MEMORY_BUDGET while the request lasts.
    virtual std::size_t memory_held() const { return 0; }
};

struct form_file {
    std::string field;               // the part's form field name
    std::string filename;            // the client's file name, as sent (may be empty)
    std::unique_ptr<file_sink> sink; // where its content went; null if the route kept none
};

struct request {
    std::string method;              // "GET", "POST", ...
    std::string path;                // without the query
    std::string client_address;      // the peer's IPv4 address, dotted decimal
    std::map<std::string, std::string> headers;        // names in lower case
    std::multimap<std::string, std::string> query_arguments; // decoded

    // The body kept in memory, up to the route's `body_limit`; empty on a
    // route that takes none. `body_failed` is set when it was refused.
    std::string body;
    // File fields of a multipart/form-data body, in the order they came.
    std::vector<form_file> files;
    // The body could not be read whole: longer than the route's limit, no
    // room left in BODY_MEMORY_BUDGET, malformed, a sink failed, or the form
    // had no usable structure.
    bool body_failed = false;

    // First value of a query argument, or nothing when the query lacks it.
    std::optional<std::string> query(std::string_view name) const;
    // A header's value (name matched without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// The memory that the bodies of all requests in progress may hold together:
// bodies kept for their handlers, the working buffers of multipart readers
// and what file sinks hold (file_sink::memory_held). A request that would need more is refused before its body is
// stored (its handler answers it with `body_failed` set). With at most
// MAX_CONNECTIONS_PER_ADDRESS connections an address, one device holds at most
// that many route limits of it: 1 MiB of keyboard requests, or about 4.5 MiB
// of uploads in progress (each its form reader and the file's write buffer),
// so it takes several devices at once to fill; the host grows by no more.
inline constexpr std::size_t BODY_MEMORY_BUDGET = 32 << 20;
// Connections one client address may hold at once; one more is closed at
// once. A browser opens at most six to one server, so a phone watching the
// board with a page or two open, or the board's own browser with the hub, the
// devices page and a live view, fits twice over; the connection limit of the
// whole service is shared by at least sixty devices before it fills.
inline constexpr unsigned MAX_CONNECTIONS_PER_ADDRESS = 16;

// One part of an endless body. Shared, so one part can go to many
// connections without a copy per connection.
using stream_part = std::shared_ptr<const std::string>;

// A producer of the parts of an endless body. next() sets `part` to the next
// whole part and returns true, or returns false when the producer has ended
// (it has already released what it held). `client_gone` answers at once
// whether the client has closed its connection; a producer that may wait long
// for its next part asks it now and then and ends (returns false) when it
// says so. stop() ends the producer at once; it is called when the client has
// gone. All three are called on one thread, never at the same time. The next
// part is asked for only once the client has acknowledged the previous one (a
// client that acknowledges nothing for the connection timeout is cut off), so
// a slow client gets the newest part rather than one that waited behind old
// ones. Parts of all streams of the process take turns to go out, a few at a
// time, first come first served: a part that shows a change reaches each
// viewer in one burst, one viewer after another, instead of every viewer
// slowly at once behind the others' parts in a shared queue (a classroom's
// access point), and other traffic on that link does not wait behind seconds
// of frames. A turn ends when its part is acknowledged or after a tenth of a
// second, so a slow client holds the others back for at most that long.
class stream_source {
public:
    virtual ~stream_source() = default;
    virtual bool next(stream_part& part, const std::function<bool()>& client_gone) = 0;
    // Called when `part`, just given by next(), is about to go out after
    // waiting for its turn among the parts of other streams; may replace it by
    // a newer one of the same kind. Never waits.
    virtual void refresh(stream_part& part) { (void)part; }
    virtual void stop() = 0;
};

// Bytes of a stream that may wait unsent in a connection's socket: a part is
// written only as fast as the client takes it, so it never waits there behind
// an older one. About 40 ms of a classroom viewer's share of the Wi-Fi.
inline constexpr std::size_t STREAM_UNSENT_LIMIT = 16 * 1024;

struct reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra headers
    std::unique_ptr<stream_source> stream; // when set, the body is pulled from it
};

// A complete HTML document, sent with 200 and text/html; charset=utf-8.
reply page_reply(std::string html);
// {"status": "success"} with 200, or {"status": "error"} with `error_status`.
reply status_reply(bool success, int error_status);
// An endless body pulled from `source`, sent with 200 and `media_type`.
reply stream_reply(std::string media_type, std::unique_ptr<stream_source> source);

using handler = std::function<reply(request&)>;
// Looks at a request once its headers are read and before its body is read or
// stored; a reply given here is sent instead of calling the handler.
using gate = std::function<std::optional<reply>(const request&)>;
// Gives the sink for one file field of a multipart body, or null to skip the
// field. Throwing refuses the request (it is answered by the handler with
// `body_failed` set).
using file_sink_opener =
    std::function<std::unique_ptr<file_sink>(request&, const std::string& field, const std::string& filename)>;

struct route {
    std::string path;                  // compared exactly
    std::vector<std::string> methods;  // empty means GET
    handler on_request;
    gate before_body;                  // optional
    // Optional. With it, a multipart/form-data body is read as a form whose
    // file fields stream into sinks; without it, file fields are skipped.
    file_sink_opener open_file_sink;
    // The longest body kept in memory for the handler (`request::body`). 0:
    // the route takes no body; one that comes is read and dropped. A longer
    // body is refused: at once when its length is declared, else when it
    // passes the limit.
    std::size_t body_limit = 0;
};

class http_service_impl;

// The web application object: the route table and the service that runs it.
// Routes are entered before run(); the table is read without locks afterwards.
class app {
public:
    app();
    ~app();
    app(const app&) = delete;
    app& operator=(const app&) = delete;

    void add_route(route r);

    // Answers a request by the table alone: the route that takes it, or the
    // 404/405 reply it gets. Used by run() and by tests that need no socket.
    const route* find_route(const std::string& method, const std::string& path, reply& refusal) const;

    // Listens on `address`:`port` (IPv4) and serves until the process ends.
    // Throws std::runtime_error naming the failure ("cannot listen on
    // 0.0.0.0:5555: address in use") when it cannot listen. Once it serves,
    // `once_serving` (when given) runs on the calling thread; requests are
    // served meanwhile.
    [[noreturn]] void run(const std::string& address, int port, const std::function<void()>& once_serving = {});

    // For tests: starts serving in the background and returns the bound port
    // (port 0 picks a free one); stop() ends it.
    int start(const std::string& address, int port);
    void stop();

private:
    std::vector<route> routes_;
    std::unique_ptr<http_service_impl> service_;
};

} // namespace quillmere
