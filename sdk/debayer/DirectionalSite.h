// DirectionalSite.h - the per-site arithmetic of the directional debayers that the fused tiled pass
// and the GPU forms share: the directional green estimates, the gradients of the colour
// differences, the classifier sums and DFPD's reconstruction of a cell's pixels
#pragma once

#include <cuda_kernel.h>

namespace directional {

// The directional green estimate at a red (or blue) site c from its two neighbours l, r of the same
// colour along the direction and the two greens beside it.
LUMO_DEVICE float Estimate(float g0, float g1, float c, float l, float r) {
    return 0.5f * (g0 + g1) + 0.25f * (2.f * c - l - r);
}

// Gradient of the colour difference between two sites of one colour and their estimates.
LUMO_DEVICE float Gradient(float c0, float e0, float c1, float e1) { return __builtin_fabsf((c0 - e0) - (c1 - e1)); }

// A classifier: the two gradients through the site count three times, six around it once.
LUMO_DEVICE float Classifier(float c0, float c1, float n0, float n1, float n2, float n3, float n4, float n5) {
    return 3.f * (c0 + c1) + n0 + n1 + n2 + n3 + n4 + n5;
}

// The weights' offset of the blending methods: one 8-bit step of the source's range (`top` its
// largest sample), so the weights of a frame scaled to another depth are the same.
LUMO_DEVICE float BlendOffset(float top) { return top / 255.f; }

// Weighted mean of the two directional estimates: weights 1 / (d + e)^2 for the gradients dh, dv.
LUMO_DEVICE float Blend(float gh, float gv, float dh, float dv, float e) {
    const float wh = (dv + e) * (dv + e), wv = (dh + e) * (dh + e);  // inverse weights swapped
    return (gh * wh + gv * wv) / (wh + wv);
}

// MG's refining step: a colour difference k smoothed with the sum n of its two neighbours of the
// same colour along the decided direction.
LUMO_DEVICE float Refine(float k, float n) { return (4.f * k + n) * (1.f / 6.f); }

// Half the sum of two colour differences: a colour at a green site from its two nearest sites of
// that colour.
LUMO_DEVICE float Half(float a, float b) { return 0.5f * (a + b); }

// The mean of four colour differences (the diagonal neighbours of a red or blue site, upper left,
// upper right, lower left, lower right).
LUMO_DEVICE float Mean4(float a, float b, float c, float d) { return 0.25f * (a + b + c + d); }

// MG: R - B at a green site from the refined differences of its two red and its two blue
// neighbours.
LUMO_DEVICE float RedLessBlue(float r0, float r1, float b0, float b1) { return 0.5f * (r0 + r1) - 0.5f * (b0 + b1); }

// MG: blue at a red site of sample rv, its unrefined difference k, the sum n of the unrefined
// differences of its neighbours along the decided direction, the sum `around` of R - B at the two
// green sites along it and the mean m4 of the blue differences around it; red at a blue site the
// same way round.
LUMO_DEVICE float BlueAtRed(float rv, float around, float k, float n, float m4) {
    return rv - (around + (0.25f * (2.f * k + n) - m4)) * (1.f / 3.f);
}
LUMO_DEVICE float RedAtBlue(float bv, float around, float k, float n, float m4) {
    return bv + (around + (m4 - 0.25f * (2.f * k + n))) * (1.f / 3.f);
}

// Rounds to the nearest sample value, clamped to [0, top].
template <class S>
LUMO_DEVICE S Quantise(float v, float top) {
    float x = v + 0.5f;
    x = x < 0.f ? 0.f : x;
    x = x > top ? top : x;
    return S(int(x));
}

// A block's statically sized shared memory of `Bytes` bytes, of which the layout uses the first.
template <unsigned long Bytes, class Layout>
union SharedBudget {
    static_assert(sizeof(Layout) <= Bytes, "the layout fits the block's shared memory");
    Layout use;
    unsigned char bytes[Bytes];
};

// The three samples of the left (red-row red, blue-row green) or the right (red-row green,
// blue-row blue) column of a cell, for both of its pixel rows.
template <class S>
struct Column {
    S top[3], bottom[3];
};

// DFPD: the left column of cell (i, j) of planes kr, kb of colour differences (R - G at red, B - G at
// blue sites) that hold its neighbours: red and blue at green sites from the differences of the
// two nearest sites of that colour, blue at red from the diagonal mean corrected along the decided
// direction.
template <class S, class K>
LUMO_DEVICE void LeftColumn(const K& kr, const K& kb, int i, int j, float rv, float gbv, float gR, bool hR, float top,
                            Column<S>& out) {
    const float m4b = 0.25f * (kb[i - 1][j - 1] + kb[i - 1][j] + kb[i][j - 1] + kb[i][j]);
    const float hR2 = 2.f * kr[i][j] - kr[i][j - 1] - kr[i][j + 1];
    const float vR2 = 2.f * kr[i][j] - kr[i - 1][j] - kr[i + 1][j];
    float bAtR = gR + m4b;
    bAtR += 0.25f * (hR ? hR2 : vR2);
    out.top[0] = Quantise<S>(rv, top);
    out.top[1] = Quantise<S>(gR, top);
    out.top[2] = Quantise<S>(bAtR, top);
    out.bottom[0] = Quantise<S>(gbv + 0.5f * (kr[i][j] + kr[i + 1][j]), top);
    out.bottom[1] = Quantise<S>(gbv, top);
    out.bottom[2] = Quantise<S>(gbv + 0.5f * (kb[i][j - 1] + kb[i][j]), top);
}

// The right column of cell (i, j), as LeftColumn.
template <class S, class K>
LUMO_DEVICE void RightColumn(const K& kr, const K& kb, int i, int j, float grv, float bv, float gB, bool hB, float top,
                             Column<S>& out) {
    const float m4r = 0.25f * (kr[i][j] + kr[i][j + 1] + kr[i + 1][j] + kr[i + 1][j + 1]);
    const float hB2 = 2.f * kb[i][j] - kb[i][j - 1] - kb[i][j + 1];
    const float vB2 = 2.f * kb[i][j] - kb[i - 1][j] - kb[i + 1][j];
    float rAtB = gB + m4r;
    rAtB += 0.25f * (hB ? hB2 : vB2);
    out.top[0] = Quantise<S>(grv + 0.5f * (kr[i][j] + kr[i][j + 1]), top);
    out.top[1] = Quantise<S>(grv, top);
    out.top[2] = Quantise<S>(grv + 0.5f * (kb[i - 1][j] + kb[i][j]), top);
    out.bottom[0] = Quantise<S>(rAtB, top);
    out.bottom[1] = Quantise<S>(gB, top);
    out.bottom[2] = Quantise<S>(bv, top);
}

}  // namespace directional
