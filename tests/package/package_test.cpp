// The Debian package as a board computer gets it: unpacked into a scratch
// root by the fixture test "package_build" (dpkg-deb -x, nothing installed),
// its files checked where the desktop looks for them, its control file
// checked for the runtime needs, and the unpacked program started.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;
namespace e2e = quillmere::e2e;

namespace {

const fs::path out_dir = QM_PACKAGE_OUT;
// root holds the unpacked file tree and control_dir the package's control files; the paths below
// are relative to root.
const fs::path root = out_dir / "root";
const fs::path control_dir = out_dir / "control";

const fs::path program = "usr/bin/quillmere_host";
const fs::path menu_entry = "usr/share/applications/quillmere-host.desktop";
const fs::path autostart_entry = "usr/share/quillmere-host/autostart/quillmere-host.desktop";
const fs::path man_page = "usr/share/man/man1/quillmere_host.1.gz";
const fs::path icon_svg = "usr/share/icons/hicolor/scalable/apps/quillmere-host.svg";
// The PNG icon sizes shipped, each keyed by its edge length in pixels, which must match the size
// in its folder name.
const std::map<int, fs::path> icon_pngs = {
    {48, "usr/share/icons/hicolor/48x48/apps/quillmere-host.png"},
    {128, "usr/share/icons/hicolor/128x128/apps/quillmere-host.png"},
};

struct command_result {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string output;
};

// Runs `command` through sh with stdout and stderr captured together.
command_result run(const std::string& command) {
    command_result result;
    // Appending 2>&1 folds stderr into the pipe, so output holds both streams in the order they
    // were written.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    // A failed popen leaves status at -1 and output empty.
    if (pipe == nullptr) return result;
    char buffer[4096];
    // Reads 4096-byte chunks until fread returns 0 at the end of the stream.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    int status = pclose(pipe);
    // A command that does not exit normally, for example one killed by a signal, keeps -1;
    // otherwise status is the exit code, from 0 to 255.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Single quotes stop sh from splitting or expanding spaces and other shell characters in the path.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string read_all(const fs::path& path) {
    // A file that cannot be opened gives an empty string, which then fails the callers' checks.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "Key: value" lines of a control file, or "Key=value" lines of the
// [Desktop Entry] group of a desktop entry.
std::map<std::string, std::string> fields(const std::string& text, char separator) {
    std::map<std::string, std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Skips blank lines, comments, and lines starting with a space, which are continuation
        // lines of a control field.
        if (line.empty() || line[0] == '#' || line[0] == ' ') continue;
        // Splits at the first separator only, so the value may hold more separators. One leading
        // space is dropped, and a later line with the same key replaces an earlier one.
        auto at = line.find(separator);
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        result[line.substr(0, at)] = value;
    }
    return result;
}

// The package names of a Depends field, without versions or alternatives' bars.
std::vector<std::string> package_names(const std::string& depends) {
    std::vector<std::string> names;
    std::string name;
    bool in_version = false;
    // A trailing comma is appended so the last name is pushed too. For example, "libc6 (>= 2.34),
    // a | b" gives libc6, a and b: the brackets and the text between them are skipped, and each
    // alternative is kept as its own name.
    for (char c : depends + ",") {
        if (c == '(') in_version = true;
        if (c == ')') in_version = false;
        if (in_version || c == ')') continue;
        if (c == ',' || c == '|' || c == ' ') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

} // namespace

TEST(package_files, land_where_the_desktop_looks_for_them) {
    std::vector<fs::path> expected = {program, menu_entry, autostart_entry, man_page, icon_svg};
    for (const auto& [size, path] : icon_pngs) expected.push_back(path);
    for (const fs::path& path : expected) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(fs::is_regular_file(root / path));
        if (fs::is_regular_file(root / path)) {
            EXPECT_GT(fs::file_size(root / path), 0u);
        }
    }
    auto perms = fs::status(root / program).permissions();
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << "every user must be able to run the program";
}

TEST(package_files, all_lie_under_usr_and_autostart_is_not_enabled) {
    // Anything outside /usr (a /usr/local prefix, a file in /etc/xdg/autostart
    // that would start the host for everybody at once) is a packaging fault.
    std::vector<std::string> top;
    // Any top-level entry besides usr, in any iterator order, makes the list differ from the
    // one-element expectation.
    for (const auto& entry : fs::directory_iterator(root)) top.push_back(entry.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"usr"});
    EXPECT_FALSE(fs::exists(root / "usr/local"));
}

