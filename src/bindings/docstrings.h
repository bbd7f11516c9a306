// The texts that help() shows for the module's enumerations, classes,
// methods, attributes and functions. Kept apart from the registrations so
// that each .def line names its text and the texts read as one manual; each
// states what the binding and the core behind it do today, and nothing more.
#pragma once

namespace quorel_kelvaro::bindings::docstrings {

// Enumerations.

constexpr const char* kMetric =
    R"doc(Similarity measure of a KelvaroL2 index.

Members are also module attributes (COSINE, L2). Metric(0) is COSINE and
Metric(1) is L2; a plain int is not accepted where a Config field wants a
Metric.)doc";
// A pointer at namespace scope that is itself const, so each file that includes this header gets
// its own internal-linkage copy and no definition clashes. With kMetricL2 it fixes the ranking
// direction: larger is better here, smaller is better there.
constexpr const char* kMetricCosine =
    "Cosine similarity of corpus vector and query; larger is better.";
// The value is squared, so two points 3 apart score 9, not 3.
constexpr const char* kMetricL2 = "Squared Euclidean distance; smaller is better.";

// A raw string closed by )doc: parentheses such as "(INT8 = 0, NONE = 1)" end nothing, and its
// line breaks reach help() as written. Any text may go inside except the sequence )doc.
constexpr const char* kQuantMode =
    R"doc(How a KelvaroL2 index stores its per-document projections.

Members are also module attributes (INT8 = 0, NONE = 1).)doc";
// One scale per projected coordinate means a 64-row projection needs 64 float scales, however many
// documents there are.
constexpr const char* kQuantModeInt8 =
    "8-bit signed codes with one float scale per projected coordinate only.";
// NONE carries codes only together with scan_int8; kConfigScanInt8 states the same rule from the
// Config side.
constexpr const char* kQuantModeNone =
    "float32 projections (and, with Config.scan_int8, 8-bit codes as well).";

// RANDOM is the default, as kConfigInit and kConfigBasis also state, so these three texts are read
// together.
constexpr const char* kBasisMode =
    R"doc(How build makes the two projection bases of a KelvaroL2 index.

Members are also module attributes (RANDOM = 0, PCA_CORPUS = 1).)doc";
// The rows come from the seed of kConfigSeed: the same seed gives the same rows. The bit-for-bit
// promise in kIndex rests on this.
constexpr const char* kBasisModeRandom =
    "Gaussian rows from the seed, made orthonormal.";
// Two adjacent literals that the compiler joins into one. The trailing space after "as" is the
// only thing keeping "as" and "fallback" apart.
constexpr const char* kBasisModePcaCorpus =
    "Principal directions of the first pca_sample corpus rows, with the random basis as "
    "fallback.";

// Config.

constexpr const char* kConfig =
    R"doc(Every choice of one KelvaroL2 index, as a mutable record.

Nothing validates a field when it is set; the index copies the record when
it is constructed, so later changes to this object do not reach it.)doc";
// These defaults repeat those of the field texts below (dim 128, stage dims 64 and 128, k 10), so
// a changed default appears in two places.
constexpr const char* kConfigInit =
    "A record holding every default (dim 128, COSINE, INT8, RANDOM, stage dims 64 and 128, "
    "k 10). Takes no arguments.";
// Only dim is said to be replaced by a loaded header here. kIndexLoadIndex lists dim, stage1_dim
// and stage2_dim as all coming from the file.
constexpr const char* kConfigDim =
    "int: components of every corpus vector and query (default 128); replaced by the header "
    "of a loaded index file.";
// The commitment sampling named here is the one that chooses the sampled_records of
// search_with_commitment.
constexpr const char* kConfigSeed =
    "int: seed of every random generator of the index (random bases, PCA start vectors, "
    "commitment sampling), used as an unsigned 32-bit value (default 42).";
constexpr const char* kConfigMetric = "Metric: similarity measure (default COSINE).";
// INT8 is the default, matching kConfigInit. Under INT8 set_basis refuses and enable_gpu_stage1
// returns False, according to their texts.
constexpr const char* kConfigQuant =
    "QuantMode: storage of the per-document projections (default INT8).";
constexpr const char* kConfigBasis = "BasisMode: how build makes the bases (default RANDOM).";
// With the default of 10000, a corpus of 2500 rows gives its estimate from all 2500: the leading
// rows are all there are.
constexpr const char* kConfigPcaSample =
    "int: leading corpus rows from which a PCA_CORPUS basis is estimated (default 10000).";
