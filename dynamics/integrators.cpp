/*
 * Looks up integration methods by name or id in one constant table and builds the chosen
 * integrator through the factory stored in its entry.
 */
#include "integrators.h"

#include "adaptive.h"
#include "fixed_step.h"

#include <cmath>

namespace {

// Takes the settings unnamed and ignores them, since the signature must match the table's make
// pointer.
std::unique_ptr<integrator> make_rk4(const force_field& f, const geometry& g, double dt,
                                     const method_settings&) {
    return std::make_unique<fixed_rk4>(f, g, dt);
}

std::unique_ptr<integrator> make_dopri5(const force_field& f, const geometry& g, double dt,
                                        const method_settings& s) {
    // A max_step of 0, below 0 or NaN fails the test and becomes HUGE_VAL, meaning no limit; 0.5
    // passes unchanged.
    return std::make_unique<dormand_prince>(f, g, dt, s.tolerance,
                                            s.max_step > 0 ? s.max_step : HUGE_VAL);
}

// The first is the default; an adaptive one is what --adaptive TOL alone
// chooses when it comes first of the adaptive ones.
constexpr method_entry table[] = {
    {method_id::rk4, "rk4", "the fixed step", false, make_rk4},
    {method_id::dopri5, "dopri5", "the adaptive mode", true, make_dopri5},
};

} // namespace

std::span<const method_entry> methods() {
    return table;
}

// The match is exact and case-sensitive: "RK4" gives nullptr. The pointer stays valid, as the
// table is static.
const method_entry* method_named(std::string_view name) {
    for (const method_entry& m : table)
        if (name == m.name) return &m;
    return nullptr;
}

const method_entry* method_of(method_id id) {
    for (const method_entry& m : table)
        if (m.id == id) return &m;
    return nullptr;
}

std::unique_ptr<integrator> make_integrator(method_id id, const force_field& f, const geometry& g,
                                            double dt, const method_settings& s) {
    for (const method_entry& m : table)
        if (m.id == id) return m.make(f, g, dt, s);
    // An id outside the table, say 7, silently gets the fixed step, never null; method_of tells
    // such ids apart.
    return make_rk4(f, g, dt, s);
}
