// quillmere_host: serves a classroom board to the teacher's tablet and the
// students' devices. Takes no arguments; runs until it is stopped.
#include <cstdio>
#include <exception>

#include "host/startup.h"

int main() {
    try {
        quillmere::quillmere_host();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quillmere_host: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "quillmere_host: start-up failed\n");
    }
    return 1;
}
