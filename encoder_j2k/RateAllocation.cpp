// RateAllocation.cpp - code-block counts, the overhead model and the threshold search
#include "RateAllocation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "EncoderTrace.h"

namespace {

int CountInBand(int x0, int y0, int w, int h, int cw, int ch) {
    if (w <= 0 || h <= 0) return 0;
    return ((x0 + w - 1) / cw - x0 / cw + 1) * ((y0 + h - 1) / ch - y0 / ch + 1);
}

int CeilHalf(int v) { return v / 2 + (v & 1); }

}  // namespace

int CountCodeblocksInTile(int w, int h, int x0, int y0, int levels, int cw, int ch) {
    if (w <= 0 || h <= 0) return 0;
    int n = 0;
    for (int l = 0; l < levels; ++l) {
        const int wl = w / 2 + ((w & 1) && !(x0 & 1) ? 1 : 0), wh = w / 2 + ((w & 1) && (x0 & 1) ? 1 : 0);
        const int hl = h / 2 + ((h & 1) && !(y0 & 1) ? 1 : 0), hh = h / 2 + ((h & 1) && (y0 & 1) ? 1 : 0);
        n += CountInBand(x0 / 2, CeilHalf(y0), wh, hl, cw, ch);
        n += CountInBand(CeilHalf(x0), y0 / 2, wl, hh, cw, ch);
        n += CountInBand(x0 / 2, y0 / 2, wh, hh, cw, ch);
        w = wl;
        h = hl;
        x0 = CeilHalf(x0);
        y0 = CeilHalf(y0);
    }
    return n + CountInBand(x0, y0, w, h, cw, ch);
}

int CountMaxCodeblocksInTile(int W, int H, int tw, int th, int levels, int cw, int ch) {
    if (H <= 0 || W <= 0) return 0;
    if (!(tw > 0 && tw <= W)) tw = W;
    if (!(th > 0 && th <= H)) th = H;
    int best = 0;
    for (int y = 0; y < H; y += th)
        for (int x = 0; x < W; x += tw)
            best =
                std::max(best, CountCodeblocksInTile(std::min(tw, W - x), std::min(th, H - y), x, y, levels, cw, ch));
    return best;
}

int ApproximateOverhead(int cw, int ch, int n, int components) {
    struct Row {
        double base, a, b;
    };
    static const Row rows[3][2] = {{{282.5, 0.496751, 1.002855}, {365.0, 0.642079, 0.977223}},
                                   {{269.5, 0.800159, 1.001207}, {337.0, 0.904739, 0.979043}},
                                   {{262.5, 0.877964, 1.026077}, {313.5, 1.050294, 0.992209}}};
    const int area = cw * ch;
    const int row = (area <= 256 || area > 4096) ? 0 : (area <= 1024 ? 1 : 2);
    const Row& r = rows[row][components >= 3 ? 1 : 0];
    const double v = std::exp(r.a + r.b * std::log(double(std::max(n, 1)))) + r.base;
    return std::max(200, int(std::round(v)));
}

int PCRD_CalculateTotalSize(Codeblock* records, int count, float lambda) {
    int total = 0;
    for (int i = 0; i < count; ++i) {
        Codeblock& cb = records[i];
        const CodeblockTruncations& t = *cb.truncations;
        int k = 0;
        if (lambda < 0.0f) {
            k = t.hullSize - 1;
        } else {
            while (k + 1 < t.hullSize && t.slopes[k + 1] > lambda) ++k;
        }
        cb.passes = t.passes[k];
        cb.length = t.lengths[k];
        total += cb.length;
    }
    return total;
}

void PCRD_Optimize(Codeblock* records, int count, int allocated, int cw, int ch, int components, int target,
                   bool verbose, float largest) {
    if (largest < 0.0f) {
        largest = 0.0f;
        for (int i = 0; i < count; ++i) {
            const CodeblockTruncations& t = *records[i].truncations;
            for (int k = 1; k < t.hullSize; ++k)
                if (t.slopes[k] > largest && t.slopes[k] < kEmptyPointSlope) largest = t.slopes[k];
        }
    }
    float hi = 2.0f * largest;
    const int overhead = ApproximateOverhead(cw, ch, allocated, components);
    int size = PCRD_CalculateTotalSize(records, count, hi) + overhead;
    if (size >= target) return;  // the overhead alone reaches the target: empty code-blocks
    const int full = PCRD_CalculateTotalSize(records, count, -1.0f);
    if (full + overhead <= target) {
        if (verbose) {
            char line[128];
            std::snprintf(line, sizeof line, "PCRD: no truncation required. Current size = %0.1lfK < %0.1lfK.",
                          (full + overhead) / 1000.0, target / 1000.0);
            j2kTrace.WriteMessage(line);
            j2kTrace.FlushStream();
        }
        return;
    }
    float lo = -1.0f;
    const int tolerance = std::max(int(float(target) * 0.1f), 400);
    int iteration = 0, close = 0;
    for (;;) {
        const float mid = (lo + hi) * 0.5f;
        ++iteration;
        size = PCRD_CalculateTotalSize(records, count, mid) + overhead;
        if (size >= target)
            lo = mid;
        else
            hi = mid;
        if (close == 0)
            close = std::abs(target - size) < tolerance ? 1 : 0;
        else
            ++close;
        if (iteration > 49 || close > 14) break;
    }
    // hi is always a threshold whose size fitted (the first one did, or the search stopped
    // before it); when the last round tried one that did not, the records go back to hi.
    if (size >= target) PCRD_CalculateTotalSize(records, count, hi);
}
