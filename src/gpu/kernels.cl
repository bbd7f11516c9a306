// Quorel Kelvaro GPU kernels (OpenCL C 1.2, single precision, no extension).
//
// Layouts, all row-major: queries q nq × d, corpus N × d, norms N, projected
// queries nq × s1, projection table N × s1, e1 and vn_eff N, bias nq × 3 as
// (qr, qm, qn2), scores nq × N. A launch with M chunks per query gives chunk c
// the ids [c·per, min(c·per + per, N)) with per = ⌈N / M⌉; within a chunk,
// work-item lid takes the ids start + lid, start + lid + lsz, …
//
// Top-k lists hold k ≤ 16 pairs (value, id) in descending value order, empty
// places as (-1e30, -1). Chunk lists of qkt_fused_topk are k pairs of floats
// (value, id as float) at float offset (qi·M + c)·k·2.
//
// Products and sums are rounded one by one, in the order written, so that a
// bound or score here equals the same expression evaluated on the processor.
//
// A work-group past the last query does no work, but it still reaches every
// barrier before it ends: some OpenCL compilers mishandle a return that
// precedes a barrier, even when the whole group takes it.
#pragma OPENCL FP_CONTRACT OFF

#define EMPTY_VALUE (-1e30f)
#define EMPTY_LIMIT (-1e29f)
#define LIST_CAPACITY 16
#define MAX_LOCAL_SIZE 256
#define MAX_VECTOR 512

// Offers (s, i) to the list (values, ids) of k pairs. The candidate enters
// only when strictly greater than the last value; among equal values the pair
// offered earlier stays ahead; the last pair falls off the end. A NaN compares
// greater than nothing, so it never enters: NaN ranks below every number, as
// on the processor, and a list only ever shifts to make room for a candidate
// that takes the place it opened (no id can stand in it twice). A list that
// no candidate fills keeps its empty places (-1e30, -1), and the merges drop
// every score below -1e29 as empty (-inf, and L2 scores of rows of norm above
// about 3·10^14): the host answers a query whose list comes up short on the
// processor.
#define OFFER_TO_LIST(values, ids, k, s, i)                        \
    if ((s) > (values)[(k) - 1]) {                                 \
        for (int p = (k) - 1; p >= 0; --p) {                       \
            if (p == 0 || (values)[p - 1] >= (s)) {                \
                (values)[p] = (s);                                 \
                (ids)[p] = (i);                                    \
                break;                                             \
            }                                                      \
            (values)[p] = (values)[p - 1];                         \
            (ids)[p] = (ids)[p - 1];                               \
        }                                                          \
    }

#define CLEAR_LIST(values, ids, k)        \
    for (int p = 0; p < (k); ++p) {       \
        (values)[p] = EMPTY_VALUE;        \
        (ids)[p] = -1;                    \
    }

// Copies a work-item's list of k pairs into its row lid of the group's local
// lists (rows of LIST_CAPACITY places). The caller puts the barrier after it,
// where every work-item of the group reaches it.
void publish_list(const float* values, const int* ids, const int k, const int lid,
                  __local float* lv, __local int* li) {
    for (int p = 0; p < k; ++p) {
        lv[lid * LIST_CAPACITY + p] = values[p];
        li[lid * LIST_CAPACITY + p] = ids[p];
    }
}

// Merges the lsz published lists into (merged_values, merged_ids), offering
// them work-item after work-item and place after place and skipping empty
// places. Called by one work-item, after the barrier that follows publish_list.
void merge_published_lists(__local const float* lv, __local const int* li, const int lsz,
                           const int k, float* merged_values, int* merged_ids) {
    CLEAR_LIST(merged_values, merged_ids, k)
    for (int w = 0; w < lsz; ++w) {
        for (int j = 0; j < k; ++j) {
            const float v = lv[w * LIST_CAPACITY + j];
            if (v < EMPTY_LIMIT) continue;
            const int id = li[w * LIST_CAPACITY + j];
            OFFER_TO_LIST(merged_values, merged_ids, k, v, id)
        }
    }
}

// Scales each query to unit length, in place when q and qout are the same
// buffer. One work-group per query, a power-of-two local size up to 256.
__kernel void normalize_queries(__global const float* q, __global float* qout, const int nq,
                                const int d) {
    __local float red[MAX_LOCAL_SIZE];
    const int qi = get_group_id(0);
    const int active_d = qi < nq ? d : 0;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);

    float sum = 0.0f;
    for (int j = lid; j < active_d; j += lsz) {
        const float x = q[qi * d + j];
        sum += x * x;
    }
    red[lid] = sum;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int s = lsz / 2; s > 0; s >>= 1) {
        if (lid < s) red[lid] += red[lid + s];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (qi >= nq) return;
    // The threshold is on the squared norm: a zero query stays zero.
    const float inv = red[0] > 1e-12f ? rsqrt(red[0]) : 0.0f;
    for (int j = lid; j < d; j += lsz) qout[qi * d + j] = q[qi * d + j] * inv;
}

