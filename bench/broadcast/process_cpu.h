// CPU time a process has used, read from /proc (clock-tick resolution).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// User and system CPU seconds of one process since it started; callers subtract two readings to
// get the time used in between.
struct cpu_split {
    double user = 0, system = 0; // seconds
    double total() const { return user + system; }
};

inline cpu_split cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may contain spaces, so parsing starts two
    // characters past the last ')'; the first word read is then field 3, and fields 14 and 15
    // (utime, stime, in clock ticks) become seconds.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    cpu_split cpu;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) cpu.user = std::stod(field) / sysconf(_SC_CLK_TCK);
        if (i == 15) cpu.system = std::stod(field) / sysconf(_SC_CLK_TCK);
    }
    return cpu;
}
