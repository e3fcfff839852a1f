"""Harmony batch integration: input checks, result record, ridge correction against a NumPy oracle,
stop rules, batch mixing on a seeded synthetic embedding, and repeatability."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.metrics import adjusted_rand_score
from sklearn.neighbors import NearestNeighbors

import varrow

KEYS = ["Z_corr", "R", "Y", "objective_harmony", "objective_kmeans", "kmeans_rounds", "converged"]


def synthetic(n_types=6, n_batches=3, d=10, seed=0, sizes=(60, 140)):
    """Cell types on a sphere of radius 12, each batch shifted by 2-3 within-type standard deviations,
    with unequal type compositions per batch. Cells come grouped by batch."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(n_types, d))
    centers *= 12 / np.linalg.norm(centers, axis=1, keepdims=True)
    dirs = rng.normal(size=(n_batches, d))
    shifts = dirs / np.linalg.norm(dirs, axis=1, keepdims=True) * rng.uniform(2, 3, (n_batches, 1))
    z, types, batch = [], [], []
    for b in range(n_batches):
        for t in range(n_types):
            m = int(rng.integers(*sizes))
            z.append(centers[t] + shifts[b] + rng.normal(size=(m, d)))
            types += [t] * m
            batch += [b] * m
    return np.vstack(z).astype(np.float32), np.array(types), np.array(batch, dtype=np.uint32)


@pytest.fixture(scope="module")
def data():
    return synthetic()


def median_ilisi(x, labels, k=30):
    """Median inverse Simpson index of the batch labels among each cell's k nearest neighbours."""
    idx = NearestNeighbors(n_neighbors=k).fit(x).kneighbors(x, return_distance=False)
    near = labels[idx]
    p = np.stack([(near == v).mean(1) for v in np.unique(labels)], 1)
    return float(np.median(1 / (p**2).sum(1)))


def small(n=40, d=4, seed=3):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, d)).astype(np.float32)
    batch = (np.arange(n) % 2).astype(np.uint32)[None, :]
    return z, batch


# ---- refused input ---------------------------------------------------------------------------------

Z, B = small()


@pytest.mark.parametrize(
    "args, kwargs, kind, message",
    [
        ((Z[:1], B[:, :1], [2], 2, [1, 1]), {}, ValueError, "z must be a non-empty N × d matrix"),
        ((Z[:, :0], B, [2], 2, [1, 1]), {}, ValueError, "z must be a non-empty N × d matrix"),
        ((Z, B[:0], [], 2, []), {}, ValueError, "batch must hold one row of N level ids per covariate"),
        ((Z, B, [2], 1, [1, 1]), {}, ValueError, "n_clusters must be in [2, N]"),
        ((Z, B, [2], 41, [1, 1]), {}, ValueError, "n_clusters must be in [2, N]"),
        ((Z, B, [2], 2, [1]), {}, ValueError, "theta/lambda must have one value per batch level"),
        ((Z, B, [2], 2, [1, 1]), {"lamb": [1.0]}, ValueError, "theta/lambda must have one value per batch level"),
        ((Z, B, [2], 2, [1, 1]), {"block_size": 0.0}, ValueError, "block_size must be in (0, 1] and sigma positive"),
        ((Z, B, [2], 2, [1, 1]), {"block_size": 1.5}, ValueError, "block_size must be in (0, 1] and sigma positive"),
        ((Z, B, [2], 2, [1, 1]), {"block_size": np.nan}, ValueError, "block_size must be in (0, 1] and sigma positive"),
        ((Z, B, [2], 2, [1, 1]), {"sigma": 0.0}, ValueError, "block_size must be in (0, 1] and sigma positive"),
        ((Z, B, [2], 2, [1, 1]), {"sigma": np.nan}, ValueError, "block_size must be in (0, 1] and sigma positive"),
        ((Z, B, [2], 2, [1, 1]), {"block_size": np.inf}, ValueError, "block_size must be in (0, 1] and sigma positive"),
        # Mended: these ran to NaN results reported as success.
        ((Z, B, [2], 2, [1, 1]), {"sigma": np.inf}, ValueError, "sigma and alpha must be finite"),
        ((Z, B, [2], 2, [1, 1]), {"alpha": np.nan}, ValueError, "sigma and alpha must be finite"),
        ((Z, B, [2], 2, [1, 1]), {"alpha": -np.inf}, ValueError, "sigma and alpha must be finite"),
        ((Z, B, [2], 2, [1, np.nan]), {}, ValueError, "theta/lambda must be finite"),
        ((Z, B, [2], 2, [np.inf, 1]), {}, ValueError, "theta/lambda must be finite"),
        ((Z, B, [2], 2, [1, 1]), {"lamb": [1.0, np.inf]}, ValueError, "theta/lambda must be finite"),
        ((Z, B, [2], 2, [1, 1]), {"lamb": [np.nan, 1.0]}, ValueError, "theta/lambda must be finite"),
        ((Z, B, [2], 2, [1, 1]), {"max_iter_harmony": 0}, ValueError, "max_iter_harmony must be >= 1"),
        ((Z, B, [1], 2, [1]), {}, ValueError, "batch ids of covariate 0 out of range"),
        ((Z, B, [0], 2, []), {}, ValueError, "batch ids of covariate 0 out of range"),
        # levels = [2, 3]: row 1 holds ids 2 … 4; an id 1 there belongs to covariate 0.
        ((Z, np.vstack([B, B + 1]), [2, 3], 2, [1] * 5), {}, ValueError, "batch ids of covariate 1 out of range"),
        # levels whose sum wraps around 2^64 must not pass as a small level count.
        ((Z, np.vstack([B, B]), [2**64 - 1, 3], 2, [1, 1]), {}, ValueError,
         "levels must sum to a representable count"),
        ((np.asfortranarray(Z), np.zeros((7, 7), np.uint32), [2], 2, [1, 1]), {}, ValueError,
         "z must be C-contiguous"),
        ((Z, np.asfortranarray(np.vstack([B, B])), [2, 2], 2, [1] * 4), {}, ValueError,
         "batch must be C-contiguous"),
        ((Z, np.zeros((1, 41), np.uint32), [2], 2, [1, 1]), {}, ValueError,
         "batch must have shape (len(levels), N)"),
        ((Z, np.vstack([B, B]), [2], 2, [1, 1]), {}, ValueError, "batch must have shape (len(levels), N)"),
        ((Z.astype(np.float64), B, [2], 2, [1, 1]), {}, TypeError, "argument 'z': "),
        ((Z, B[0], [2], 2, [1, 1]), {}, TypeError, "argument 'batch': "),
        ((Z, B, "2", 2, [1, 1]), {}, TypeError, "argument 'levels': "),
        ((Z, B, [2], 2, [1, 1]), {"seed": None}, TypeError, "argument 'seed': "),
    ],
)
def test_refused_input(args, kwargs, kind, message):
    with pytest.raises(kind) as err:
        varrow.harmony(*args, **kwargs)
    text = str(err.value)
    assert text.startswith(message) if kind is TypeError else text == message


