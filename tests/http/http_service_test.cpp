// The HTTP service over real sockets: an app with test routes serves on an
// ephemeral port of 127.0.0.1 and a raw client speaks HTTP/1.1 to it.
#include "platform/http.h"
#include "tests/support/tcp_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Waits until `done()` holds or `limit` passes; returns whether it held.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = 5s) {
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a zero limit. Once the deadline has passed, the function returns false without checking
    // the condition one last time.
    auto deadline = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using http_answer = test_support::http_response;

// A raw HTTP/1.1 client on one TCP connection that throws when the server
// closes early or keeps it waiting; from `from` (any 127.0.0.N is this
// machine, so a test can be several clients) or the system's choice.
class test_client {
public:
    // An empty `from` lets the system pick the local address. A connection that fails throws here,
    // so a test stops at construction rather than at its first send.
    explicit test_client(int port, const std::string& from = {}) : connection_(port, 5s, from) {
        if (!connection_.connected()) throw std::runtime_error("connect");
    }

    void close() { connection_.close(); }

    // Throwing on a short send lets a caller catch a server that closes before it has taken the
    // whole request, as the hostile-request and flood tests do.
    void send(std::string_view data) {
        if (!connection_.send_all(data)) throw std::runtime_error("send failed");
    }

    // Reads one whole response (Content-Length, chunked, or until close).
    http_answer read_answer(std::chrono::milliseconds limit = 5s) {
        // The head decides the framing. A chunked body is gathered until the empty last chunk, and
        // a Content-Length body is read to exactly that many bytes. With neither, the body stays
        // as `read_head` left it.
        http_answer answer = read_head(limit);
        if (answer.chunked) {
            while (true) {
                std::string chunk;
                if (!read_chunk(chunk, limit)) break;
                answer.body += chunk;
            }
        } else if (auto it = answer.headers.find("content-length"); it != answer.headers.end()) {
            // The timeout is set again here, so the head and the body each get the full `limit`.
            connection_.set_timeout(limit);
            if (!connection_.read_exact(std::stoul(it->second), answer.body)) fail("inside a body");
        }
        return answer;
    }

    // Reads the status line and headers only.
    http_answer read_head(std::chrono::milliseconds limit = 5s) {
        http_answer answer;
        connection_.set_timeout(limit);
        // Failing to get a complete head throws through `fail`, so the returned answer always
        // carries a parsed status line.
        if (!connection_.read_head(answer)) fail("before the headers");
        return answer;
    }

    // Reads one chunk of a chunked body; false at the last (empty) chunk.
    bool read_chunk(std::string& data, std::chrono::milliseconds limit = 5s) {
        connection_.set_timeout(limit);
        if (!connection_.read_chunk(data)) fail("inside a chunked body");
        // An empty chunk is the terminating `0` chunk. A failed read has already thrown, so false
        // here only ever means the body ended normally.
        return !data.empty();
    }

    // True when the server closes the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit) { return connection_.closed_within(limit); }

private:
    // `+` binds tighter than `?:`, so the message is either "timed out" or, for example,
    // "connection ended before the headers".
    [[noreturn]] void fail(const std::string& where) {
        throw std::runtime_error(connection_.timed_out() ? "timed out" : "connection ended " + where);
    }

    // One TCP connection serves the client's whole life, which lets tests send several requests on
    // the same keep-alive connection.
    test_support::tcp_connection connection_;
};

