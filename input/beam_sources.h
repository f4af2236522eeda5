// What a setup file can say beyond the parameter file: a wall with openings
// in any number, a strength per bar, and a beam sampled from a distribution
// with a seed. Each particle's starting state follows from its number and
// the seed alone, so that any share of the particles among threads and
// processes, and any resumed run, starts the same beam.
#pragma once

#include "force_laws.h"
#include "geometry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct run_context;

// Most openings a setup's wall holds.
constexpr std::size_t max_setup_openings = max_openings;

// A range of heights lo to hi.
using height_range = opening;

enum class beam_shape { even, uniform, gaussian };

struct beam_source {
    beam_shape shape = beam_shape::even;
    // Where the particles start, lowest first; empty: where the parameter
    // file's even beam puts them.
    std::vector<height_range> heights;
    double sigma = 0;        // gaussian: rms height about each range's middle
    double divergence = 0;   // rms angle of the velocity, radians
    double speed_spread = 0; // relative rms of the speed
    std::uint64_t seed = 1;
};

// Everything of a setup that run_parameters cannot hold. In its default
// state (nothing beyond the parameter file) the run is exactly the parameter
// file's.
struct setup_extras {
    // The wall's openings, lowest first; empty: the one or two slits of
    // nslit, ys and y1.
    std::vector<height_range> openings;
    // Each bar's strength; empty: every bar takes q.
    std::vector<double> qbar;
    // The beam, used unless it is the parameter file's even, parallel one.
    beam_source beam;
    bool sampled_beam = false;
    // The force law of the bars and its parameters.
    law_choice law;
    // The elements beside the wall's openings, of each kind of the table of
    // element kinds (each element of its own kind) in the order given.
    std::vector<element> elements[element_kind_count];

    bool has_elements() const {
        for (const std::vector<element>& k : elements)
            if (!k.empty()) return true;
        return false;
    }
    bool beyond_parameter_file() const {
        return !openings.empty() || !qbar.empty() || sampled_beam || !law.vector_kernels() ||
               has_elements();
    }
};

// The starting state (x, y, vx, vy) of the particle with index r (from 0)
// of nmax particles, starting on the line x = x0 with the velocity (vx, vy)
// before its spread.
struct beam_start {
    int nmax = 0;
    double x0 = 0, vx = 0, vy = 0;
};
// b.heights holds at least one range.
void source_row(const beam_source& b, const beam_start& s, int r, double* row);

// Two uniform deviates in (0, 1) and two standard normal ones of particle
// index r for the seed: Philox4x32-10 keyed by the seed, counting the
// particle's index, round by round.
struct particle_draws {
    double u[2];
    double n[4];
};
particle_draws draws(std::uint64_t seed, int r);
