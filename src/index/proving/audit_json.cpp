// The audit trail of one audited search as a JSON text of fixed layout.
#include <charconv>
#include <cmath>
#include <string>

#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

namespace {

// A double with the digits printf's "%f" gives it in the C locale (fixed
// notation, six decimals, never an exponent), written without the process
// locale, so the decimal separator is always a point. JSON has no NaN or
// infinity: such a value is written as null.
void append_fixed(std::string& text, double value) {
    if (!std::isfinite(value)) {
        text += "null";
        return;
    }
    // The largest double has 309 integer digits; with sign, point and six
    // decimals it fits.
    char buffer[320];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    text.append(buffer, written.ptr);
}

}  // namespace

std::string KelvaroL2::audit_json(const Reading& reading, const float* q,
                                  int64_t max_records) const {
    const AuditedSearchResult audited = search_audited(reading, q, max_records);
    const SearchResult& staged = audited.search_result;

    std::string text = "{\n";
    text += "  \"query_id\": \"kelvaro_audit\",\n";
    text += "  \"latency_ms\": ";
    append_fixed(text, staged.latency_ms);
    text += ",\n";
    text += "  \"bound_violations\": " + std::to_string(staged.bound_violations) + ",\n";

    text += "  \"results\": [\n";
    for (size_t rank = 0; rank < staged.indices.size(); ++rank) {
        text += "    {\"rank\": " + std::to_string(rank + 1) +
                ", \"doc_id\": " + std::to_string(staged.indices[rank]) + "}";
        text += rank + 1 < staged.indices.size() ? ",\n" : "\n";
    }
    text += "  ],\n";

    text += "  \"audit_trail\": [\n";
    if (audited.audit.empty()) text += "\n";
    for (size_t i = 0; i < audited.audit.size(); ++i) {
        const AuditRecord& record = audited.audit[i];
        text += "    {\"doc_id\": " + std::to_string(record.doc_id) + ", \"true_cosine\": ";
        append_fixed(text, record.true_cosine);
        text += ", \"upper_bound\": ";
        append_fixed(text, record.upper_bound);
        text += ", \"threshold\": ";
        append_fixed(text, record.threshold);
        text += record.excluded ? ", \"excluded\": true" : ", \"excluded\": false";
        text += ", \"stage\": \"" + record.stage + "\"}";
        text += i + 1 < audited.audit.size() ? ",\n" : "\n";
    }
    text += "  ]\n";
    text += "}\n";
    return text;
}

}  // namespace quorel_kelvaro
