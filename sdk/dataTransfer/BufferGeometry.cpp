// BufferGeometry.cpp - the Bayer plane stack and the compacted flat-field grid
#include "dataTransfer/BufferGeometry.h"

#include "core/SurfaceTraits.h"

#include <cstdint>
#include <cstring>

namespace {

unsigned Pad8(unsigned rows) { return (rows + 7u) & ~7u; }

}  // namespace

unsigned GetBayerPlaneWidth(unsigned width) { return (width + (width & 1u)) / 2; }

unsigned GetBayerPlaneHeight(unsigned height, bool even) { return height / 2 + ((even && (height & 1u)) ? 1u : 0u); }

unsigned GetBayerPlaneHeight(unsigned height) {
    const unsigned evenRows = GetBayerPlaneHeight(height, true);
    const unsigned oddRows = GetBayerPlaneHeight(height, false);
    return 2 * Pad8(evenRows) + Pad8(oddRows) + oddRows;
}

unsigned GetBayerPlaneOffset(lumoSurfaceFormat_t format, unsigned width, unsigned height, lumoBayerPlane_t plane) {
    const unsigned pitch = GetPitchFromSurface(format, GetBayerPlaneWidth(width));
    // As the number it holds: C callers may pass any value.
    static_assert(sizeof(plane) == sizeof(uint32_t), "the plane is a 32-bit enumeration");
    uint32_t which;
    std::memcpy(&which, &plane, sizeof(which));
    switch (which) {
        case LUMO_BAYER_PLANE_EVEN:
            return Pad8(GetBayerPlaneHeight(height, true)) * pitch;
        case LUMO_BAYER_PLANE_ODD:
            return Pad8(GetBayerPlaneHeight(height, false)) * pitch;
        default:
            return 0;
    }
}

unsigned GetCompactedFfcWidth(unsigned width) { return width / 4 + 1 + (width % 4 != 0 ? 1u : 0u); }

unsigned GetCompactedFfcHeight(unsigned height) { return height / 4 + 1 + (height % 4 != 0 ? 1u : 0u); }

unsigned GetFfcCoeffs(unsigned width, unsigned height) {
    return GetCompactedFfcWidth(width) * GetCompactedFfcHeight(height);
}