// Content-Length comes from the body's byte count. For example, a body of "{}" gives
// "Content-Length: 2".
std::string post_request(const std::string& path, const std::string& content_type, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: test\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// What sinks and handlers saw, shared with the test thread.
struct upload_log {
    std::mutex lock;
    // Two sinks with the same key append to one entry, which is why the repeated file name test
    // expects "onetwo".
    std::map<std::string, std::string> contents; // by "field/filename"
    // Incremented by the route's opener each time it returns a sink, not when it refuses one.
    int opened = 0;
    int writes = 0;
    // Counts sink destructors, so a test can tell whether a refused or abandoned sink was
    // released.
    int destroyed = 0;
    // Counts calls to the upload handler; a gate refusal or a client that leaves mid-upload keeps
    // it at zero.
    int handled = 0;
    std::vector<std::string> seen_files; // "field/filename[sink]" as the handler saw them
    bool handler_saw_failure = false;
};

class recording_sink : public file_sink {
public:
    // `fail_after` caps the bytes one key may hold before `write` throws. `memory` is the fixed
    // amount reported by `memory_held`.
    recording_sink(upload_log& log, std::string key, std::size_t fail_after, std::size_t memory = 0)
        : log_(log), key_(std::move(key)), fail_after_(fail_after), memory_(memory) {}
    // Reports the constructor's figure no matter how much was written; the budget test sets it to
    // half the budget.
    std::size_t memory_held() const override { return memory_; }
    ~recording_sink() override {
        std::lock_guard guard(log_.lock);
        ++log_.destroyed;
    }
    // `writes` is counted even for the write that throws. The size check runs before the append,
    // so content never exceeds `fail_after_`. With a cap of 50000 and a 100000-byte file, the
    // piece that would cross 50000 is refused whole. `contents[key_]` creates an empty entry even
    // for a zero-byte file.
    void write(const char* data, std::size_t size) override {
        std::lock_guard guard(log_.lock);
        ++log_.writes;
        std::string& content = log_.contents[key_];
        if (content.size() + size > fail_after_) throw std::runtime_error("disk full");
        content.append(data, size);
    }

private:
    upload_log& log_;
    std::string key_;
    std::size_t fail_after_;
    std::size_t memory_;
};

// Records how a stream's source was driven.
struct stream_log {
    // Counts every call to `next`, including the final one that reports the end and a call still
    // blocked inside a source.
    std::atomic<int> next_calls{0};
    std::atomic<int> stop_calls{0};
    std::atomic<bool> destroyed{false};
    // Set if `next` runs after any `stop`, so a test can check that a stopped source is never
    // asked again.
    std::atomic<bool> next_after_stop{false};
};

// Produces `limit` parts ("part-0;", "part-1;", ...) one every `pace`.
class paced_source : public stream_source {
public:
    paced_source(stream_log& log, int limit, std::chrono::milliseconds pace) : log_(log), limit_(limit), pace_(pace) {}
    ~paced_source() override { log_.destroyed = true; }
    // Post-increment makes the call number the part index. With `limit_` 3, calls 0 to 2 yield
    // "part-0;" to "part-2;" and call 3 returns false without sleeping, so `next_calls` ends at 4.
    // The function argument is ignored.
    bool next(stream_part& part, const std::function<bool()>&) override {
        if (log_.stop_calls > 0) log_.next_after_stop = true;
        int n = log_.next_calls++;
        if (n >= limit_) return false;
        std::this_thread::sleep_for(pace_);
        part = std::make_shared<const std::string>("part-" + std::to_string(n) + ";");
        return true;
    }
    // Only counts the call; the source keeps no stopped state of its own.
    void stop() override { ++log_.stop_calls; }

private:
    stream_log& log_;
    int limit_;
    std::chrono::milliseconds pace_;
};

// Produces 1 MB parts without pause, to fill a connection that is not read.
class big_part_source : public stream_source {
public:
    explicit big_part_source(stream_log& log) : log_(log) {}
    ~big_part_source() override { log_.destroyed = true; }
    // Never returns false, so a stream of this source ends only when the service stops or drops
    // it. Each part is 1 << 20 bytes, that is 1048576 'x' characters.
    bool next(stream_part& part, const std::function<bool()>&) override {
        ++log_.next_calls;
        part = std::make_shared<const std::string>(1 << 20, 'x');
        return true;
    }
    void stop() override { ++log_.stop_calls; }

private:
    stream_log& log_;
};

// Gives a part only when the test releases one; ends when the test says so.
struct part_gate {
    // `lock` guards `released` and `ended`. The test notifies `changed` after each change so a
    // waiting `next` wakes.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> released;
    bool ended = false;
};

class gated_source : public stream_source {
public:
    gated_source(stream_log& log, part_gate& gate) : log_(log), gate_(gate) {}
    ~gated_source() override { log_.destroyed = true; }
    // `next_calls` rises before the wait, so a call blocked at the gate already counts. Parts
    // leave in the order they were released. A pending part is returned even after `ended` is set:
    // false comes only when the queue is empty and `ended` holds.
    bool next(stream_part& part, const std::function<bool()>&) override {
        ++log_.next_calls;
        std::unique_lock guard(gate_.lock);
        gate_.changed.wait(guard, [&] { return !gate_.released.empty() || gate_.ended; });
        if (gate_.released.empty()) return false;
        part = std::make_shared<const std::string>(gate_.released.front());
        gate_.released.erase(gate_.released.begin());
        return true;
    }
    void stop() override { ++log_.stop_calls; }

private:
    stream_log& log_;
    part_gate& gate_;
};

// The body limits of the test routes "/act" and "/body".
constexpr std::size_t ACT_LIMIT = 1 << 10;
// 1 << 10 is 1024 bytes for "/act", and 1 << 20 is 1048576 bytes for "/body".
constexpr std::size_t BODY_LIMIT = 1 << 20;

// Each test gets a fresh `app` with the same routes, started in `SetUp` and stopped in `TearDown`,
// so no state is carried between tests.
class http_service_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The routing test expects a route with an empty method list to take GET only: a POST to
        // "/" gets 405 with "Allow: GET".
        service.add_route({"/", {}, [](request&) { return page_reply("<!doctype html><p>hub</p>"); }, {}, {}});
        // `status_reply(ok, code)` answers 200 on success and `code` otherwise. The sixth element
        // is the route's body limit, so a body over 1024 bytes sets `body_failed` and yields 400.
        service.add_route(
            {"/act", {"POST"}, [](request& r) { return status_reply(!r.body_failed, 400); }, {}, {}, ACT_LIMIT});
        // A DELETE here is expected to list the methods in this order, "GET, POST".
        service.add_route({"/both", {"GET", "POST"}, [](request&) { return status_reply(true, 400); }, {}, {}});
        // The routes and the replies tests expect a thrown exception to become a 500 with an empty
        // body.
        service.add_route({"/fail", {}, [](request&) -> reply { throw std::runtime_error("broken"); }, {}, {}});
        // The handler runs on a service thread, so it copies the request under `echo_lock`.
        // `echo_calls` lets the hostile test prove that no smuggled request reached a handler.
        service.add_route({"/echo", {}, [this](request& r) {
                               std::lock_guard guard(echo_lock);
                               ++echo_calls;
                               echoed.method = r.method;
                               echoed.path = r.path;
                               echoed.client_address = r.client_address;
                               echoed.headers = r.headers;
                               echoed.query_arguments = r.query_arguments;
                               echoed.body = r.body;
                               echoed.body_failed = r.body_failed;
                               return status_reply(true, 400);
                           }, {}, {}});
        // This route stores only the body and its failure flag, so tests can check what a limit of
        // 1048576 bytes lets through.
        service.add_route({"/body", {"POST"}, [this](request& r) {
                               std::lock_guard guard(echo_lock);
                               echoed.body = r.body;
                               echoed.body_failed = r.body_failed;
                               return status_reply(!r.body_failed, 400);
                           }, {}, {}, BODY_LIMIT});
        // `stream_parts` is read when a request arrives, so a test lowers it before sending. Its
        // default of 1 << 30 keeps the stream running for the length of any test.
        service.add_route({"/stream", {}, [this](request&) {
                               return stream_reply("multipart/x-mixed-replace; boundary=frame",
                                                   std::make_unique<paced_source>(streams, stream_parts, 5ms));
                           }, {}, {}});
        service.add_route({"/gated-stream", {}, [this](request&) {
                               return stream_reply("text/plain", std::make_unique<gated_source>(streams, gate));
                           }, {}, {}});
        service.add_route({"/big-stream", {}, [this](request&) {
                               return stream_reply("application/octet-stream",
                                                   std::make_unique<big_part_source>(streams));
                           }, {}, {}});
        // The upload route has three callbacks: the handler, a gate that may answer from the head
        // alone, and an opener that makes one sink per file part.
        route upload{"/upload", {"POST"}, [this](request& r) {
                         std::lock_guard guard(uploads.lock);
                         ++uploads.handled;
                         uploads.handler_saw_failure = r.body_failed;
                         for (const form_file& f : r.files)
                             uploads.seen_files.push_back(f.field + "/" + f.filename + (f.sink ? "[sink]" : ""));
                         return status_reply(!r.body_failed, 500);
                     },
                     [this](const request& r) -> std::optional<reply> {
                         // `query` gives an optional, so "refuse" with any value, even an empty
                         // one, refuses with 403. Returning `nullopt` lets the request go on.
                         if (r.query("refuse")) return status_reply(false, 403);
                         return std::nullopt;
                     },
                     [this](request&, const std::string& field, const std::string& filename)
                         -> std::unique_ptr<file_sink> {
                         // Throwing from the opener makes the service count the body as failed;
                         // the failure test expects the handler to see that.
                         if (filename == "refused.bin") throw std::runtime_error("no place for it");
                         // Capacity and memory are read from the fixture at the moment a sink
                         // opens, so a test must set them before it sends the body.
                         std::lock_guard guard(uploads.lock);
                         ++uploads.opened;
                         return std::make_unique<recording_sink>(uploads, field + "/" + filename, sink_capacity,
                                                                 sink_memory);
                     }};
        service.add_route(std::move(upload));
        // Port 0 lets the system choose a free port, and `start` returns the one bound, which
        // every client then uses.
        port = service.start("127.0.0.1", 0);
    }
    void TearDown() override { service.stop(); }

    // Opens a new connection for one request and one answer. The client is closed when the
    // function returns.
    http_answer exchange(const std::string& raw) {
        test_client client(port);
        client.send(raw);
        return client.read_answer();
    }

    app service;
    int port = 0;
    std::mutex echo_lock;
    request echoed;
    int echo_calls = 0;
    stream_log streams;
    int stream_parts = 1 << 30;
    part_gate gate;
    upload_log uploads;
    // SIZE_MAX lets a sink take any amount, so writes fail only in cases that lower it.
    std::size_t sink_capacity = SIZE_MAX;
    std::size_t sink_memory = 0; // what each sink says it holds in memory
};

