// slitbeam: a classical particle beam through one or two slits, deflected by
// inverse-square scatterers and counted on a screen. Reads input.txt in the
// working directory and writes output.txt and outscreen.txt.
#include "run_context.h"

#include "results.h"

int main(int argc, char** argv) {
    options o;
    if (!parse_options(argc, argv, o)) return exit_file;
    if (o.help) return print_help();
    if (o.version) return print_version();
    if (o.gnuplot) return print_gnuplot_parameters();
    return run_frame(o);
}
