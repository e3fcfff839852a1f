#include "platform/blas.hpp"

#include <blis.h>
#include <pthread.h>
#include <xmmintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "simd/state.hpp"

extern "C" {
void openblas_set_num_threads(int);
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda, const double* x,
            const int* incx, const double* beta, double* y, const int* incy);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m,
             double* w, double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
             const int* liwork, int* info);
}

namespace varrow::platform {

namespace {

int as_int(std::size_t v) {
    VARROW_CHECK(v <= static_cast<std::size_t>(INT_MAX), "matrix dimension exceeds the BLAS index range");
    return static_cast<int>(v);
}

// A matrix read through two strides, element (i, j) at data[i * rs + j * cs]: the operands of every form
// of the product (a row-major matrix or its transpose) in one kind.
struct Strided {
    const float* data;
    std::size_t rs, cs;
    float at(std::size_t i, std::size_t j) const { return data[i * rs + j * cs]; }
};

// The processor's single-precision micro-kernel and its block sizes, as BLIS picks them at run time.
// NB: the product is ours around that kernel, so every buffer it needs comes from our allocator (a
// failure is MemoryError) and nothing waits for memory inside the library; OpenBLAS retries a failed
// buffer allocation forever, which under an address-space limit never ends.
struct MicroKernel {
    sgemm_ukr_ft kernel;
    cntx_t* cntx;
    std::size_t mr, nr, kc, mc, nc;
};

// ---- the kernel set --------------------------------------------------------------------------------
// BLIS reads BLIS_ARCH_TYPE once, when it builds its kernel tables, and ends the process on an id it does not
// know ("libblis: Aborting"); a known id whose instructions the processor lacks ends it later, with SIGILL at
// the first product. So the value is checked here before BLIS may see it, and one BLIS cannot honour leaves
// BLIS untouched and makes the import fail with its reason: nothing else can keep BLIS from reading it, short
// of changing the process's environment.

// The kernel sets this BLIS was built with, and the instruction sets BLIS itself expects of a processor for
// each (its own processor check, without the vendor and model tests, which only pick the fastest set).
struct KernelSet {
    arch_t id;
    std::uint32_t needs;
};
constexpr KernelSet kernel_sets[] = {
#ifdef BLIS_CONFIG_SKX
    {BLIS_ARCH_SKX,
     simd::avx | simd::fma | simd::avx2 | simd::avx512f | simd::avx512dq | simd::avx512bw | simd::avx512vl},
#endif
#ifdef BLIS_CONFIG_KNL
    {BLIS_ARCH_KNL, simd::avx | simd::fma | simd::avx2 | simd::avx512f | simd::avx512pf},
#endif
#ifdef BLIS_CONFIG_HASWELL
    {BLIS_ARCH_HASWELL, simd::avx | simd::fma | simd::avx2},
#endif
#ifdef BLIS_CONFIG_SANDYBRIDGE
    {BLIS_ARCH_SANDYBRIDGE, simd::avx},
#endif
#ifdef BLIS_CONFIG_PENRYN
    {BLIS_ARCH_PENRYN, simd::sse3 | simd::ssse3},
#endif
#ifdef BLIS_CONFIG_ZEN3
    {BLIS_ARCH_ZEN3, simd::avx | simd::fma | simd::avx2},
#endif
#ifdef BLIS_CONFIG_ZEN2
    {BLIS_ARCH_ZEN2, simd::avx | simd::fma | simd::avx2},
#endif
#ifdef BLIS_CONFIG_ZEN
    {BLIS_ARCH_ZEN, simd::avx | simd::fma | simd::avx2},
#endif
#ifdef BLIS_CONFIG_EXCAVATOR
    {BLIS_ARCH_EXCAVATOR, simd::avx | simd::fma | simd::avx2},
#endif
#ifdef BLIS_CONFIG_STEAMROLLER
    {BLIS_ARCH_STEAMROLLER, simd::avx | simd::fma | simd::fma4},
#endif
#ifdef BLIS_CONFIG_PILEDRIVER
    {BLIS_ARCH_PILEDRIVER, simd::avx | simd::fma | simd::fma4},
#endif
#ifdef BLIS_CONFIG_BULLDOZER
    {BLIS_ARCH_BULLDOZER, simd::avx | simd::fma4},
#endif
#ifdef BLIS_CONFIG_GENERIC
    {BLIS_ARCH_GENERIC, 0},
#endif
};

bool runs_here(const KernelSet& set) { return (simd::features() & set.needs) == set.needs; }

// Why BLIS cannot be given the environment's BLIS_ARCH_TYPE, or an empty text when it can.
std::string kernel_set_refusal() {
    const char* value = std::getenv("BLIS_ARCH_TYPE");
    if (value == nullptr) return {};
    // BLIS takes the leading integer of the text (so "abc" and "" would mean 0); only a whole one is taken
    // here, and -1 is BLIS's own choice.
    const bool signed_digits = value[0] == '-' || (value[0] >= '0' && value[0] <= '9');
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(value, &end, 10);
    const bool integer = signed_digits && errno == 0 && end != value && *end == '\0';
    if (integer && id == -1) return {};
    const KernelSet* chosen = nullptr;
    for (const KernelSet& set : kernel_sets)
        if (integer && id == static_cast<long>(set.id)) chosen = &set;
    if (chosen != nullptr && runs_here(*chosen)) return {};
    std::string why = std::string("BLIS_ARCH_TYPE=") + value;
    why += chosen == nullptr ? " is not the id of a kernel set of the BLIS library varrow uses"
                             : std::string(" selects BLIS's '") + bli_arch_string(chosen->id) +
                                   "' kernels, whose instructions this processor lacks";
    why += "; unset it, or set it to -1 (BLIS's own choice) or to one of";
    const char* separator = ": ";
    for (const KernelSet& set : kernel_sets) {
        if (!runs_here(set)) continue;
        why += separator + std::to_string(static_cast<int>(set.id)) + " (" + bli_arch_string(set.id) + ")";
        separator = ", ";
    }
    return why;
}

struct LoadedKernel {
    std::string refusal;  // non-empty: BLIS was left untouched, for this reason
    MicroKernel kernel;   // usable when `usable`
    bool usable;
};

LoadedKernel load_kernel() {
    LoadedKernel loaded{kernel_set_refusal(), {}, false};
    if (!loaded.refusal.empty()) return loaded;
    cntx_t* cntx = bli_gks_query_cntx();
    if (cntx == nullptr) return loaded;
    auto block = [&](bszid_t id) { return static_cast<std::size_t>(bli_cntx_get_blksz_def_dt(BLIS_FLOAT, id, cntx)); };
    auto ukr = reinterpret_cast<sgemm_ukr_ft>(bli_cntx_get_l3_nat_ukr_dt(BLIS_FLOAT, BLIS_GEMM_UKR, cntx));
    loaded.kernel = {ukr, cntx, block(BLIS_MR), block(BLIS_NR), block(BLIS_KC), block(BLIS_MC), block(BLIS_NC)};
    const MicroKernel& mk = loaded.kernel;
    loaded.usable = mk.kernel != nullptr && mk.mr > 0 && mk.nr > 0 && mk.kc > 0 && mk.mc >= mk.mr && mk.nc >= mk.nr;
    return loaded;
}

// NB: BLIS builds its kernel tables (some kilobytes) on first use and ends the process when that allocation
// fails; they are built while the module loads, before any call can run short of memory. The kernel is
// looked up then too, not in a function-local static on first use: a process forked while another thread
// was inside that static's initialisation would wait for it for ever.
// Never destroyed: a call in a daemon thread may still multiply while the process runs its exit handlers.
const LoadedKernel& loaded_kernel = *new LoadedKernel(load_kernel());

const MicroKernel& micro_kernel() {
    if (!loaded_kernel.refusal.empty()) fail(loaded_kernel.refusal);
    VARROW_CHECK(loaded_kernel.usable, "BLIS reports no usable single-precision kernel");
    return loaded_kernel.kernel;
}

std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }

// Packing buffer on 64-byte boundaries, which the kernels' aligned vector loads need.
class PackBuffer {
public:
    explicit PackBuffer(std::size_t n)
        : data_(static_cast<float*>(::operator new(checked_mul(n, sizeof(float)), std::align_val_t{64}))) {}
    ~PackBuffer() { ::operator delete(data_, std::align_val_t{64}); }
    PackBuffer(const PackBuffer&) = delete;
    PackBuffer& operator=(const PackBuffer&) = delete;
    float* data() const { return data_; }

private:
    float* data_;
};

// Panels of a packed operand: `width` rows (of A; columns of B) over the depth of one block, stored depth
// step by depth step, each panel starting on a 64-byte boundary.
struct Panels {
    std::size_t width, stride;
    Panels(std::size_t width, std::size_t depth) : width(width), stride(round_up(width * depth, 16)) {}
};

// Rows [lo, lo + 4) of x, whose depth runs contiguously (cs = 1), into columns [i, i + 4) of a panel:
// four depth steps at a time through a 4 x 4 transpose in registers.
void pack_four_rows(Strided x, std::size_t lo, std::size_t depth, std::size_t width, float* panel) {
    const float* r0 = x.data + lo * x.rs;
    const float *r1 = r0 + x.rs, *r2 = r1 + x.rs, *r3 = r2 + x.rs;
    std::size_t p = 0;
    for (; p + 4 <= depth; p += 4) {
        __m128 a0 = _mm_loadu_ps(r0 + p), a1 = _mm_loadu_ps(r1 + p), a2 = _mm_loadu_ps(r2 + p),
               a3 = _mm_loadu_ps(r3 + p);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _mm_storeu_ps(panel + p * width, a0);
        _mm_storeu_ps(panel + (p + 1) * width, a1);
        _mm_storeu_ps(panel + (p + 2) * width, a2);
        _mm_storeu_ps(panel + (p + 3) * width, a3);
    }
    for (; p < depth; ++p) {
        float* step = panel + p * width;
        step[0] = r0[p];
        step[1] = r1[p];
        step[2] = r2[p];
        step[3] = r3[p];
    }
}

// NB: a panel is a few values wide: a library copy per depth step would cost more than the product (the
// file is built without turning such loops into library calls).
[[gnu::always_inline]] inline void copy_short(const float* src, std::size_t w, float* dst) {
    std::size_t r = 0;
    for (; r + 4 <= w; r += 4) _mm_storeu_ps(dst + r, _mm_loadu_ps(src + r));
    switch (w - r) {
        case 3: dst[r + 2] = src[r + 2]; [[fallthrough]];
        case 2: dst[r + 1] = src[r + 1]; [[fallthrough]];
        case 1: dst[r] = src[r];
    }
}

// Packs rows [0, rows) and columns [0, depth) of x into panels, the last panel padded with zeros: the
// layout the kernel reads for A, and for B with x its transpose.
void pack(Strided x, std::size_t rows, std::size_t depth, Panels panels, float* out) {
    const std::size_t width = panels.width;
    if (x.rs == 1) {
        // NB: the panels' rows lie side by side in x: each depth step is read once, in order, and dealt
        // out to the panels, which keeps a long product with few rows (sums over cells) at memory speed.
        for (std::size_t p = 0; p < depth; ++p) {
            const float* src = x.data + p * x.cs;
            float* step = out + p * width;
            for (std::size_t lo = 0; lo < rows; lo += width, step += panels.stride) {
                const std::size_t w = std::min(width, rows - lo);
                copy_short(src + lo, w, step);
                if (w < width) std::fill(step + w, step + width, 0.0f);
            }
        }
        return;
    }
    for (std::size_t lo = 0; lo < rows; lo += width, out += panels.stride) {
        const std::size_t w = std::min(width, rows - lo);
        std::size_t i = 0;
        // NB: a row-major operand read along its rows (the common case) is a transpose; done four rows at
        // a time it costs a small part of the product instead of a fifth of it.
        if (x.cs == 1)
            for (; i + 4 <= w; i += 4) pack_four_rows(x, lo + i, depth, width, out + i);
        for (std::size_t p = 0; p < depth; ++p) {
            float* step = out + p * width;
            for (std::size_t r = i; r < w; ++r) step[r] = x.at(lo + r, p);
            if (w < width) std::fill(step + w, step + width, 0.0f);
        }
    }
}

// C (m x n, element (i, j) at c[i * rs_c + j * cs_c]) <- alpha * A * B + beta * C, A being m x k and B k x n.
// NB: every element is one kernel accumulation over the same depth blocks whatever m, n and the position
// of the element, so a row's values do not depend on how many rows are formed with it.
void blocked_product(Strided a, Strided b, std::size_t m, std::size_t n, std::size_t k, float alpha, float beta,
                     float* c, std::size_t rs_c, std::size_t cs_c) {
    const MicroKernel& mk = micro_kernel();
    const std::size_t kc_max = std::min(mk.kc, k);
    PackBuffer a_pack(Panels(mk.mr, kc_max).stride * (round_up(std::min(mk.mc, m), mk.mr) / mk.mr));
    PackBuffer b_pack(Panels(mk.nr, kc_max).stride * (round_up(std::min(mk.nc, n), mk.nr) / mk.nr));
    auxinfo_t aux{};
    for (std::size_t jc = 0; jc < n; jc += mk.nc) {
        const std::size_t nc = std::min(mk.nc, n - jc);
        for (std::size_t pc = 0; pc < k; pc += mk.kc) {
            const std::size_t kc = std::min(mk.kc, k - pc);
            const Panels a_panels(mk.mr, kc), b_panels(mk.nr, kc);
            float beta_here = pc == 0 ? beta : 1.0f;
            // B's columns are the rows of its transpose
            pack({b.data + pc * b.rs + jc * b.cs, b.cs, b.rs}, nc, kc, b_panels, b_pack.data());
            for (std::size_t ic = 0; ic < m; ic += mk.mc) {
                const std::size_t mc = std::min(mk.mc, m - ic);
                pack({a.data + ic * a.rs + pc * a.cs, a.rs, a.cs}, mc, kc, a_panels, a_pack.data());
                for (std::size_t jr = 0; jr < nc; jr += mk.nr) {
                    float* b_panel = b_pack.data() + jr / mk.nr * b_panels.stride;
                    for (std::size_t ir = 0; ir < mc; ir += mk.mr) {
                        float* a_panel = a_pack.data() + ir / mk.mr * a_panels.stride;
                        bli_auxinfo_set_next_ab(a_panel, b_panel, &aux);
                        mk.kernel(static_cast<dim_t>(std::min(mk.mr, mc - ir)),
                                  static_cast<dim_t>(std::min(mk.nr, nc - jr)), static_cast<dim_t>(kc), &alpha,
                                  a_panel, b_panel, &beta_here, c + (ic + ir) * rs_c + (jc + jr) * cs_c,
                                  static_cast<inc_t>(rs_c), static_cast<inc_t>(cs_c), &aux, mk.cntx);
                    }
                }
            }
        }
    }
}

// C (m x n, row-major) <- alpha * A * B + beta * C, or the same as Cᵀ <- alpha * Bᵀ * Aᵀ + beta * Cᵀ when
// that pads the kernel's tiles much less (products with few columns, or few rows and a long depth).
// NB: both give every element the same bits: one accumulation over the same depth blocks, each step the
// same product of the same two values.
void product(Strided a, Strided b, std::size_t m, std::size_t n, std::size_t k, float alpha, float beta, float* c,
             std::size_t ldc) {
    const MicroKernel& mk = micro_kernel();
    const std::size_t tiles = round_up(m, mk.mr) * round_up(n, mk.nr);
    const std::size_t tiles_swapped = round_up(n, mk.mr) * round_up(m, mk.nr);
    // NB: a swapped product writes C a column at a time, which the kernel does through a scratch tile;
    // it pays only where it saves about a tenth of the tiles (measured on 256-row blocks of products
    // with 50 to 2048 columns).
    if (tiles_swapped * 100 < tiles * 91)
        blocked_product({b.data, b.cs, b.rs}, {a.data, a.cs, a.rs}, n, m, k, alpha, beta, c, 1, ldc);
    else
        blocked_product(a, b, m, n, k, alpha, beta, c, ldc, 1);
}

// C <- beta * C, with beta = 0 clearing C (also of NaN), as BLAS does.
void apply_beta(MatMut c, float beta) {
    for (std::size_t i = 0; i < c.rows; ++i)
        for (std::size_t j = 0; j < c.cols; ++j) {
            float& v = c.data[i * c.ld + j];
            v = beta == 0.0f ? 0.0f : beta * v;
        }
}

void gemm_serial(MatView a, Op op_b, MatView b, MatMut c, float alpha, float beta) {
    if (c.rows == 0 || c.cols == 0) return;
    const std::size_t k = a.cols;
    if (k == 0) {  // an empty sum: only beta applies
        apply_beta(c, beta);
        return;
    }
    const Strided b_op = op_b == Op::T ? Strided{b.data, 1, b.ld} : Strided{b.data, b.ld, 1};
    product({a.data, a.ld, 1}, b_op, c.rows, c.cols, k, alpha, beta, c.data, c.ld);
}

// ---- OpenBLAS -------------------------------------------------------------------------------------------
// All use of OpenBLAS (the eigensolver only) is under this mutex, one call at a time: the serial library
// takes no lock of its own around its process-wide state.
//
// NB: inside the eigensolver every BLAS call takes one of OpenBLAS's work buffers (128 MiB of address space,
// mostly never touched). OpenBLAS keeps them in one process-wide table for the life of the process and hands
// out the first free one, so with its calls one at a time one buffer serves every thread's solves. But it
// retries a failed buffer allocation for ever, so the buffer is had once, by the first solve, right after
// checking that the address space for it is there: a MemoryError, not an endless wait. What remains: another
// thread may take that space in the moment between the check and OpenBLAS's own mapping, once per process;
// OpenBLAS then retries until memory is freed. The check cannot hand its mapping over: OpenBLAS takes no
// memory from its caller (its allocators and their address are fixed when it is built).
//
// NB: a fork waits for a running solve (the prepare handler below takes the mutex), so a child never
// inherits OpenBLAS mid-call: no buffer marked in use by a thread the child lacks (its next solve would map
// another, unprobed), nor a threaded OpenBLAS's allocation lock held. Re-creating our mutex in the child alone
// would leave those. The solving thread holds no interpreter lock and takes no lock of the forking thread's
// until it lets the mutex go, so the wait always ends; it is one solve at most (0.4 s for a fork during a
// 1500-gene principal-component solve of 0.75 s).
std::mutex eigen_mutex;
bool openblas_prepared = false;  // guarded by eigen_mutex
constexpr std::size_t openblas_buffer_bytes = (std::size_t{129} << 20);  // the buffer and its page of slack

void prepare_openblas() {
    if (openblas_prepared) return;
    // NB: a no-op for the serial library the module is built with. But the loader takes a library already in
    // the process under the same name instead (a threaded OpenBLAS that another module loaded first), and
    // that one must not start threads of its own for us.
    openblas_set_num_threads(1);
    void* probe = mmap(nullptr, openblas_buffer_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) throw AllocationFailure(openblas_buffer_bytes);
    munmap(probe, openblas_buffer_bytes);
    const int one_int = 1;
    const double one = 1.0, zero = 0.0, a = 1.0, x = 1.0;
    double y = 0.0;
    dsymv_("L", &one_int, &one, &a, &one_int, &x, &one_int, &zero, &y, &one_int);
    openblas_prepared = true;
}

// NB: OpenBLAS's library destructor, run by exit() after every handler registered with atexit (ours
// included, as the dynamic loader's own handler was registered first), unmaps its buffers, also the one that a
// solve in another thread may be using: a daemon thread solving (1500 genes) when the interpreter exited ended
// the process with SIGSEGV in 9 runs of 20. So exit closes the solver first: it waits for the running solve,
// if any (they run one at a time, and each ends: half a second for that size), and keeps the mutex, so that
// no solve starts after; a thread that asks for one waits until the process ends, which exit does not wait
// for. Nothing the solving thread needs is held by the exiting one.
std::atomic<bool> solver_closed{false};  // set once the exiting thread holds eigen_mutex for good

struct CloseSolverAtExit {
    ~CloseSolverAtExit() {
        eigen_mutex.lock();
        solver_closed.store(true);
    }
};
[[maybe_unused]] const CloseSolverAtExit close_solver_at_exit;

// A fork once the solver is closed (from a later exit handler) leaves the mutex alone: the exiting thread
// holds it, and may be the forking one. While a fork holds it, the solver cannot be closed.
[[maybe_unused]] const int eigen_fork_handlers = pthread_atfork(
    [] {
        if (!solver_closed.load()) eigen_mutex.lock();
    },
    [] {
        if (!solver_closed.load()) eigen_mutex.unlock();
    },
    [] {
        if (!solver_closed.load()) eigen_mutex.unlock();
    });

// dsyevr on the lower triangle of the column-major n x n matrix `a` (destroyed; its strict upper triangle is
// never touched): all eigenpairs, or the `top` largest when top < n, ascending. nullopt when LAPACK reports
// no convergence, or finds fewer pairs than asked for.
std::optional<SymEigen> solve_lower(std::size_t n_sz, std::vector<double>& a, std::size_t top) {
    int n = as_int(n_sz);
    bool all = top >= n_sz;
    int il = all ? 1 : n - static_cast<int>(top) + 1, iu = n;
    int m_wanted = all ? n : static_cast<int>(top);
    double vl = 0, vu = 0, abstol = 0;
    int m = 0, info = 0;
    std::vector<double> w(n_sz), z(checked_mul(n_sz, static_cast<std::size_t>(std::max(m_wanted, 1))));
    std::vector<int> isuppz(2 * static_cast<std::size_t>(std::max(m_wanted, 1)));
    int lwork = -1, liwork = -1, iwork_query = 0;
    double work_query = 0;
    const char* range = all ? "A" : "I";
    dsyevr_("V", range, "L", &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &n,
            isuppz.data(), &work_query, &lwork, &iwork_query, &liwork, &info);
    VARROW_CHECK(info == 0, "dsyevr refused its workspace query");
    lwork = static_cast<int>(work_query);
    liwork = iwork_query;
    std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
    std::vector<int> iwork(static_cast<std::size_t>(std::max(liwork, 1)));
    dsyevr_("V", range, "L", &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &n,
            isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
    VARROW_CHECK(info >= 0, "dsyevr refused an argument");
    if (info > 0 || m != m_wanted) return std::nullopt;
    w.resize(static_cast<std::size_t>(m));
    z.resize(n_sz * static_cast<std::size_t>(m));
    return SymEigen{std::move(w), std::move(z)};
}

}  // namespace

void gemm(MatView a, Op op_b, MatView b, MatMut c, float alpha, float beta, bool parallel) {
    VARROW_CHECK(a.rows == c.rows, "gemm: row count of A and C differ");
    VARROW_CHECK((op_b == Op::T ? b.cols : b.rows) == a.cols, "gemm: inner dimensions differ");
    VARROW_CHECK((op_b == Op::T ? b.rows : b.cols) == c.cols, "gemm: column count of op(B) and C differ");
    constexpr std::size_t block_rows = 256;
    if (!parallel || c.rows <= block_rows) {
        gemm_serial(a, op_b, b, c, alpha, beta);
        return;
    }
    std::size_t n_blocks = (c.rows + block_rows - 1) / block_rows;
    for_each_index(n_blocks, [&](std::size_t blk) {
        std::size_t lo = blk * block_rows, hi = std::min(c.rows, lo + block_rows);
        MatView a_blk{a.data + lo * a.ld, hi - lo, a.cols, a.ld};
        MatMut c_blk{c.data + lo * c.ld, hi - lo, c.cols, c.ld};
        gemm_serial(a_blk, op_b, b, c_blk, alpha, beta);
    });
}

void gemm_tn(MatView a, MatView b, MatMut c, float alpha, float beta) {
    VARROW_CHECK(a.cols == c.rows && b.cols == c.cols && a.rows == b.rows, "gemm_tn: dimensions differ");
    if (c.rows == 0 || c.cols == 0) return;
    if (a.rows == 0) {  // an empty sum: only beta applies
        apply_beta(c, beta);
        return;
    }
    product({a.data, 1, a.ld}, {b.data, b.ld, 1}, c.rows, c.cols, a.rows, alpha, beta, c.data, c.ld);
}

std::optional<SymEigen> sym_eigen(std::size_t n_sz, std::vector<double> a, std::size_t top) {
    std::lock_guard lock(eigen_mutex);
    prepare_openblas();
    VARROW_CHECK(a.size() == checked_mul(n_sz, n_sz), "sym_eigen: matrix size differs from n * n");
    if (n_sz == 0) return SymEigen{};
    for (std::size_t j = 0; j < n_sz; ++j)
        for (std::size_t i = j; i < n_sz; ++i)
            if (!std::isfinite(a[j * n_sz + i])) return std::nullopt;
    if (top == 0) return SymEigen{};
    if (top >= n_sz) return solve_lower(n_sz, a, n_sz);

    // NB: dsyevr finds an index range by bisection, which finds fewer eigenvalues than asked for when a large
    // group of equal ones straddles the range's lower end (2I + 1e-3 J, top 5: 203 of the sizes 40 to 319;
    // the Gram matrix of balanced one-hot groups, top 20); the inverse iteration that follows overwrites that
    // report, so the shortfall arrives with info 0. The full decomposition has no such gap: its top pairs are
    // taken then, and after a partial solve that does not converge. Every other matrix keeps the index range.
    // The second solve repeats the reduction to tridiagonal form, the O(n^3) part: 2.7 times the time of the
    // partial solve alone at 3,000 columns, 1.5 times numpy's eigh on one thread. LAPACK leaves the strict
    // upper triangle alone, so a mirror of the matrix there, and a copy of the diagonal, restore it for the
    // second solve at no memory cost.
    std::vector<double> diagonal(n_sz);
    for (std::size_t j = 0; j < n_sz; ++j) {
        diagonal[j] = a[j * n_sz + j];
        for (std::size_t i = j + 1; i < n_sz; ++i) a[i * n_sz + j] = a[j * n_sz + i];
    }
    if (auto part = solve_lower(n_sz, a, top)) return part;
    for (std::size_t j = 0; j < n_sz; ++j) {
        a[j * n_sz + j] = diagonal[j];
        for (std::size_t i = j + 1; i < n_sz; ++i) a[j * n_sz + i] = a[i * n_sz + j];
    }
    auto all = solve_lower(n_sz, a, n_sz);
    if (!all) return all;
    all->values.erase(all->values.begin(), all->values.end() - static_cast<std::ptrdiff_t>(top));
    all->vectors.erase(all->vectors.begin(), all->vectors.end() - static_cast<std::ptrdiff_t>(n_sz * top));
    return all;
}

const char* kernel_refusal() { return loaded_kernel.refusal.empty() ? nullptr : loaded_kernel.refusal.c_str(); }

}  // namespace varrow::platform