// This is an upper limit per direction: a direction may take fewer steps, but never more than 200.
constexpr const char* kConfigPcaIterations =
    "int: most power-iteration steps per principal direction (default 200).";
// With dim 128, a stage1_dim of 200 still builds, but its bounds exclude nothing. The 512 here is
// the same limit that kEngineBoundStage1Gpu and kGpuStage1Init name.
constexpr const char* kConfigStage1Dim =
    "int: rows of the first projection basis (default 64). Any size builds and searches; "
    "above dim the rows cannot be orthonormal and the bounds exclude nothing. save_index "
    "writes only 1 to 4096 rows, and the GPU stage-1 scan takes at most 512.";
// Worked raise: with stage1_dim 64, stage2_dim 50 and dim 128 the result is min(65, 128) = 65, and
// with dim 64 it is 64. The defaults 64 and 128 pass unchanged because 128 is above 64.
constexpr const char* kConfigStage2Dim =
    "int: rows of the second projection basis (default 128); 0 or less means no second "
    "stage. The index raises a value not above stage1_dim to min(stage1_dim + 1, dim). "
    "Any size builds and searches; save_index writes at most 4096 rows.";
// search_exact also treats a negative k as 0. search_batch pads to its own k argument, not this
// field.
constexpr const char* kConfigK =
    "int: number of results of a staged search (default 10); 0 or less gives empty answers.";
// On 100000 documents the default share is 5000 documents.
constexpr const char* kConfigK1Fraction =
    "float: share of the corpus that stage 1 keeps (default 0.05).";
// On 100000 documents the default share is 1000 documents.
constexpr const char* kConfigK2Fraction =
    "float: share of the corpus that stage 2 keeps (default 0.01).";
// On 1000 documents the 0.05 share is only 50, below this floor of 100.
constexpr const char* kConfigK1Min = "int: least number of documents stage 1 keeps (default 100).";
constexpr const char* kConfigK2Min = "int: least number of documents stage 2 keeps (default 10).";
// With 1,000,000 documents the 0.01 share is 10000, five times this cap of 2000.
constexpr const char* kConfigK2Max = "int: most documents stage 2 keeps (default 2000).";
// "Allows" rather than forces: kResultModulationGain reports 0.0 when no blend ran, and
// audit_exhaustive blends nothing even while this is True.
constexpr const char* kConfigModulation =
    "bool: allows the blend of the two stage bounds, weighted from the residual norms "
    "(default True).";
// With False, kResultK3 gives k3 = 0, and exact_evals, which follows k3 after a staged search, is
// 0 as well.
constexpr const char* kConfigPostfilter =
    "bool: re-rank the candidate pool by exact scores (default True).";
// Scoped to COSINE by this text. The SpeedEngine text states unit rows under cosine with no such
// switch.
constexpr const char* kConfigNormalizeInput =
    "bool: under COSINE, scale corpus vectors and queries to unit length before projection "
    "(default True).";
constexpr const char* kConfigEarlyExit =
    "bool: re-rank one candidate at a time in bound order and stop once no remaining "
    "candidate can enter the answer (default False).";
// This field and audit_record are documented as read by nothing, so setting them changes no call
// described elsewhere in these texts.
constexpr const char* kConfigNThreads =
    "int: kept for callers; read by no operation (default 0).";
constexpr const char* kConfigAuditRecord =
    "bool: kept for callers; read by no operation (default False).";
// Every one of N documents gets an exact score, so k3 = N and, by kResultRecallGuarantee,
// recall_guarantee reads "exact_global".
constexpr const char* kConfigAuditExhaustive =
    "bool: keep every document through both stages, blend nothing and score every document "
    "exactly (default False).";
// Counterpart of the parenthesis in kQuantModeNone. Under INT8 this field has nothing to add.
constexpr const char* kConfigScanInt8 =
    "bool: with quant NONE, also keep 8-bit codes and compute the bounds from them "
    "(default False).";

// SearchResult.

constexpr const char* kSearchResult =
    R"doc(The answer of one staged or exact search of a KelvaroL2 index.

Made only by KelvaroL2.search and KelvaroL2.search_exact; calling the class
raises TypeError. Every attribute is read-only (assigning raises
AttributeError), and each list attribute returns a new list on every read.
A search of an index that is not built returns the initial record: empty
lists, every number 0, recall_guarantee "pool_only".)doc";
// "At most k" refers to Config.k. The -1 padding belongs to search_batch and never appears in this
// list.
constexpr const char* kResultIndices =
    "list[int]: ids (corpus rows from 0) of the answer, best first, at most k.";
