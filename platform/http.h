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

    // The body of a request that is not multipart/form-data, up to
    // MAX_BUFFERED_BODY bytes; `body_failed` is set when it was longer.
    std::string body;
    // File fields of a multipart/form-data body, in the order they came.
    std::vector<form_file> files;
    // The body could not be read whole: too long, malformed, a sink failed,
    // or the form had no usable structure.
    bool body_failed = false;

    // First value of a query argument, or nothing when the query lacks it.
    std::optional<std::string> query(std::string_view name) const;
    // A header's value (name matched without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// Limit for a body kept in memory (not for uploads, which stream to a sink).
inline constexpr std::size_t MAX_BUFFERED_BODY = 1 << 20;

// One part of an endless body. Shared, so one part can go to many
// connections without a copy per connection.
using stream_part = std::shared_ptr<const std::string>;

// A producer of the parts of an endless body. next() sets `part` to the next
// whole part and returns true, or returns false when the producer has ended
// (it has already released what it held). `client_gone` answers at once
// whether the client has closed its connection; a producer that may wait long
// for its next part asks it now and then and ends (returns false) when it
// says so. stop() ends the producer at once; it is called when the client has
// gone. Both are called on one thread, never at the same time. The next part
// is asked for only once the previous one has been handed to the connection
// and nearly all of it has left this host (at most STREAM_UNSENT_LIMIT bytes
// of it wait unsent), so a slow client gets the newest part rather than one
// that waited behind old ones.
class stream_source {
public:
    virtual ~stream_source() = default;
    virtual bool next(stream_part& part, const std::function<bool()>& client_gone) = 0;
    virtual void stop() = 0;
};

// Bytes of a stream that may wait unsent in a connection before the next part
// is asked for: about 40 ms of a classroom viewer's share of the Wi-Fi.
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
    file_sink_opener open_file_sink;   // optional; without it file fields are skipped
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
    // 0.0.0.0:5555: address in use") when it cannot listen.
    [[noreturn]] void run(const std::string& address, int port);

    // For tests: starts serving in the background and returns the bound port
    // (port 0 picks a free one); stop() ends it.
    int start(const std::string& address, int port);
    void stop();

private:
    std::vector<route> routes_;
    std::unique_ptr<http_service_impl> service_;
};

} // namespace quillmere