// Full inner-product matrix: scores[qi·N + vi] = ⟨q_qi, corpus_vi⟩.
// One work-group per query, d ≤ 512.
__kernel void qkt(__global const float* q, __global const float* corpus, __global float* scores,
                  const int nq, const int N, const int d) {
    __local float lq[MAX_VECTOR];
    const int qi = get_group_id(0);
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);

    for (int j = lid; j < (qi < nq ? d : 0); j += lsz) lq[j] = q[qi * d + j];
    barrier(CLK_LOCAL_MEM_FENCE);
    if (qi >= nq) return;

    for (int vi = lid; vi < N; vi += lsz) {
        __global const float* row = corpus + (size_t)vi * (size_t)d;
        float s = 0.0f;
        for (int j = 0; j < d; ++j) s += lq[j] * row[j];
        scores[qi * N + vi] = s;
    }
}

// Inner products to the L2 score 2·ip − ‖v‖², one work-item per element.
__kernel void l2_correct(__global float* scores, __global const float* norms, const int nq,
                         const int N) {
    const size_t idx = get_global_id(0);
    if (idx >= (size_t)nq * (size_t)N) return;
    scores[idx] = 2.0f * scores[idx] - norms[idx % (size_t)N];
}

// Stage-1 upper bound UB = ⟨pq, pr1_v⟩ + e1_v·qr + qm + 1e-4 and its sort key
// (smaller is better): vn_v² + qn2 − 2·UB under L2, −UB under cosine.
// nq·M work-groups, group g serving query g / M and chunk g mod M; s1 ≤ 512.
__kernel void bound_stage1(__global const float* pq_batch, __global const float* pr1,
                           __global const float* e1, __global const float* vn_eff,
                           __global float* scores, __global const float* bias_batch,
                           const int nq, const int N, const int s1, const int M,
                           const int is_l2) {
    __local float lpq[MAX_VECTOR];
    __local float qr, qm, qn2, eps;
    const int g = get_group_id(0);
    const int qi = g / M;
    const int c = g % M;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);

    for (int j = lid; j < (qi < nq ? s1 : 0); j += lsz) lpq[j] = pq_batch[qi * s1 + j];
    if (lid == 0 && qi < nq) {
        qr = bias_batch[qi * 3];
        qm = bias_batch[qi * 3 + 1];
        qn2 = bias_batch[qi * 3 + 2];
        eps = 1e-4f;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (qi >= nq) return;

    const int per = (N + M - 1) / M;
    const int start = c * per;
    const int end = min(start + per, N);
    __global float* query_scores = scores + (size_t)qi * (size_t)N;
    for (int vi = start + lid; vi < end; vi += lsz) {
        __global const float* row = pr1 + (size_t)vi * (size_t)s1;
        float ip = 0.0f;
        for (int j = 0; j < s1; ++j) ip += lpq[j] * row[j];
        const float ub = ip + e1[vi] * qr + qm + eps;
        float score;
        if (is_l2 != 0) {
            const float vn = vn_eff[vi];
            score = vn * vn + qn2 - 2.0f * ub;
        } else {
            score = -ub;
        }
        query_scores[vi] = score;
    }
}

// Per-chunk top-k over a score matrix; writes k ids per chunk to
// local_idx[(qi·M + c)·k + j]. Up to 256 work-items, k ≤ 16.
__kernel void topk_local(__global const float* scores, __global int* local_idx, const int nq,
                         const int N, const int k, const int M) {
    __local float lv[MAX_LOCAL_SIZE * LIST_CAPACITY];
    __local int li[MAX_LOCAL_SIZE * LIST_CAPACITY];
    const int g = get_group_id(0);
    const int qi = g / M;
    const int c = g % M;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);

    float values[LIST_CAPACITY];
    int ids[LIST_CAPACITY];
    CLEAR_LIST(values, ids, k)
    const int per = (N + M - 1) / M;
    const int start = c * per;
    const int end = qi < nq ? min(start + per, N) : start;
    __global const float* query_scores = scores + (size_t)qi * (size_t)N;
    for (int vi = start + lid; vi < end; vi += lsz) {
        const float s = query_scores[vi];
        OFFER_TO_LIST(values, ids, k, s, vi)
    }
    publish_list(values, ids, k, lid, lv, li);
    barrier(CLK_LOCAL_MEM_FENCE);

    if (lid == 0 && qi < nq) {
        float merged_values[LIST_CAPACITY];
        int merged_ids[LIST_CAPACITY];
        merge_published_lists(lv, li, lsz, k, merged_values, merged_ids);
        for (int j = 0; j < k; ++j) local_idx[((size_t)qi * M + c) * k + j] = merged_ids[j];
    }
}

