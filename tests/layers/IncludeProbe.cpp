// Compiled once per case of tests/layers/CMakeLists.txt, with WZ_PROBE_HEADER
// naming one header: it builds only where its target may see that header.
#include WZ_PROBE_HEADER
