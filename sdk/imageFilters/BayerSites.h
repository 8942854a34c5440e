// BayerSites.h - the colour of a site of a Bayer mosaic (0 red, 1 green, 2 blue) from the pattern
// and the parities of its row and column
#pragma once

#include "FilterKernelCommon.h"

namespace filters {

// Pattern 1 RGGB, 2 BGGR, 3 GBRG, 4 GRBG; sites in the order (even row, even column), (even, odd),
// (odd, even), (odd, odd).
__host__ __device__ inline unsigned BayerSiteColour(unsigned pattern, unsigned x, unsigned y) {
    const unsigned site = ((y & 1u) << 1) | (x & 1u);
    switch (pattern) {
        case 1:
            return site == 0 ? 0u : site == 3 ? 2u : 1u;
        case 2:
            return site == 0 ? 2u : site == 3 ? 0u : 1u;
        case 3:
            return site == 1 ? 2u : site == 2 ? 0u : 1u;
        default:
            return site == 1 ? 0u : site == 2 ? 2u : 1u;
    }
}

}  // namespace filters