def test_row_of_infinities_is_refused_after_the_run():
    z, batch = small()
    z[5] = np.inf
    with pytest.raises(ValueError, match=r"^Harmony produced non-finite coordinates$"):
        varrow.harmony(z, batch, [2], 3, [1.0, 1.0], max_iter_harmony=1)


@pytest.mark.needs_memory_error
def test_unsatisfiable_size_is_a_memory_error():
    """N = K = 2^23: the N × K responsibilities need 2^48 bytes, beyond any address space; the call must
    fail with MemoryError before the clustering work starts, not crash."""
    n = 1 << 23
    z = np.ones((n, 1), np.float32)
    with pytest.raises(MemoryError, match=r"^memory allocation of \d+ bytes failed$"):
        varrow.harmony(z, np.zeros((1, n), np.uint32), [1], n, [1.0])


# ---- result record -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"n_clusters": 40, "max_iter_harmony": 2},           # K = N is accepted
        {"block_size": 1.0},                                 # one block per round
        {"block_size": 1e-9, "max_iter_harmony": 1},         # blocks of one cell each
        {"lamb": [0.5, 2.0], "theta": [0.0, 0.0]},
    ],
)
def test_result_record(kwargs):
    z, batch = small()
    args = {"n_clusters": 4, "theta": [1.0, 1.0], **kwargs}
    out = varrow.harmony(z, batch, [2], **args)
    assert list(out) == KEYS
    k = args["n_clusters"]
    assert out["Z_corr"].shape == (40, 4) and out["Z_corr"].dtype == np.float32
    assert out["R"].shape == (40, k) and out["R"].dtype == np.float32
    assert out["Y"].shape == (k, 4) and out["Y"].dtype == np.float32
    np.testing.assert_allclose(out["R"].sum(1), 1, rtol=1e-5)
    norms = np.linalg.norm(out["Y"], axis=1)
    assert np.all((np.abs(norms - 1) < 1e-5) | (norms == 0))
    assert isinstance(out["converged"], bool)
    assert all(isinstance(v, float) for v in out["objective_harmony"] + out["objective_kmeans"])
    assert all(isinstance(v, int) for v in out["kmeans_rounds"])
    assert len(out["objective_harmony"]) == len(out["kmeans_rounds"]) + 1
    assert len(out["objective_kmeans"]) == sum(out["kmeans_rounds"]) + 1