constexpr const char* kResultK1 = "int: documents kept by stage 1.";
constexpr const char* kResultK2 = "int: documents in the candidate pool after stage 2.";
// Zero in two cases: no postfilter, or an empty pool. After search_exact it equals N, as does
// bound_pairs.
constexpr const char* kResultK3 =
    "int: candidates given an exact score (0 when the pool is not re-ranked; N after an exact "
    "search).";
// Wall-clock time, so the same query can report different values from run to run even though the
// ids stay bit for bit the same.
constexpr const char* kResultLatencyMs =
    "float: wall-clock duration of the search in milliseconds.";
// One bound per document: 1000 documents give 1000.
constexpr const char* kResultBoundPairs = "int: stage-1 bounds computed, which is N.";
constexpr const char* kResultBoundViolations = "int: always 0.";
// Worked mean: two pool keys moved by +0.2 and -0.4 give (0.2 + 0.4) / 2 = 0.3.
constexpr const char* kResultModulationGain =
    "float: mean absolute change the blend made to the pool's sort keys; 0.0 when no blend "
    "ran.";
// These are the documents listed in audit_ids, so this count and the length of audit_ids go
// together.
constexpr const char* kResultPrunedByBound =
    "int: documents that the exclusion pass proves to lie outside the answer.";
// Worked: N 1000, k3 10 and 900 pruned by bound give 90. With 995 pruned the difference is -5,
// which the max turns into 0.
constexpr const char* kResultPrunedByPrefilter = "int: max(0, N - k3 - pruned_by_bound).";
// After search_exact this is 0 even though k3 = N there, so the two fields differ only after an
// exact search.
constexpr const char* kResultExactEvals =
    "int: equal to k3 after a staged search; 0 after an exact search.";
// Also 0.0 when the pool holds fewer than k ids, since kIndexSearch says no exclusion pass runs
// then.
constexpr const char* kResultAuditThreshold =
    "float: exact score of the k-th result, the threshold of the exclusion pass; 0.0 when "
    "the pass did not run.";
constexpr const char* kResultAuditIds = "list[int]: ids of the excluded documents, ascending.";
// Same length and order as audit_ids: entry i belongs to the document audit_ids[i].
constexpr const char* kResultAuditUbs =
    "list[float]: stage-1 upper bound of each excluded document (parallel to audit_ids).";
// Under COSINE the list is empty, so its length does not follow audit_ids.
constexpr const char* kResultAuditL2Lbs =
    "list[float]: under L2, lower bound on the squared distance of each excluded document; "
    "empty under COSINE.";
// Worked: a query residual norm of 0.5 and a document residual norm of 0.2 give a term of 0.1.
constexpr const char* kResultAuditResiduals =
    "list[float]: residual term of the stage-1 bound (query residual norm times the "
    "document's) of each excluded document.";
// The test is equality: with N 1000, k3 1000 reads "exact_global" and k3 999 reads "pool_only".
constexpr const char* kResultRecallGuarantee =
    "str: \"exact_global\" when every document received an exact score (k3 = N), else "
    "\"pool_only\".";

// KelvaroL2.

constexpr const char* kIndex =
    R"doc(The bounded, deterministic vector index.

Every document is projected onto two orthonormal bases; a query is narrowed
by a stage-1 and a stage-2 Cauchy-Schwarz bound, the pool is re-ranked by
exact scores, and an exclusion pass lists the documents the stage-1 bound
proves to lie outside the answer. The same Config and corpus give the same
tables and answers bit for bit.

Array arguments are converted to contiguous float32 (uint8 for build_numpy)
with NumPy's unrestricted casting; an object NumPy cannot convert raises
TypeError. A call that runs out of memory raises MemoryError.)doc";
// "By position only" means that passing config= by keyword raises TypeError.
constexpr const char* kIndexInit =
    R"doc(A new index, not built, with no tables.

config: a Config, by position only; the index keeps a copy of it (with
stage2_dim raised as Config.stage2_dim says). Anything else raises
TypeError.)doc";
// Worked: n 1000 at an index dim of 128 needs 128000 bytes. A dim argument of 64 changes nothing,
// because the index still reads 1000 rows of 128.
constexpr const char* kIndexBuild =
    R"doc(Builds the index from n rows of the index's dim bytes.

raw: bytes holding the rows (a bytearray, memoryview or array raises
TypeError). The bytes are read in place for the life of the index; the
index keeps the object alive. dim must be the index's dim: the index reads
n rows of its own dim whatever dim says. n = 0 gives a built, empty index.
Returns None.

