// The differential-expression entry: checks and design records with the lock held, the engine without it,
// and the result dictionary over the engine's own buffers.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deseq/design.hpp"
#include "deseq/fit.hpp"
#include "deseq/outliers.hpp"
#include "py/entries.hpp"

namespace varrow::py {

namespace {

// NB: a NaN in a model matrix makes every coefficient and p-value NaN, and an infinity reads as a rank
// defect, so both are refused before the rank test; `name` is the parameter's name.
deseq::Design make_design(const char* name, std::vector<double> x, std::size_t n_samples, std::size_t n_coefs) {
    check_finite(x, name);
    auto d = deseq::Design::make(std::move(x), n_samples, n_coefs);
    if (!d) value_error(d.message);
    return std::move(*d.value);
}

Ref text_list(const std::vector<std::string>& texts) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Ref s = checked(PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size())));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
    }
    return list;
}

}  // namespace

Ref deseq2_fit(Call& c) {
    Array counts_arr = c.array2d(0, TypeNum::float64);
    Array design_arr = c.array2d(1, TypeNum::float64);
    std::optional<Array> sf_arr = c.opt_array(2, TypeNum::float64);
    const std::string sf_type = c.text(3, "ratio");
    const std::string fit_type = c.text(4, "parametric");
    const double min_replicates = c.f64(5, 7.0);
    const double min_mu = c.f64(6, 0.5);
    std::optional<Array> reduced_arr;
    if (c.given(7)) reduced_arr = c.array2d(7, TypeNum::float64);

    const std::size_t n_genes = counts_arr.dim(0), n_samples = counts_arr.dim(1), n_coefs = design_arr.dim(1);
    if (design_arr.dim(0) != n_samples) value_error("design must have one row per sample (column of counts)");
    const auto counts = sl<double>(counts_arr);
    const auto design_view = sl<double>(design_arr);
    std::vector<double> design_x(design_view.begin(), design_view.end());
    std::optional<std::vector<double>> sf;
    if (sf_arr) {
        const auto v = sl<double>(*sf_arr);
        sf.emplace(v.begin(), v.end());
    }
    bool poscounts = false;
    if (sf_type == "poscounts") poscounts = true;
    else if (sf_type != "ratio") value_error("sf_type must be \"ratio\" or \"poscounts\"");
    deseq::FitOptions options;
    if (fit_type == "mean") options.fit_type = deseq::FitType::Mean;
    else if (fit_type != "parametric") value_error("fit_type must be \"parametric\" or \"mean\"");
    options.min_mu = min_mu;
    options.min_replicates_for_replace = min_replicates;

    const deseq::Design design = make_design("design", std::move(design_x), n_samples, n_coefs);
    std::optional<deseq::Design> reduced;
    if (reduced_arr) {
        if (reduced_arr->dim(0) != n_samples) value_error("reduced design must have one row per sample");
        const auto rv = sl<double>(*reduced_arr);
        reduced = make_design("reduced", std::vector<double>(rv.begin(), rv.end()), n_samples, reduced_arr->dim(1));
    }

    auto outcome = without_gil([&] {
        return deseq::deseq(counts, n_genes, design, std::move(sf), poscounts, options,
                            reduced ? &*reduced : nullptr);
    });
    if (!outcome) value_error(outcome.message);
    deseq::Fit& f = *outcome.value;

    Dict d;
    d.set("size_factors", to_array(std::move(f.size_factors)));
    d.set("baseMean", to_array(std::move(f.base_mean)));
    d.set("baseVar", to_array(std::move(f.base_var)));
    d.set("allZero", to_bool_array(std::move(f.all_zero)));
    d.set("dispGeneEst", to_array(std::move(f.disp_gene_est)));
    d.set("dispGeneIter", to_array(std::move(f.disp_gene_iter)));
    d.set("dispFit", to_array(std::move(f.disp_fit)));
    d.set("dispMAP", to_array(std::move(f.disp_map)));
    d.set("dispersion", to_array(std::move(f.dispersion)));
    d.set("dispOutlier", to_bool_array(std::move(f.disp_outlier)));
    d.set("beta", reshape(to_array(std::move(f.beta)), {n_genes, n_coefs}));
    d.set("beta_cov", reshape(to_array(std::move(f.beta_cov)), {n_genes, n_coefs, n_coefs}));
    d.set("betaConv", to_bool_array(std::move(f.beta_conv)));
    d.set("betaIter", to_array(std::move(f.beta_iter)));
    d.set("deviance", to_array(std::move(f.deviance)));
    d.set("cooks", reshape(to_array(std::move(f.cooks)), {n_genes, n_samples}));
    d.set("maxCooks", to_array(std::move(f.max_cooks)));
    d.set("replace", to_bool_array(std::move(f.replace)));
    if (f.replace_counts) d.set("replaceCounts", reshape(to_array(std::move(*f.replace_counts)), {n_genes, n_samples}));
    d.set("fitType", checked(PyUnicode_FromString(f.fit_type == deseq::FitType::Mean ? "mean" : "parametric")));
    d.set("trend", to_array(std::move(f.trend)));
    d.set("dispPriorVar", to_float(f.disp_prior_var));
    d.set("varLogDispEsts", to_float(f.var_log_disp_ests));
    d.set("messages", text_list(f.messages));
    if (f.deviance_reduced && f.lrt_statistic && f.lrt_pvalue && f.beta_conv_reduced) {
        d.set("devianceReduced", to_array(std::move(*f.deviance_reduced)));
        d.set("LRTStatistic", to_array(std::move(*f.lrt_statistic)));
        d.set("LRTPvalue", to_array(std::move(*f.lrt_pvalue)));
        d.set("betaConvReduced", to_bool_array(std::move(*f.beta_conv_reduced)));
    }
    d.set("cooksCutoff", to_float(deseq::cooks_cutoff(n_samples, n_coefs)));
    return d.take();
}

}  // namespace varrow::py
