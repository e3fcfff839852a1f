// The model matrix shared by every gene of a differential-expression run, with the products each gene's fit
// reuses, and the numeric options that steer the fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/outcome.hpp"

namespace varrow::deseq {

// The fit's markers: NaN for a value that was not computed, infinity for an unbounded one.
inline constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf_v = std::numeric_limits<double>::infinity();

// v raised to `floor`; a NaN v gives the floor, as a fitted mean or dispersion must never be NaN.
inline double floored(double v, double floor) { return v > floor ? v : floor; }

using platform::Outcome;

enum class FitType : std::uint8_t { Parametric = 0, Mean = 1 };

struct FitOptions {
    double min_disp = 1e-8;
    double kappa_0 = 1.0;
    double disp_tol = 1e-6;
    std::size_t disp_maxit = 100;
    double beta_tol = 1e-8;
    std::size_t beta_maxit = 100;
    double min_mu = 0.5;
    double outlier_sd = 2.0;
    double min_replicates_for_replace = 7.0;
    FitType fit_type = FitType::Parametric;
};

struct Design {
    std::vector<double> x;           // n_samples × n_coefs
    std::vector<double> xtx_inv_xt;  // n_coefs × n_samples: (XᵀX)⁻¹Xᵀ
    std::vector<double> hat;         // n_samples × n_samples: X(XᵀX)⁻¹Xᵀ
    std::vector<std::size_t> cell_size;  // per sample: size of its replicate cell (identical design rows)
    std::vector<std::size_t> cell_id;    // per sample: its cell, numbered by first appearance
    std::size_t n_samples = 0;
    std::size_t n_coefs = 0;
    std::size_t n_cells = 0;

    static Outcome<Design> make(std::vector<double> x, std::size_t n_samples, std::size_t n_coefs);

    // Per sample: its cell size, as a float, is at least `threshold`.
    std::vector<bool> n_or_more(double threshold) const;
};

}  // namespace varrow::deseq
