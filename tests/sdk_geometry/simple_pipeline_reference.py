#!/usr/bin/env python3
"""simple_pipeline_reference.py - the simple pipeline's NV12 against a numpy transcription of its
stages: unpack (two 12-bit pixels in three bytes, least significant bits first), input table,
gains placed by the pattern, Malvar-He-Cutler demosaicing with mirrored borders, 3 x 4 matrix
with white levels, 12-to-8-bit table, full-range BT.601 and 2 x 2 chroma means.

usage: simple_pipeline_reference.py PATH/TO/simple_pipeline_run
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from skimage import data

W, H = 256, 190  # H not a multiple of 4: the last chroma rows are exercised

# Published Malvar-He-Cutler filters (scaled by 16), 5 x 5.
G_AT_RB = np.array([[0, 0, -2, 0, 0], [0, 0, 4, 0, 0], [-2, 4, 8, 4, -2], [0, 0, 4, 0, 0], [0, 0, -2, 0, 0]])
RB_AT_G_ROW = np.array([[0, 0, 1, 0, 0], [0, -2, 0, -2, 0], [-2, 8, 10, 8, -2], [0, -2, 0, -2, 0], [0, 0, 1, 0, 0]])
RB_AT_G_COL = RB_AT_G_ROW.T
RB_AT_BR = np.array([[0, 0, -3, 0, 0], [0, 4, 0, 4, 0], [-3, 0, 12, 0, -3], [0, 4, 0, 4, 0], [0, 0, -3, 0, 0]])


def correlate(img, k):
    pad = np.pad(img, 2, mode="reflect")  # mirror without repeating the edge: keeps the phase
    out = np.zeros(img.shape, dtype=np.int64)
    for dy in range(5):
        for dx in range(5):
            if k[dy, dx]:
                out += k[dy, dx] * pad[dy:dy + img.shape[0], dx:dx + img.shape[1]]
    return out


def mhc(mosaic, pattern, top):
    """Demosaic; pattern 1 RGGB, 2 BGGR, 3 GBRG, 4 GRBG. Sums rounded half up, clamped."""
    h, w = mosaic.shape
    yy, xx = np.mgrid[0:h, 0:w]
    px, py = {1: (0, 0), 2: (1, 1), 3: (0, 1), 4: (1, 0)}[pattern]
    red_row = ((yy + py) % 2) == 0
    even_col = ((xx + px) % 2) == 0
    r_site = red_row & even_col
    b_site = ~red_row & ~even_col
    g_rrow = red_row & ~even_col
    g_brow = ~red_row & even_col
    m = mosaic.astype(np.int64)
    own = 16 * m
    g_rb = correlate(m, G_AT_RB)
    row = correlate(m, RB_AT_G_ROW)
    col = correlate(m, RB_AT_G_COL)
    diag = correlate(m, RB_AT_BR)
    r = np.where(r_site, own, np.where(g_rrow, row, np.where(g_brow, col, diag)))
    g = np.where(r_site | b_site, g_rb, own)
    b = np.where(b_site, own, np.where(g_rrow, col, np.where(g_brow, row, diag)))
    fix = lambda s: np.clip((s + 8) >> 4, 0, top)
    return fix(r), fix(g), fix(b)


def pack(samples):
    a = samples[:, 0::2].astype(np.uint16)
    b = samples[:, 1::2].astype(np.uint16)
    out = np.empty((samples.shape[0], samples.shape[1] // 2, 3), dtype=np.uint8)
    out[..., 0] = a & 0xFF
    out[..., 1] = ((a >> 8) & 0x0F) | ((b & 0x0F) << 4)
    out[..., 2] = b >> 4
    return out.reshape(samples.shape[0], -1)


def reference(raw12, pattern, wide, table_in, gains, matrix, white, table_out):
    top = 65535 if wide else 4095
    v = np.minimum(table_in[raw12].astype(np.int64), 4095)
    if wide:
        v = (v << 4) | (v >> 8)
    g = np.array(gains, dtype=np.float32)  # R, G1, G2, B
    px, py = {1: (0, 0), 2: (1, 1), 3: (0, 1), 4: (1, 0)}[pattern]
    yy, xx = np.mgrid[0:raw12.shape[0], 0:raw12.shape[1]]
    red_row = ((yy + py) % 2) == 0
    even_col = ((xx + px) % 2) == 0
    # R and B on their sites; G1 is the green of the cell's first row, G2 that of its second
    # (as the white-balance filter places them).
    green = np.where(yy % 2 == 0, g[1], g[2])
    gain = np.where(red_row & even_col, g[0], np.where(~red_row & ~even_col, g[3], green))
    wb = np.clip(np.floor(v.astype(np.float32) * gain + np.float32(0.5)), 0, top).astype(np.int64)
    r, gg, b = mhc(wb, pattern, top)
    rgb = np.stack([np.minimum(r, white[0]), np.minimum(gg, white[1]), np.minimum(b, white[2])], -1).astype(np.float64)
    m = np.array(matrix, dtype=np.float64).reshape(3, 4)
    lin = rgb @ m[:, :3].T - m[:, 3]
    lin = np.clip(np.floor(lin + 0.5), 0, top).astype(np.int64)
    idx = lin >> 4 if wide else lin
    rgb8 = table_out[idx].astype(np.float64)
    R, G, B = rgb8[..., 0], rgb8[..., 1], rgb8[..., 2]
    y = np.clip(np.floor(0.299 * R + 0.587 * G + 0.114 * B + 0.5), 0, 255)
    cb = 128 - 0.168736 * R - 0.331264 * G + 0.5 * B
    cr = 128 + 0.5 * R - 0.418688 * G - 0.081312 * B
    hh, ww = y.shape
    hc = (hh + 1) // 2
    pad = lambda a: np.pad(a, ((0, 2 * hc - hh), (0, 0)))
    cnt = pad(np.ones_like(cb))
    def mean(c):
        c = pad(c)
        s = c[0::2, 0::2] + c[0::2, 1::2] + c[1::2, 0::2] + c[1::2, 1::2]
        n = cnt[0::2, 0::2] + cnt[0::2, 1::2] + cnt[1::2, 0::2] + cnt[1::2, 1::2]
        return np.clip(np.floor(s / n + 0.5), 0, 255)
    uv = np.empty((hc, ww), dtype=np.float64)
    uv[:, 0::2] = mean(cb)
    uv[:, 1::2] = mean(cr)
    return y.astype(np.uint8), uv.astype(np.uint8)


def main():
    tool = sys.argv[1]
    rgb = data.astronaut()[100:100 + H, 150:150 + W].astype(np.float64) / 255.0
    lin12 = np.clip(np.round(rgb ** 2.2 * 3800 + 60), 0, 4095).astype(np.int64)
    table_in = np.clip(np.round(np.arange(4096) * 1.03 - 40), 0, 4095).astype(np.uint16)
    gains = [1.6, 1.0, 1.02, 1.35]
    matrix = [1.5, -0.3, -0.2, 20.0, -0.25, 1.4, -0.15, 10.0, -0.1, -0.45, 1.55, 5.0]
    white = [4000, 4050, 3990]
    table_out = np.clip(np.round(255 * (np.arange(4096) / 4095.0) ** (1 / 2.2)), 0, 255).astype(np.uint8)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for wide in (0, 1):
            tfile = os.path.join(tmp, "tables.bin")
            with open(tfile, "wb") as f:
                f.write(table_in.astype("<u2").tobytes())
                f.write(np.array(gains, dtype="<f4").tobytes())
                f.write(np.array(matrix, dtype="<f4").tobytes())
                f.write(np.array(white if not wide else [w * 16 for w in white], dtype="<i4").tobytes())
                f.write(table_out.tobytes())
            for pattern in (1, 2, 3, 4):
                yy, xx = np.mgrid[0:H, 0:W]
                px, py = {1: (0, 0), 2: (1, 1), 3: (0, 1), 4: (1, 0)}[pattern]
                red_row = ((yy + py) % 2) == 0
                even_col = ((xx + px) % 2) == 0
                ch = np.where(red_row & even_col, 0, np.where(~red_row & ~even_col, 2, 1))
                mosaic = np.take_along_axis(lin12, ch[..., None], 2)[..., 0]
                raw_file = os.path.join(tmp, "in.raw")
                with open(raw_file, "wb") as f:
                    f.write(pack(mosaic).tobytes())
                out_file = os.path.join(tmp, "out.nv12")
                subprocess.run([tool, str(W), str(H), str(pattern), str(wide), raw_file, tfile, out_file], check=True)
                got = np.fromfile(out_file, dtype=np.uint8)
                hc = (H + 1) // 2
                assert got.size == W * H + W * hc, got.size
                gy = got[:W * H].reshape(H, W).astype(int)
                guv = got[W * H:].reshape(hc, W).astype(int)
                wl = white if not wide else [w * 16 for w in white]
                ry, ruv = reference(mosaic, pattern, wide, table_in, gains, matrix, wl, table_out)
                dy = np.abs(gy - ry.astype(int))
                duv = np.abs(guv - ruv.astype(int))
                ok_y = np.mean(dy <= 1)
                ok_uv = np.mean(duv <= 2)
                print(f"wide {wide} pattern {pattern}: Y within 1 on {ok_y:.5f}, CbCr within 2 on {ok_uv:.5f}, "
                      f"max {dy.max()} / {duv.max()}")
                if ok_y < 0.999 or ok_uv < 0.999:
                    failures += 1
    print(f"{8 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