Raises RuntimeError "raw buffer too small for n*dim" when n is negative or
n*dim or n rows of the index's dim exceed len(raw), before anything changes;
MemoryError when memory runs out (the index is then left not built).)doc";
// A buffer that is already contiguous uint8 can be used without a copy, so later writes to the
// caller's array would reach what the index reads.
constexpr const char* kIndexBuildNumpy =
    R"doc(Builds the index from a 2-D array of shape (n, dim); returns n.

arr: converted to contiguous uint8 (a copy is made only when needed). The
converted array is read in place for the life of the index and kept alive
by it; do not write into it while the index is in use. n = 0 gives a built,
empty index.

Raises RuntimeError "expected 2D uint8 array (n, dim)" when arr is not 2-D,
and "expected 2D uint8 array (n, dim): got C columns for an index of dim D"
when its columns differ from dim; MemoryError when memory runs out (the
index is then left not built).)doc";
// Worked encoding: x -1 gives 0, x 1 gives 255, x 0 gives 127.5 truncated to 127. A query value of
// 0.5 gives 191.25, rounded down to 191. An unclamped query value of 2 gives 382, beyond a byte's
// range.
constexpr const char* kIndexBuildFloat32 =
    R"doc(Builds the index from a 2-D float array of shape (n, dim); returns n.

arr: converted to contiguous float32. The index keeps a float copy and its
8-bit encoding (the byte (x + 1) * 127.5, truncated), so arr is read during
the call only; any corpus kept by an earlier build is released. n = 0 gives
a built, empty index. Under quant NONE every bound and exact score reads the
floats, under both metrics: the answers are those of a float brute force.
Under INT8 every bound and score reads the encoded rows and meets them with
the query encoded the same way ((q + 1) * 127.5 rounded down, unclamped): L2
then ranks as the floats do up to the rows' truncation, while the cosine is
that of x + 1 and q + 1, not of the floats. A cosine row whose squares would
overflow or underflow is scaled by a power of two first, so every finite
non-zero row keeps its cosine.

Raises RuntimeError "expected 2D float32 array (n, dim)" when arr is not
2-D, and "expected 2D float32 array (n, dim): got C columns for an index of
dim D" when its columns differ from dim; ValueError "corpus row R holds a
value that is not finite" for the first row holding NaN or infinity and,
under INT8, "corpus row R holds a value outside [-1, 1], which the 8-bit
encoding clamps", before anything changes; MemoryError when memory runs out
(the index is then left not built).)doc";
// Error order for a maintainer: P1 shape, P2 shape, quant, corpus, then finiteness, first P1 then
// P2. With P2 None, only P1 is checked and installed.
constexpr const char* kIndexSetBasis =
    R"doc(Installs caller bases and re-projects every document from its corpus rows.

P1: array of shape (stage1_dim, dim), converted to float32.
P2: array of shape (stage2_dim, dim), or None to keep the held stage-2 basis.
Both are converted first, then their shapes checked against the index; the
bases are copied. On an index that is not built nothing changes. Returns
None.

Raises RuntimeError, P1 checked before P2:
  "set_basis: P1 must be (stage1_dim, dim)",
  "set_basis: P2 must be (stage2_dim, dim)",
  "set_basis needs quant NONE: an INT8 index holds no float projections"
  (built INT8 index), and the no-corpus message of search when a built
index holds no corpus matching its documents. Raises ValueError "P1 row R
holds a value that is not finite" (then the same for P2) for the first row
holding NaN or infinity, after the shape checks and before anything changes.
A P2 that NumPy cannot convert raises NumPy's own error.)doc";
// Shape is checked before finiteness, so a NaN query of the wrong length reports its length, not
// its NaN.
constexpr const char* kIndexSearch =
    R"doc(Staged search of one query; returns a SearchResult.

query: array of dim values, converted to float32 (on an INT8 index built by
build_float32, encoded as the rows were before any bound or score). The
answer holds at most Config.k ids, best first: fewer when the candidate pool is smaller than k
(then no exclusion pass runs), none when k <= 0 or the index is empty. On
an index that is not built the initial SearchResult (no ids, zeros,
"pool_only").

