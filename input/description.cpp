// What the table of fields makes of a description: its keys, its bytes, its
// digest and its named values.
#include "description.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <xxhash.h>

namespace {

template <class T> constexpr bool plain_value = std::is_trivially_copyable_v<T>;

template <class T> void put(std::string& s, const T& v) {
    static_assert(plain_value<T>);
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class T> void put(std::string& s, const std::vector<T>& v) {
    static_assert(plain_value<T>);
    put(s, v.size());
    if (!v.empty()) s.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Reads what put wrote; nullptr when the bytes end before it.
template <class T> const char* take(const char* p, const char* end, T& v) {
    static_assert(plain_value<T>);
    if (p == nullptr || end - p < static_cast<std::ptrdiff_t>(sizeof v)) return nullptr;
    std::memcpy(&v, p, sizeof v);
    return p + sizeof v;
}
template <class T> const char* take(const char* p, const char* end, std::vector<T>& v) {
    std::size_t n = 0;
    p = take(p, end, n);
    if (p == nullptr || static_cast<std::size_t>(end - p) / sizeof(T) < n) return nullptr;
    v.resize(n);
    if (n > 0) std::memcpy(v.data(), p, n * sizeof(T)); // an empty table has no data()
    return p + n * sizeof(T);
}

} // namespace

std::vector<const char*> setup_keys(const char* section) {
    std::vector<const char*> keys;
    auto add = [&keys](const char* k) {
        for (const char* have : keys)
            if (std::strcmp(have, k) == 0) return;
        keys.push_back(k);
    };
    const run_description d;
    for_each_field(d, [&](const field_info& f, const auto&) {
        if (f.section == nullptr) return;
        if (std::strcmp(f.section, section) == 0) add(f.key);
        // The top level holds the tables too.
        if (section[0] == '\0' && f.section[0] != '\0') add(f.section);
    });
    return keys;
}

void put_description(std::string& bytes, const run_description& d) {
    for_each_field(d, [&bytes](const field_info&, const auto& v) { put(bytes, v); });
}

const char* take_description(const char* p, const char* end, run_description& d) {
    for_each_field(d, [&](const field_info&, auto& v) { p = take(p, end, v); });
    return p;
}

std::uint64_t description_digest(const run_description& d, std::uint64_t seed) {
    // A run without elements has the digest it had before there were any,
    // so that its checkpoints of earlier versions resume.
    std::string bytes;
    for_each_field(d, [&bytes](const field_info&, const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<element>>)
            if (v.empty()) return;
        put(bytes, v);
    });
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

namespace {

// The values of type T that input.txt gives (and itmax), in the file's order.
template <class T, class N> std::vector<N> named_of(const run_description& d) {
    std::vector<std::pair<int, N>> v;
    for_each_field(d, [&v](const field_info& f, const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, T>)
            if (f.group > 0 || std::strcmp(f.name, "itmax") == 0)
                v.push_back({f.group > 0 ? 16 * f.group + f.place : 1 << 20, N{f.name, x}});
    });
    std::stable_sort(v.begin(), v.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<N> out;
    out.reserve(v.size());
    for (const auto& [at, n] : v)
        out.push_back(n);
    return out;
}

} // namespace

std::vector<named_integer> named_integers(const run_description& d) {
    return named_of<int, named_integer>(d);
}

std::vector<named_real> named_reals(const run_parameters& p) {
    run_description d;
    d.p = p;
    return named_of<double, named_real>(d);
}
