#!/usr/bin/env python3
"""resize_pillow.py - the Lanczos resizer beside Pillow's Image.resize(..., LANCZOS), which uses
the same window rule (a = 3, sample positions at pixel centres, support scaled when downscaling,
windows normalised): 8-bit images directly, 12- and 16-bit planes through Pillow's float mode "F".
Two comparisons per case:
- Pillow in our pass order (rows, rounded and clamped to the format, then columns) on a full-range
  photo: every sample within two codes (Pillow's 8-bit weights are fixed point), mean <= 0.05;
- Pillow's own resize (columns first) on the photo with headroom, so that neither side's clamped
  intermediate decides a sample: largest difference <= 2 codes, mean <= 0.5 code (8-bit scale).
usage: resize_pillow.py <resize_run>"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from skimage import data

LANCZOS = Image.Resampling.LANCZOS if hasattr(Image, "Resampling") else Image.LANCZOS


def photo(width, height):
    """A natural RGB photo of width x height: mirrored tiles of a few camera pictures."""
    tiles = [data.astronaut(), data.coffee(), data.chelsea(), data.rocket()]
    canvas = np.zeros((height, width, 3), np.uint8)
    y = 0
    row = 0
    while y < height:
        x = 0
        tile_h = 0
        col = 0
        while x < width:
            t = tiles[(row * 3 + col) % len(tiles)]
            if (row + col) % 2:
                t = t[:, ::-1]
            h = min(t.shape[0], height - y)
            w = min(t.shape[1], width - x)
            canvas[y:y + h, x:x + w] = t[:h, :w]
            tile_h = max(tile_h, h)
            x += w
            col += 1
        y += tile_h
        row += 1
    return canvas


def run(runner, fmt, planes, w, h, W, H, tmp):
    """planes: list of 2-D arrays (uint8 interleaved as one H x W x 3 for RGB8)."""
    src = os.path.join(tmp, "in.raw")
    dst = os.path.join(tmp, "out.raw")
    planes.tofile(src)
    subprocess.run([runner, str(fmt), str(w), str(h), str(W), str(H), src, dst], check=True)
    return np.fromfile(dst, dtype=planes.dtype)


def pillow_u8(img, W, H, ordered=False):
    mode = "RGB" if img.ndim == 3 else "L"
    if ordered:
        rows = Image.fromarray(img, mode).resize((img.shape[1], H), LANCZOS)
        return np.asarray(rows.resize((W, H), LANCZOS))
    return np.asarray(Image.fromarray(img, mode).resize((W, H), LANCZOS))


def pillow_float(plane, W, H, maximum, ordered=False):
    def rounded(im):
        return np.clip(np.floor(np.asarray(im) + 0.5), 0, maximum).astype(np.float32)
    if ordered:
        rows = rounded(Image.fromarray(plane.astype(np.float32), "F").resize((plane.shape[1], H), LANCZOS))
        return rounded(Image.fromarray(rows, "F").resize((W, H), LANCZOS))
    return rounded(Image.fromarray(plane.astype(np.float32), "F").resize((W, H), LANCZOS))


def check(name, got, ref, bits, failures, largest_limit=2, mean_limit=0.5):
    diff = np.abs(got.astype(np.int64) - ref.astype(np.int64))
    scale = 2 ** (bits - 8)
    largest, mean = diff.max() / scale, diff.mean() / scale
    print(f"{name}: largest {largest:.3f} codes, mean {mean:.4f} codes (8-bit scale)")
    if largest > largest_limit or mean > mean_limit:
        failures.append(name)


def headroom(img):
    """The photo squeezed into [48, 207]: Lanczos overshoot of its edges stays inside the range."""
    return (48 + img.astype(np.uint32) * 160 // 256).astype(np.uint8)


def main():
    runner = sys.argv[1]
    failures = []
    w, h = 1920, 1080
    full = photo(w, h)
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as tmp:
        for ordered, rgb in ((True, full), (False, headroom(full))):
            limits = {"largest_limit": 2, "mean_limit": 0.05} if ordered else {}
            what = "rows first" if ordered else "Pillow's order, headroom"
            gray = np.asarray(Image.fromarray(rgb).convert("L"))
            for W, H in ((960, 540), (2880, 1620)):
                got = run(runner, 5, rgb, w, h, W, H, tmp).reshape(H, W, 3)
                check(f"RGB8 to {W}x{H} ({what})", got, pillow_u8(rgb, W, H, ordered), 8, failures, **limits)
            W, H = 960, 540
            got = run(runner, 0, gray, w, h, W, H, tmp).reshape(H, W)
            check(f"I8 to 960x540 ({what})", got, pillow_u8(gray, W, H, ordered), 8, failures, **limits)
            for fmt, bits in ((2, 12), (4, 16)):
                plane = (gray.astype(np.uint32) << (bits - 8)) + rng.integers(0, 2 ** (bits - 8), gray.shape)
                plane = plane.astype(np.uint16)
                got = run(runner, fmt, plane, w, h, W, H, tmp).reshape(H, W)
                ref = pillow_float(plane, W, H, 2 ** bits - 1, ordered)
                check(f"I{bits} to 960x540 ({what})", got, ref, bits, failures, **limits)
            planes = np.stack([(rgb[:, :, c].astype(np.uint32) * 257).astype(np.uint16) for c in range(3)])
            got = run(runner, 14, planes, w, h, W, H, tmp).reshape(3, H, W)
            ref = np.stack([pillow_float(planes[c], W, H, 65535, ordered) for c in range(3)])
            check(f"RGB16 planar to 960x540 ({what})", got, ref, 16, failures, **limits)
    if failures:
        print("beyond the tolerance:", ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