def test_level_without_cells_is_harmless():
    z, batch = small()
    out = varrow.harmony(z, batch, [3], 3, [1.0, 1.0, 1.0], max_iter_harmony=2)
    assert np.isfinite(out["Z_corr"]).all()


@pytest.mark.parametrize(
    "max_iter_harmony, max_iter_kmeans, epsilon_harmony",
    [(1, 20, 0.01), (4, 3, -1.0), (4, 5, -1.0), (3, 1, -1.0)],
)
def test_round_counts(max_iter_harmony, max_iter_kmeans, epsilon_harmony, data):
    """Up to five rounds the window rule cannot stop; a negative tolerance never converges."""
    z, _, batch = data
    out = varrow.harmony(z, batch[None, :], [3], 8, [2.0] * 3, max_iter_harmony=max_iter_harmony,
                         max_iter_kmeans=max_iter_kmeans, epsilon_harmony=epsilon_harmony)
    assert len(out["kmeans_rounds"]) == max_iter_harmony
    assert len(out["objective_harmony"]) == max_iter_harmony + 1
    if max_iter_kmeans <= 5:
        assert out["kmeans_rounds"] == [max_iter_kmeans] * max_iter_harmony
    if epsilon_harmony < 0:
        assert out["converged"] is False


def test_no_clustering_rounds_converge_after_one_correction(data):
    z, _, batch = data
    out = varrow.harmony(z, batch[None, :], [3], 8, [2.0] * 3, max_iter_kmeans=0)
    assert out["kmeans_rounds"] == [0]
    assert out["converged"] is True
    assert out["objective_harmony"][0] == out["objective_harmony"][1] == out["objective_kmeans"][0]
    assert not np.array_equal(out["Z_corr"], z)  # the correction of that iteration was applied


def test_objective_window_stops_rounds(data):
    z, _, batch = data
    out = varrow.harmony(z, batch[None, :], [3], 8, [2.0] * 3, max_iter_kmeans=50, epsilon_cluster=1e-3)
    assert all(5 <= r < 50 for r in out["kmeans_rounds"])


# ---- ridge correction against NumPy -----------------------------------------------------------------


def ridge_oracle(z, batch, levels, r, lamb=None, alpha=0.2, cutoff=1e-5):
    """Z_corr and the corrected clusters' intercepts of one correction from the assignments r, solved in
    float64 with the design of kept levels (levels above the cut-off in covariates with at least two)."""
    z = z.astype(np.float64)
    r = r.astype(np.float64)
    n, k = r.shape
    offsets = np.concatenate([[0], np.cumsum(levels)])
    n_levels = offsets[-1]
    onehot = np.zeros((n, n_levels))
    for c in range(len(levels)):
        onehot[np.arange(n), batch[c]] = 1
    cov_of = np.repeat(np.arange(len(levels)), levels)
    size = onehot.sum(0)
    prop = size / n
    corrected = z.copy()
    intercepts = {}
    for c in range(k):
        o = onehot.T @ r[:, c]
        e = r[:, c].sum() * prop
        with np.errstate(invalid="ignore", divide="ignore"):
            above = o / size > cutoff
        per_cov = np.bincount(cov_of[above], minlength=len(levels))
        kept = np.flatnonzero(above & (per_cov[cov_of] >= 2))
        if kept.size == 0:
            continue
        has_kept = onehot[:, kept].sum(1) > 0
        phi = np.column_stack([has_kept, onehot[:, kept]])
        a = phi.T @ (phi * r[:, c:c + 1])
        ridge = np.asarray(lamb, float)[kept] if lamb is not None else alpha * e[kept]
        a[1:, 1:] += np.diag(ridge)
        w = np.linalg.solve(a, phi.T @ (z * r[:, c:c + 1]))
        intercepts[c] = w[0]
        corrected -= r[:, c:c + 1] * (phi[:, 1:] @ w[1:])
    return corrected, intercepts


@pytest.mark.parametrize("lamb", [None, [1.0, 0.5, 2.0]])
def test_one_covariate_correction_matches_numpy(lamb, data):
    z, _, batch = data
    out = varrow.harmony(z, batch[None, :], [3], 8, [2.0] * 3, lamb=lamb, max_iter_harmony=1)
    expected, intercepts = ridge_oracle(z, batch[None, :], [3], out["R"], lamb=lamb)
    np.testing.assert_allclose(out["Z_corr"], expected, atol=2e-4 * np.abs(z).max())
    for c, w0 in intercepts.items():
        np.testing.assert_allclose(out["Y"][c], w0 / np.linalg.norm(w0), atol=1e-4)


