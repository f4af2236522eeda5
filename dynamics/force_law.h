// The force law of the bars, written once, beside its potential: what one
// bar does to a particle. The pair loops (dgl's in dynamics.cpp, the lane
// kernels' in lanes_kernel.inc, the energy in energy.cpp) take the bars one
// after another, form each one's offset (dx, dy), r^2 = dx^2 + dy^2 and the
// power r^3 = (r^2)^1.5 (pow15, bit for bit std::pow), and ask the law for
// the rest.
//
// The inverse-square force of a bar of strength q at offset (dx, dy):
// q (dx, dy) / max(hold, r^3). Inside r^3 < hold the denominator is held, so
// the force falls linearly to zero at the bar; a NaN passes through. Its
// potential is q / r outside, and inside the quadratic 3 q / (2 r0) -
// q r^2 / (2 r0^3), r0^3 = hold, which meets q / r at r0; the exact motion
// keeps |v|^2 / 2 plus the sum of the potentials.
//
// The force is written over the value type V: double, two doubles side by
// side (dx and dy of one bar), or a vector with one particle per lane. Ops
// gives the maximum of the value type as the x86 instruction forms it,
// element by element: max(a, b) = a > b ? a : b (b when either is NaN).
#pragma once

#include <cmath>

// The law's two operations as expressions as well, so that the kernels of
// each instruction set expand them inside their own functions: a call from
// one of those into a function compiled for another set would pass vectors
// by value across the sets, which clang refuses. max_of is the element-wise
// maximum of the value type.
#define INVERSE_SQUARE_HELD(max_of, r3, hold_v) max_of(hold_v, r3)
#define INVERSE_SQUARE_COMPONENT(q, delta, d) ((q) * (delta) / (d))

struct inverse_square {
    // Below this r^3 the denominator of the force is held.
    static constexpr double hold = 1.0e-10;
    // The squared distance at which the hold begins, (hold^(1/3))^2: where
    // the force has a kink (its slope jumps from -2 q / hold to q / hold).
    static double hold_r2() {
        static const double r0 = std::cbrt(hold);
        return r0 * r0;
    }

    // The denominator as the force applies it: max(hold, r3), hold_v being
    // hold in every element.
    template <class Ops, class V> [[gnu::always_inline]] static inline V held(V r3, V hold_v) {
        return INVERSE_SQUARE_HELD(Ops::max, r3, hold_v);
    }
    static double held(double r3) { return hold > r3 ? hold : r3; }
    // Whether the distance r from a bar lies inside the hold (r^3, formed
    // as std::pow(r, 3), below hold), where the force no longer grows.
    static bool inside_hold(double r) { return std::pow(r, 3) < hold; }

    // One component of the force, q delta / d, d the held denominator.
    template <class V> [[gnu::always_inline]] static inline V component(V q, V delta, V d) {
        return INVERSE_SQUARE_COMPONENT(q, delta, d);
    }

    // The potential of a bar of strength q at squared distance r2, r3 being
    // pow15(r2): inside the hold (tested as the force tests it) the linear
    // force's potential, else q / r.
    static double potential(double q, double r2, double r3) {
        static const double r0 = std::cbrt(hold);
        if (r3 < hold) return 1.5 * q / r0 - q * r2 / (2 * hold);
        return q / std::sqrt(r2);
    }
};

// The force law the program uses, and its expressions for the lane kernels.
using force_law = inverse_square;
#define FORCE_LAW_HELD INVERSE_SQUARE_HELD
#define FORCE_LAW_COMPONENT INVERSE_SQUARE_COMPONENT