TEST(package_files, the_program_is_stripped_and_has_no_build_tree_path) {
    // A stripped program has no symbol table section.
    command_result sections = run("readelf -S " + quoted(root / program));
    ASSERT_EQ(sections.status, 0) << sections.output;
    EXPECT_EQ(sections.output.find(".symtab"), std::string::npos);
    EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos);
    // readelf -d lists the dynamic section. RUNPATH does not contain RPATH as a substring, so both
    // tags are searched.
    command_result rpath = run("readelf -d " + quoted(root / program));
    ASSERT_EQ(rpath.status, 0) << rpath.output;
    EXPECT_EQ(rpath.output.find("RUNPATH"), std::string::npos) << rpath.output;
    EXPECT_EQ(rpath.output.find("RPATH"), std::string::npos) << rpath.output;
}

struct desktop_case {
    const char* name;
    fs::path path;
};

// gtest uses this to print the parameter in failure messages, showing the entry's path.
void PrintTo(const desktop_case& entry, std::ostream* out) { *out << entry.path; }

class desktop_entry : public testing::TestWithParam<desktop_case> {};

TEST_P(desktop_entry, is_valid_and_starts_the_installed_program_with_its_icon) {
    const fs::path file = root / GetParam().path;
    command_result check = run("desktop-file-validate " + quoted(file));
    EXPECT_EQ(check.status, 0) << check.output;
    // Empty output is required, so hints printed alongside a zero exit status still fail.
    EXPECT_EQ(check.output, "") << "warnings or hints";

    // operator[] on the map yields an empty string for a key the entry lacks, so a missing key
    // fails these comparisons.
    auto entry = fields(read_all(file), '=');
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["Name"], "Quillmere Board Host");
    EXPECT_EQ(entry["Terminal"], "false");
    // Exec names the program on PATH as installed: /usr/bin/<Exec>.
    EXPECT_EQ(entry["Exec"], "quillmere_host");
    // Joining Exec under usr/bin checks that it is a bare name resolving to a shipped file.
    EXPECT_TRUE(fs::is_regular_file(root / "usr/bin" / entry["Exec"]));
    // Icon names an icon of the hicolor theme in every size shipped.
    ASSERT_FALSE(entry["Icon"].empty());
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor/scalable/apps" / (entry["Icon"] + ".svg")));
    for (const auto& [size, path] : icon_pngs) {
        std::string dir = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor" / dir / "apps" / (entry["Icon"] + ".png")))
            << dir;
    }
    // An absent Hidden key reads as empty and passes.
    EXPECT_NE(entry["Hidden"], "true") << "a copied autostart entry must start the host";
}