Raises RuntimeError, in this order: "query must be float32 of length dim"
(not 1-D of length dim); "the index holds no corpus matching its documents:
build it from the corpus before loading or searching" (built, e.g. loaded
from a file, without the corpus); "query must be finite" (NaN or infinity).)doc";
// Worked: k 10 over N 3 gives 3 ids. k -2 gives 0 ids while k3 and bound_pairs still read 3.
constexpr const char* kIndexSearchExact =
    R"doc(Brute-force search of one query over every document; returns a SearchResult.

query: as in search. The answer holds min(Config.k, N) ids, best first (k
above N gives all N; a negative k acts as 0), with k3 = bound_pairs = N and
recall_guarantee "exact_global"; the other counts stay 0. On an index that
is not built the initial SearchResult.

Raises the RuntimeErrors of search's query check.)doc";
// max_audit_records -5 counts as 0. With Config.k 10 and 10 ids returned, the audit list then
// holds only the 10 records of returned documents.
constexpr const char* kIndexSearchAudited =
    R"doc(Staged search with one audit record per excluded, then per returned, document.

query: as in search. k: accepted and ignored (the answer size is Config.k).
max_audit_records: most records of excluded documents (negative counts as
0); every returned document gets its record after them.

Returns a dict: "indices", "latency_ms", "bound_violations", "bound_pairs",
"audit_candidates", "audit_excluded", "audit" (a list of dicts with
"doc_id", "true_cosine", "projected_cosine", "residual_norm",
"upper_bound", "threshold", "excluded", "stage"). On an index that is not
built: no ids, no records, zeros.

Raises the RuntimeErrors of search's query check.)doc";
// printf's "%f" writes six decimals: 0.5 becomes "0.500000" and 1e-7 becomes "0.000000".
constexpr const char* kIndexAuditJson =
    R"doc(The audited search as a JSON text; returns a str.

query, k, max_audit_records: as in search_audited (k is ignored). Numbers
carry printf's "%f" digits with a point whatever the locale; a NaN or
infinite number is written as null. On an index that is not built: the text
of no results.

Raises the RuntimeErrors of search's query check.)doc";
// Worked: with Config.k 10, k 5 takes the threshold from the 5th result's exact score. A k of 0,
// 10 or 20 keeps the 10th.
constexpr const char* kIndexSearchWithCommitment =
    R"doc(Staged search plus the stage-1 exclusions beyond the k-th exact score.

query: as in search. k: the rank of the result whose exact score is the
threshold; only 0 < k < Config.k changes it from Config.k. The answer itself
is that of search. max_sample: most exclusion records sampled, chosen
deterministically from the seed and the query (those nearest the threshold
first); 0 or less gives no samples and the full count.

Returns a dict: "indices", "bound_pairs", "bound_violations", "latency_ms",
"total_excluded_count", "global_threshold", "recall_guarantee",
"sampled_records" (a list of dicts with "doc_id", "upper_bound",
"excluded"). With fewer than k results the threshold and count are 0 and
nothing is sampled; on an index that is not built: no ids, zeros,
"pool_only".

Raises the RuntimeErrors of search's query check.)doc";
// Worked: nq 3, k 5 and Config.k 3 give 15 ids. Row i occupies offsets 5*i to 5*i+4: three ids,
// then two -1.
constexpr const char* kIndexSearchBatch =
    R"doc(Staged searches of nq queries; returns a flat list of nq*k ids.

queries: array of shape (nq, dim), converted to float32. Row i of the
answer holds the first min(k, Config.k) ids of search(queries[i]), padded
with -1 up to k. Empty when the index is not built, nq is 0 or k <= 0.

Raises ValueError "nq must not be negative, got N" when nq < 0, then
RuntimeError "queries must be (nq, dim) float32" when the shape is not
(nq, dim), then the no-corpus and "query must be finite" errors of search.)doc";
// The old file stays whole because the new one takes its name only once complete, so a reader of
// path sees either the old index or the new one.
constexpr const char* kIndexSaveIndex =
    R"doc(Writes the index to the file at path; returns True on success.

path: str, bytes or any os.PathLike (pathlib.Path), as open() takes it.

