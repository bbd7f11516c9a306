"""Every output of the staged search, bit for bit, against fingerprints recorded from a build of
the index known to be right. A change to how the search works (its scans, its exclusion lists)
must leave every answer, count, list and text as it was: a mismatch names the configuration.

To record the fingerprints again after a deliberate change of an output, run this file as a
script: it prints the table of expected digests.
"""
import hashlib
import json
import re

import numpy as np
import pytest

import _quorel_kelvaro as qk

QUERIES = 6
AUDIT_RECORDS = 40
COMMITMENT_SAMPLE = 12

# name: (n, dim, metric, quant, corpus, early_exit, postfilter, extra Config fields, seed)
CASES = {
    "cosine-int8-bytes": (20000, 33, "COSINE", "INT8", "bytes", True, True, {}, 1),  # the default search, several chunks, threads
    "cosine-int8-no-early-exit": (20000, 33, "COSINE", "INT8", "bytes", False, True, {}, 2),  # all-at-once re-rank
    "cosine-int8-no-postfilter": (20000, 33, "COSINE", "INT8", "bytes", True, False, {}, 3),  # pool keys answer, ids may be listed
    "cosine-none-floats": (20000, 37, "COSINE", "NONE", "floats", True, True, {}, 4),  # float tables, odd dimension
    "cosine-none-floats-plain": (20000, 37, "COSINE", "NONE", "floats", False, False, {}, 5),  # neither early exit nor re-rank
    "cosine-none-scan-int8": (20000, 37, "COSINE", "NONE", "floats", True, True, {"scan_int8": True}, 6),  # float index scanning its code copy
    "cosine-none-bytes": (20000, 24, "COSINE", "NONE", "bytes", True, True, {}, 7),  # float tables of a byte corpus
    "l2-int8-bytes": (20000, 33, "L2", "INT8", "bytes", True, True, {}, 8),  # L2 lists carry lower bounds
    "l2-int8-no-early-exit": (20000, 19, "L2", "INT8", "bytes", False, True, {}, 9),  # L2, all-at-once
    "l2-int8-no-postfilter": (20000, 19, "L2", "INT8", "bytes", True, False, {}, 10),  # L2, pool keys answer
    "l2-none-bytes": (20000, 29, "L2", "NONE", "bytes", True, True, {}, 11),  # L2 on float tables of bytes
    "l2-none-floats": (20000, 29, "L2", "NONE", "floats", True, True, {}, 12),  # L2 scored and proved on the float rows
    "cosine-int8-small": (3000, 9, "COSINE", "INT8", "bytes", True, True, {}, 13),  # one thread, below the threaded size
    "cosine-none-unnormalised": (12000, 17, "COSINE", "NONE", "floats", True, True, {"normalize_input": False}, 14),  # scaled cosine form
    "cosine-int8-wide-stages": (9000, 100, "COSINE", "INT8", "bytes", True, True, {"stage1_dim": 31, "stage2_dim": 64}, 15),  # stage sizes with a rest
    "l2-none-no-stage2": (10000, 15, "L2", "NONE", "bytes", True, True, {"stage2_dim": 0}, 16),  # stage 1 alone
    "cosine-int8-exhaustive": (5000, 16, "COSINE", "INT8", "bytes", True, True, {"audit_exhaustive": True}, 17),  # every document kept
    "l2-int8-odd-count": (12003, 21, "L2", "INT8", "bytes", True, True, {}, 18),  # a last chunk that ends inside a group of eight
    "cosine-none-odd-count": (9005, 13, "COSINE", "NONE", "floats", True, True, {}, 19),  # the same on float tables
}

EXPECTED = {
    "cosine-int8-bytes": "a16758102eae870d58b8349241a7794187eafb5c2233dbcbdf22eb19b0bf2e56",
    "cosine-int8-exhaustive": "39db726939b4183f70c4e8004c44c28d16b189f7369b8fdd2d104e3d96bae09d",
    "cosine-int8-no-early-exit": "64f159677dbcbf12a269452ea4d1ff11c427398d2935acd23545b790c3da7175",
    "cosine-int8-no-postfilter": "2c53d1d5653824cc128ba653eb7e8617cc268089d40341559ae9f97fa74bc205",
    "cosine-int8-small": "d5cdff9aa9c2e3708f1e55f8e8d82ef747b62d1c1110c07ef623f27fc87c22aa",
    "cosine-int8-wide-stages": "eb46893f716ddc3960b00d04193d0b26bb76f434269ba12bf98e4637f583cd67",
    "cosine-none-bytes": "1bd589b80ae71dc46b3091bf23a08cd575d9e197a444064a64b91f3741c3a8ec",
    "cosine-none-floats": "1895e2baf89822cadb025398cf2a31a34331680d52d4138df51224eabd6323ab",
    "cosine-none-floats-plain": "fbe926e85b7f5fb4726c5c3ba2c72b4c52553e9afff791b088c6e847cf85b3ef",
    "cosine-none-odd-count": "cca1e22862d7d738c883ea242d82332f9aa438b47ac992c8e7f338e1e2de7580",
    "cosine-none-scan-int8": "524363d2d22173dc6a23f616a243f561d1e50760795fb0316439f23ec3ebc0bd",
    "cosine-none-unnormalised": "1ce6ea97bf8fcbaaac96923b6bfb7371077ad99797b4736bcd7dc199bba97710",
    "l2-int8-bytes": "18362e9d9cf7a42f55cc13655701916b71076e07f939cce6d114623bb2730bec",
    "l2-int8-no-early-exit": "27d26b6c928fb8fbde966a37a59b4ae7bc80b560c51f84248eea81fc608c2839",
    "l2-int8-no-postfilter": "1586f1b643eff4ec5eeb2fab85e8c4e6eb5b9901cec0af4a74b8f779b562993d",
    "l2-int8-odd-count": "324388660e17d17a14b8dce5ead24caf1d8d3cc14afb79cd87b4fa7e1ea3e696",
    "l2-none-bytes": "ad3bee308405c0733db87fce19ebb731bb3875364a5b5e011c971e986de8c268",
    "l2-none-floats": "ae950f8064b33a93bc74ef6b213e1671847cf8b85762b9667099e63b0432c7f3",
    "l2-none-no-stage2": "55cc7b6ed53ea5ec4e5504b0a1f1846d2fa8869c1ba6fe1214b3393d8e7be0a1",
}


