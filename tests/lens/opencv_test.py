#!/usr/bin/python3
"""opencv_test.py - the lens code against OpenCV's camera models: remap maps of a JSON calibration
against cv2.initUndistortRectifyMap, the LCP rectilinear model against cv2.projectPoints, the LCP
fisheye model against cv2.fisheye.distortPoints, and a ".pfm" map written by cv2.imwrite.

usage: opencv_test.py PATH/TO/lens_tool
"""
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

TOOL = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def lcp(frame_model, fisheye=False):
    model = "FisheyeModel" if fisheye else "PerspectiveModel"
    attrs = " ".join(f'stCamera:{k}="{v}"' for k, v in frame_model.items())
    return ('<?xml version="1.0"?>\n<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
            'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:stCamera="http://ns.adobe.com/photoshop/1.0/camera-profile" '
            'xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"><rdf:Description><photoshop:CameraProfiles><rdf:Seq>'
            f'<rdf:li stCamera:FocalLength="20" stCamera:FocusDistance="2" stCamera:ApertureValue="4">'
            f'<stCamera:{model}><rdf:Description {attrs}/></stCamera:{model}></rdf:li>'
            '</rdf:Seq></photoshop:CameraProfiles></rdf:Description></rdf:RDF></x:xmpmeta>\n')


def run_lcp(d, name, model, fisheye, w, h, points):
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write(lcp(model, fisheye))
    text = "\n".join(f"{x} {y}" for x, y in points)
    out = subprocess.run([TOOL, "lcp", path, str(w), str(h), "20", "2", "4"], input=text, capture_output=True,
                         text=True, check=True).stdout.split("\n")
    x0, y0, fx, fy = map(float, out[0].split())
    mapped = np.array([list(map(float, line.split())) for line in out[1:] if line.strip()])
    return x0, y0, fx, fy, mapped


def main():
    w, h = 320, 240
    with tempfile.TemporaryDirectory() as d:
        # Remap maps of the full 12-coefficient model against OpenCV with identity R and the same matrix.
        K = [300.0, 0, 161.5, 0, 310.0, 118.25, 0, 0, 1]
        dist = [-0.21, 0.05, 0.0012, -0.0008, -0.004, 0.02, -0.01, 0.003, 0.0015, -0.0004, 0.0009, 0.0002]
        for coeffs in [dist, dist[:5], []]:
            calib = os.path.join(d, "calib.json")
            with open(calib, "w") as f:
                json.dump({"intrinsic": K, "distortion": coeffs}, f)
            mx, my = os.path.join(d, "mx.raw"), os.path.join(d, "my.raw")
            subprocess.run([TOOL, "maps", calib, str(w), str(h), mx, my], check=True)
            ours_x = np.fromfile(mx, dtype=np.float32).reshape(h, w)
            ours_y = np.fromfile(my, dtype=np.float32).reshape(h, w)
            Km = np.array(K).reshape(3, 3)
            ref_x, ref_y = cv2.initUndistortRectifyMap(Km, np.array(coeffs) if coeffs else None, None, Km, (w, h),
                                                       cv2.CV_32FC1)
            err = max(np.abs(ours_x - ref_x).max(), np.abs(ours_y - ref_y).max())
            check(err < 1e-3, f"maps of {len(coeffs)} coefficients differ from OpenCV by {err}")

        # LCP rectilinear: OpenCV's model with k1..k3 = p0..p2, p1 = p3, p2 = p4.
        model = {"FocalLengthX": 0.9, "FocalLengthY": 0.95, "ImageXCenter": 0.48, "ImageYCenter": 0.52,
                 "RadialDistortParam1": -0.12, "RadialDistortParam2": 0.03, "RadialDistortParam3": -0.004,
                 "TangentialDistortParam1": 0.0011, "TangentialDistortParam2": -0.0007}
        points = [(x, y) for y in range(0, h, 17) for x in range(0, w, 23)] + [(w - 1, h - 1)]
        x0, y0, fx, fy, mapped = run_lcp(d, "r.lcp", model, False, w, h, points)
        Km = np.array([[fx, 0, x0], [0, fy, y0], [0, 0, 1]])
        obj = np.array([[(x - x0) / fx, (y - y0) / fy, 1.0] for x, y in points])
        D = np.array([-0.12, 0.03, 0.0011, -0.0007, -0.004])
        ref, _ = cv2.projectPoints(obj, np.zeros(3), np.zeros(3), Km, D)
        err = np.abs(mapped - ref.reshape(-1, 2)).max()
        check(err < 1e-3, f"rectilinear LCP model differs from OpenCV by {err} px")
        check(abs(fx - 0.9 * w) < 1e-3 and abs(y0 - 0.52 * h) < 1e-3, f"pixel parameters {fx} {y0}")

        # LCP fisheye with fx = fy: OpenCV's fisheye model with k1 = p0, k2 = p1.
        fish = {"FocalLengthX": 0.5, "FocalLengthY": 0.5, "ImageXCenter": 0.5, "ImageYCenter": 0.5,
                "RadialDistortParam1": -0.05, "RadialDistortParam2": 0.004}
        x0, y0, fx, fy, mapped = run_lcp(d, "f.lcp", fish, True, w, h, points)
        und = np.array([[[(x - x0) / fx, (y - y0) / fy] for x, y in points]])
        Kf = np.array([[fx, 0, x0], [0, fy, y0], [0, 0, 1]])
        ref = cv2.fisheye.distortPoints(und, Kf, np.array([-0.05, 0.004, 0.0, 0.0]))
        err = np.abs(mapped - ref.reshape(-1, 2)).max()
        check(err < 1e-3, f"fisheye LCP model differs from OpenCV by {err} px")

        # A ".pfm" written by OpenCV loads (values x 65535, rows in image order).
        rng = np.random.default_rng(7)
        img_x = rng.random((h, w), dtype=np.float32)
        img_y = rng.random((h, w), dtype=np.float32)
        px, py = os.path.join(d, "x.pfm"), os.path.join(d, "y.pfm")
        check(cv2.imwrite(px, img_x) and cv2.imwrite(py, img_y), "OpenCV writes PFM")
        mx, my = os.path.join(d, "lx.raw"), os.path.join(d, "ly.raw")
        r = subprocess.run([TOOL, "files", px, py, str(w), str(h), mx, my])
        check(r.returncode == 0, "the PFM maps load")
        if r.returncode == 0:
            got_x = np.fromfile(mx, dtype=np.float32).reshape(h, w)
            got_y = np.fromfile(my, dtype=np.float32).reshape(h, w)
            check(np.array_equal(got_x, img_x * np.float32(65535)) and np.array_equal(got_y, img_y * np.float32(65535)),
                  "PFM values x 65535 in image order")
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
