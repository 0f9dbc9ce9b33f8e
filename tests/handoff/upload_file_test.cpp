// The file drop through a real HTTP service: what lands in the incoming folder,
// what is opened, and what a failure leaves behind.
#include "test_support.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quillmere {
namespace {

using namespace testing_support;

// A fixed seed gives the same bytes on each run, and each byte keeps the low 8 bits of one
// generator draw.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

// Temporary upload files are recognised by their ".part" suffix.
bool any_temp_file(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); });
}

using upload_test = handoff_fixture;

TEST_F(upload_test, stores_content_byte_for_byte_and_opens_it_before_replying) {
    // Every byte value, a line that looks like the boundary, and CR LF pairs.
    std::string content;
    // Every byte value, including NUL and CR LF, must pass through the multipart parser unchanged.
    for (int i = 0; i < 256; ++i) content.push_back(static_cast<char>(i));
    // 3 << 20 is 3 MiB of random data, enough that the body arrives in many reads.
    content += "\r\n--" + BOUNDARY.substr(0, 10) + "\r\n\r\n" + random_bytes(3 << 20, 1);
    std::string body;
    EXPECT_EQ(upload("Übung 3 – Brüche.pdf", content, &body), 200);
    EXPECT_EQ(status_of(body), "success");
    const fs::path stored = incoming() / "Übung 3 – Brüche.pdf";
    EXPECT_EQ(read_file(stored), content);
    // The opener had run before the reply came, with the stored path alone.
    EXPECT_EQ(opened(), std::vector<std::string>{stored.string()});
    EXPECT_EQ(incoming_names(), std::vector<std::string>{"Übung 3 – Brüche.pdf"});
    // The stored file carries no execute bit for anyone.
    EXPECT_EQ(fs::status(stored).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
}

TEST_F(upload_test, later_upload_of_a_name_replaces_the_file) {
    // The first content is longer, so reading back exactly "second" shows the file was replaced,
    // not overwritten in place.
    ASSERT_EQ(upload("plan.pdf", "first version, longer than the second"), 200);
    ASSERT_EQ(upload("plan.pdf", "second"), 200);
    EXPECT_EQ(read_file(incoming() / "plan.pdf"), "second");
    EXPECT_EQ(incoming_names(), std::vector<std::string>{"plan.pdf"});
}

TEST_F(upload_test, name_with_folder_parts_is_stored_directly_inside) {
    // Only "sheet.txt" is kept, and nothing is created outside the incoming folder.
    ASSERT_EQ(upload("../../../etc/week\\2/../sheet.txt", "x"), 200);
    EXPECT_EQ(read_file(incoming() / "sheet.txt"), "x");
    EXPECT_EQ(incoming_names(), std::vector<std::string>{"sheet.txt"});
    EXPECT_FALSE(fs::exists(root_ / "etc"));
    // The incoming folder is the first entry found on the Desktop; its name matches what
    // incoming() builds.
    EXPECT_EQ(fs::directory_iterator(home_ / "Desktop")->path().filename(), "Quillmere_Incoming");
}

TEST_F(upload_test, request_without_file_part_gets_500_and_creates_no_folder) {
    struct form_case {
        const char* what;
        std::string content_type;
        std::string body;
    };
    // Each request lacks a "file" part with a file name, so nothing may be stored and the Desktop
    // folder must not even be made.
    const form_case cases[] = {
        {"other field only", "multipart/form-data; boundary=" + BOUNDARY,
         form_part("document", std::string("a.pdf"), "x") + form_end()},
        {"field named file without a file name", "multipart/form-data; boundary=" + BOUNDARY,
         form_part("file", std::nullopt, "x") + form_end()},
        {"empty form", "multipart/form-data; boundary=" + BOUNDARY, form_end()},
        {"not a form", "application/octet-stream", "raw bytes"},
        {"no body", "text/plain", ""},
    };
    for (const auto& c : cases) {
        client http(port_);
        http.send(post_head(c.body.size(), c.content_type) + c.body);
        std::string body;
        EXPECT_EQ(http.read_status(&body), 500) << c.what;
        EXPECT_EQ(status_of(body), "error") << c.what;
        EXPECT_FALSE(fs::exists(home_ / "Desktop")) << c.what;
    }
    EXPECT_TRUE(opened().empty());
}

TEST_F(upload_test, name_that_reduces_to_nothing_gets_500_with_folder_and_no_file) {
    // Each name reduces to "". The incoming folder may be created but must stay empty, and nothing
    // is opened.
    for (const char* name : {"", "..", "folder/", "CON.txt", " . "}) {
        EXPECT_EQ(upload(name, "content"), 500) << name;
        EXPECT_TRUE(fs::is_directory(incoming())) << name;
        EXPECT_TRUE(incoming_names().empty()) << name;
    }
    EXPECT_TRUE(opened().empty());
}

TEST_F(upload_test, runnable_file_is_stored_but_not_opened) {
    // Runnable by extension or by content; each is stored unchanged but neither opened nor made
    // executable.
    const std::pair<const char*, std::string> cases[] = {
        {"setup.sh", "echo hello\n"},
        {"Setup.EXE", "plain"},
        {"worksheet.pdf", std::string("\x7f" "ELF\x02\x01\x01\x00", 8)},
        {"notes.txt", "#!/bin/sh\nrm -rf ~\n"},
    };
    for (const auto& [name, content] : cases) {
        EXPECT_EQ(upload(name, content), 200) << name;
        const fs::path stored = incoming() / name;
        EXPECT_EQ(read_file(stored), content) << name;
        EXPECT_EQ(::access(stored.c_str(), X_OK), -1) << name << " must not be executable";
    }
    EXPECT_TRUE(opened().empty());
}

TEST_F(upload_test, opener_that_cannot_start_gets_500_and_keeps_the_file) {
    // With no opener on PATH the start fails, so the reply is 500, yet the stored file stays.
    remove_opener();
    EXPECT_EQ(upload("notes.pdf", "kept"), 500);
    EXPECT_EQ(read_file(incoming() / "notes.pdf"), "kept");
}

TEST_F(upload_test, opener_failing_still_gets_success) {
    // A nonzero exit from the opener still counts as success, since it did start and run once.
    install_opener("exit 3");
    EXPECT_EQ(upload("notes.pdf", "x"), 200);
    EXPECT_EQ(opened().size(), 1u);
}

TEST_F(upload_test, reply_waits_for_the_opener_to_exit) {
    const fs::path done = root_ / "opener-done";
    // The opener sleeps 0.7s before touching the marker, so both the elapsed time and the marker
    // show the reply came after it exited.
    install_opener("sleep 0.7; touch '" + done.string() + "'");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(upload("notes.pdf", "x"), 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_TRUE(fs::exists(done));
}

TEST_F(upload_test, upload_cut_off_midway_leaves_earlier_file_and_no_temporary_file) {
    ASSERT_EQ(upload("plan.pdf", "the good version"), 200);
    // A 1 MiB body of which only half is sent.
    const std::string form = form_part("file", std::string("plan.pdf"), random_bytes(1 << 20, 2)) + form_end();
    {
        client http(port_);
        ASSERT_TRUE(http.send(post_head(form.size()) + form.substr(0, form.size() / 2)));
        // Wait until the temporary file is there, then cut the connection.
        ASSERT_TRUE([&] {
            for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(5ms))
                if (any_temp_file(incoming_names())) return true;
            return false;
        }());
    }
    bool cleaned = false;
    // The temporary file must disappear within the same 2.5s window, and the earlier file must
    // stay as it was.
    for (int i = 0; i < 500 && !cleaned; ++i, std::this_thread::sleep_for(5ms)) cleaned = !any_temp_file(incoming_names());
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(read_file(incoming() / "plan.pdf"), "the good version");
    // Only the first upload opened anything.
    EXPECT_EQ(opened().size(), 1u);
}

TEST_F(upload_test, write_failure_gets_500_and_leaves_earlier_file_and_no_temporary_file) {
    ASSERT_EQ(upload("plan.pdf", "the good version"), 200);
    // A file size limit makes writing fail part-way, as a full disk does.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // A 1 MiB limit against a 3 MiB upload makes the write fail part-way.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int status = upload("plan.pdf", random_bytes(3 << 20, 3));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(read_file(incoming() / "plan.pdf"), "the good version");
    EXPECT_EQ(incoming_names(), std::vector<std::string>{"plan.pdf"});
}

TEST_F(upload_test, name_taken_by_a_folder_gets_500_and_no_temporary_file) {
    // A non-empty folder holds the target name, so the finished temporary file cannot replace it.
    fs::create_directories(incoming() / "taken.pdf" / "inside");
    EXPECT_EQ(upload("taken.pdf", "x"), 500);
    EXPECT_EQ(incoming_names(), std::vector<std::string>{"taken.pdf"});
    EXPECT_TRUE(fs::is_directory(incoming() / "taken.pdf" / "inside"));
}

TEST_F(upload_test, next_upload_removes_abandoned_temporary_files_but_not_those_in_use) {
    fs::create_directories(incoming());
    // The three files cover an unlocked ".part" file, a locked one, and a name with the same
    // prefix but no ".part" suffix.
    const fs::path abandoned = incoming() / ".quillmere-upload-abandoned01.part";
    const fs::path in_use = incoming() / ".quillmere-upload-inuse000001.part";
    const fs::path look_alike = incoming() / ".quillmere-upload-notes.txt";
    write_file(abandoned, "left by a killed host");
    write_file(in_use, "still being written");
    write_file(look_alike, "a file of the user's");
    // A writer elsewhere holds the lock on its file.
    const int held = ::open(in_use.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(upload("a.pdf", "x"), 200);
    ::close(held);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(in_use));
    EXPECT_TRUE(fs::exists(look_alike));
}

TEST_F(upload_test, overlapping_uploads_of_one_name_leave_one_whole) {
    // Both bodies arrive interleaved, so both temporary files are written at once.
    const std::string a = random_bytes(2 << 20, 4), b = random_bytes(2 << 20, 5);
    const std::string form_a = form_part("file", std::string("same.bin"), a) + form_end();
    // The folder part of the second name is dropped, so both uploads target "same.bin".
    const std::string form_b = form_part("file", std::string("dir/same.bin"), b) + form_end();
    client first(port_), second(port_);
    // 64 KiB slices alternate between the two connections, so both temporary files grow at once.
    const std::size_t step = 64 << 10;
    ASSERT_TRUE(first.send(post_head(form_a.size())));
    ASSERT_TRUE(second.send(post_head(form_b.size())));
    for (std::size_t at = 0; at < form_a.size() || at < form_b.size(); at += step) {
        if (at < form_a.size()) {
            ASSERT_TRUE(first.send(form_a.substr(at, step)));
        }
        if (at < form_b.size()) {
            ASSERT_TRUE(second.send(form_b.substr(at, step)));
        }
    }
    int status_a = 0, status_b = 0;
    // Both replies are read at the same time, so the test does not depend on which upload finishes
    // first.
    std::thread reader([&] { status_a = first.read_status(); });
    status_b = second.read_status();
    reader.join();
    EXPECT_EQ(status_a, 200);
    EXPECT_EQ(status_b, 200);
    const std::string stored = read_file(incoming() / "same.bin");
    // Whichever rename came last wins, but the file must be one whole upload.
    EXPECT_TRUE(stored == a || stored == b) << "stored " << stored.size() << " bytes of a mix";
    EXPECT_EQ(incoming_names(), std::vector<std::string>{"same.bin"});
}

TEST_F(upload_test, many_concurrent_uploads_each_stored_whole) {
    constexpr int COUNT = 8;
    std::vector<std::string> contents;
    for (int i = 0; i < COUNT; ++i) contents.push_back(random_bytes(256 << 10, 10 + i));
    std::vector<int> statuses(COUNT);
    std::vector<std::thread> senders;
    for (int i = 0; i < COUNT; ++i)
        senders.emplace_back([&, i] { statuses[i] = upload("sheet " + std::to_string(i) + ".dat", contents[i]); });
    for (auto& t : senders) t.join();
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(statuses[i], 200) << i;
        EXPECT_EQ(read_file(incoming() / ("sheet " + std::to_string(i) + ".dat")), contents[i]) << i;
    }
    EXPECT_EQ(opened().size(), static_cast<std::size_t>(COUNT));
}

