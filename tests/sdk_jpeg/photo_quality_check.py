#!/usr/bin/env python3
"""Photo quality check of the JPEG encoder: three natural photos at four qualities and three samplings,
encoded by us (fused and staged paths) and by cjpeg at the same quality, sampling and restart interval, all
decoded by djpeg.
Ours must reach cjpeg's PSNR less 0.1 dB with a file at most 1 % larger, and both paths must write the
same bytes. Exit 77 (skipped) when the photos or the libjpeg-turbo programs are missing."""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
    from skimage import data
except ImportError:
    print("skipped: python3-skimage is not installed")
    sys.exit(77)

QUALITIES = (75, 90, 98, 100)
# label, our format, cjpeg's sampling, the restart interval (MCUs) our encoder writes for it: each restart
# interval is one segment coded in parallel, so cjpeg is given the same interval for a fair size.
SAMPLINGS = (("420", 3, "2x2", 5), ("422", 2, "2x1", 8), ("444", 1, "1x1", 10))
PSNR_MARGIN_DB = 0.1
SIZE_MARGIN = 1.01


def write_ppm(path, image):
    height, width = image.shape[:2]
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(np.ascontiguousarray(image, dtype=np.uint8).tobytes())


def read_ppm(path):
    with open(path, "rb") as f:
        raw = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while raw[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not raw[pos:pos + 1].isspace():
            pos += 1
        fields.append(raw[start:pos])
    pos += 1
    width, height = int(fields[1]), int(fields[2])
    channels = 3 if fields[0] == b"P6" else 1
    return np.frombuffer(raw, dtype=np.uint8, count=width * height * channels, offset=pos).reshape(
        height, width, channels)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10.0 * np.log10(255.0 * 255.0 / mse)


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def main():
    encoder = sys.argv[1]
    for tool in ("cjpeg", "djpeg"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return 77
    photos = {"astronaut": data.astronaut(), "coffee": data.coffee(), "chelsea": data.chelsea()}
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, image in photos.items():
            source = os.path.join(tmp, name + ".ppm")
            write_ppm(source, image[:, :, :3])
            reference = read_ppm(source)
            for quality in QUALITIES:
                for label, fmt, sample, interval in SAMPLINGS:
                    ours = os.path.join(tmp, "ours.jpg")
                    staged = os.path.join(tmp, "staged.jpg")
                    peer = os.path.join(tmp, "peer.jpg")
                    run([encoder, source, ours, str(quality), str(fmt)])
                    run([encoder, source, staged, str(quality), str(fmt), "staged"])
                    run(["cjpeg", "-quality", str(quality), "-sample", sample, "-restart", "%dB" % interval,
                         "-outfile", peer, source])
                    decoded = {}
                    for key, path in (("ours", ours), ("peer", peer)):
                        out = os.path.join(tmp, key + ".ppm")
                        run(["djpeg", "-pnm", "-outfile", out, path])
                        decoded[key] = read_ppm(out)
                    ours_psnr = psnr(decoded["ours"], reference)
                    peer_psnr = psnr(decoded["peer"], reference)
                    ours_size = os.path.getsize(ours)
                    peer_size = os.path.getsize(peer)
                    same = open(ours, "rb").read() == open(staged, "rb").read()
                    line = "%-9s q%-3d %s  PSNR %.2f dB (cjpeg %.2f)  size %d (cjpeg %d, %+.2f %%)%s" % (
                        name, quality, label, ours_psnr, peer_psnr, ours_size, peer_size,
                        100.0 * (ours_size / peer_size - 1.0), "" if same else "  STAGED DIFFERS")
                    print(line)
                    if ours_psnr < peer_psnr - PSNR_MARGIN_DB or ours_size > peer_size * SIZE_MARGIN or not same:
                        failures.append(line)
    if failures:
        print("\n%d cases fail:" % len(failures))
        for line in failures:
            print("  " + line)
        return 1
    print("all %d cases pass" % (len(photos) * len(QUALITIES) * len(SAMPLINGS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
