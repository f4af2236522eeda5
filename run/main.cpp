// slitbeam: a classical particle beam through one or two slits, deflected by
// inverse-square scatterers and counted on a screen. Reads input.txt in the
// working directory and writes output.txt and outscreen.txt.
#include "run_context.h"

int main() { return run_frame(1); }