// Merges the topk_local lists of each query into idx[qi·k + j], re-reading the
// scores of the candidates. One work-group per query, k ≤ 64.
__kernel void topk_merge(__global const float* scores, __global const int* local_idx,
                         __global int* idx, const int nq, const int N, const int k, const int M) {
    __local float values[64];
    __local int ids[64];
    const int qi = get_group_id(0);
    if (qi >= nq) return;
    if (get_local_id(0) != 0) return;

    CLEAR_LIST(values, ids, k)
    for (int m = 0; m < M; ++m) {
        for (int j = 0; j < k; ++j) {
            const int cand = local_idx[((size_t)qi * M + m) * k + j];
            if (cand < 0) continue;
            const float s = scores[(size_t)qi * (size_t)N + cand];
            OFFER_TO_LIST(values, ids, k, s, cand)
        }
    }
    for (int j = 0; j < k; ++j) idx[qi * k + j] = ids[j];
}

// Scoring fused with a per-chunk top-k: ip under cosine, 2·ip − norms[v]
// under L2, larger is better. nq·M work-groups of lsz ≤ 256 work-items, group
// g serving query g / M and chunk g mod M; d ≤ 512, k ≤ 16. The nq × N score
// matrix is never written: each chunk leaves k pairs in local_idx.
__kernel void qkt_fused_topk(__global const float* q, __global const float* corpus,
                             __global const float* norms, __global float* local_idx,
                             const int nq, const int N, const int d, const int k, const int M,
                             const int is_l2) {
    __local float lq[MAX_VECTOR];
    __local float lv[MAX_LOCAL_SIZE * LIST_CAPACITY];
    __local int li[MAX_LOCAL_SIZE * LIST_CAPACITY];
    const int g = get_group_id(0);
    const int qi = g / M;
    const int c = g % M;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);

    for (int j = lid; j < (qi < nq ? d : 0); j += lsz) lq[j] = q[qi * d + j];
    barrier(CLK_LOCAL_MEM_FENCE);

    float values[LIST_CAPACITY];
    int ids[LIST_CAPACITY];
    CLEAR_LIST(values, ids, k)
    const int per = (N + M - 1) / M;
    const int start = c * per;
    const int end = qi < nq ? min(start + per, N) : start;
    for (int vi = start + lid; vi < end; vi += lsz) {
        __global const float* row = corpus + (size_t)vi * (size_t)d;
        float ip = 0.0f;
        for (int j = 0; j < d; ++j) ip += lq[j] * row[j];
        const float s = is_l2 != 0 ? 2.0f * ip - norms[vi] : ip;
        OFFER_TO_LIST(values, ids, k, s, vi)
    }
    publish_list(values, ids, k, lid, lv, li);
    barrier(CLK_LOCAL_MEM_FENCE);

    if (lid == 0 && qi < nq) {
        float merged_values[LIST_CAPACITY];
        int merged_ids[LIST_CAPACITY];
        merge_published_lists(lv, li, lsz, k, merged_values, merged_ids);
        __global float* chunk_list = local_idx + ((size_t)qi * M + c) * k * 2;
        for (int j = 0; j < k; ++j) {
            chunk_list[2 * j] = merged_values[j];
            chunk_list[2 * j + 1] = (float)merged_ids[j];
        }
    }
}

// Merges the qkt_fused_topk chunk lists of each query into its k final ids,
// idx[qi·k + j], best first; -1 where no candidate filled a place. One
// work-group per query; work-item 0 does the merge.
__kernel void topk_merge_scores(__global const float* local_idx, __global int* idx, const int nq,
                                const int k, const int M) {
    __local float values[LIST_CAPACITY];
    __local int ids[LIST_CAPACITY];
    const int qi = get_group_id(0);
    if (qi >= nq) return;
    if (get_local_id(0) != 0) return;

    CLEAR_LIST(values, ids, k)
    for (int m = 0; m < M; ++m) {
        __global const float* chunk_list = local_idx + ((size_t)qi * M + m) * k * 2;
        for (int j = 0; j < k; ++j) {
            const float v = chunk_list[2 * j];
            const int id = (int)chunk_list[2 * j + 1];
            if (id < 0) continue;
            OFFER_TO_LIST(values, ids, k, v, id)
        }
    }
    for (int j = 0; j < k; ++j) idx[qi * k + j] = ids[j];
}
