#include "umap/utils.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace varrow::umap::utils {

namespace {

constexpr int n_points = 300;

double sum_sq_residuals(const std::array<double, n_points>& x, const std::array<double, n_points>& y,
                        double a, double b) {
    double sse = -0.0;
    for (int i = 0; i < n_points; ++i) {
        double r = 1.0 / (std::pow(x[i], 2.0 * b) * a + 1.0) - y[i];
        sse += r * r;
    }
    return sse;
}

}  // namespace

std::pair<float, float> find_ab_params(float spread_f, float min_dist_f) {
    const double spread = spread_f, min_dist = min_dist_f;
    std::array<double, n_points> x{}, y{};
    for (int i = 0; i < n_points; ++i) {
        x[i] = ((i * 3.0) * spread) / 299.0;
        y[i] = min_dist > x[i] ? 1.0 : std::exp(-(x[i] - min_dist) / spread);
    }
    double a = 1.0, b = 1.0, lambda = 0.001;
    double sse = -0.0;
    for (int i = 0; i < n_points; ++i) {
        double r = 1.0 / (x[i] * x[i] + 1.0) - y[i];
        sse += r * r;
    }
    for (int iter = 0; iter < 500; ++iter) {
        double saa = 0, sbb = 0, sab = 0, ga = 0, gb = 0;
        for (int i = 0; i < n_points; ++i) {
            if (!(x[i] > 0)) continue;  // NB: log(0) would poison the Jacobian of b
            double r = std::pow(x[i], 2.0 * b);
            double u = a * r + 1.0;
            double res = 1.0 / u - y[i];
            double ja = -r / (u * u);
            double jb = (std::log(x[i]) * ((-2.0 * a) * r)) / (u * u);
            saa += ja * ja;
            sbb += jb * jb;
            sab += jb * ja;
            ga += res * ja;
            gb += res * jb;
        }
        double daa = (1.0 + lambda) * saa, dbb = (1.0 + lambda) * sbb;
        double det = daa * dbb - sab * sab;
        if (std::fabs(det) < 1e-300) break;
        double a_new = a - (dbb * ga - sab * gb) / det;
        double b_new = b - (daa * gb - sab * ga) / det;
        if (a_new > 0 && b_new > 0) {
            double sse_new = sum_sq_residuals(x, y, a_new, b_new);
            if (sse_new < sse) {
                a = a_new;
                b = b_new;
                if (sse - sse_new < 1e-15 * std::max(sse, 1e-300)) break;
                sse = sse_new;
                lambda = std::max(lambda / 10.0, 1e-12);
                continue;
            }
        }
        lambda *= 10.0;
        if (lambda > 1e12) break;
    }
    return {static_cast<float>(a), static_cast<float>(b)};
}

}  // namespace varrow::umap::utils