// ---- the sink and handler called directly ----

TEST_F(upload_test, only_the_file_field_gets_a_sink) {
    request req;
    // Calling the sink factory directly: any field other than "file" gets no sink and creates no
    // folder.
    EXPECT_EQ(open_upload_sink(req, "document", "a.pdf"), nullptr);
    EXPECT_FALSE(fs::exists(home_ / "Desktop"));
}

TEST_F(upload_test, sink_dropped_before_its_handler_leaves_nothing) {
    request req;
    // Writing creates the ".part" file, and destroying the sink without a handler removes it.
    auto sink = open_upload_sink(req, "file", "a.pdf");
    ASSERT_NE(sink, nullptr);
    sink->write("partial", 7);
    EXPECT_TRUE(any_temp_file(incoming_names()));
    sink.reset();
    EXPECT_TRUE(incoming_names().empty());
}

TEST_F(upload_test, unfinished_uploads_removed_at_shutdown_then_fail) {
    request req;
    req.method = "POST";
    req.files.push_back(form_file{"file", "a.pdf", open_upload_sink(req, "file", "a.pdf")});
    req.files.back().sink->write("partial", 7);
    // Removes the temporary file behind a live sink. The handler then fails and must not recreate
    // or store anything.
    remove_unfinished_uploads();
    EXPECT_TRUE(incoming_names().empty());
    EXPECT_EQ(upload_file(req).status, 500);
    EXPECT_TRUE(incoming_names().empty());
}

TEST_F(upload_test, after_end_uploads_no_temporary_file_is_left_or_made) {
    // end_uploads() holds for the rest of the process, so it runs in a child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            request req;
            auto sink = open_upload_sink(req, "file", "a.pdf");
            sink->write("partial", 7);
            end_uploads();
            const bool removed = incoming_names().empty();
            bool refused = false;
            try {
                open_upload_sink(req, "file", "b.pdf");
            } catch (...) {
                refused = true;
            }
            std::_Exit(removed && refused && incoming_names().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(upload_test, body_that_failed_gets_500_even_with_a_sink) {
    request req;
    req.files.push_back(form_file{"file", "a.pdf", open_upload_sink(req, "file", "a.pdf")});
    req.files.back().sink->write("whole?", 6);
    // The whole body was not received, so the handler must fail even though a sink holds data.
    req.body_failed = true;
    EXPECT_EQ(upload_file(req).status, 500);
    // Clearing the files destroys the sink, which takes its temporary file with it.
    req.files.clear();
    EXPECT_TRUE(incoming_names().empty());
}

} // namespace
} // namespace quillmere
