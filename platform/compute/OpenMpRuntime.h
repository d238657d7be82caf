#pragma once
// The two calls of the GNU OpenMP runtime (oneDNN's threading) that we make: declared here because
// the compiler's own OpenMP header may belong to another runtime.

extern "C" {
void omp_set_num_threads(int n);
int omp_get_max_threads(void);
}