The file is written as an unnamed file in path's folder and takes path's
name once complete on disk, so a failed or killed save leaves any old file
whole and nothing beside it. Where the file system has no unnamed files it
is written as "<name>.qkelvaro-XXXXXX" (a name too long for that suffix:
"qkelvaro-<hash>-XXXXXX") and renamed; one left by a killed save is
removed by the next save to the same path. An existing file is replaced
only where the caller could open it for writing, and in a sticky folder
that others may write (as /tmp) only when it belongs to the caller or to
the folder's owner; the new file keeps its owner and group where the
caller may (else the caller's), with permissions that give no one more
access than the old file gave. A symbolic link of the caller's or root's
keeps pointing at the file it names, which is replaced; another user's
link is not followed.

False, with nothing written, when the index is not built, when load_index
would refuse the file (no documents, for example), when path names no
regular file (a FIFO, a device, a directory: never opened), a file the
caller could not open for writing or another user's file in a sticky
shared folder, a link to nothing or another user's link, or when the file
cannot be written whole. Raises ValueError "embedded null byte" when path
holds a NUL.)doc";
// After a load without a build, the corpus of the last build stays. If there was none, search
// raises the no-corpus RuntimeError given in kIndexSearch.
constexpr const char* kIndexLoadIndex =
    R"doc(Replaces the index's tables with those of the file at path; returns True on success.

path: str, bytes or any os.PathLike (pathlib.Path), as open() takes it.

dim, stage1_dim and stage2_dim of the Config come from the file, which
records no other setting: load it with the Config it was written with. The
corpus kept by the last build stays as it was, so searches need a corpus
matching the loaded documents.

False on any failure, leaving the index not built and without the tables
it held before (load a good file or build again): a file that cannot be
read, is not an index file or is shorter than its header implies, or a path
that names no regular file (never opened). The tables take the memory that
the header's sizes imply, which a sparse file reaches by its apparent size
without holding the data. Raises ValueError "embedded null byte" when path
holds a NUL. Reading the file and measuring its bases check for Ctrl-C:
KeyboardInterrupt leaves the index not built.)doc";
// With an empty build (n = 0) this stays 0 while built reads True.
constexpr const char* kIndexNumVectors = "Documents indexed (N); 0 before a build.";
constexpr const char* kIndexDim = "The dim of the index's Config.";
constexpr const char* kIndexConfig =
    "A copy of the index's Config; changing it leaves the index unchanged.";
// Wall-clock time, like latency_ms, so it varies between identical builds.
constexpr const char* kIndexBuildSeconds =
    "Wall-clock seconds of the last build; 0.0 before one.";
// False after a failed load even when an earlier build had succeeded, because kIndexLoadIndex says
// the old tables are gone.
constexpr const char* kIndexBuilt =
    "True after a successful build or load; False before, and after a failed one.";
// Returns True at once when already on. Rebuilding, loading or setting bases uploads the tables
// again, so the flag survives those calls.
constexpr const char* kIndexEnableGpuStage1 =
    R"doc(Moves the stage-1 scan to the GPU; returns True when it is on.

opencl_lib: the OpenCL library to load; "" uses $QUOREL_OPENCL_LIB or the
system's library. False for an INT8 index, an index that is not built, or
when the GPU cannot be brought up; True at once when already on. Later
builds, loads and caller bases upload their tables again. A search scans on
the processor whenever the GPU does not hold this index's current tables.

Raises the no-corpus RuntimeError of search, and ValueError "embedded null
byte" when opencl_lib holds a NUL.)doc";
// Before a build, with the defaults, this is a (64, 128) array of zeros.
constexpr const char* kIndexBasis1 =
    "A float32 copy of the stage-1 basis, shape (stage1_dim, dim); zeros before a build.";
// The empty shape is one-dimensional (0,), not (0, dim), so code that reads shape[1] fails on it.
constexpr const char* kIndexBasis2 =
    "A float32 copy of the stage-2 basis, shape (stage2_dim, dim); shape (0,) when there is "
    "no second stage or no basis yet.";
// Before a build N is 0, so the copy has shape (0,).
constexpr const char* kIndexResiduals1 =
    "A float32 copy of each document's stage-1 residual norm, shape (N,); zeros when the "
    "table is absent.";
constexpr const char* kIndexResiduals2 =
    "A float32 copy of each document's stage-2 residual norm, shape (N,); zeros when the "
    "table is absent.";

// SpeedEngine.

constexpr const char* kEngine =
    R"doc(The fast search engine: brute force or anchor lists, on the CPU or a GPU.

It keeps its own float copy of the corpus (unit rows under cosine; a row
whose squares would overflow or underflow is scaled by a power of two
first, so every finite non-zero row keeps its direction). Array
arguments must be contiguous arrays of the stated type or convert to one
without loss: a float64 array matches no float32 argument (TypeError).
Results are ranked by score, larger first: the inner product under cosine,
2*ip - |v|^2 under L2 (so the nearest first).)doc";
// Any metric value other than 0 selects L2, so 2 or -1 pick L2 rather than raising. The L2 score
// 2*ip - |v|^2 equals |q|^2 - |q-v|^2, and |q|^2 is fixed per query, so a larger score means a
// nearer row.
constexpr const char* kEngineInitFloat =
    R"doc(An engine over a float32 corpus.

