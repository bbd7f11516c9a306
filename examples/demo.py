"""A tour of Quorel Kelvaro: build, search, prove, save, and the fast engine.

Run with `make demo`.
"""
import os
import tempfile

import numpy as np

import _quorel_kelvaro as qk


def section(title):
    print()
    print(f"== {title}")


def make_corpus(rng, n, dim):
    # Clustered bytes, so that the nearest neighbours mean something.
    centres = rng.integers(0, 256, size=(32, dim))
    labels = rng.integers(0, len(centres), size=n)
    noise = rng.normal(0.0, 18.0, size=(n, dim))
    return np.clip(centres[labels] + noise, 0, 255).astype(np.uint8)


def main():
    print(qk.__doc__)
    rng = np.random.default_rng(7)
    dim = 128
    corpus = make_corpus(rng, 20000, dim)
    queries = corpus[rng.integers(0, len(corpus), size=20)].astype(np.float32)
    queries += rng.normal(0.0, 8.0, size=queries.shape).astype(np.float32)

    section("Config")
    cfg = qk.Config()
    cfg.dim = dim
    for name in ("dim", "metric", "quant", "basis", "stage1_dim", "stage2_dim", "k",
                 "k1_fraction", "k2_fraction", "postfilter", "early_exit"):
        print(f"  {name} = {getattr(cfg, name)}")

    section("Build")
    index = qk.KelvaroL2(cfg)
    n = index.build_numpy(corpus)  # read in place; the index keeps the array alive
    print(f"  built {n} vectors of dim {index.dim()} in {index.build_seconds():.3f} s")
    print(f"  bases {index.basis1().shape} and {index.basis2().shape}, "
          f"mean stage-1 residual {float(index.residuals1().mean()):.4f}")

    other = qk.KelvaroL2(cfg)
    other.build(corpus.tobytes(), len(corpus), dim)  # the same corpus as bytes
    floats_index = qk.KelvaroL2(cfg)
    floats_index.build_float32((corpus.astype(np.float32) / 127.5 - 1.0))
    print(f"  from bytes: {other.num_vectors()} vectors, same bases: "
          f"{np.array_equal(other.basis1(), index.basis1())}; from floats in -1..1: "
          f"{floats_index.num_vectors()} vectors in {floats_index.build_seconds():.3f} s")

    section("Staged search against the exact search")
    staged, exact = [], []
    for q in queries[:5]:
        r = index.search(q)
        e = index.search_exact(q)
        staged.append(r.indices)
        exact.append(e.indices)
        print(f"  k1={r.k1} k2={r.k2} exact_evals={r.exact_evals} "
              f"excluded by bound={r.pruned_by_bound} "
              f"recall@10={qk.recall_at_k(r.indices, e.indices, 10):.2f} "
              f"({r.latency_ms:.2f} ms staged, {e.latency_ms:.2f} ms exact)")
    batch = index.search_batch(queries, len(queries), cfg.k)
    print(f"  batch of {len(queries)} queries: {len(batch)} ids, first row {batch[:cfg.k]}")

    section("Evaluation")
    recall = np.mean([qk.recall_at_k(s, e, 10) for s, e in zip(staged, exact)])
    ndcg = np.mean([qk.ndcg_at_k(s, e, 10) for s, e in zip(staged, exact)])
    print(f"  recall@10 {recall:.3f}  nDCG@10 {ndcg:.3f}  "
          f"l2_sq(3, 1.5, 1) = {qk.l2_sq(3, 1.5, 1)}")
    with tempfile.TemporaryDirectory() as tmp:
        # A ground-truth file: query count and K, then per query K ids and K distances.
        path = os.path.join(tmp, "groundtruth.ivecs")
        records = [np.concatenate([np.array(e, np.int32), np.zeros(10, np.int32)]) for e in exact]
        np.concatenate([np.array([len(exact), 10], np.int32)] + records).tofile(path)
        truth_lists = qk.read_bigann_groundtruth(path, 0)
        print(f"  ground truth read back: {len(truth_lists)} lists, equal: {truth_lists == exact}")

    section("Proof of what the bound excluded")
    q = queries[0]
    c = index.search_with_commitment(q, k=10, max_sample=5)
    print(f"  threshold {c['global_threshold']:.4f}, excluded {c['total_excluded_count']} "
          f"of {index.num_vectors()}, guarantee {c['recall_guarantee']}")
    for s in c["sampled_records"][:3]:
        print(f"    doc {s['doc_id']}: upper bound {s['upper_bound']:.4f}")
    audited = index.search_audited(q, max_audit_records=3)
    print(f"  audited: {audited['audit_excluded']} excluded, {len(audited['audit'])} records")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "audit.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(index.audit_json(q, max_audit_records=3))
        print(f"  audit JSON written: {os.path.getsize(path)} bytes")

        section("Index file")
        saved = os.path.join(tmp, "index.qk")
        print(f"  save_index -> {index.save_index(saved)}, {os.path.getsize(saved)} bytes")
        before = index.search(q).indices
        print(f"  load_index -> {index.load_index(saved)}, same answer: {index.search(q).indices == before}")

    section("Caller bases (quant NONE)")
    cfg_none = qk.Config()
    cfg_none.dim, cfg_none.quant = dim, qk.NONE
    float_index = qk.KelvaroL2(cfg_none)
    float_index.build_numpy(corpus)
    p1, p2 = float_index.basis1(), float_index.basis2()
    float_index.set_basis(p1[::-1].copy(), p2)
    print(f"  re-projected onto reversed stage-1 rows; answer {float_index.search(q).indices[:5]}")

    section("SpeedEngine")
    floats = corpus.astype(np.float32)
    brute = qk.SpeedEngine(floats, dim, int(qk.COSINE))
    probed = qk.SpeedEngine(floats, dim, int(qk.COSINE), n_anchors=16, nprobe=4)
    print(f"  backend {brute.backend_name()} {brute.gpu_reason()!r}")
    truth = brute.search_batch(queries, len(queries), 10)
    agree, latency, pairs = 0.0, 0.0, 0
    for i, query in enumerate(queries):
        r = probed.search(query, 10)
        agree += len(set(r["indices"]) & set(truth["indices"][10 * i:10 * i + 10])) / 10
        latency += r["latency_ms"]
        pairs += r["bound_pairs"]
    print(f"  anchors: recall@10 {agree / len(queries):.3f}, "
          f"{latency / len(queries):.3f} ms/query, {pairs // len(queries)} of {probed.num_vectors()} scored")
    print(f"  brute-force batch: {truth['latency_ms']:.2f} ms for {len(queries)} queries")

    section("GPU")
    # Without a GPU everything above ran on the CPU. The test OpenCL library
    # (QUOREL_OPENCL_LIB=build/libquorel_opencl_shim.so) presents PoCL's CPU
    # device as a GPU, which runs the real GPU path.
    gpu = qk.SpeedEngine(floats, dim, int(qk.COSINE))
    print(f"  engine backend: {gpu.backend_name()}")
    if gpu.has_gpu():
        single = gpu.search(queries[0], 10)
        batch = gpu.search_batch(queries, len(queries), 10)
        print(f"  GPU search {single['latency_ms']:.2f} ms, batch of {len(queries)} "
              f"{batch['latency_ms']:.2f} ms, same ids as the CPU: "
              f"{batch['indices'] == truth['indices']}")
    processor_answer = float_index.search(q).indices
    on = float_index.enable_gpu_stage1()
    print(f"  index GPU stage 1: {'on' if on else 'off (processor scan)'}")
    if on:
        print(f"  same answer with the GPU stage-1 scan: {float_index.search(q).indices == processor_answer}")

    # The stage-1 bound of caller tables, batched on the engine and resident
    # through the module functions: all zeros / False without a GPU.
    s1, n_docs = 16, 1000
    pr1 = rng.normal(size=(n_docs, s1)).astype(np.float32)
    e1 = np.abs(rng.normal(size=n_docs)).astype(np.float32)
    vn = np.ones(n_docs, np.float32)
    pq = rng.normal(size=(2, s1)).astype(np.float32)
    bias = np.array([[0.5, 0.0, 1.0], [0.3, 0.0, 1.0]], np.float32)
    keys = gpu.bound_stage1_gpu(pq, pr1, e1, vn, bias, 0)
    print(f"  bound_stage1_gpu: shape {keys.shape}, any computed: {bool(keys.any())}")
    resident = qk.gpu_stage1_init(pr1, e1, vn, n_docs, s1)
    ok, scan = qk.gpu_stage1_scan(pq[0], 0.5, 0.0, 1.0, n_docs, s1, 0)
    print(f"  gpu_stage1_init -> {resident}, gpu_stage1_scan -> {ok}, "
          f"equal to the batched keys: {bool(ok) and np.allclose(scan, keys[0])}")
    qk.gpu_stage1_free()


if __name__ == "__main__":
    main()
