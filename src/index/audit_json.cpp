// The audit trail of one audited search as a JSON text of fixed layout.
#include <cstdio>
#include <string>

#include "index/kelvaro_l2.h"

namespace quorel_kelvaro {

namespace {

// A double as printf's "%f" writes it: fixed notation, six decimals.
void append_fixed(std::string& text, double value) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%f", value);
    // snprintf returns the length the full text needs, without its terminator, so a result below
    // the buffer size means nothing was cut; 1e300, for example, needs over 300 characters and
    // takes the second path.
    if (length < static_cast<int>(sizeof buffer)) {
        text.append(buffer, static_cast<size_t>(length));
        return;
    }
    // Very large magnitudes print hundreds of digits.
    std::string wide(static_cast<size_t>(length) + 1, '\0');
    // The string holds length + 1 characters so that the terminator snprintf writes fits; only the
    // first length of them are appended.
    std::snprintf(wide.data(), wide.size(), "%f", value);
    text.append(wide.data(), static_cast<size_t>(length));
}

}  // namespace

std::string KelvaroL2::audit_json(const float* q, int64_t max_records) const {
    // One audited search yields both the ranked results and the trail, so both sections describe
    // the same run.
    const AuditedSearchResult audited = search_audited(q, max_records);
    const SearchResult& staged = audited.search_result;

    std::string text = "{\n";
    text += "  \"query_id\": \"kelvaro_audit\",\n";
    text += "  \"latency_ms\": ";
    append_fixed(text, staged.latency_ms);
    text += ",\n";
    text += "  \"bound_violations\": " + std::to_string(staged.bound_violations) + ",\n";

    text += "  \"results\": [\n";
    // Ranks count from 1, and every entry but the last ends with a comma, so the array stays valid
    // JSON.
    for (size_t rank = 0; rank < staged.indices.size(); ++rank) {
        text += "    {\"rank\": " + std::to_string(rank + 1) +
                ", \"doc_id\": " + std::to_string(staged.indices[rank]) + "}";
        text += rank + 1 < staged.indices.size() ? ",\n" : "\n";
    }
    text += "  ],\n";

    text += "  \"audit_trail\": [\n";
    // An empty trail still gets a blank line between its brackets, which keeps the layout fixed.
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
