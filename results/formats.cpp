#include "formats.h"

#include "snapshots.h"

const format_entry& format_of(output_format f) {
    for (const format_entry& e : output_formats)
        if (e.id == f) return e;
    return output_formats[0];
}

const format_entry* format_named(std::string_view name) {
    for (const format_entry& e : output_formats)
        if (name == e.name) return &e;
    return nullptr;
}

std::string format_choices() {
    std::string t;
    const std::size_t n = std::size(output_formats);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) t += i + 1 == n ? " or " : ", ";
        t += output_formats[i].name;
        t += output_formats[i].note;
    }
    return t;
}

std::unique_ptr<result_sink> make_text_results(const run_context& ctx, bool behind) {
    return std::make_unique<snapshot_file>(ctx, behind);
}
