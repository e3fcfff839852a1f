// Dense linear algebra: single-precision products over strided row-major views (BLIS's micro-kernel for the
// processor inside our own blocking, one thread per call, the parallelism on our pool; every buffer comes
// from our allocator, so a shortage is MemoryError) and the double-precision symmetric eigendecomposition
// (OpenBLAS's LAPACK, single-threaded).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace varrow::platform {

// Row-major matrix view: element (i, j) at data[i * ld + j], ld >= cols.
struct MatView {
    const float* data;
    std::size_t rows, cols, ld;
};
struct MatMut {
    float* data;
    std::size_t rows, cols, ld;
};

enum class Op { N, T };

// C <- alpha * A * op(B) + beta * C. A is rows(C) x k, op(B) is k x cols(C). With `parallel`, C's rows are
// split into fixed blocks of 256 computed on the pool, each block one single-threaded product. Every entry
// is the same bits whatever rows are formed with it, so the result depends neither on the worker count
// nor on how a caller splits its rows.
void gemm(MatView a, Op op_b, MatView b, MatMut c, float alpha, float beta, bool parallel);

inline void gemm_abt(MatView a, MatView b, MatMut c, bool parallel = true) {
    gemm(a, Op::T, b, c, 1.0f, 0.0f, parallel);
}
inline void gemm_ab(MatView a, MatView b, MatMut c, bool parallel = true) {
    gemm(a, Op::N, b, c, 1.0f, 0.0f, parallel);
}
// C <- C - A * B
inline void gemm_sub_ab(MatView a, MatView b, MatMut c, bool parallel = true) {
    gemm(a, Op::N, b, c, -1.0f, 1.0f, parallel);
}

// C <- alpha * Aᵀ * B + beta * C on the calling thread, A being k x rows(C) and B k x cols(C): a product
// that sums over the rows of both operands (e.g. per-cluster weighted sums over cells).
void gemm_tn(MatView a, MatView b, MatMut c, float alpha, float beta);

// Eigenpairs of a symmetric n x n matrix stored column-major (only the lower triangle is read).
struct SymEigen {
    std::vector<double> values;   // ascending
    std::vector<double> vectors;  // column-major n x m, column j belongs to values[j]
};

// All eigenpairs, or the `top` largest when top < n (then values are the `top` largest, ascending), also when
// a group of equal eigenvalues straddles the top-th.
// Returns nullopt when the solver does not converge or the matrix holds a non-finite value (which
// LAPACK's symmetric solvers cannot be trusted with).
std::optional<SymEigen> sym_eigen(std::size_t n, std::vector<double> lower_colmajor, std::size_t top);

// Why the matrix routines cannot run in this process, or nullptr: BLIS_ARCH_TYPE names a kernel set that the
// BLIS library was not built with or whose instructions the processor lacks. BLIS is then left untouched
// (it would end the process), and the module refuses to be imported.
const char* kernel_refusal();

}  // namespace varrow::platform
