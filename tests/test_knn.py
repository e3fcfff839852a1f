"""Nearest-neighbour search: `knn_graph` and `knn_query`, exact and inverted-file paths."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import varrow

F32 = np.float32
MISSING = np.uint32(0xFFFFFFFF)


def gaussian(n, d, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d)).astype(F32)


def mixture(n, d, n_clusters, seed=0):
    """Seeded Gaussian mixture of overlapping clusters with unequal spreads."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(n_clusters, d))
    labels = rng.integers(0, n_clusters, n)
    spread = rng.uniform(0.5, 1.5, n_clusters)
    return (centres[labels] + rng.normal(size=(n, d)) * spread[labels, None]).astype(F32)


def brute(reference, query, k, exclude_self):
    """float64 oracle: ids ordered by (distance, id) and their distances."""
    r = reference.astype(np.float64)
    q = query.astype(np.float64)
    d2 = (q * q).sum(1)[:, None] + (r * r).sum(1)[None, :] - 2.0 * q @ r.T
    d2 = np.maximum(d2, 0.0)
    if exclude_self:
        np.fill_diagonal(d2, np.inf)
    # a few spare places keep ties at the k-th distance in play for the (distance, id) order
    near = np.argpartition(d2, min(k + 4, d2.shape[1] - 1), axis=1)[:, : k + 5] if k < d2.shape[1] \
        else np.broadcast_to(np.arange(d2.shape[1]), d2.shape)
    near_d2 = np.take_along_axis(d2, near, 1)
    order = np.take_along_axis(near, np.lexsort((near, near_d2), axis=1)[:, :k], 1)
    return order, np.sqrt(np.take_along_axis(d2, order, 1))


def recall(found, truth):
    return np.mean([len(set(f.tolist()) & set(t.tolist())) / len(t) for f, t in zip(found, truth)])


def exact_dist(reference, query, ids):
    diff = query.astype(np.float64)[:, None, :] - reference.astype(np.float64)[ids]
    return np.sqrt((diff * diff).sum(-1))


def check_rows(indices, distances, n_ref, exclude_self):
    """Canonical rows: ascending distance, ties by id, no duplicate id, no self, missing pairs last."""
    assert indices.dtype == np.uint32 and distances.dtype == F32
    assert indices.shape == distances.shape
    for i, (ids, ds) in enumerate(zip(indices, distances)):
        real = ids != MISSING
        assert np.all(np.isinf(ds[~real]))
        assert np.all(real[: real.sum()])  # missing slots gather at the end
        ids, ds = ids[real], ds[real]
        assert np.all(ids < n_ref)
        assert len(set(ids.tolist())) == ids.size
        if exclude_self:
            assert i not in ids
        same = ds[1:] == ds[:-1]
        assert np.all(ds[1:] >= ds[:-1]) and np.all(ids[1:][same] > ids[:-1][same])


# ---- exact paths against the float64 oracle ----------------------------------------------------------

@pytest.mark.parametrize("n, d, k", [(400, 13, 10), (300, 8, 15), (257, 3, 7), (1300, 50, 15), (600, 5, 120),
                                     (300, 4, 299)])
