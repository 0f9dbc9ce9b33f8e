// Address texts from outside (Host and Origin headers, forms) and how each
// system must read them: the same on every system, so the host trusts the
// same names everywhere. Shared by the Linux tests and the Windows check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::test_support {

using namespace std::string_literals;

struct ipv4_literal_case {
    std::string text;
    std::optional<std::uint32_t> value; // host byte order; nothing: not an address
};

inline const ipv4_literal_case IPV4_LITERAL_CASES[] = {
    {"192.168.1.20", 0xC0A80114u}, {"0.0.0.0", 0u},           {"255.255.255.255", 0xFFFFFFFFu},
    {"127.0.0.1", 0x7F000001u},    {"10.0.0.255", 0x0A0000FFu},
    // Not the strict dotted-decimal form.
    {"", std::nullopt},            {"256.1.1.1", std::nullopt}, {"1.2.3", std::nullopt},
    {"1.2.3.4.5", std::nullopt},   {"01.2.3.4", std::nullopt},  {"1.2.3.04", std::nullopt},
    {"1.2.3.4 ", std::nullopt},    {" 1.2.3.4", std::nullopt},  {"1.2.3.4\0"s, std::nullopt},
    {"1.2.3.4\0.5"s, std::nullopt}, {"0x1.2.3.4", std::nullopt}, {"1..2.3", std::nullopt},
    {"1.2.3.-4", std::nullopt},    {"+1.2.3.4", std::nullopt},  {"1.2.3.4.", std::nullopt},
    {"0001.2.3.4", std::nullopt},  {"16909060", std::nullopt},  {"1.2.3.1000", std::nullopt},
    {"localhost", std::nullopt},   {"1.2.3.4:80", std::nullopt},
};

struct ipv6_literal_case {
    std::string text;
    bool is_address;
};

inline const ipv6_literal_case IPV6_LITERAL_CASES[] = {
    {"::1", true},           {"fe80::1", true},         {"::ffff:10.0.0.1", true},
    {"2001:db8::a:b:c", true}, {"::", true},
    {"", false},             {"[::1]", false},          {"fe80::1%2", false},
    {"fe80::1%eth0", false}, {"1.2.3.4", false},        {"::1\0"s, false},
    {"gggg::1", false},      {"1:2:3:4:5:6:7:8:9", false}, {"::1/128", false},
};

} // namespace quillmere::test_support
