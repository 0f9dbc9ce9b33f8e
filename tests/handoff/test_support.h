// A private HOME, a PATH whose "xdg-open" records its argument, a real `app`
// with the hand-off routes on an ephemeral port, and a small HTTP client.
#pragma once

#include "handoff/connect.h"
#include "handoff/upload_file.h"
#include "platform/launch.h"
#include "platform/http.h"
#include "tests/support/tcp_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "status" member of a status reply's body, or "" when it is no such reply.
inline std::string status_of(const std::string& body) {
    // With exceptions off, bad JSON parses to a value that is not an object. The body must be an
    // object with exactly one member, "status", holding a string.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || json.size() != 1 || !json.contains("status") || !json["status"].is_string()) return "";
    return json["status"].get<std::string>();
}

// A file that cannot be opened yields an empty string.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Truncates any earlier content.
inline void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// An HTTP exchange on one TCP connection to 127.0.0.1.
class client {
public:
    explicit client(int port) : connection_(port, 10s) {}

    bool send(const std::string& bytes) { return connection_.send_all(bytes); }
    // Everything until the peer closes; the status code of the response, 0 if none.
    int read_status(std::string* body = nullptr) {
        const std::string all = connection_.read_to_end();
        // Text that is not an HTTP/1.x response counts as no response at all.
        if (!all.starts_with("HTTP/1.")) return 0;
        if (body != nullptr) {
            const auto end = all.find("\r\n\r\n");
            *body = end == std::string::npos ? "" : all.substr(end + 4);
        }
        // Offset 9 skips "HTTP/1.x ", so "HTTP/1.1 200 OK" gives 200.
        return std::atoi(all.c_str() + 9);
    }
    void close() { connection_.close(); }

private:
    test_support::tcp_connection connection_;
};

// The upload tests put a prefix of this boundary into file content to show that content never ends
// a part early.
inline const std::string BOUNDARY = "----qmTestBoundary7MA4YWxkTrZu0gW";

// One multipart/form-data part.
inline std::string form_part(const std::string& field, const std::optional<std::string>& filename,
                             const std::string& content) {
    // Builds the part headers, with a filename parameter only when one is given. The content is
    // not escaped, so names containing '"' cannot be sent this way.
    std::string part = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (filename) part += "; filename=\"" + *filename + "\"";
    part += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return part;
}

inline std::string form_end() { return "--" + BOUNDARY + "--\r\n"; }

// Connection: close makes the server end the exchange, which read_to_end relies on.
inline std::string post_head(std::size_t body_size, const std::string& content_type =
                                                        "multipart/form-data; boundary=" + BOUNDARY) {
    return "POST /upload-file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

// The routes under test on an ephemeral port, with HOME and PATH of their own.
class handoff_fixture : public ::testing::Test {
protected:
    // A fresh temporary root holds the private HOME, the tools folder on PATH, and the record file
    // the fake opener appends to.
    void SetUp() override {
        char pattern[] = "/tmp/qm-handoff-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        tools_ = root_ / "bin";
        record_ = root_ / "opened";
        fs::create_directories(home_);
        fs::create_directories(tools_);
        // The real values are saved so that TearDown can restore them for later tests.
        saved_home_ = getenv_or_empty("HOME");
        saved_path_ = getenv_or_empty("PATH");
        ::setenv("HOME", home_.c_str(), 1);
        // Only the fake opener is on the search path; its script finds the rest.
        ::setenv("PATH", tools_.c_str(), 1);
        // An empty tail gives an opener that only records its argument.
        install_opener("");
        // Upload bodies stream into sinks from open_upload_sink; /connect needs none.
        service_.add_route(route{"/upload-file", {"POST"}, upload_file, {}, open_upload_sink});
        service_.add_route(route{"/connect", {"GET"}, connect, {}, {}});
        // Port 0 lets the system choose a free port, and start returns it.
        port_ = service_.start("127.0.0.1", 0);
    }

    void TearDown() override {
        // The service stops first so no handler still uses HOME, PATH or the folder while they are
        // restored and removed.
        service_.stop();
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing during teardown.
        fs::remove_all(root_, ec);
    }

    static std::string getenv_or_empty(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? value : "";
    }

    // The fake opener records its argument, then runs `tail`.
    void install_opener(const std::string& tail) {
        const fs::path script = tools_ / "xdg-open";
        // The script sets its own PATH because the test PATH holds only the tools folder. It
        // appends "$1" as one line, and the record path is single-quoted.
        write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$1\" >> '" + record_.string() + "'\n" + tail + "\n");
        fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    void remove_opener() { fs::remove(tools_ / "xdg-open"); }

    // A record file that does not exist yet yields no lines.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Polls every 5ms for up to 5s and returns whatever is recorded then, so callers still check
    // the size.
    std::vector<std::string> wait_opened(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (opened().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return opened();
    }

    fs::path incoming() const { return home_ / "Desktop" / "Quillmere_Incoming"; }

    // Names in the incoming folder, temporary files included.
    std::vector<std::string> incoming_names() const {
        // A missing folder yields an empty list. Names are sorted so they compare directly with
        // expected vectors.
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(incoming(), ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Sends one form with a single "file" part carrying the given file name.
    int upload(const std::string& filename, const std::string& content, std::string* body = nullptr) {
        return post_form(form_part("file", filename, content) + form_end(), body);
    }

    int post_form(const std::string& form, std::string* body = nullptr) {
        // Each request uses a new connection and returns 0 if no HTTP response arrives.
        client c(port_);
        c.send(post_head(form.size()) + form);
        return c.read_status(body);
    }

    int get(const std::string& target, std::string* body = nullptr) {
        client c(port_);
        c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return c.read_status(body);
    }

    fs::path root_, home_, tools_, record_;
    std::string saved_home_, saved_path_;
    app service_;
    int port_ = 0;
};

} // namespace quillmere::testing_support
