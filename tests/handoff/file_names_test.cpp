// The safe file-name reducer and the recognition of runnable files.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace quillmere {
namespace {

// "what" labels a failure, "client" is the name as a client sends it, and "expected" is the
// reduced name.
struct reduce_case {
    const char* what;
    std::string client;
    std::string expected;
};

class reduce_file_name_test : public ::testing::TestWithParam<reduce_case> {};

TEST_P(reduce_file_name_test, gives_plain_name) {
    EXPECT_EQ(reduce_file_name(GetParam().client), GetParam().expected) << GetParam().what;
}

// Only the text after the last '/' or '\' is kept. Dots and spaces are trimmed from both ends, and
// controls and Windows-forbidden characters are dropped. A device name, with or without
// extensions, gives "". Each bad UTF-8 byte becomes U+FFFD, and the result is capped at 255 bytes
// while keeping the extension when it fits.
INSTANTIATE_TEST_SUITE_P(
    cases, reduce_file_name_test,
    ::testing::Values(
        reduce_case{"plain", "notes.pdf", "notes.pdf"},
        reduce_case{"German letters and an en dash stay", "Übung 3 – Brüche.pdf", "Übung 3 – Brüche.pdf"},
        reduce_case{"Chinese stays", "数学.pdf", "数学.pdf"},
        reduce_case{"emoji stays", "plan 📐.png", "plan 📐.png"},
        reduce_case{"folder parts", "docs/week 1/plan.pdf", "plan.pdf"},
        reduce_case{"climbing out", "../../etc/passwd", "passwd"},
        reduce_case{"backslash folders", "C:\\Users\\t\\x.docx", "x.docx"},
        reduce_case{"mixed separators", "a\\b/c\\d.txt", "d.txt"},
        reduce_case{"absolute", "/home/x/.bashrc", "bashrc"},
        reduce_case{"drive letter without separator", "C:x.txt", "Cx.txt"},
        reduce_case{"trailing separator leaves nothing", "folder/", ""},
        reduce_case{"dot", ".", ""},
        reduce_case{"dot dot", "..", ""},
        reduce_case{"only dots and spaces", " .. . ", ""},
        reduce_case{"empty", "", ""},
        reduce_case{"trimmed both ends", "  . report.pdf .  ", "report.pdf"},
        reduce_case{"never a hidden temporary upload's name", ".quillmere-upload-abc.part", "quillmere-upload-abc.part"},
        reduce_case{"inner dots and spaces kept", "a . b..c.txt", "a . b..c.txt"},
        reduce_case{"C0 controls, DEL and NUL dropped", std::string("a\x01\tb\nc\x7f") + '\0' + "d.txt", "abcd.txt"},
        reduce_case{"C1 controls dropped", "a\xc2\x85" "b\xc2\x9f.txt", "ab.txt"},
        reduce_case{"characters Windows forbids dropped", "a<b>c:d\"e|f?g*h.txt", "abcdefgh.txt"},
        reduce_case{"only forbidden characters", "<>|?*", ""},
        reduce_case{"device name", "CON", ""},
        reduce_case{"device name lower case with extension", "nul.txt", ""},
        reduce_case{"device name with two extensions", "Com1.tar.gz", ""},
        reduce_case{"device name with blank before extension", "lpt9 .pdf", ""},
        reduce_case{"device name in a folder", "x/aux.doc", ""},
        reduce_case{"device names prn", "PrN", ""},
        reduce_case{"COM0 is no device", "COM0.txt", "COM0.txt"},
        reduce_case{"longer than a device name", "CONSOLE.txt", "CONSOLE.txt"},
        reduce_case{"device name inside", "my con.txt", "my con.txt"},
        reduce_case{"invalid byte replaced", "a\xff" "b.txt", "a\xef\xbf\xbd" "b.txt"},
        reduce_case{"cut sequence replaced once", "a\xe6\x95.txt", "a\xef\xbf\xbd.txt"},
        reduce_case{"overlong slash is no separator", "a\xc0\xaf" "b.txt", "a\xef\xbf\xbd\xef\xbf\xbd" "b.txt"},
        reduce_case{"surrogate replaced", "a\xed\xa0\x80.txt", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt"},
        reduce_case{"exactly 255 bytes kept", std::string(251, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
        reduce_case{"256 bytes cut keeping extension", std::string(252, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
        reduce_case{"no extension cut", std::string(300, 'b'), std::string(255, 'b')},
        reduce_case{"extension too long for the cap cut with the rest",
                    "a." + std::string(300, 'x'), "a." + std::string(253, 'x')},
        reduce_case{"device name left by the cap", "CON" + std::string(300, ' ') + "x", ""},
        reduce_case{"device name with extension left by the cap", "aux" + std::string(260, ' ') + "y.txt", ""}),
    [](const ::testing::TestParamInfo<reduce_case>& info) { return "case" + std::to_string(info.index); });

// Concatenates n copies of s; n ≤ 0 gives "".
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Checks only the shape of UTF-8: each lead byte gives a length of 1 to 4 and each following byte
// must be a continuation byte.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte pick the length. For example 0xE6 >> 4 == 14 gives 3
        // bytes. A continuation byte or 0xF8 and above gives 0 and fails.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the string also fails.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Padding of 0 to 3 bytes moves the 251-byte stem limit to every offset inside a 3-byte character.
// The cut must still drop whole characters and keep ".pdf".
TEST(reduce_file_name, cap_never_splits_a_character_and_keeps_the_extension) {
    // 3-byte characters: 84 of them make 252 bytes, so the cap falls inside one.
    for (int pad = 0; pad < 4; ++pad) {
        const std::string name = std::string(pad, 'p') + repeat("数", 100) + ".pdf";
        const std::string reduced = reduce_file_name(name);
        EXPECT_LE(reduced.size(), 255u) << pad;
        EXPECT_GT(reduced.size(), 250u) << pad;
        EXPECT_TRUE(reduced.ends_with(".pdf")) << pad;
        EXPECT_TRUE(valid_utf8(reduced)) << pad;
    }
    const std::string emoji = reduce_file_name(repeat("📐", 80) + ".png");
    // Each emoji is 4 bytes: 62 × 4 + 4 = 252 bytes fits, while 63 would need 256.
    EXPECT_EQ(emoji, repeat("📐", 62) + ".png");
}

TEST(reduce_file_name, result_is_always_a_plain_name) {
    // Separators, dot runs, mixed blanks and odd byte sequences, all of which must reduce to
    // something that names no other folder.
    const char* hostile[] = {"../", "..\\..\\", "/", "\\\\server\\share\\..", "./.", "a/../..", "\xc0\xae\xc0\xae/x",
                             "x/ ..", "x/. .", "\xe2\x80\xae" "fdp.exe"};
    for (const char* name : hostile) {
        const std::string reduced = reduce_file_name(name);
        EXPECT_EQ(reduced.find('/'), std::string::npos) << name;
        EXPECT_EQ(reduced.find('\\'), std::string::npos) << name;
        EXPECT_NE(reduced, ".");
        EXPECT_NE(reduced, "..");
        EXPECT_TRUE(valid_utf8(reduced)) << name;
    }
}

// ---- runnable files ----

class runnable_test : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the array must be writable. A failed ASSERT in SetUp
    // skips the test body.
    void SetUp() override {
        char pattern[] = "/tmp/qm-runnable-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The temporary stream is flushed and closed at the end of its statement, so the file is
    // complete before it is examined.
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(runnable_test, by_extension_in_any_case) {
    // Only the last extension counts, in any letter case: "a.sh.pdf" is not runnable and
    // "x.pdf.exe" is. A name with no dot, such as "sh", is not. Every file holds plain text, so
    // only the name decides.
    const std::pair<const char*, bool> cases[] = {
        {"install.sh", true},  {"tool.AppImage", true}, {"tool.appimage", true}, {"x.desktop", true},
        {"a.PY", true},        {"a.pl", true},          {"a.rb", true},          {"a.jar", true},
        {"a.deb", true},       {"a.rpm", true},         {"a.run", true},         {"a.bin", true},
        {"a.elf", true},       {"setup.EXE", true},     {"a.msi", true},         {"a.bat", true},
        {"a.cmd", true},       {"a.com", true},         {"a.scr", true},         {"a.ps1", true},
        {"a.vbs", true},       {"a.lnk", true},         {"a.app", true},         {"a.command", true},
        {"a.pkg", true},       {"a.dmg", true},         {"notes.pdf", false},    {"photo.JPG", false},
        {"slides.pptx", false}, {"readme", false},      {"archive.tar.gz", false}, {"sh", false},
        {"a.sh.pdf", false},   {"x.pdf.exe", true},
    };
    for (const auto& [name, runnable] : cases)
        EXPECT_EQ(is_runnable_file(write(name, "plain text\n")), runnable) << name;
}

TEST_F(runnable_test, by_content_whatever_the_name) {
    // Each file is named "renamed.pdf", so only the first bytes decide. Headers shorter than their
    // pattern, such as "#" or "M", do not count, and neither does "#!" after a leading space.
    const std::pair<std::string, bool> cases[] = {
        {std::string("\x7f" "ELF\x02\x01\x01", 7), true},
        {"MZ\x90\x00", true},
        {"#!/bin/sh\necho hi\n", true},
        {std::string("\xfe\xed\xfa\xce", 4), true},
        {std::string("\xfe\xed\xfa\xcf", 4), true},
        {std::string("\xce\xfa\xed\xfe", 4), true},
        {std::string("\xcf\xfa\xed\xfe", 4), true},
        {std::string("\xca\xfe\xba\xbe", 4), true},
        {"%PDF-1.7\n", false},
        {"#", false},
        {"", false},
        {"M", false},
        {" #!/bin/sh", false},
    };
    for (const auto& [content, runnable] : cases)
        EXPECT_EQ(is_runnable_file(write("renamed.pdf", content)), runnable) << testing::PrintToString(content);
}

// A file that cannot be read is treated as runnable.
TEST_F(runnable_test, unreadable_file_counts_as_runnable) {
    EXPECT_TRUE(is_runnable_file(dir_ / "missing.pdf"));
}

} // namespace
} // namespace quillmere
