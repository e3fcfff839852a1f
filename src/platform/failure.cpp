#include "platform/failure.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varrow::platform {

namespace {

bool backtrace_wanted() {
    const char* v = std::getenv("VARROW_BACKTRACE");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

void report_failure(const std::string& text, std::source_location where) {
    char name[64] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::fprintf(stderr, "varrow: thread '%s' failed at %s:%u: %s\n", name, where.file_name(),
                 static_cast<unsigned>(where.line()), text.c_str());
    if (backtrace_wanted()) {
        void* frames[64];
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    } else {
        std::fputs("note: run with VARROW_BACKTRACE=1 to display a backtrace\n", stderr);
    }
    std::fflush(stderr);
}

void fail(const std::string& text, std::source_location where) {
    report_failure(text, where);
    throw InternalFailure(text);
}

}  // namespace varrow::platform
