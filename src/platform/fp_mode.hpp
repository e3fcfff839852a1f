// The floating-point mode the engines compute in: the processor's default (round to nearest, every
// exception masked, denormals read and written as they are). A host process may have changed its threads'
// mode before calling us (libraries built with fast-math turn on flush-to-zero when they load), and the
// rounding bounds behind exact results assume gradual underflow and rounding to nearest.
#pragma once

#include <xmmintrin.h>

namespace varrow::platform {

// MXCSR: all six exceptions masked, round to nearest, neither flush-to-zero nor denormals-are-zero.
inline constexpr unsigned default_mxcsr = 0x1f80u;
// Its sticky exception flags.
inline constexpr unsigned mxcsr_flags = 0x3fu;
// The x87 control word: every exception masked, 64-bit precision, round to nearest.
inline constexpr unsigned short default_x87_control = 0x037f;

// Puts the calling thread in the default mode for the guard's lifetime and gives the thread its own mode
// back at the end, also when an exception or a thread's forced unwind passes; the exception flags, which
// are state rather than mode, are left as the work left them. NB: 2.5 ns when the mode is already the
// default, 8 ns when it is not, against some 450 ns for the cheapest call from Python.
class DefaultFpMode {
public:
    DefaultFpMode() : mxcsr_(_mm_getcsr()), x87_(x87_control()) {
        if ((mxcsr_ & ~mxcsr_flags) != default_mxcsr) _mm_setcsr(default_mxcsr | (mxcsr_ & mxcsr_flags));
        if (x87_ != default_x87_control) set_x87_control(default_x87_control);
    }
    ~DefaultFpMode() {
        if ((mxcsr_ & ~mxcsr_flags) != default_mxcsr)
            _mm_setcsr((mxcsr_ & ~mxcsr_flags) | (_mm_getcsr() & mxcsr_flags));
        if (x87_ != default_x87_control) set_x87_control(x87_);
    }
    DefaultFpMode(const DefaultFpMode&) = delete;
    DefaultFpMode& operator=(const DefaultFpMode&) = delete;

private:
    static unsigned short x87_control() {
        unsigned short cw;
        __asm__ volatile("fnstcw %0" : "=m"(cw));
        return cw;
    }
    static void set_x87_control(unsigned short cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }

    unsigned mxcsr_;
    unsigned short x87_;
};

}  // namespace varrow::platform
