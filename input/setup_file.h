// The setup file: the run described in TOML, with what the parameter file
// describes and more (openings in any number, a strength per bar, sampled
// beams); its reader, and the printer of a parameter file's setup file.
#pragma once

#include "parameters.h"

struct run_description;

#include <string>
#include <vector>

// Whether the run reads a setup file rather than a parameter file (the file
// that use_input_file or use_input_text names either way).
void use_setup_format(bool toml);
bool setup_format_chosen();

// Reads the setup file text, named name in messages, into ctx: the values a
// parameter file would give, the bars and the extras. Returns an empty
// string, or the message (one line, naming the line and the key).
std::string read_setup(const std::string& text, const char* name, run_description& d);

// The setup file whose run is the run of ctx, as read from a parameter file
// (nmax made even for two slits): every real in its shortest form that
// reads back the same. Empty, with why set, for a run that has none.
std::string setup_text(const run_description& d, std::string& why);

// What a setup has beyond the parameter file as a JSON object, for the
// summary: "openings" ([[lo, hi], ...]), "qbar" (each bar's strength) and
// "beam" (its distribution, heights, spreads and seed), those it has; empty
// for a setup that a parameter file can describe.
std::string setup_json(const run_description& d);

// Writes on standard output, after the echo of the values a parameter file
// holds, what the setup of ctx has beyond them: the wall's openings, each
// bar's strength, the beam's distribution. Nothing for a setup that a
// parameter file can describe.
void echo_setup(const run_context& ctx);

// A setup's strengths per bar as gnuplot assignments for the plotting tools,
// qbar_K for bar K; empty when the bars share q.
std::string gnuplot_setup(const run_context& ctx);

// The geometry of a setup file's wall of openings in ctx.geom (built from the
// parameter file's values by load_input): those openings, and the beam's
// bands in them. Nothing for a wall of slits.
void setup_geometry(run_context& ctx);

// Reads the setup file named file (or the text, when text is not null),
// named shown in messages, into d, as load_input reads a parameter file on
// the printing process (wall_both_sides: the beam's warnings describe a
// wall that acts from both sides).
loaded_input read_setup_input(const char* file, const std::string* text, const char* shown,
                              run_description& d, bool wall_both_sides);
