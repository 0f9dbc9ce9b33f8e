// The safe file-name reducer: whatever a client sends as a file name, the
// result is "" or a plain name for a file directly inside the incoming folder.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "input/pointer_commands.h" // is_valid_utf8
#include "platform/files.h"

using namespace quillmere;

namespace {

// Whether the UTF-8 text holds a C0 or C1 control character or DEL.
bool has_control(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are encoded C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_device_name(std::string_view name) {
    std::string base(name.substr(0, std::min(name.find('.'), name.size())));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
           base[3] <= '9';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view client(reinterpret_cast<const char*>(data), size);
    const std::string name = reduce_file_name(client);
    if (name.empty()) return 0;

    QM_FUZZ_CHECK(is_valid_utf8(name));
    QM_FUZZ_CHECK(name.size() <= 255);
    QM_FUZZ_CHECK(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    QM_FUZZ_CHECK(!has_control(name));
    QM_FUZZ_CHECK(name != "." && name != "..");
    QM_FUZZ_CHECK(name.front() != '.' && name.front() != ' ');
    QM_FUZZ_CHECK(name.back() != '.' && name.back() != ' ');
    QM_FUZZ_CHECK(!is_device_name(name));

    const std::filesystem::path folder = "/home/teacher/Desktop/Quillmere_Incoming";
    const std::filesystem::path stored = folder / name;
    QM_FUZZ_CHECK(stored.parent_path() == folder);
    QM_FUZZ_CHECK(stored.filename() == name);

    // A plain name is left as it is.
    QM_FUZZ_CHECK(reduce_file_name(name) == name);
    return 0;
}
