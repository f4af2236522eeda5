// The force laws a run may choose, as values: one table of laws, each with
// its name, its parameters (their keys in a setup file, defaults and
// bounds), its force and its potential. The first law is the inverse square
// of force_law.h, which the vector kernels of lanes.h evaluate; a run of
// another law takes the scalar path, where dgl asks the law of the table for
// each bar's force, the energy check for its potential and the adaptive pair
// for the edge of its hold.
//
// Adding a law: its type below (parameters, force, potential, hold's edge)
// and its line in the table `laws`.
#pragma once

#include "force_law.h"

#include <cmath>
#include <cstddef>
#include <iterator>

// Most parameters of one law, and of all laws together.
constexpr int max_law_parameters = 2;
constexpr int law_parameter_slots = 4;

// A parameter of a law: its key in a setup file, its value when the file
// gives none, and the open lower bound it must lie above.
struct law_parameter {
    const char* key;
    double fallback;
    double above;
    const char* what; // for messages
};

// The screened inverse square: q delta exp(-r / L) / max(hold, r^3), the
// screening length L = v[0]. Outside the hold its potential is
// q (exp(-r/L) / r - E1(r/L) / L), E1 the exponential integral
// (-std::expint(-x)); inside, where the force is q delta exp(-r/L) / hold,
// the potential that meets it at r0 = hold^(1/3).
struct screened {
    static constexpr law_parameter parameters[] = {
        {"screening_length", 1.0, 0.0, "a real above 0, the length over which the force fades"}};

    static void force(const double* v, double q, double dx, double dy, double r2, double r3,
                      double& fx, double& fy) {
        const double s = std::exp(-std::sqrt(r2) / v[0]);
        const double d = inverse_square::held(r3);
        fx = q * dx * s / d;
        fy = q * dy * s / d;
    }
    static double outside(double L, double q, double r) {
        return q * (std::exp(-r / L) / r + std::expint(-r / L) / L);
    }
    static double potential(const double* v, double q, double r2, double r3) {
        const double L = v[0];
        if (!(r3 < inverse_square::hold)) return outside(L, q, std::sqrt(r2));
        // The integral of q s exp(-s/L) / hold from r to r0, L (g(r) - g(r0))
        // with g(s) = s + (s + L) expm1(-s/L): exp(-s/L) (s + L) less L,
        // without the cancellation of the two near L^2 when s is short.
        const double r0 = std::cbrt(inverse_square::hold), r = std::sqrt(r2);
        const auto g = [L](double s) { return s + (s + L) * std::expm1(-s / L); };
        return outside(L, q, r0) + q * (L * (g(r) - g(r0))) / inverse_square::hold;
    }
    // The squared distance where the hold begins: the force's kink.
    static double hold_r2(const double*) { return inverse_square::hold_r2(); }
};

// One line of the table of laws.
struct law_entry {
    const char* name; // as a setup file names it: law = "screened"
    int count;        // its parameters
    law_parameter parameters[max_law_parameters];
    // The force of a bar of strength q at offset (dx, dy), r2 = dx^2 + dy^2
    // and r3 = pow15(r2), for the parameter values v; nullptr for the law
    // of the vector kernels.
    void (*force)(const double* v, double q, double dx, double dy, double r2, double r3, double& fx,
                  double& fy);
    double (*potential)(const double* v, double q, double r2, double r3);
    // The squared distance from a bar at which the force has a kink (where
    // its hold begins), which the adaptive pair's error estimate does not
    // see and so cuts its steps at; 0 for a law without one.
    double (*hold_r2)(const double* v);
};

template <class L> constexpr law_entry entry_of(const char* name) {
    law_entry e{name, 0, {}, L::force, L::potential, L::hold_r2};
    e.count = static_cast<int>(std::size(L::parameters));
    for (int k = 0; k < e.count; ++k)
        e.parameters[k] = L::parameters[k];
    return e;
}

// The table of laws: the first is the inverse square, which every run takes
// unless its setup file names another.
inline constexpr law_entry laws[] = {
    {"inverse_square", 0, {}, nullptr, nullptr, nullptr},
    entry_of<screened>("screened"),
};
constexpr int law_count = static_cast<int>(std::size(laws));

// Where the parameters of law k start among the slots of law_choice.
constexpr int first_slot(int k) {
    int s = 0;
    for (int j = 0; j < k; ++j)
        s += laws[j].count;
    return s;
}
static_assert(first_slot(law_count) <= law_parameter_slots, "more law parameters than slots");

// A law by its line in the table of laws.
enum class law_id : int { inverse_square = 0 };

// A run's law: its line in the table, and every law's parameter values (the
// ones of the law chosen are used), each law's in slots of its own.
struct law_choice {
    law_id law = law_id::inverse_square;
    double values[law_parameter_slots] = {};

    law_choice() {
        for (int k = 0; k < law_count; ++k)
            for (int j = 0; j < laws[k].count; ++j)
                values[first_slot(k) + j] = laws[k].parameters[j].fallback;
    }
    int index() const { return static_cast<int>(law); }
    const law_entry& entry() const { return laws[index()]; }
    const double* parameters() const { return values + first_slot(index()); }
    bool vector_kernels() const { return law == law_id::inverse_square; }
};