// ---- routing -------------------------------------------------------------

TEST_F(http_service_test, answers_by_exact_path_and_accepted_method) {
    struct routing_case {
        std::string raw;
        int status;
        std::string allow; // expected Allow header, empty when none
    };
    // The query string does not affect path matching, while case, a trailing slash and a doubled
    // slash all do. A known path with a method it lacks gets 405, and the Allow header lists the
    // accepted methods.
    const routing_case cases[] = {
        {get_request("/"), 200, ""},
        {get_request("/?anything=at&all"), 200, ""},
        {get_request("/nowhere"), 404, ""},
        {get_request("/favicon.ico"), 404, ""},
        {get_request("/ECHO"), 404, ""},
        {get_request("/echo/"), 404, ""},
        {get_request("//"), 404, ""},
        {get_request("/act"), 405, "POST"},
        {post_request("/", "application/json", "{}"), 405, "GET"},
        {"DELETE /both HTTP/1.1\r\nHost: test\r\n\r\n", 405, "GET, POST"},
        {post_request("/both", "application/json", "{}"), 200, ""},
        {post_request("/act", "application/json", "{}"), 200, ""},
    };
    // Each case uses its own connection, so a refusal that closes one connection cannot affect the
    // next case.
    for (const routing_case& c : cases) {
        SCOPED_TRACE(c.raw);
        http_answer answer = exchange(c.raw);
        EXPECT_EQ(answer.status, c.status);
        if (c.allow.empty())
            EXPECT_EQ(answer.headers.count("allow"), 0u);
        else
            EXPECT_EQ(answer.headers["allow"], c.allow);
    }
}

// `find_route` works on a table that was never started. When it returns null, it fills `refusal`
// with the answer the service would send.
TEST(http_route_table, finds_routes_without_a_socket) {
    app table;
    table.add_route({"/connect", {"GET"}, [](request&) { return status_reply(true, 400); }, {}, {}});
    table.add_route({"/", {}, [](request&) { return page_reply(""); }, {}, {}});
    reply refusal;
    ASSERT_NE(table.find_route("GET", "/", refusal), nullptr);
    EXPECT_EQ(table.find_route("GET", "/", refusal)->path, "/");
    EXPECT_EQ(table.find_route("POST", "/connect", refusal), nullptr);
    EXPECT_EQ(refusal.status, 405);
    ASSERT_EQ(refusal.headers.size(), 1u);
    EXPECT_EQ(refusal.headers[0], (std::pair<std::string, std::string>{"Allow", "GET"}));
    // The string is compared whole, so a query attached to the path makes it unknown and gives
    // 404.
    EXPECT_EQ(table.find_route("GET", "/connect?tablet_ip=x", refusal), nullptr);
    EXPECT_EQ(refusal.status, 404);
    // Method names are matched case-sensitively: "get" is refused with 405, not matched to GET.
    EXPECT_EQ(table.find_route("get", "/", refusal), nullptr);
    EXPECT_EQ(refusal.status, 405);
}