@pytest.mark.parametrize("cutoff", [1e-5, 0.1, 0.15])
def test_two_covariate_correction_matches_numpy(cutoff, data):
    """A donor covariate crossing the batches, each cell type missing one donor: as the cut-off rises,
    clusters go from all levels kept, to no covariate fully kept (the intercept mass then comes from
    each cell's first kept level), to skipped. Donor cells are scattered, so their rows are gathered."""
    z, types, batch = data
    rng = np.random.default_rng(0)
    p = np.full((6, 3), 0.5)
    p[np.arange(6), np.arange(6) % 3] = 0.0
    donor = np.array([rng.choice(3, p=p[t] / p[t].sum()) for t in types], dtype=np.uint32) + 3
    both = np.vstack([batch, donor])
    out = varrow.harmony(z, both, [3, 3], 8, [2.0] * 6, max_iter_harmony=1, batch_prop_cutoff=cutoff)
    expected, intercepts = ridge_oracle(z, both, [3, 3], out["R"], cutoff=cutoff)
    np.testing.assert_allclose(out["Z_corr"], expected, atol=2e-4 * np.abs(z).max())
    for c, w0 in intercepts.items():
        np.testing.assert_allclose(out["Y"][c], w0 / np.linalg.norm(w0), atol=1e-4)


# ---- integration quality -----------------------------------------------------------------------------


def test_batches_mix_and_cell_types_stay_apart(data):
    z, types, batch = data
    before = median_ilisi(z, batch)
    out = varrow.harmony(z, batch[None, :], [3], 20, [2.0] * 3, seed=1)
    after = median_ilisi(out["Z_corr"], batch)
    assert before < 1.5 and after >= 2.2, (before, after)
    labels = KMeans(6, n_init=10, random_state=0).fit_predict(out["Z_corr"])
    assert adjusted_rand_score(types, labels) >= 0.9


def test_rows_come_back_in_input_order(data):
    """Interleaving the batches, each batch's cells kept in their order, leaves the sorted order and hence
    the whole computation unchanged: the outputs must be the same rows, moved with their cells."""
    z, _, batch = data
    arrangement = np.random.default_rng(5).permutation(batch)
    shuffled = np.empty(len(batch), dtype=np.int64)
    for b in range(3):
        shuffled[arrangement == b] = np.flatnonzero(batch == b)
    ref = varrow.harmony(z, batch[None, :], [3], 6, [2.0] * 3, max_iter_harmony=2)
    out = varrow.harmony(z[shuffled], batch[shuffled][None, :], [3], 6, [2.0] * 3, max_iter_harmony=2)
    np.testing.assert_array_equal(out["Z_corr"], ref["Z_corr"][shuffled])
    np.testing.assert_array_equal(out["R"], ref["R"][shuffled])
    np.testing.assert_array_equal(out["Y"], ref["Y"])


RUN = textwrap.dedent(
    """
    import sys, numpy as np, varrow
    rng = np.random.default_rng(1)
    z = (rng.normal(size=(9000, 8)) + np.repeat(rng.normal(0, 3, (3, 8)), 3000, 0)).astype(np.float32)
    batch = np.repeat(np.arange(3, dtype=np.uint32), 3000)[None, :]
    donor = (np.arange(9000) % 2 + 3).astype(np.uint32)[None, :]
    out = varrow.harmony(z, np.vstack([batch, donor]), [3, 2], 12, [2.0] * 5, max_iter_harmony=2,
                         max_iter_kmeans=6, seed=7)
    np.savez(sys.argv[1], Z=out["Z_corr"], R=out["R"], Y=out["Y"], o=np.array(out["objective_kmeans"]))
    """
)


def test_same_result_for_any_worker_count(tmp_path):
    results = []
    for workers in ("1", "3", "1"):
        path = tmp_path / f"w{workers}_{len(results)}.npz"
        env = {**os.environ, "VARROW_NUM_THREADS": workers}
        subprocess.run([sys.executable, "-c", RUN, str(path)], check=True, env=env)
        results.append(np.load(path))
    for other in results[1:]:
        for key in ("Z", "R", "Y", "o"):
            np.testing.assert_array_equal(other[key], results[0][key])


def test_seed_changes_the_run(data):
    z, _, batch = data
    a = varrow.harmony(z, batch[None, :], [3], 8, [2.0] * 3, max_iter_harmony=1, seed=1)
    b = varrow.harmony(z, batch[None, :], [3], 8, [2.0] * 3, max_iter_harmony=1, seed=2)
    assert not np.array_equal(a["R"], b["R"])