corpus_f32: float32 array of shape (n, dim), copied; anything that converts
to float32 without loss is accepted (a contiguous uint8 array selects the
other overload). n is the first dimension; n = 0 gives an empty engine.
dim: values per row. metric: int, 0 for cosine, any other value for L2.
n_anchors: above 1, the corpus is split among that many anchor directions
and a search scores only the nprobe best anchors' lists.
require_gpu: raise instead of falling back to the CPU.
opencl_lib: the OpenCL library to load; "" uses $QUOREL_OPENCL_LIB or the
system's library.

Without a usable GPU the engine runs on the CPU, writes one line to standard
error and says why in gpu_reason().

Raises RuntimeError "SpeedEngine: corpus_f32 holds H values; expected n*dim
(...) = E" (or corpus_u8) when the array is too small, and with require_gpu
the reason the GPU cannot be used; ValueError "dim must not be negative, got
D" for rows of a negative dim, ValueError when the array has more rows than
an int32 counts, ValueError "embedded null byte" for a NUL in opencl_lib;
MemoryError when memory runs out.)doc";
// The widening keeps values: a byte 200 becomes 200.0. Unlike build_float32's encoding, nothing
// maps it into [-1, 1].
constexpr const char* kEngineInitBytes =
    R"doc(An engine over a uint8 corpus.

corpus_u8: contiguous uint8 array of shape (n, dim), whose bytes are
widened to floats of the same value; the other arguments, defaults and
errors are those of the float32 overload (corpus_u8 named in the size
message).)doc";
// Only the first dim values are read: on dim 128, a query of shape (2, 128) is searched as its
// first row, and a 1-D array of 200 values as its first 128.
constexpr const char* kEngineSearch =
    R"doc(Top-k of one query; returns a dict.

query: float32 array of at least dim values, of which only the first dim
are read: a longer or two-dimensional array (its first row, when the rows
hold dim values) is searched without complaint, where KelvaroL2.search
refuses it. k: ids wanted; k <= 0 gives none, k
above the candidate count gives every candidate (the probed lists with
anchors, else all N; on the GPU min(k, N)).

Returns {"indices": ids best first, "latency_ms": float, "bound_pairs": the
number of candidates scored, "bound_violations": 0}.

Raises RuntimeError "search: query holds H values; expected dim = D" (or
"search: query has no dimension; ...") and "query must be finite".)doc";
// Worked: nq 4, k 10 and N 5 give 20 ids, 5 per query, with no -1 padding, unlike
// KelvaroL2.search_batch.
constexpr const char* kEngineSearchBatch =
    R"doc(Brute-force top-k of nq queries; returns a dict.

queries: float32 array of nq*dim values (shape (nq, dim)). Returns
{"indices": min(k, N) ids per query, query after query, best first,
"latency_ms": float}. nq = 0 or k <= 0 gives no ids.

Raises ValueError "nq must not be negative, got Q" (and, for nq > 0 on an
engine of negative dim, "search_batch needs an engine of dim 0 or more, got
dim D"); RuntimeError "search_batch: queries holds H values; expected nq*dim
= E" and "query must be finite".)doc";
constexpr const char* kEngineNumVectors = "Rows of the engine's corpus (N).";
constexpr const char* kEngineDim = "Values per row.";
// The same state drives backend_name and gpu_reason: True pairs with "gpu" and an empty reason.
constexpr const char* kEngineHasGpu = "Whether the OpenCL path is active.";
constexpr const char* kEngineBackendName =
    "\"gpu\" while the OpenCL path is active, else \"cpu\".";
constexpr const char* kEngineGpuReason =
    "Why the engine runs on the CPU; empty while the OpenCL path is active.";
// Worked size: nq 4 against N 1000 gives 4000 float32 keys, which is 16000 bytes. The s1 limit of
// 512 matches kConfigStage1Dim.
constexpr const char* kEngineBoundStage1Gpu =
    R"doc(Batched stage-1 bound keys of nq projected queries against N rows.

pq_batch: (nq, s1) projected queries; pr1: (N, s1) projected rows; e1 and
vn_eff: (N,) residual and effective norms; bias: (nq, 3) per query (qr, qm,
qn2); all float32. is_l2: nonzero for squared-distance lower bounds, else
minus the bound.

Returns a float32 array of shape (nq, N); all zeros without an active
OpenCL path, for s1 > 512, or after a failed OpenCL call.

Raises RuntimeError when a shape is wrong: "pq_batch must have shape
(nq, s1), got ...", "pr1 cols != s1", "e1/vn_eff must be length N",
"bias rows != nq", "bias must have 3 columns (qr, qm, qn2), got ...", or
an array holding fewer values than its shape needs; ValueError when nq, s1
or N exceeds what an int32 counts; MemoryError for an answer too large for
memory.)doc";

