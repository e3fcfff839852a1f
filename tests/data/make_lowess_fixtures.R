# Writes the LOWESS reference fixtures: R's stats::lowess on small seeded data sets.
# Run from this folder with `Rscript make_lowess_fixtures.R` (R from Debian's r-base-core); the outputs
# are committed, so the tests never need R.
#
# lowess_cases.csv lists each case with its arguments; lowess_<case>.csv holds x, y and R's fit, all
# printed with 17 significant digits so that the doubles round-trip exactly.

set.seed(20261212)

write_case <- function(name, x, y, f, iter, delta) {
  o <- order(x)  # x is handed over sorted: R's lowess sorts it, the tested function requires it
  x <- x[o]
  y <- y[o]
  fit <- stats::lowess(x, y, f = f, iter = iter, delta = delta)
  stopifnot(identical(fit$x, x))
  lines <- c("x,y,fit", sprintf("%.17g,%.17g,%.17g", x, y, fit$y))
  writeLines(lines, sprintf("lowess_%s.csv", name))
  data.frame(case = name, f = sprintf("%.17g", f), iter = iter, delta = sprintf("%.17g", delta))
}

cases <- list()

# A smooth curve with Gaussian noise, default span and robustness passes, every point fitted.
x <- runif(150, 0, 10)
y <- sin(x) + rnorm(150, sd = 0.3)
cases[[1]] <- write_case("sine", x, y, f = 2 / 3, iter = 3, delta = 0)
# The same data with a narrow span and R's default interpolation distance (1% of the range).
cases[[2]] <- write_case("sine_delta", x, y, f = 0.3, iter = 3, delta = 0.01 * diff(range(x)))

# Heavy-tailed noise, where the robustness weights matter; more passes.
x <- rexp(120, rate = 0.5)
y <- 2 + 0.5 * x + rcauchy(120, scale = 0.5)
cases[[3]] <- write_case("outliers", x, y, f = 0.5, iter = 5, delta = 0)

# Many tied x values and a delta that skips several distinct values.
x <- round(runif(100, 0, 5), 1)
y <- x^2 / 5 + rnorm(100)
cases[[4]] <- write_case("ties", x, y, f = 0.25, iter = 2, delta = 0.35)

# Tiny data: a span of f·n < 2 points falls back to 2.
x <- c(0.5, 1, 1.75, 2, 3.5, 4, 6)
y <- c(1, 3, 2, 5, 4, 7, 6)
cases[[5]] <- write_case("tiny", x, y, f = 0.1, iter = 3, delta = 0)

# A span above 1 uses every point; no robustness pass.
x <- runif(60, -1, 1)
y <- exp(x) + rnorm(60, sd = 0.1)
cases[[6]] <- write_case("wide", x, y, f = 1.5, iter = 0, delta = 0)

manifest <- do.call(rbind, cases)
write.csv(manifest, "lowess_cases.csv", row.names = FALSE, quote = FALSE)