def build(case):
    n, dim, metric, quant, corpus_kind, early_exit, postfilter, extra, seed = case
    rng = np.random.default_rng(seed)
    cfg = qk.Config()
    cfg.dim = dim
    cfg.stage1_dim = min(cfg.stage1_dim, dim)
    cfg.stage2_dim = min(cfg.stage2_dim, dim)
    cfg.metric = getattr(qk, metric)
    cfg.quant = getattr(qk, quant)
    cfg.early_exit = early_exit
    cfg.postfilter = postfilter
    for name, value in extra.items():
        setattr(cfg, name, value)
    index = qk.KelvaroL2(cfg)
    if corpus_kind == "bytes":
        # Clusters of bytes, so that stage 1 excludes most of the corpus.
        centres = rng.integers(0, 256, (40, dim))
        rows = centres[rng.integers(0, 40, n)] + rng.integers(-20, 21, (n, dim))
        corpus = np.clip(rows, 0, 255).astype(np.uint8)
        index.build_numpy(corpus)
    else:
        centres = rng.standard_normal((40, dim)).astype(np.float32)
        corpus = centres[rng.integers(0, 40, n)] + 0.3 * rng.standard_normal((n, dim)).astype(np.float32)
        index.build_float32(corpus)
    picks = rng.integers(0, n, QUERIES)
    queries = corpus[picks].astype(np.float32) + rng.normal(0.0, 2.0 if corpus_kind == "bytes" else 0.1,
                                                            (QUERIES, dim)).astype(np.float32)
    return index, corpus, queries


def result_text(result):
    """Every field of a SearchResult but its latency, the lists as the bytes of their values."""
    parts = [result.indices, result.k1, result.k2, result.k3, result.bound_pairs,
             result.bound_violations, result.modulation_gain.hex(), result.pruned_by_bound,
             result.pruned_by_prefilter, result.exact_evals, result.audit_threshold.hex(),
             result.recall_guarantee]
    lists = [np.asarray(result.audit_ids, dtype=np.int64).tobytes().hex(),
             np.asarray(result.audit_ubs, dtype=np.float32).tobytes().hex(),
             np.asarray(result.audit_l2_lbs, dtype=np.float32).tobytes().hex(),
             np.asarray(result.audit_residuals, dtype=np.float32).tobytes().hex()]
    return json.dumps(parts) + "|" + "|".join(lists)


def without_latency(record):
    return {key: value for key, value in record.items() if key != "latency_ms"}


def fingerprint(case):
    index, corpus, queries = build(case)
    digest = hashlib.sha256()
    for q in queries:
        digest.update(result_text(index.search(q)).encode())
        commitment = without_latency(index.search_with_commitment(q, 10, COMMITMENT_SAMPLE))
        digest.update(repr(sorted(commitment.items())).encode())
        audited = index.search_audited(q, max_audit_records=AUDIT_RECORDS)
        digest.update(repr(sorted(without_latency(audited).items())).encode())
        text = index.audit_json(q, max_audit_records=AUDIT_RECORDS)
        digest.update(re.sub(r'"latency_ms": [^,]*,', "", text).encode())
    digest.update(np.asarray(index.search_batch(queries, len(queries), 10), dtype=np.int32).tobytes())
    return digest.hexdigest()


@pytest.mark.parametrize("name", sorted(CASES))
def test_every_output_keeps_its_bits(name):
    assert fingerprint(CASES[name]) == EXPECTED[name]


def test_lists_read_twice_and_from_a_copy_agree():
    # The lists of one result read again, and read after other searches ran, are the same values.
    index, corpus, queries = build(CASES["l2-int8-bytes"])
    first = index.search(queries[0])
    before = result_text(first)
    assert first.pruned_by_bound > 0 and len(first.audit_ids) == first.pruned_by_bound
    for q in queries[1:]:
        index.search(q)
    assert result_text(first) == before
    assert result_text(index.search(queries[0])) == before


if __name__ == "__main__":
    print("EXPECTED = {")
    for name in sorted(CASES):
        print(f'    "{name}": "{fingerprint(CASES[name])}",')
    print("}")