TEST_F(http_service_test, gives_the_handler_decoded_query_headers_and_peer) {
    // The query mixes percent-escapes, a repeated name, an empty value, a bare name, UTF-8 escapes
    // and '+'. The header name is sent twice with different case.
    http_answer answer = exchange(
        "GET /echo?tablet_ip=http%3A%2F%2F10.0.0.7%2Fa%20b&tablet_ip=second&empty=&flag&caf%C3%A9=%E2%82%AC&plus=a+b%2Bc HTTP/1.1\r\n"
        "Host: test\r\nX-Custom-Thing: Value One\r\nx-custom-thing: two\r\n\r\n");
    ASSERT_EQ(answer.status, 200);
    std::lock_guard guard(echo_lock);
    EXPECT_EQ(echoed.method, "GET");
    EXPECT_EQ(echoed.path, "/echo");
    EXPECT_EQ(echoed.client_address, "127.0.0.1");
    // The expected decodings are: %3A%2F%2F becomes "://", %20 a space, '+' a space and %2B a
    // plain '+'. For "plus", "a+b%2Bc" becomes "a b+c".
    EXPECT_EQ(echoed.query("tablet_ip"), "http://10.0.0.7/a b"); // the first of two
    EXPECT_EQ(echoed.query_arguments.count("tablet_ip"), 2u);
    EXPECT_EQ(echoed.query("empty"), "");
    EXPECT_EQ(echoed.query("flag"), "");
    EXPECT_EQ(echoed.query("caf\xC3\xA9"), "\xE2\x82\xAC");
    EXPECT_EQ(echoed.query("missing"), std::nullopt);
    EXPECT_EQ(echoed.query("plus"), "a b+c");
    EXPECT_EQ(echoed.headers.count("x-custom-thing"), 1u); // names in lower case
    // Lookup ignores case, and repeated headers are joined with ", " in the order received.
    EXPECT_EQ(echoed.header("X-CUSTOM-THING"), "Value One, two");
    EXPECT_EQ(echoed.header("host"), "test");
    EXPECT_EQ(echoed.header("absent"), std::nullopt);
}

