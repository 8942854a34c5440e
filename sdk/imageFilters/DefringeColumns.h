// DefringeColumns.h - the column sums of the defringe filter's CPU pass in their vector form (the
// widest the processor has, chosen once); each returns where it stopped, the scalar loop of the
// caller does the rest
#pragma once

#include <cstddef>

namespace filters {

// Running column sums: v[c] += double(add[c]) - double(sub[c]) for the first columns of n.
unsigned SlideColumnsWide(double* v, const float* add, const float* sub, unsigned n);
// Column sums afresh: v[c] = the sum of rows[j][at + c] over `count` rows, for the first columns of n.
unsigned SumColumnsWide(double* v, const float* const* rows, size_t at, unsigned count, unsigned n);

}  // namespace filters
