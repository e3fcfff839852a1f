#include "platform/failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varrow::platform {

namespace {

bool backtrace_wanted() {
    const char* v = std::getenv("VARROW_BACKTRACE");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// NB: the C++ runtime keeps a thread's exception records in thread-local data of its own library, and glibc
// makes a thread's block of a library loaded at run time (the runtime comes with NumPy or with this module) on
// the thread's first touch, with malloc, ending the process ("cannot allocate memory for thread-local data")
// when malloc fails. A block of the very size glibc asks for, had and given back just before, is what malloc
// hands this thread next (from the thread's own cache), so once that probe succeeds the touch cannot fail.

// The bytes glibc asks malloc for when it makes a thread's block of the runtime's thread-local data; 0 when the
// runtime has none.
std::size_t runtime_block_request() {
    struct Search {
        std::uintptr_t code;
        std::size_t request;
    } search{reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals), 0};
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            const ElfW(Phdr)* tls = nullptr;
            bool holds_runtime = false;
            for (std::size_t i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = object->dlpi_phdr[i];
                if (segment.p_type == PT_TLS) tls = &segment;
                if (segment.p_type == PT_LOAD && s.code - (object->dlpi_addr + segment.p_vaddr) < segment.p_memsz)
                    holds_runtime = true;
            }
            if (!holds_runtime) return 0;
            // glibc over-allocates by the alignment when malloc's own is not enough
            if (tls != nullptr)
                s.request = tls->p_memsz + (tls->p_align > alignof(std::max_align_t) ? tls->p_align : 0);
            return 1;
        },
        &search);
    return search.request;
}

const std::size_t runtime_block = runtime_block_request();

// Initial-exec, as every thread-local of this module: it then lives in the block each thread has from its start.
[[gnu::tls_model("initial-exec")]] thread_local bool has_exception_records = false;

}  // namespace

bool make_exception_records() noexcept {
    if (has_exception_records) return true;
    if (runtime_block > 0) {
        void* probe = std::malloc(runtime_block);
        if (probe == nullptr) return false;
        asm volatile("" : : "r"(probe) : "memory");  // NB: else the compiler drops the pair, and the check with it
        std::free(probe);
    }
    // NB: declared const, so the call stays only if its result is used
    abi::__cxa_eh_globals* records = abi::__cxa_get_globals();
    asm volatile("" : : "r"(records));
    has_exception_records = true;
    return true;
}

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