def test_exact_graph_matches_brute_force(n, d, k):
    x = gaussian(n, d, seed=n)
    indices, distances = varrow.knn_graph(x, k)
    truth, truth_d = brute(x, x, k, exclude_self=True)
    check_rows(indices, distances, n, exclude_self=True)
    assert recall(indices, truth) == 1.0
    np.testing.assert_allclose(distances, truth_d, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(distances, exact_dist(x, x, indices), rtol=1e-5)


@pytest.mark.parametrize("n_ref, n_q, d, k", [(500, 120, 13, 10), (1100, 300, 50, 15), (40, 7, 3, 40)])
def test_exact_query_matches_brute_force(n_ref, n_q, d, k):
    ref, query = gaussian(n_ref, d, seed=1), gaussian(n_q, d, seed=2)
    indices, distances = varrow.knn_query(ref, query, k)
    k_eff = min(k, n_ref)
    truth, truth_d = brute(ref, query, k_eff, exclude_self=False)
    assert indices.shape == (n_q, k_eff)
    check_rows(indices, distances, n_ref, exclude_self=False)
    assert recall(indices, truth) == 1.0
    np.testing.assert_allclose(distances, truth_d, rtol=1e-5, atol=1e-6)


def fixed_order_distances(reference, query, ids):
    """sqrt of the float32 squared distance summed as the search does: eight lane sums over whole blocks of
    eight, lanes added left to right, then the tail in order."""
    diff = query[:, None, :] - reference[ids]  # float32 differences, (n, k, d)
    sq = diff * diff
    d = sq.shape[-1]
    whole = d // 8 * 8
    lanes = sq[..., :whole].reshape(*sq.shape[:2], -1, 8)
    acc = np.zeros((*sq.shape[:2], 8), F32)
    for block in range(lanes.shape[2]):
        acc = acc + lanes[:, :, block, :]
    s = acc[..., 0]
    for lane in range(1, 8):
        s = s + acc[..., lane]
    for j in range(whole, d):
        s = s + sq[..., j]
    return np.sqrt(s)


@pytest.mark.parametrize("d", [3, 8, 11, 21])
def test_distances_follow_the_fixed_float32_summation_order(d):
    x = (gaussian(60, d, seed=d) * 1000).astype(F32)
    indices, distances = varrow.knn_graph(x, 5, exact=True)
    np.testing.assert_array_equal(distances, fixed_order_distances(x, x, indices))


@pytest.mark.parametrize("exact", [True, False])
def test_duplicate_rows_come_first_in_id_order(exact):
    base = gaussian(40, 6, seed=3)
    x = np.concatenate([base, base, base])  # row i has copies i + 40 and i + 80
    indices, distances = varrow.knn_graph(x, 5, exact=exact)
    n = base.shape[0]
    for i in range(x.shape[0]):
        copies = sorted({i % n, i % n + n, i % n + 2 * n} - {i})
        assert indices[i, :2].tolist() == copies
        assert distances[i, 0] == 0.0 and distances[i, 1] == 0.0
    check_rows(indices, distances, x.shape[0], exclude_self=True)


def test_self_query_finds_each_row_first():
    x = gaussian(300, 9, seed=4)
    indices, distances = varrow.knn_query(x, x, 4)
    assert indices[:, 0].tolist() == list(range(300))
    assert np.all(distances[:, 0] == 0.0)


# ---- data away from the origin, tiny and huge values ----------------------------------------------------

def true_sq(reference, query, ids):
    diff = query.astype(np.float64)[:, None, :] - reference.astype(np.float64)[ids.astype(np.int64)]
    return (diff * diff).sum(-1)


def assert_true_nearest(reference, query, indices, distances, k, exclude_self):
    """Every reported neighbour is among the true k nearest (float64), up to ties within float32 rounding of
    the k-th distance, and every reported distance is the true one to float32 rounding."""
    truth, truth_d = brute(reference, query, k, exclude_self)
    kth_sq = truth_d[:, -1:] ** 2
    got_sq = true_sq(reference, query, indices)
    assert np.all(got_sq <= kth_sq * (1 + 2.0 ** -20)), f"{np.mean(got_sq > kth_sq * (1 + 2.0 ** -20)):.3f} wrong"
    np.testing.assert_allclose(distances, np.sqrt(got_sq), rtol=1e-6, atol=0)


# Mended: the norm trick (|x|² + |y|² - 2x·y in float32) cancelled away from the origin (47 % of the
# neighbours wrong at offset 1000, 99 % at 10⁴) and tiny values underflowed to distance 0.
@pytest.mark.parametrize("offset, scale", [(0, 1), (1e2, 1), (1e3, 1), (1e4, 1), (0, 1e-20), (1e3, 1e-20),
                                           (0, 1e15), (1e3, 1e15)])
def test_exact_search_is_exact_at_any_offset_and_scale(offset, scale):
    x = ((np.random.default_rng(12).normal(size=(1200, 10)) + offset) * scale).astype(F32)
    indices, distances = varrow.knn_graph(x, 10, exact=True)
    check_rows(indices, distances, x.shape[0], exclude_self=True)
    assert_true_nearest(x, x, indices, distances, 10, exclude_self=True)
    ref, query = x[:1000], x[1000:]
    indices, distances = varrow.knn_query(ref, query, 10, exact=True)
    assert_true_nearest(ref, query, indices, distances, 10, exclude_self=False)


def tiny_values(seed):
    """300 values of order 1e-20 in one column: their squared differences lie below float32's smallest
    number."""
    return (np.random.default_rng(seed).random((300, 1)) * 1e-20).astype(F32)


def test_tiny_values_keep_their_distances():
    # Mended: on these rows 94 were reported at distance 0 from a different point.
    x = tiny_values(13)
    indices, distances = varrow.knn_graph(x, 3, exact=True)
    np.testing.assert_allclose(distances, np.sqrt(true_sq(x, x, indices)), rtol=1e-6, atol=0)
    assert np.all(distances > 0)


def test_tiny_values_find_their_nearest():
    # Mended: on these rows one (searched scaled up by a power of two) had a farther row as its nearest.
    x = tiny_values(2)
    indices, distances = varrow.knn_graph(x, 1, exact=True)
    assert_true_nearest(x, x, indices, distances, 1, exclude_self=True)
    indices, distances = varrow.knn_query(x[:225], x[225:], 1, exact=True)
    assert_true_nearest(x[:225], x[225:], indices, distances, 1, exclude_self=False)


def reported_nearest(reference, query, k, exclude_self):
    """The k nearest by the distance the search reports (the fixed-order float32 sums' roots), ties by id."""
    every = np.broadcast_to(np.arange(reference.shape[0]), (query.shape[0], reference.shape[0]))
    v = fixed_order_distances(reference, query, every).astype(np.float64)
    if exclude_self:
        np.fill_diagonal(v, np.inf)
    return np.lexsort((every, v), axis=1)[:, :k]


def uniform(n, d, seed):
    return (np.random.default_rng(seed).random((n, d)) - 0.5).astype(F32)


def lattice():
    g = np.stack(np.meshgrid(np.arange(40), np.arange(40)), -1).reshape(-1, 2)
    return (g * 0.1 + 7).astype(F32)


def far_clusters():
    rng = np.random.default_rng(0)
    side = np.where(rng.random(1200) < 0.5, -1e3, 1e3)[:, None]
    return (side + rng.normal(size=(1200, 10))).astype(F32)


def copies(n, d, share):
    """The first `share` of the rows are copies of one row, the others Gaussian."""
    x = gaussian(n, d, seed=8)
    x[: int(n * share)] = x[0]
    return x


# Mended: the kernel's float32 norm trick misordered near-ties at the k-th place wherever the neighbours'
# distances lie far below the rows' norms: 12 of 20000 neighbours wrong on the 1-column rows, 51 of 19200
# on the lattice, 4289 of 12000 on the far clusters (the column means lie between them); exact ties at the
# k-th place went by the rounding instead of by id (271 of 1500 rows of five values). Masses of identical
# rows (the rows of the other half tie at the k-th distance with every one of them) settle as fast as
# ordinary rows.
@pytest.mark.parametrize("make, k", [
    (lambda: uniform(2000, 1, seed=0), 10),
    (lambda: uniform(2000, 2, seed=4), 10),
    (lattice, 12),
    (lambda: np.random.default_rng(0).integers(0, 5, (1500, 3)).astype(F32), 10),  # duplicates, exact ties
    (far_clusters, 10),
    (lambda: copies(1500, 50, 1.0), 15),
    (lambda: copies(1500, 50, 0.5), 15),
], ids=["uniform 1 column", "uniform 2 columns", "lattice", "five values", "far clusters", "identical rows",
        "half identical"])
def test_exact_search_returns_the_nearest_by_the_reported_distance(make, k):
    x = make()
    indices, distances = varrow.knn_graph(x, k, exact=True)
    np.testing.assert_array_equal(indices, reported_nearest(x, x, k, exclude_self=True))
    np.testing.assert_array_equal(distances, fixed_order_distances(x, x, indices))
    assert_true_nearest(x, x, indices, distances, k, exclude_self=True)
    ref, query = x[: len(x) * 3 // 4], x[len(x) * 3 // 4:]
    indices, distances = varrow.knn_query(ref, query, k, exact=True)
    np.testing.assert_array_equal(indices, reported_nearest(ref, query, k, exclude_self=False))
    np.testing.assert_array_equal(distances, fixed_order_distances(ref, query, indices))
    assert_true_nearest(ref, query, indices, distances, k, exclude_self=False)


def rows_with_copies(layout, n, d, seed):
    """Gaussian rows, all of them one row, a fifth of them zero (empty droplets) or half of them one row; or
    rows of two clusters far apart against their spread, each row twice."""
    x = gaussian(n, d, seed)
    if layout == "identical":
        x[:] = x[0]
    elif layout == "zero rows":
        x[np.random.default_rng(seed).random(n) < 0.2] = 0
    elif layout == "half identical":
        x[: n // 2] = x[0]
    elif layout == "far, twice":
        x[::2] += np.where(np.random.default_rng(seed).random((n + 1) // 2) < 0.5, F32(-1e3), F32(1e3))[:, None]
        x[1::2] = x[: n // 2 * 2 : 2]
    return x


# Copies in the reference are met once however few the queries (from 256 queries on, they alone were).
@pytest.mark.parametrize("n_q", [1, 10, 255])
@pytest.mark.parametrize("layout", ["ordinary", "identical", "zero rows", "half identical", "far, twice"])
def test_queries_against_copies_return_the_nearest_by_the_reported_distance(layout, n_q):
    ref = rows_with_copies(layout, 2000, 12, seed=14)
    query = rows_with_copies("far, twice", n_q, 12, seed=n_q) if layout == "far, twice" else gaussian(n_q, 12, seed=n_q)
    indices, distances = varrow.knn_query(ref, query, 15, exact=True)
    np.testing.assert_array_equal(indices, reported_nearest(ref, query, 15, exclude_self=False))
    np.testing.assert_array_equal(distances, fixed_order_distances(ref, query, indices))
    assert_true_nearest(ref, query, indices, distances, 15, exclude_self=False)


@pytest.mark.parametrize("d", [3, 11])
def test_distances_of_data_away_from_the_origin_are_measured_on_the_rows_themselves(d):
    # The search works on translated rows, but the reported distance is the fixed-order float32 sum of the
    # caller's own rows (here their differences are exact, so it is also the true distance).
    x = (gaussian(200, d, seed=d) + F32(1000)).astype(F32)
    indices, distances = varrow.knn_graph(x, 5, exact=True)
    query_ids, query_distances = varrow.knn_query(x[:150], x[150:], 5, exact=True)
    np.testing.assert_array_equal(distances, fixed_order_distances(x, x, indices))
    np.testing.assert_array_equal(query_distances, fixed_order_distances(x[:150], x[150:], query_ids))


# ---- inverted-file paths -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def clustered():
    return mixture(24000, 30, n_clusters=40, seed=5)


@pytest.mark.parametrize("k", [15, 40])  # above 32 neighbours the rows are kept as heaps
def test_inverted_file_graph_recall(clustered, k):
    indices, distances = varrow.knn_graph(clustered, k, exact=False, seed=11)
    sample = np.random.default_rng(0).choice(clustered.shape[0], 400, replace=False)
    truth, _ = brute(clustered, clustered[sample], k + 1, exclude_self=False)
    assert recall(indices[sample], truth[:, 1:]) >= 0.95
    check_rows(indices[sample], distances[sample], clustered.shape[0], exclude_self=False)
    assert not np.any(indices[sample] == sample[:, None])
    np.testing.assert_allclose(distances[sample], exact_dist(clustered, clustered[sample], indices[sample]),
                               rtol=1e-5)


@pytest.mark.parametrize("k", [15, 40])
def test_inverted_file_query_recall(clustered, k):
    ref, query = clustered[:20000], clustered[20000:22000]
    indices, distances = varrow.knn_query(ref, query, k, exact=False, seed=3)
    truth, truth_d = brute(ref, query, k, exclude_self=False)
    assert recall(indices, truth) >= 0.95
    check_rows(indices, distances, ref.shape[0], exclude_self=False)


def graph_and_query_recall(x, sample):
    """Inverted-file recall of the graph of the first 20000 rows (on `sample`) and of 1000 queries against them."""
    ref, query = x[:20000], x[20000:21000]
    indices, _ = varrow.knn_graph(ref, 15, exact=False, seed=4)
    truth, _ = brute(ref, ref[sample], 16, exclude_self=False)
    query_ids, _ = varrow.knn_query(ref, query, 15, exact=False, seed=4)
    return recall(indices[sample], truth[:, 1:]), recall(query_ids, brute(ref, query, 15, False)[0])


@pytest.fixture(scope="module")
def centred_recall(clustered):
    sample = np.random.default_rng(1).choice(20000, 300, replace=False)
    return sample, graph_and_query_recall(clustered, sample)


@pytest.mark.parametrize("shift, scale", [(3000, 1), (3000, 1e-20)])
def test_inverted_file_recall_off_centre_equals_centred(clustered, centred_recall, shift, scale):
    # Mended: shifted by 3000 the inverted file's recall fell from 1.0 to 0.025 (16 columns).
    sample, (graph, query) = centred_recall
    graph_moved, query_moved = graph_and_query_recall(((clustered + F32(shift)) * F32(scale)).astype(F32), sample)
    assert graph_moved >= graph - 0.01 and query_moved >= query - 0.01


def test_inverted_file_on_duplicate_heavy_data_fills_every_row():
    # Few distinct values, many copies: k-means produces many coinciding centroids, and every list must
    # still probe its own list, so each row finds k copies of itself at distance 0.
    distinct = gaussian(30, 4, seed=6)
    x = distinct[np.random.default_rng(7).integers(0, 30, 11000)]
    indices, distances = varrow.knn_graph(x, 10, exact=False)
    assert not np.any(indices == MISSING)
    assert np.all(distances == 0.0)
    assert np.all(np.all(x[indices] == x[:, None, :], axis=2))


def test_five_rows_inverted_file_probes_every_list():
    x = gaussian(5, 3, seed=8)
    indices, distances = varrow.knn_graph(x, 7, exact=False)
    truth, truth_d = brute(x, x, 4, exclude_self=True)
    assert indices.tolist() == truth.tolist()
    np.testing.assert_allclose(distances, truth_d, rtol=1e-6)


def same(a, b):
    return np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


def test_seed_drives_the_inverted_file_and_repeats(clustered):
    x = clustered[:12000]
    first = varrow.knn_graph(x, 10, exact=False, seed=1)
    assert same(first, varrow.knn_graph(x, 10, exact=False, seed=1))
    assert not same(first, varrow.knn_graph(x, 10, exact=False, seed=2))
    # seed=0 and an absent seed, exact=None and an absent exact are the same call
    assert same(varrow.knn_graph(x, 10, exact=False, seed=0), varrow.knn_graph(x, 10, exact=False))
    assert same(varrow.knn_query(x, x[:500], 5, exact=False, seed=0), varrow.knn_query(x, x[:500], 5, exact=False))
    assert same(varrow.knn_graph(x[:3000], 10, exact=None), varrow.knn_graph(x[:3000], 10))


def test_graph_path_switches_above_20000_rows():
    x = gaussian(20001, 16, seed=9)
    head = x[:20000]
    assert same(varrow.knn_graph(head, 5), varrow.knn_graph(head, 5, exact=True))
    assert not same(varrow.knn_graph(head, 5), varrow.knn_graph(head, 5, exact=False))
    assert same(varrow.knn_graph(x, 5), varrow.knn_graph(x, 5, exact=False))


def test_query_path_switches_above_2e8_products():
    ref, query = gaussian(20000, 16, seed=10), gaussian(10001, 16, seed=11)
    head = query[:10000]
    assert same(varrow.knn_query(ref, head, 5), varrow.knn_query(ref, head, 5, exact=True))
    assert not same(varrow.knn_query(ref, head, 5), varrow.knn_query(ref, head, 5, exact=False))
    assert same(varrow.knn_query(ref, query, 5), varrow.knn_query(ref, query, 5, exact=False))


WORKER_SCRIPT = """
import hashlib, numpy as np, varrow
rng = np.random.default_rng(0)
centres = rng.normal(scale=4.0, size=(10, 12))
x = (centres[rng.integers(0, 10, 12000)] + rng.normal(size=(12000, 12))).astype(np.float32)
far = x + np.float32(500)  # searched translated by column means summed over blocks of rows
apart = np.concatenate([x[:1500] - np.float32(1000), x[1500:3000] + np.float32(1000)])  # wide bands
runs = [varrow.knn_graph(x[:3000], 10), varrow.knn_graph(x, 10, exact=False, seed=5), varrow.knn_graph(apart, 10),
        varrow.knn_query(x[:9000], x[9000:], 8), varrow.knn_query(x[:9000], x[9000:], 8, exact=False),
        varrow.knn_graph(far, 10, exact=False, seed=5), varrow.knn_query(far[:9000], far[9000:], 8, exact=False)]
print(hashlib.sha256(b"".join(a.tobytes() + b.tobytes() for a, b in runs)).hexdigest())
"""


def test_output_does_not_depend_on_worker_count():
    digests = []
    for workers in ("1", "3"):
        env = dict(os.environ, VARROW_NUM_THREADS=workers)
        digests.append(subprocess.run([sys.executable, "-c", WORKER_SCRIPT], env=env, check=True,
                                      capture_output=True, text=True).stdout)
    assert digests[0] and digests[0] == digests[1]


# ---- shapes and degenerate sizes ---------------------------------------------------------------------

@pytest.mark.parametrize("n, k, exact, shape", [
    (0, 5, None, (0, 0)), (1, 5, None, (1, 0)), (2, 0, None, (2, 1)), (10, 0, True, (10, 1)),
    (10, 50, None, (10, 9)), (10, 50, False, (10, 9)), (0, 3, False, (0, 0)), (1, 3, False, (1, 0)),
])
def test_graph_shapes(n, k, exact, shape):
    indices, distances = varrow.knn_graph(gaussian(n, 4), k, exact=exact)
    assert indices.shape == shape and distances.shape == shape
    assert indices.dtype == np.uint32 and distances.dtype == F32
    if n > 1 and k >= n:
        truth, _ = brute(gaussian(n, 4), gaussian(n, 4), n - 1, exclude_self=True)
        assert indices.tolist() == truth.tolist()


@pytest.mark.parametrize("n_ref, n_q, k, exact, shape", [
    (10, 4, 25, None, (4, 10)), (10, 4, 25, False, (4, 10)), (10, 0, 3, None, (0, 0)),
    (0, 4, 3, None, (4, 0)), (0, 4, 3, False, (4, 0)), (10, 4, 0, None, (4, 0)),
])
def test_query_shapes(n_ref, n_q, k, exact, shape):
    indices, distances = varrow.knn_query(gaussian(n_ref, 3), gaussian(n_q, 3, seed=1), k, exact=exact)
    assert indices.shape == shape and distances.shape == shape
    if shape[1] == n_ref and n_q:
        assert all(sorted(row) == list(range(n_ref)) for row in indices.tolist())


def test_zero_width_rows():
    # exact: every row at distance 0, in id order; the inverted file cannot cluster them and stops the
    # call with the internal-failure exception, which is not an Exception
    indices, distances = varrow.knn_graph(np.zeros((6, 0), F32), 3)
    assert indices.tolist() == [[j for j in range(6) if j != i][:3] for i in range(6)]
    assert np.all(distances == 0.0)
    for call in (lambda: varrow.knn_graph(np.zeros((30, 0), F32), 3, exact=False),
                 lambda: varrow.knn_query(np.zeros((30, 0), F32), np.zeros((3, 0), F32), 3, exact=False)):
        with pytest.raises(BaseException) as info:
            call()
        assert not isinstance(info.value, Exception)


SIZING_SCRIPT = """
import re, resource, sys, time
import numpy as np, varrow
x = np.random.default_rng(0).normal(size=(60000, 4)).astype(np.float32)
varrow.normal_pvalues(np.zeros(1 << 22))  # every worker of the pool starts outside the limit
calls = {"knn_graph": lambda: varrow.knn_graph(x, 2**40, exact=False),
         "knn_query": lambda: varrow.knn_query(x, x, 2**40, exact=False)}
mapped = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), mapped + (256 << 20)))
start = time.perf_counter()
try:
    calls[sys.argv[1]]()
    print("finished")
except MemoryError as e:
    print(f"{time.perf_counter() - start:.3f}", str(e))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves its shadow memory, far above any such limit")
@pytest.mark.parametrize("call, slots", [("knn_graph", 60000 * 59999), ("knn_query", 60000 * 60000)])
def test_an_output_no_allocation_can_hold_is_refused_first(call, slots):
    # The two result arrays (n x k' ids and distances) are taken before any work, under an address-space
    # limit: the refusal names their size and comes at once.
    run = subprocess.run([sys.executable, "-c", SIZING_SCRIPT, call], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    seconds, message = run.stdout.split(" ", 1)
    assert message.strip() == f"memory allocation of {4 * slots} bytes failed"
    assert float(seconds) < 5.0


# ---- argument errors ---------------------------------------------------------------------------------

X = gaussian(5, 3)


@pytest.mark.parametrize("call, error, message", [
    (lambda: varrow.knn_graph(X.astype(np.float64), 2), TypeError, "argument 'data': "),
    (lambda: varrow.knn_graph(X.ravel(), 2), TypeError, "argument 'data': "),
    (lambda: varrow.knn_graph(np.asfortranarray(X), 2), ValueError, "data must be C-contiguous"),
    (lambda: varrow.knn_graph(X, -1), OverflowError, None),
    (lambda: varrow.knn_graph(X, 2, seed=None), TypeError, None),
    (lambda: varrow.knn_graph(X, 2, seed=-1), OverflowError, None),
    (lambda: varrow.knn_graph(X, 2, exact=1), TypeError, "argument 'exact': "),
    (lambda: varrow.knn_query(X, X.astype(np.float64), 2), TypeError, "argument 'query': "),
    (lambda: varrow.knn_query(X[None], X, 2), TypeError, "argument 'reference': "),
    (lambda: varrow.knn_query(np.asfortranarray(X), np.asfortranarray(gaussian(5, 4)), 2), ValueError,
     "reference and query must have the same number of columns"),
    (lambda: varrow.knn_query(np.asfortranarray(X), np.asfortranarray(X), 2), ValueError,
     "reference must be C-contiguous"),
    (lambda: varrow.knn_query(X, np.asfortranarray(X), 2), ValueError, "query must be C-contiguous"),
    (lambda: varrow.knn_query(X, X, 2, exact="yes"), TypeError, "argument 'exact': "),
    # row ids are 32-bit with the all-ones id kept for missing neighbours (zero-width rows cost no memory)
    (lambda: varrow.knn_graph(np.zeros((2**32, 0), F32), 2), ValueError, "data must have at most 4294967295 rows"),
    (lambda: varrow.knn_query(np.zeros((2**32, 0), F32), np.zeros((1, 0), F32), 2), ValueError,
     "reference must have at most 4294967295 rows"),
    (lambda: varrow.knn_query(np.zeros((1, 0), F32), np.zeros((2**32, 0), F32), 2), ValueError,
     "query must have at most 4294967295 rows"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_input_is_refused(bad):
    # Such a row would otherwise sit at distance 0 from every row.
    x = gaussian(30, 4)
    x[7, 2] = bad
    with pytest.raises(ValueError, match="^data must hold only finite values$"):
        varrow.knn_graph(x, 3)
    with pytest.raises(ValueError, match="^reference must hold only finite values$"):
        varrow.knn_query(x, x, 3)
    with pytest.raises(ValueError, match="^query must hold only finite values$"):
        varrow.knn_query(gaussian(30, 4), x, 3)


def test_numpy_bool_is_accepted_for_exact():
    a = varrow.knn_graph(X, 2, exact=np.bool_(True))
    b = varrow.knn_graph(X, 2, exact=True)
    assert same(a, b)


# ---- magnitudes whose squares overflow float32 --------------------------------------------------------

def refused_limit(call, name, d):
    """The limit quoted by the refusal of `name`, a matrix of d columns."""
    with pytest.raises(ValueError) as info:
        call()
    found = re.fullmatch(rf"{name} must hold values of magnitude at most (\S+) for {d} columns", str(info.value))
    assert found, str(info.value)
    return float(found.group(1))


@pytest.mark.parametrize("d", [5, 64])
def test_values_whose_squares_overflow_are_refused(d):
    # Mended: x * 1e19 gave recall 0.16, with real neighbours reported at +inf, the missing-slot marker.
    x = gaussian(300, d)
    limit = refused_limit(lambda: varrow.knn_graph(x * F32(1e19), 5), "data", d)
    # every squared distance of rows at the limit, at most 4·d·limit², stays a float32
    assert 4 * d * limit * limit < np.finfo(F32).max
    assert F32(limit) == limit  # quoted exactly: the limit itself is the largest accepted magnitude
    assert refused_limit(lambda: varrow.knn_query(x * F32(1e19), x, 5), "reference", d) == limit
    assert refused_limit(lambda: varrow.knn_query(x, x * F32(-1e19), 5), "query", d) == limit
    over = x.copy()
    over[3, 1] = np.nextafter(F32(limit), F32(np.inf))
    assert refused_limit(lambda: varrow.knn_graph(over, 5), "data", d) == limit

    # Up to the limit the search is exact arithmetic scaled by a power of two: the same neighbours, the
    # distances scaled, on both paths.
    scale = F32(2.0 ** np.floor(np.log2(limit / np.abs(x).max())))
    big = x * scale
    big[0, 0] = F32(limit)
    small = x.copy()
    small[0, 0] = F32(limit) / scale
    for exact in (True, False):
        ids, dist = varrow.knn_graph(small, 5, exact=exact)
        big_ids, big_dist = varrow.knn_graph(big, 5, exact=exact)
        np.testing.assert_array_equal(big_ids, ids)
        np.testing.assert_array_equal(big_dist, dist * scale)
        assert np.isfinite(big_dist).all()
        q_ids, q_dist = varrow.knn_query(big, big[::3].copy(), 4, exact=exact)
        np.testing.assert_array_equal(q_ids, varrow.knn_query(small, small[::3].copy(), 4, exact=exact)[0])
        assert np.isfinite(q_dist).all()
