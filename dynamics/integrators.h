// The one place that makes an integrator from its name: the command line,
// the run frame and the tests ask here, and a new method is added here and
// in its own file.
#pragma once

#include "integrator.h"

#include <memory>
#include <span>
#include <string_view>

// What the methods may take besides the force and the geometry.
struct method_settings {
    double tolerance = 0; // an adaptive method's local error tolerance
    double max_step = 0;  // its longest step, 0 for none
};

// A method of the table: its id, its name (the one --method NAME gives and
// the messages use), the words the messages add after the name, whether it
// steps each particle at its own pace to the tolerance of --adaptive TOL,
// and how it is made (dt: the length of a step of the time grid).
struct method_entry {
    method_id id;
    const char* name;  // "rk4"
    const char* words; // "the fixed step"
    bool adaptive;
    std::unique_ptr<integrator> (*make)(const force_field& f, const geometry& g, double dt,
                                        const method_settings& s);
};

// Every method, in the order --help lists them.
std::span<const method_entry> methods();
// The method of that name, or nullptr.
const method_entry* method_named(std::string_view name);
// The method of that id (what a checkpoint records), or nullptr.
const method_entry* method_of(method_id id);

std::unique_ptr<integrator> make_integrator(method_id id, const force_field& f, const geometry& g,
                                            double dt, const method_settings& s = {});
