#!/usr/bin/env python3
"""Demosaicing quality on natural photos.

Mosaics Debian's skimage photos in all four Bayer patterns at 8, 12 (x16) and 16 bits (x257),
runs them through the SDK (debayer_run) and checks, by CPSNR over three channels with an 8-pixel
border left out:
  - DFPD against a numpy transcription of the published method (Menon, Andriani, Calvagno:
    directional filters h0 = [0, 1/2, 0, 1/2, 0], h1 = [-1/4, 0, 1/2, 0, -1/4], the 5 x 5
    classifier, a posteriori decision, colour-difference reconstruction, no refining step);
  - DFPD, MG and L7 against HQLI at the same depth, mean over all and per photo;
  - the four patterns of a photo close together, the 12- and 16-bit paths close together;
and the binning types (2 x 2, 4 x 4, 8 x 8 of I8 and I16) against numpy means of the cells'
samples of each colour, rounded half up.
Usage: debayer_quality.py DEBAYER_RUN
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.ndimage import convolve, convolve1d
from skimage import data

DFPD, HQLI, MG, L7 = 0, 1, 2, 8
BINNING = {5: 2, 6: 4, 7: 8}
PATTERNS = {1: 'RGGB', 2: 'BGGR', 3: 'GBRG', 4: 'GRBG'}
DEPTHS = {8: 1, 12: 16, 16: 257}
BORDER = 8
# Required gains over HQLI in dB: (mean over photos and patterns, every photo).
GAINS = {DFPD: (1.3, 0.8), MG: (1.5, 1.0), L7: (0.5, 0.0)}
NAMES = {DFPD: 'DFPD', HQLI: 'HQLI', MG: 'MG', L7: 'L7'}


def photos():
    # Even sizes: MG refuses odd widths (chelsea is 451 pixels wide).
    images = {'astronaut': data.astronaut(), 'coffee': data.coffee(), 'chelsea': data.chelsea(),
              'rocket': data.rocket(), 'motorcycle': data.stereo_motorcycle()[0]}
    return {name: img[:img.shape[0] & ~1, :img.shape[1] & ~1] for name, img in images.items()}


def masks(shape, pattern):
    planes = {c: np.zeros(shape, bool) for c in 'RGB'}
    for k, c in enumerate(PATTERNS[pattern]):
        planes[c][k // 2::2, k % 2::2] = True
    return planes['R'], planes['G'], planes['B']


def mosaic(img, pattern):
    r, g, b = masks(img.shape[:2], pattern)
    return img[..., 0] * r + img[..., 1] * g + img[..., 2] * b


def cpsnr(a, b, peak):
    a = a[BORDER:-BORDER, BORDER:-BORDER].astype(np.float64)
    b = b[BORDER:-BORDER, BORDER:-BORDER].astype(np.float64)
    mse = np.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(peak * peak / mse)


def menon(cfa, pattern):
    """The published DFPD method, without the refining step, in floating point."""
    cfa = cfa.astype(np.float64)
    R_m, G_m, B_m = masks(cfa.shape, pattern)
    h_0 = np.array([0.0, 0.5, 0.0, 0.5, 0.0])
    h_1 = np.array([-0.25, 0.0, 0.5, 0.0, -0.25])
    R, G, B = cfa * R_m, cfa * G_m, cfa * B_m
    G_H = np.where(G_m == 0, convolve1d(cfa, h_0) + convolve1d(cfa, h_1), G)
    G_V = np.where(G_m == 0, convolve1d(cfa, h_0, axis=0) + convolve1d(cfa, h_1, axis=0), G)
    C_H = np.where(R_m, R - G_H, 0)
    C_H = np.where(B_m, B - G_H, C_H)
    C_V = np.where(R_m, R - G_V, 0)
    C_V = np.where(B_m, B - G_V, C_V)
    D_H = np.abs(C_H - np.pad(C_H, ((0, 0), (0, 2)), mode='reflect')[:, 2:])
    D_V = np.abs(C_V - np.pad(C_V, ((0, 2), (0, 0)), mode='reflect')[2:, :])
    k = np.array([[0, 0, 1, 0, 1], [0, 0, 0, 1, 0], [0, 0, 3, 0, 3], [0, 0, 0, 1, 0], [0, 0, 1, 0, 1]])
    d_H = convolve(D_H, k, mode='constant')
    d_V = convolve(D_V, np.transpose(k), mode='constant')
    horizontal = d_V >= d_H
    G = np.where(horizontal, G_H, G_V)
    R_r = np.any(R_m, axis=1)[:, None] * np.ones(R.shape)
    B_r = np.any(B_m, axis=1)[:, None] * np.ones(B.shape)
    k_b = np.array([0.5, 0, 0.5])
    R = np.where(np.logical_and(G_m, R_r == 1), G + convolve1d(R, k_b) - convolve1d(G, k_b), R)
    R = np.where(np.logical_and(G_m, B_r == 1), G + convolve1d(R, k_b, axis=0) - convolve1d(G, k_b, axis=0), R)
    B = np.where(np.logical_and(G_m, B_r == 1), G + convolve1d(B, k_b) - convolve1d(G, k_b), B)
    B = np.where(np.logical_and(G_m, R_r == 1), G + convolve1d(B, k_b, axis=0) - convolve1d(G, k_b, axis=0), B)
    R = np.where(np.logical_and(B_r == 1, B_m),
                 np.where(horizontal, B + convolve1d(R, k_b) - convolve1d(B, k_b),
                          B + convolve1d(R, k_b, axis=0) - convolve1d(B, k_b, axis=0)), R)
    B = np.where(np.logical_and(R_r == 1, R_m),
                 np.where(horizontal, R + convolve1d(B, k_b) - convolve1d(R, k_b),
                          R + convolve1d(B, k_b, axis=0) - convolve1d(R, k_b, axis=0)), B)
    return np.dstack([R, G, B])


def binned(cfa, pattern, f):
    """Means of the red, green and blue samples of each f x f cell, rounded half up."""
    h, w = cfa.shape[0] // f * f, cfa.shape[1] // f * f
    out = []
    for m in masks(cfa.shape, pattern):
        sums = (cfa * m)[:h, :w].reshape(h // f, f, w // f, f).sum(axis=(1, 3))
        count = m[:f, :f].sum()
        out.append((sums + count // 2) // count)
    return np.dstack(out)


def quantise(x, top):
    return np.clip(np.floor(x + 0.5), 0, top)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, text):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print('FAILED: ' + text)


def main():
    runner = sys.argv[1]
    checks = Checks()
    # scores[(algo, bits)][photo][pattern] = CPSNR against the photo
    scores = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, photo in photos().items():
            photo = photo.astype(np.float64)
            h, w = photo.shape[:2]
            for bits, scale in DEPTHS.items():
                top = (1 << bits) - 1
                truth = photo * scale
                algos = [HQLI, DFPD] if bits == 8 else [HQLI, DFPD, MG, L7]
                binning = list(BINNING) if bits != 12 else []
                for pattern in PATTERNS:
                    cfa = mosaic(truth, pattern)
                    src = os.path.join(tmp, 'mosaic.raw')
                    cfa.astype('<u2').tofile(src)
                    prefix = os.path.join(tmp, 'out')
                    subprocess.run([runner, str(bits), str(pattern), str(w), str(h), src, prefix] +
                                   [str(a) for a in algos + binning], check=True)
                    for algo in binning:
                        f = BINNING[algo]
                        out = np.fromfile('%s_%d.raw' % (prefix, algo), dtype='<u2').reshape(h // f, w // f, 3)
                        expected = binned(cfa.astype(np.int64), pattern, f)
                        checks.check(np.array_equal(out, expected), 'binning %d x %d %d-bit %s %s differs from the '
                                     'cell means' % (f, f, bits, name, PATTERNS[pattern]))
                    for algo in algos:
                        out = np.fromfile('%s_%d.raw' % (prefix, algo), dtype='<u2').reshape(h, w, 3)
                        scores.setdefault((algo, bits), {}).setdefault(name, {})[pattern] = cpsnr(out, truth, top)
                        if algo == DFPD:
                            reference = quantise(menon(cfa, pattern), top)
                            agreement = cpsnr(out, reference, top)
                            checks.check(agreement >= 40.0, 'DFPD %d-bit %s %s agrees with the published method '
                                         'at %.2f dB, below 40' % (bits, name, PATTERNS[pattern], agreement))

    for (algo, bits), per_photo in sorted(scores.items()):
        means = {name: np.mean(list(p.values())) for name, p in per_photo.items()}
        hqli = {name: np.mean(list(p.values())) for name, p in scores[(HQLI, bits)].items()}
        overall, hqli_overall = np.mean(list(means.values())), np.mean(list(hqli.values()))
        print('%-5s %2d-bit  mean %.2f dB (HQLI %+.2f)  ' % (NAMES[algo], bits, overall, overall - hqli_overall) +
              '  '.join('%s %.2f' % (name, v) for name, v in means.items()))
        for name, p in per_photo.items():
            spread = max(p.values()) - min(p.values())
            checks.check(spread <= 0.3, '%s %d-bit %s: patterns %.2f dB apart' % (NAMES[algo], bits, name, spread))
        if algo in GAINS:
            mean_gain, photo_gain = GAINS[algo]
            checks.check(overall >= hqli_overall + mean_gain, '%s %d-bit: mean %.2f dB, HQLI %.2f + %.1f needed' %
                         (NAMES[algo], bits, overall, hqli_overall, mean_gain))
            for name in means:
                checks.check(means[name] >= hqli[name] + photo_gain, '%s %d-bit %s: %.2f dB, HQLI %.2f + %.1f needed' %
                             (NAMES[algo], bits, name, means[name], hqli[name], photo_gain))
        if bits == 12:
            for name in means:
                other = np.mean(list(scores[(algo, 16)][name].values()))
                checks.check(abs(means[name] - other) <= 0.1, '%s %s: 12 bits %.2f dB, 16 bits %.2f dB' %
                             (NAMES[algo], name, means[name], other))
    print('%d passed, %d failed' % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
