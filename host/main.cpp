// quillmere_host: serves a classroom board to the teacher's tablet and the
// students' devices. Takes no arguments; runs until it is stopped.
#include <exception>
#include <string>

#include "host/startup.h"
#include "platform/system.h"

int main() {
    try {
        quillmere::quillmere_host();
    } catch (const std::exception& failure) {
        quillmere::report_start_failure(std::string("quillmere_host: ") + failure.what());
    } catch (...) {
        quillmere::report_start_failure("quillmere_host: start-up failed");
    }
    return 1;
}