// Module functions.

constexpr const char* kRecallAtK =
    R"doc(Recall of result against the ground-truth ids gt_set; returns a float.

Counts every entry of result (repeats included, not only the first k) found
in gt_set, divided by min(k, len(gt_set)). 0.0 for an empty result, an
empty gt_set or k <= 0. Both lists take any sequence of ints.)doc";
// Worked k': k 10 with a gt_set of 3 ids gives k' 3, so a result holding one hit is still divided
// by the ideal DCG of three relevant positions.
constexpr const char* kNdcgAtK =
    R"doc(nDCG of result against the ground-truth ids gt_set; returns a float.

Relevance 1 for an id in gt_set: the DCG of the first k' = min(k,
len(gt_set)) positions of result over the ideal DCG of k' relevant
positions (a shorter result still pays the full ideal). 0.0 when k' <= 0.)doc";
// Worked: v_raw 10 and q 7.5 give 2.5 squared, 6.25. dim 2 raises and dim 0 gives 0.0.
constexpr const char* kL2Sq =
    R"doc(Squared difference of one byte and one float; returns a float.

v_raw: int 0 to 255; q: float, narrowed to float32. dim = 1 gives
(v_raw - q)**2 in single precision; dim <= 0 gives 0.0.

Raises RuntimeError "l2_sq: the binding takes one value per side, so dim
must be at most 1" when dim > 1.)doc";
// Each record is K int32 plus K float32, 8*K bytes. With K 100 and nq 10 the file holds 8 + 8000
// bytes.
constexpr const char* kReadBigannGroundtruth =
    R"doc(Reads a ground-truth neighbour file; returns one list of ids per query.

path: str, bytes or any os.PathLike (pathlib.Path), as open() takes it.

The file holds little-endian int32 nq and K, then nq records of K int32 ids
and K float32 distances (discarded). Returns n_queries lists when
0 < n_queries < nq, else nq. From the first record that comes up short on,
every list is empty; an empty list when the file cannot be opened or its
8-byte header is short.

Raises ValueError when path names no regular file (a directory, a FIFO, a
device: never opened), when nq or K is negative, when too many lists would
hold no ids, or when path holds a NUL byte ("embedded null byte").)doc";
// Worked: N 1000 and s1 64 need pr1 to hold at least 64000 float32 values, and e1 and vn_eff at
// least 1000 each.
constexpr const char* kGpuStage1Init =
    R"doc(Uploads stage-1 tables as the process's one resident set; returns True on success.

pr1: N*s1 float32 projections (row-major); e1, vn_eff: N float32 residual
and effective norms. Replaces any earlier set. False when the GPU backend is
not ready, for s1 > 512, for N or s1 of 0 or below, or when an upload fails
(then no set is resident). opencl_lib is not used.

Raises RuntimeError "gpu_stage1_init: pr1 holds fewer than N*s1 values" (and
the same for e1 and vn_eff with N) and ValueError "embedded null byte".)doc";
// The result is a pair (ok, keys). keys always has shape (N,), so a caller reads ok before
// trusting it.
constexpr const char* kGpuStage1Scan =
    R"doc(Stage-1 sort keys of one projected query against the resident set.

pq: s1 float32 values; qr, qm, qn2: the query's residual norm, 8-bit margin
and squared norm. is_l2: nonzero for squared-distance lower bounds, else
minus the bound. Returns (ok, keys), keys a float32 array of shape (N,):
the keys when ok, zeros when the backend is not ready, no set is resident,
N or s1 differ from the resident set's, or the scan fails.

Raises ValueError "N must not be negative, got N" and RuntimeError
"gpu_stage1_scan: pq holds fewer than s1 values".)doc";
// Calling this with no set resident does nothing, so calling it twice in a row does nothing the
// second time.
constexpr const char* kGpuStage1Free =
    "Releases the resident stage-1 set; does nothing when none is resident. Returns None.";

}  // namespace quorel_kelvaro::bindings::docstrings