INSTANTIATE_TEST_SUITE_P(entries, desktop_entry,
                         testing::Values(desktop_case{"menu", menu_entry}, desktop_case{"autostart", autostart_entry}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(package_files, menu_entry_is_in_the_education_menu) {
    auto entry = fields(read_all(root / menu_entry), '=');
    EXPECT_EQ(entry["Categories"], "Education;");
}

TEST(package_icons, pngs_have_their_folder_size_and_show_a_picture) {
    for (const auto& [size, path] : icon_pngs) {
        SCOPED_TRACE(path.string());
        std::string png = read_all(root / path);
        spng_ctx* ctx = spng_ctx_new(0);
        ASSERT_NE(ctx, nullptr);
        spng_set_png_buffer(ctx, png.data(), png.size());
        spng_ihdr ihdr{};
        ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
        // spng reads the header without decoding, so width and height are checked before any
        // pixels are produced.
        EXPECT_EQ(ihdr.width, static_cast<std::uint32_t>(size));
        EXPECT_EQ(ihdr.height, static_cast<std::uint32_t>(size));
        std::size_t length = 0;
        ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &length), 0);
        std::vector<unsigned char> pixels(length);
        ASSERT_EQ(spng_decode_image(ctx, pixels.data(), length, SPNG_FMT_RGBA8, 0), 0);
        spng_ctx_free(ctx);
        // Transparent corners, and a picture with dark and light parts.
        EXPECT_EQ(pixels[3], 0) << "top left corner";
        std::size_t opaque = 0, dark = 0, light = 0;
        for (std::size_t i = 0; i < length; i += 4) {
            // Only fully opaque pixels are counted; grey is the integer mean of red, green and
            // blue.
            if (pixels[i + 3] < 255) continue;
            ++opaque;
            int grey = (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
            if (grey < 96) ++dark;
            if (grey > 200) ++light;
        }
        std::size_t area = static_cast<std::size_t>(size) * size;
        // For the 48-pixel icon the area is 2304, so it needs more than 768 opaque pixels and more
        // than 230 each of dark and light ones.
        EXPECT_GT(opaque, area / 3);
        EXPECT_GT(dark, area / 10);
        EXPECT_GT(light, area / 10);
    }
    std::string svg = read_all(root / icon_svg);
    // Plain substring checks for the root element with the SVG namespace, a viewBox and a closing
    // tag, not a full parse.
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("viewBox="), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

TEST(package_man_page, renders_cleanly_and_tells_ports_folder_stopping_and_exit_status) {
    // A fixed width of 80 makes the rendered text, and so where long phrases fall, independent of
    // the terminal; man -l reads the given file instead of searching the manual path.
    command_result render = run("MANWIDTH=80 man --warnings -l " + quoted(root / man_page) + " 2>/dev/null");
    ASSERT_EQ(render.status, 0);
    command_result warnings = run("man --warnings -l " + quoted(root / man_page) + " >/dev/null");
    EXPECT_EQ(warnings.output, "") << "groff warnings";
    for (const char* needed : {"quillmere_host", "5555/TCP", "5556/UDP", "~/Desktop/Quillmere_Incoming", "Ctrl+C",
                               "SIGTERM", "EXIT STATUS", "/etc/xdg/autostart/",
                               "cannot listen on 0.0.0.0:5555: address in use"}) {
        EXPECT_NE(render.output.find(needed), std::string::npos) << needed;
    }
}

TEST(package_control, declares_the_shared_libraries_and_the_desktop_opener) {
    auto control = fields(read_all(control_dir / "control"), ':');
    EXPECT_EQ(control["Package"], "quillmere-host");
    command_result arch = run("dpkg --print-architecture");
    ASSERT_EQ(arch.status, 0);
    // dpkg prints the architecture followed by a line feed, which the control value lacks.
    EXPECT_EQ(control["Architecture"] + "\n", arch.output);
    EXPECT_FALSE(control["Version"].empty());
    EXPECT_FALSE(control["Maintainer"].empty());
    EXPECT_FALSE(control["Description"].empty());

    std::vector<std::string> depends = package_names(control["Depends"]);
    // Found by dpkg-shlibdeps from the program's shared libraries, plus the
    // opener of pages and files, which no library names.
    for (const char* needed : {"libc6", "libstdc++6", "libmicrohttpd12", "libx11-6", "libxtst6", "libxrandr2",
                               "libxext6", "libturbojpeg0", "libspng0", "xdg-utils"}) {
        // Names are matched whole, so a version or an alternative in Depends does not hide a
        // needed package.
        EXPECT_NE(std::find(depends.begin(), depends.end(), needed), depends.end())
            << needed << " missing from Depends: " << control["Depends"];
    }
    // A substring search, so www-browser may appear as one of several alternatives.
    EXPECT_NE(control["Recommends"].find("www-browser"), std::string::npos) << control["Recommends"];
}

TEST(package_program, the_unpacked_program_starts_and_serves_the_hub) {
    e2e::virtual_display display;
    e2e::host_options options;
    options.program = root / program;
    e2e::host_process host(display, options);
    ASSERT_FALSE(host.wait_exit(std::chrono::milliseconds(0))) << host.stderr_text();
    // The process runs the unpacked file, not the build tree's program.
    std::error_code error;
    // On Linux /proc/<pid>/exe links to the running executable, and canonical resolves the links
    // under root so the two paths name the same file. The error-code form of read_symlink returns
    // an empty path instead of throwing when the link cannot be read.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/exe", error), fs::canonical(root / program));

    e2e::http_response hub = e2e::http_get("/");
    EXPECT_EQ(hub.status, 200);
    EXPECT_NE(hub.headers["content-type"].find("text/html"), std::string::npos);
    EXPECT_NE(hub.body.find("<html"), std::string::npos);
    EXPECT_NE(hub.body.find("data:image/png;base64,"), std::string::npos) << "the hub shows its QR images";
    EXPECT_EQ(host.wait_opened(1), std::vector<std::string>{"http://127.0.0.1:5555"});
}