TEST_F(http_service_test, hostile_requests_get_a_clean_refusal_and_smuggle_nothing) {
    struct hostile_case {
        std::string name;
        std::string raw;
    };
    // This GET to "/echo" follows several hostile requests. If the service ever parsed it as a
    // request of its own, `echo_calls` would stop being zero.
    const std::string smuggled = get_request("/echo");
    std::string many_headers = "GET /echo HTTP/1.1\r\nHost: test\r\n";
    // 100000 lines such as "X-H0: v" make a head far larger than any a test otherwise sends.
    for (int i = 0; i < 100000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    const hostile_case cases[] = {
        {"request line of 100 KB", "GET /echo?" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: test\r\n\r\n"},
        {"100,000 headers", many_headers},
        {"bad chunk size", "POST /body HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n" +
                               smuggled},
        {"refused POST whose body is a request", post_request("/", "text/plain", smuggled) + smuggled},
        // Framing two readers could take differently: the first length, or
        // the chunked coding, would leave the rest to be read as a request.
        {"two different lengths", "POST /body HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\nContent-Length: " +
                                      std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
        {"length beside chunked", "POST /body HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                      std::to_string(5 + smuggled.size()) +
                                      "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"transfer coding not read", "POST /body HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                     "0\r\n\r\n" + smuggled},
    };
    // Every case is expected to get a 4xx or 5xx answer and then a close within 2 s, so the bytes
    // after the refused request are never parsed.
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_client client(port);
        try {
            client.send(c.raw);
        } catch (const std::runtime_error&) {
            // The service may close before taking everything; its answer counts.
        }
        http_answer answer = client.read_answer();
        EXPECT_GE(answer.status, 400);
        EXPECT_LT(answer.status, 600);
        EXPECT_TRUE(client.closed_within(2s));
    }
    std::lock_guard guard(echo_lock);
    // After all the cases, no smuggled "/echo" request reached a handler.
    EXPECT_EQ(echo_calls, 0);
}

// ---- replies -------------------------------------------------------------

TEST_F(http_service_test, status_and_page_replies_carry_their_media_type_and_body) {
    // Status replies are JSON: success carries {"status": "success"}, and a refusal carries
    // {"status": "error"} with the same media type.
    http_answer ok = exchange(post_request("/act", "application/json", "{}"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers["content-type"], "application/json");
    EXPECT_EQ(ok.body, R"({"status": "success"})");

    // 1025 bytes is one over the "/act" limit, so the handler sees `body_failed` and answers 400.
    http_answer error = exchange(post_request("/act", "application/json", std::string(ACT_LIMIT + 1, 'x')));
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.headers["content-type"], "application/json");
    EXPECT_EQ(error.body, R"({"status": "error"})");

    http_answer page = exchange(get_request("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "<!doctype html><p>hub</p>");
}

TEST_F(http_service_test, a_throwing_handler_gets_500_and_the_connection_serves_on) {
    test_client client(port);
    client.send(get_request("/fail"));
    http_answer failed = client.read_answer();
    // A handler that throws yields 500 with no body, and the connection stays open for the next
    // request.
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    // Keep-alive: the same connection serves the next request.
    client.send(get_request("/"));
    EXPECT_EQ(client.read_answer().status, 200);
    // A fresh connection is served as well, so the failure affected neither the service nor the
    // connection.
    EXPECT_EQ(exchange(get_request("/")).status, 200);
}

// Splits the body into chunks of at most 1000 bytes, with sizes in hex: 1000 is "3e8". A
// 1048576-byte body gives 1048 full chunks and a last one of 576 ("240"). An empty body gives only
// the terminating "0" chunk.
std::string chunked_post(const std::string& path, const std::string& body) {
    std::string raw = "POST " + path + " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 1000) {
        const std::string piece = body.substr(at, 1000);
        // Chunks are at most 1000 bytes, so the hex size needs at most three digits and the
        // 16-byte buffer is ample.
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        raw += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return raw + "0\r\n\r\n";
}

TEST_F(http_service_test, keeps_a_body_up_to_its_routes_limit_and_refuses_a_longer_one) {
    struct body_case {
        std::size_t size;
        bool chunked;
        bool failed;
    };
    // The cases are an empty body, exactly the limit with both framings, one byte over, and three
    // times the limit. Only the over-limit cases are expected to fail.
    for (body_case c : {body_case{0, false, false}, body_case{BODY_LIMIT, false, false},
                        body_case{BODY_LIMIT, true, false}, body_case{BODY_LIMIT + 1, true, true},
                        body_case{3 * BODY_LIMIT, true, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        std::string body(c.size, 'j');
        // The last byte differs from the rest, so a body cut short or padded would not compare
        // equal.
        if (!body.empty()) body.back() = 'z';
        http_answer answer =
            exchange(c.chunked ? chunked_post("/body", body) : post_request("/body", "application/json", body));
        EXPECT_EQ(answer.status, c.failed ? 400 : 200);
        std::lock_guard guard(echo_lock);
        EXPECT_EQ(echoed.body_failed, c.failed);
        EXPECT_EQ(echoed.body, c.failed ? "" : body);
    }
    // A declared length over the limit is answered before the body is sent.
    for (std::size_t size : {BODY_LIMIT + 1, std::size_t{1} << 40}) {
        SCOPED_TRACE(size);
        test_client client(port);
        client.send("POST /body HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        EXPECT_EQ(client.read_answer().status, 400);
        EXPECT_TRUE(client.closed_within(2s));
        std::lock_guard guard(echo_lock);
        // The handler still runs, with `body_failed` set and an empty body.
        EXPECT_TRUE(echoed.body_failed);
        EXPECT_EQ(echoed.body, "");
    }
}

TEST_F(http_service_test, a_route_that_takes_no_body_reads_and_drops_one) {
    // "/echo" sets no body limit, so a 1 MB body on a GET must be read to its end and dropped
    // rather than refused.
    const std::string body(BODY_LIMIT, 'b');
    test_client client(port);
    client.send("GET /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
    EXPECT_EQ(client.read_answer().status, 200);
    {
        std::lock_guard guard(echo_lock);
        EXPECT_EQ(echoed.body, "");
        EXPECT_FALSE(echoed.body_failed);
    }
    // The body was read to its end: the connection serves the next request.
    client.send(get_request("/"));
    EXPECT_EQ(client.read_answer().status, 200);
}

TEST_F(http_service_test, bodies_held_together_stay_within_the_budget) {
    // Clients that declare a whole limit's body and hold back its last byte
    // take the budget between them, from several addresses.
    constexpr std::size_t HOLDERS = BODY_MEMORY_BUDGET / BODY_LIMIT;
    // "100 Continue" comes once the service has looked at the head and
    // taken the body's room.
    const std::string head = "POST /body HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: " +
                             std::to_string(BODY_LIMIT) + "\r\n\r\n";
    std::vector<std::unique_ptr<test_client>> holders;
    for (std::size_t i = 0; i < HOLDERS; ++i) {
        holders.push_back(std::make_unique<test_client>(port, "127.0.0." + std::to_string(2 + i % 4)));
        holders.back()->send(head);
        // Waiting for 100 here makes the service reserve room for this body before the next holder
        // connects.
        ASSERT_EQ(holders.back()->read_head().status, 100);
        // All but the last byte is sent, so each body stays unfinished and keeps its reservation.
        holders.back()->send(std::string(BODY_LIMIT - 1, 'h'));
    }
    // One more body of any size finds no room: refused at once, never stored.
    test_client late(port);
    late.send(post_request("/body", "application/json", "{}"));
    // A 2-byte body is refused with 400 when the budget is full, and the handler sees
    // `body_failed`.
    EXPECT_EQ(late.read_answer().status, 400);
    {
        std::lock_guard guard(echo_lock);
        EXPECT_TRUE(echoed.body_failed);
    }
    // Routes that keep no body are served all the while.
    EXPECT_EQ(exchange(get_request("/")).status, 200);
    // A held body that ends gives its room back.
    holders.back()->send("h");
    EXPECT_EQ(holders.back()->read_answer().status, 200);
    holders.pop_back();
    // Room is returned on a service thread, so new bodies are retried on fresh connections until
    // one gets 200.
    EXPECT_TRUE(wait_until([&] { return exchange(post_request("/body", "application/json", "{}")).status == 200; }));
}

TEST_F(http_service_test, one_address_holds_only_its_share_of_connections) {
    std::vector<std::unique_ptr<test_client>> flood;
    // This fills the per-address allowance for 127.0.0.2.
    for (unsigned i = 0; i < MAX_CONNECTIONS_PER_ADDRESS; ++i)
        flood.push_back(std::make_unique<test_client>(port, "127.0.0.2"));
    // Its connections are served...
    flood.front()->send(get_request("/"));
    EXPECT_EQ(flood.front()->read_answer().status, 200);
    // ...one more from it is closed unanswered, while other addresses are served.
    test_client extra(port, "127.0.0.2");
    // The extra connection may already be closed when the request goes out; that counts as the
    // expected refusal.
    try {
        extra.send(get_request("/"));
    } catch (const std::runtime_error&) {
        // Closed before the request went out.
    }
    EXPECT_TRUE(extra.closed_within(2s));
    EXPECT_EQ(exchange(get_request("/")).status, 200);
    test_client other(port, "127.0.0.3");
    other.send(get_request("/"));
    EXPECT_EQ(other.read_answer().status, 200);
    // A connection that closes makes room for the next.
    flood.pop_back();
    EXPECT_TRUE(wait_until([&] {
        // Each attempt uses a new connection with a 1 s read limit. A read that times out or ends
        // early counts as not yet served.
        test_client next(port, "127.0.0.2");
        next.send(get_request("/"));
        try {
            return next.read_answer(1s).status == 200;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
}

// ---- stream replies ------------------------------------------------------

TEST_F(http_service_test, a_stream_sends_each_part_as_it_is_produced_one_at_a_time) {
    test_client client(port);
    client.send(get_request("/gated-stream"));
    {
        std::lock_guard guard(gate.lock);
        // "first" is released before the head is read, so the stream has a part to send.
        gate.released.push_back("first");
    }
    gate.changed.notify_all();
    http_answer head = client.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-type"], "text/plain");
    ASSERT_TRUE(head.chunked);
    std::string received;
    // A part may arrive split over several chunks, so chunks are gathered until the five bytes of
    // "first" are in.
    while (received.size() < 5) {
        std::string chunk;
        ASSERT_TRUE(client.read_chunk(chunk));
        received += chunk;
    }
    EXPECT_EQ(received, "first");
    // The first part is out while the second is still being produced: the
    // source was asked once more, not further ahead.
    ASSERT_TRUE(wait_until([&] { return streams.next_calls == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(streams.next_calls, 2);

    {
        std::lock_guard guard(gate.lock);
        // A 200000-byte part is expected to come through whole even when it spans many chunks.
        gate.released.push_back(std::string(200000, 'b')); // larger than one block
    }
    gate.changed.notify_all();
    received.clear();
    while (received.size() < 200000) {
        std::string chunk;
        ASSERT_TRUE(client.read_chunk(chunk));
        received += chunk;
    }
    EXPECT_EQ(received, std::string(200000, 'b'));
    {
        std::lock_guard guard(gate.lock);
        gate.ended = true;
    }
    gate.changed.notify_all();
    std::string last;
    // Setting `ended` makes the blocked `next` return false, and the body must close with its
    // terminating chunk.
    EXPECT_FALSE(client.read_chunk(last)); // the body ends cleanly
    ASSERT_TRUE(wait_until([&] { return streams.destroyed.load(); }));
    // A source that ends by itself is destroyed without a call to `stop`.
    EXPECT_EQ(streams.stop_calls, 0); // a source that ended is not stopped
}

TEST_F(http_service_test, a_stream_whose_source_ends_ends_its_body) {
    // Set before the request, since the "/stream" route reads it when the request arrives.
    stream_parts = 3;
    test_client client(port);
    client.send(get_request("/stream"));
    http_answer answer = client.read_answer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "multipart/x-mixed-replace; boundary=frame");
    EXPECT_EQ(answer.body, "part-0;part-1;part-2;");
    ASSERT_TRUE(wait_until([&] { return streams.destroyed.load(); }));
    EXPECT_EQ(streams.stop_calls, 0);
    // Three parts plus one call that reports the end, as traced in `paced_source::next`.
    EXPECT_EQ(streams.next_calls, 4);
}

TEST_F(http_service_test, a_viewer_that_leaves_stops_its_source_once) {
    {
        // The client leaves its scope after one part, closing the connection while the endless
        // stream runs.
        test_client client(port);
        client.send(get_request("/stream"));
        client.read_head();
        std::string chunk;
        ASSERT_TRUE(client.read_chunk(chunk));
        EXPECT_EQ(chunk, "part-0;");
    }
    ASSERT_TRUE(wait_until([&] { return streams.destroyed.load(); }));
    // The service calls `stop` exactly once for a viewer that leaves and never asks for another
    // part after it.
    EXPECT_EQ(streams.stop_calls, 1);
    EXPECT_FALSE(streams.next_after_stop);
    EXPECT_EQ(exchange(get_request("/")).status, 200);
}

TEST_F(http_service_test, a_post_is_answered_at_once_while_streams_run) {
    std::vector<std::unique_ptr<test_client>> viewers;
    for (int i = 0; i < 3; ++i) {
        // Three endless paced streams run while the POST is timed.
        viewers.push_back(std::make_unique<test_client>(port));
        viewers.back()->send(get_request("/stream"));
        viewers.back()->read_head();
    }
    auto started = clock_type::now();
    http_answer answer = exchange(post_request("/act", "application/json", "{}"));
    auto took = clock_type::now() - started;
    EXPECT_EQ(answer.status, 200);
    // The POST must be answered within 500 ms even with three streams running.
    EXPECT_LT(took, 500ms);
    for (auto& viewer : viewers) { // every stream still flows
        std::string chunk;
        EXPECT_TRUE(viewer->read_chunk(chunk));
    }
}

TEST_F(http_service_test, stalled_clients_are_cut_after_the_connection_timeout) {
    // The viewer never reads, so 1 MB parts fill the socket buffers and the service cannot send.
    test_client viewer(port); // asks for a stream and never reads it
    viewer.send(get_request("/big-stream"));
    test_client half(port); // sends half a request and waits
    // The head is cut off in the middle of a header name and never finished.
    half.send("POST /act HTTP/1.1\r\nHost: test\r\nContent-Le");
    auto started = clock_type::now();
    ASSERT_TRUE(wait_until([&] { return streams.next_calls >= 1; }));
    std::this_thread::sleep_for(1s);
    // The first part is still waiting to go out, so the source must not be asked for a second one.
    EXPECT_EQ(streams.next_calls, 1) << "no further part while the first one waits unsent";
    // Others are served meanwhile.
    EXPECT_EQ(exchange(post_request("/act", "application/json", "{}")).status, 200);
    // Generous bounds; the timing checks below require the cuts to come between 15 s and 30 s
    // after the stalled requests.
    EXPECT_TRUE(half.closed_within(40s));
    ASSERT_TRUE(wait_until([&] { return streams.destroyed.load(); }, 40s));
    auto took = clock_type::now() - started;
    // The cut viewer's source is stopped once and destroyed.
    EXPECT_EQ(streams.stop_calls, 1);
    EXPECT_GE(took, 15s);
    EXPECT_LE(took, 30s);
}

TEST_F(http_service_test, viewers_that_stop_reading_hold_the_others_back_only_for_a_moment) {
    // The stalled viewers' first parts never leave; parts of all streams take
    // turns to go out, and a turn that is not over in a moment ends anyway.
    std::vector<std::unique_ptr<test_client>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<test_client>(port));
        stalled.back()->send(get_request("/big-stream"));
    }
    // Each of the four stalled streams has produced its first part.
    ASSERT_TRUE(wait_until([&] { return streams.next_calls >= 4; }));
    test_client viewer(port);
    viewer.send(get_request("/stream"));
    EXPECT_EQ(viewer.read_head().status, 200);
    // Twenty parts of the paced stream must each arrive within `read_chunk`'s 5 s default while
    // the four stalled viewers hold their turns.
    for (int i = 0; i < 20; ++i) {
        std::string chunk;
        ASSERT_TRUE(viewer.read_chunk(chunk)) << "part " << i;
    }
}

// ---- multipart uploads ---------------------------------------------------

std::string random_bytes(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, and each byte is the low eight bits of one
    // output.
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(generator() & 0xff);
    // Lines and dashes that look like a boundary but are not.
    const std::string look_alike = "\r\n--BoUnDaRy7\r\n--";
    // Copies go in at 1000, 101000, 201000 and so on, while they fit. A 300-byte buffer gets none.
    for (std::size_t at = 1000; at + look_alike.size() < size; at += 100000) data.replace(at, look_alike.size(), look_alike);
    return data;
}

const std::string BOUNDARY = "BoUnDaRy7Q";

// Each part ends with CRLF, which belongs to the delimiter that follows it.
std::string file_part(const std::string& field, const std::string& filename, const std::string& content) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// No filename, so the part is a text field rather than a file.
std::string text_part(const std::string& field, const std::string& value) {
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
}

// The closing delimiter, with "--" after the boundary.
std::string form_end() {
    return "--" + BOUNDARY + "--\r\n";
}

std::string form_type() {
    return "multipart/form-data; boundary=" + BOUNDARY;
}

TEST_F(http_service_test, streams_each_file_part_into_its_own_sink_byte_for_byte) {
    // 3 MB plus 17 bytes is not a multiple of any round block size, and the look-alike lines occur
    // about thirty times.
    std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
    std::string small = random_bytes(300, 2);
    std::string body = text_part("note", std::string(5000, 'n')) + file_part("file", "lecture notes.pdf", big) +
                       file_part("file", "b.bin", small) + form_end();
    test_client client(port);
    std::string request = post_request("/upload", form_type(), body);
    // Writes of 7919 bytes land at odd offsets, so boundaries and part headers arrive split across
    // reads.
    for (std::size_t at = 0; at < request.size(); at += 7919) // in many small writes
        client.send(std::string_view(request).substr(at, 7919));
    http_answer answer = client.read_answer(20s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"status": "success"})");
    std::lock_guard guard(uploads.lock);
    // Two file parts open two sinks, while the 5000-byte text part opens none.
    EXPECT_EQ(uploads.opened, 2); // one sink per file part, however many pieces
    EXPECT_GT(uploads.writes, 2);
    // The whole content is compared inside EXPECT_TRUE, and the size check on the next line
    // reports a mismatch without printing megabytes.
    EXPECT_TRUE(uploads.contents["file/lecture notes.pdf"] == big);
    EXPECT_EQ(uploads.contents["file/lecture notes.pdf"].size(), big.size());
    EXPECT_TRUE(uploads.contents["file/b.bin"] == small);
    EXPECT_EQ(uploads.seen_files, (std::vector<std::string>{"file/lecture notes.pdf[sink]", "file/b.bin[sink]"}));
    EXPECT_FALSE(uploads.handler_saw_failure);
}

TEST_F(http_service_test, a_refusing_gate_answers_before_any_sink_is_opened) {
    std::string body = file_part("file", "a.txt", "content") + form_end();
    // The gate refuses from the query alone, and the refusal uses the JSON error body.
    http_answer answer = exchange(post_request("/upload?refuse=1", form_type(), body));
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, R"({"status": "error"})");
    // Also when the client waits for permission before sending its body.
    test_client client(port);
    // With "Expect: 100-continue" and no body sent, the gate's 403 must come instead of 100.
    client.send("POST /upload?refuse=1 HTTP/1.1\r\nHost: test\r\nContent-Type: " + form_type() +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.read_head().status, 403);
    std::lock_guard guard(uploads.lock);
    // No sink was opened and no handler ran in either case.
    EXPECT_EQ(uploads.opened, 0);
    EXPECT_EQ(uploads.handled, 0);
}

TEST_F(http_service_test, a_body_that_cannot_be_read_whole_reaches_the_handler_as_failed) {
    struct form_case {
        std::string name;
        std::string content_type;
        std::string body;
        std::size_t sink_capacity;
    };
    const std::string good = file_part("file", "a.bin", random_bytes(100000, 3));
    const form_case cases[] = {
        {"no boundary", "multipart/form-data", good + form_end(), SIZE_MAX},
        {"boundary never ends", form_type(), good, SIZE_MAX},
        {"sink fails mid-part", form_type(), good + form_end(), 50000},
        {"opener refuses", form_type(), file_part("file", "refused.bin", "x") + form_end(), SIZE_MAX},
        {"too many file parts", form_type(), [] {
             std::string many;
             for (int i = 0; i < 100; ++i) many += file_part("file", std::to_string(i) + ".txt", "x");
             return many + form_end();
         }(), SIZE_MAX},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before sending, because the opener passes this value to each sink it makes.
        sink_capacity = c.sink_capacity;
        {
            // The log is shared by every case, so it is cleared before each one.
            std::lock_guard guard(uploads.lock);
            uploads.contents.clear();
            uploads.opened = uploads.writes = uploads.destroyed = uploads.handled = 0;
            uploads.seen_files.clear();
            uploads.handler_saw_failure = false;
        }
        test_client client(port);
        client.send(post_request("/upload", c.content_type, c.body));
        http_answer answer = client.read_answer();
        // The handler answers 500 because it sees `body_failed`.
        EXPECT_EQ(answer.status, 500);
        // The rest of the body was consumed: the connection serves on.
        client.send(get_request("/"));
        EXPECT_EQ(client.read_answer().status, 200);
        std::lock_guard guard(uploads.lock);
        EXPECT_EQ(uploads.handled, 1);
        EXPECT_TRUE(uploads.handler_saw_failure);
    }
}

TEST_F(http_service_test, an_empty_file_and_a_repeated_file_name_each_get_their_own_part) {
    // An empty file still opens a sink. Two parts with the same name open separate sinks that
    // share one log key, so their contents join as "onetwo".
    std::string body = file_part("file", "empty.txt", "") + file_part("file", "same.txt", "one") +
                       file_part("file", "same.txt", "two") + form_end();
    http_answer answer = exchange(post_request("/upload", form_type(), body));
    EXPECT_EQ(answer.status, 200);
    std::lock_guard guard(uploads.lock);
    EXPECT_EQ(uploads.seen_files,
              (std::vector<std::string>{"file/empty.txt[sink]", "file/same.txt[sink]", "file/same.txt[sink]"}));
    EXPECT_EQ(uploads.opened, 3);
    EXPECT_EQ(uploads.contents["file/same.txt"], "onetwo");
}

TEST_F(http_service_test, a_text_field_and_a_file_field_without_filename_are_not_files) {
    // A field named "file" without a filename is treated as text, so no sink opens and the handler
    // lists no files.
    std::string body = text_part("file", "plain text, no filename") + form_end();
    http_answer answer = exchange(post_request("/upload", form_type(), body));
    EXPECT_EQ(answer.status, 200);
    std::lock_guard guard(uploads.lock);
    EXPECT_TRUE(uploads.seen_files.empty());
    EXPECT_EQ(uploads.opened, 0);
}

TEST_F(http_service_test, what_file_sinks_hold_counts_against_the_budget) {
    // Each sink reports half the budget, so two open sinks at once exceed it.
    sink_memory = BODY_MEMORY_BUDGET / 2;
    const std::string request =
        post_request("/upload", form_type(), file_part("file", "held.bin", random_bytes(1000000, 5)) + form_end());
    // One upload holds its sink, its body not yet finished...
    test_client first(port);
    // Half the request leaves the first upload's sink open and its body unfinished.
    first.send(request.substr(0, request.size() / 2));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(uploads.lock);
        return uploads.writes > 0;
    }));
    // ...so a second one's sink finds no room: its form is refused.
    EXPECT_EQ(exchange(request).status, 500);
    {
        std::lock_guard guard(uploads.lock);
        EXPECT_TRUE(uploads.handler_saw_failure);
        EXPECT_EQ(uploads.opened, 2);
        EXPECT_EQ(uploads.destroyed, 1) << "the refused sink is closed at once";
    }
    // The first finishes whole, and gives its room back.
    first.send(request.substr(request.size() / 2));
    EXPECT_EQ(first.read_answer().status, 200);
    EXPECT_TRUE(wait_until([&] { return exchange(request).status == 200; }));
}

TEST_F(http_service_test, a_client_that_leaves_mid_upload_never_reaches_the_handler) {
    std::string body = file_part("file", "half.bin", random_bytes(1000000, 4)) + form_end();
    std::string request = post_request("/upload", form_type(), body);
    {
        // The client leaves its scope after the first write, dropping the connection in the middle
        // of the file.
        test_client client(port);
        client.send(request.substr(0, request.size() / 2));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard guard(uploads.lock);
            return uploads.writes > 0;
        }));
    }
    // The abandoned sink is destroyed on a service thread, so the test waits for it.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(uploads.lock);
        return uploads.destroyed == 1;
    }));
    std::lock_guard guard(uploads.lock);
    EXPECT_EQ(uploads.opened, 1);
    // One sink was opened, and the handler never ran.
    EXPECT_EQ(uploads.handled, 0);
}

// ---- listening -----------------------------------------------------------

TEST_F(http_service_test, a_second_service_on_the_same_port_fails_with_a_precise_message) {
    app second;
    // `start` on a bound port must throw with the address, the port and the reason in this exact
    // wording.
    try {
        second.start("127.0.0.1", port);
        FAIL() << "the second service bound a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("cannot listen on 127.0.0.1:" + std::to_string(port) + ": address in use").c_str());
    }
    // The first service still answers after the failed start.
    EXPECT_EQ(exchange(get_request("/")).status, 200); // the first serves on
}

TEST(http_listen, names_an_address_that_is_not_ipv4) {
    app service;
    // A name that is not an IPv4 address makes `start` throw `std::runtime_error`.
    EXPECT_THROW(service.start("not-an-address", 0), std::runtime_error);
}

} // namespace
} // namespace quillmere
