// The elements a geometry may hold beside the wall's openings, as values:
// one table of kinds, each with its name (the array of tables a setup file
// gives them in), its parameters (their keys, and the bound each must lie
// above) and what it does to a particle. Today there is one kind, the
// absorbing disc: a particle whose path enters it is absorbed, stops where
// it entered and takes no part in the run from then on. Whether a particle
// is absorbed is where it stands: a particle is absorbed when it stands
// inside an absorbing element, so that the state x, y, vx, vy of every row
// carries it through snapshots, processes and checkpoints as it is.
//
// Adding a kind: its type below (parameters, holds, enters) and its line in
// the table `element_kinds`.
#pragma once

#include <cmath>
#include <iterator>
#include <limits>

// Most parameters of one element, and most elements of one geometry.
constexpr int max_element_parameters = 3;
constexpr int max_elements = 32;

// A parameter of an element kind: its key in a setup file, the open lower
// bound it must lie above (-infinity: none) and what it is, for messages.
struct element_parameter {
    const char* key;
    double above;
    const char* what;
};

// The absorbing disc of centre (v[0], v[1]) and radius v[2]: it holds the
// points closer to its centre than its radius.
struct absorbing_disc {
    static constexpr element_parameter parameters[] = {
        {"x", -std::numeric_limits<double>::infinity(), "a real, the centre's x"},
        {"y", -std::numeric_limits<double>::infinity(), "a real, the centre's y"},
        {"radius", 0.0, "a real above 0, the disc's radius"}};

    static bool holds(const double* v, double x, double y) {
        const double dx = x - v[0], dy = y - v[1];
        return dx * dx + dy * dy < v[2] * v[2];
    }
    // Where the straight path from (xa, ya), outside the disc, to (xb, yb)
    // first enters it: s in [0, 1] along the path, and the point (x, y),
    // which the disc holds; -1 when the path stays outside.
    static double enters(const double* v, double xa, double ya, double xb, double yb, double& x,
                         double& y) {
        const double dx = xb - xa, dy = yb - ya, fx = xa - v[0], fy = ya - v[1];
        const double a = dx * dx + dy * dy, b = fx * dx + fy * dy;
        if (!(a > 0)) return -1;
        const double near = std::fmin(std::fmax(-b / a, 0.0), 1.0);
        x = xa + near * dx;
        y = ya + near * dy;
        if (!holds(v, x, y)) return -1;
        const double c = fx * fx + fy * fy - v[2] * v[2];
        const double s =
            std::fmin(std::fmax((-b - std::sqrt(std::fmax(b * b - a * c, 0.0))) / a, 0.0), near);
        // The entry as rounded may lie just outside: the first of a few
        // points from it towards the nearest one that the disc holds.
        for (const double m : {0.0, 0x1p-40, 0x1p-30, 0x1p-20, 0x1p-10, 0.5}) {
            const double at = s + (near - s) * m;
            const double ex = xa + at * dx, ey = ya + at * dy;
            if (holds(v, ex, ey)) {
                x = ex;
                y = ey;
                return at;
            }
        }
        return near;
    }
};

// One line of the table of element kinds.
struct element_kind {
    const char* name; // the array of tables of a setup file: [[absorbers]]
    int count;        // its parameters
    element_parameter parameters[max_element_parameters];
    bool (*holds)(const double* v, double x, double y);
    double (*enters)(const double* v, double xa, double ya, double xb, double yb, double& x,
                     double& y);
};

template <class E> constexpr element_kind kind_of(const char* name) {
    element_kind k{name, static_cast<int>(std::size(E::parameters)), {}, E::holds, E::enters};
    for (int j = 0; j < k.count; ++j)
        k.parameters[j] = E::parameters[j];
    return k;
}

// The table of element kinds.
inline constexpr element_kind element_kinds[] = {
    kind_of<absorbing_disc>("absorbers"),
};
constexpr int element_kind_count = static_cast<int>(std::size(element_kinds));

// One element of a run: its kind's line in the table and its parameters'
// values, in the order of the kind's parameters.
struct element {
    int kind = 0;
    double v[max_element_parameters] = {};

    const element_kind& of() const { return element_kinds[kind]; }
};
