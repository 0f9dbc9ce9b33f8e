// Child processes of the tests and benchmarks: finding a program and
// waiting for a child to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quillmere::test_support {

// Whether `program` is an executable file: a path as given, or a name in
// one of PATH's folders.
bool on_path(const std::string& program);

// Reaps the child `pid` if it ends within `timeout`. True once it has been
// reaped, or when it is no child of this process (any more); false when it
// still runs at the timeout.
bool reaped_within(pid_t pid, std::chrono::milliseconds timeout);

} // namespace quillmere::test_support
