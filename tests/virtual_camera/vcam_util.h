// vcam_util.h - temporary folders, files and fixtures made by independent tools (Pillow, netpbm) for the virtual camera tests
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace vcam {

// A fresh folder under the temporary folder, removed with the process's other files by the test run.
inline std::string makeTempDir(const char* tag) {
    std::string t = std::string("/tmp/vcam_") + tag + "_XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    const char* d = mkdtemp(buf.data());
    return d != nullptr ? std::string(d) : std::string("/tmp");
}

inline const std::string& settingsDir() {
    static const std::string d = makeTempDir("settings");
    return d;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a shell command; its exit status.
inline int run(const std::string& command) { return std::system(command.c_str()); }

// Sample (x, y) of the fixture images of `bits` bits: every sample differs from its neighbours,
// and both bytes of 16-bit samples vary.
inline unsigned sampleAt(unsigned x, unsigned y, unsigned bits) {
    const unsigned v = x * 1031u + y * 4099u + 17u;
    return bits >= 16 ? (v * 7919u) & 0xffffu : v & ((1u << bits) - 1u);
}

constexpr unsigned kW = 37, kH = 9;  // odd sizes: rows that are not a multiple of 4 bytes

// Writes with Pillow (Debian's python3): "t8.tif", "t16.tif" (single channel), "p8.pgm", "p16.pgm",
// "rgb.tif" (3 samples) and "rgb.ppm"; with netpbm: "p12.pgm" (maxval 4095, from a plain listing).
// False when a tool is missing.
inline bool makeFixtures(const std::string& dir) {
    std::ostringstream py;
    py << "from PIL import Image\n"
          "import struct\n"
          "W, H = "
       << kW << ", " << kH
       << "\n"
          "def s(x, y, bits):\n"
          "    v = (x * 1031 + y * 4099 + 17) & 0xffffffff\n"
          "    return (v * 7919) & 0xffff if bits >= 16 else v & ((1 << bits) - 1)\n"
          "d = '"
       << dir
       << "'\n"
          "im8 = Image.frombytes('L', (W, H), bytes(s(x, y, 8) for y in range(H) for x in range(W)))\n"
          "im8.save(d + '/t8.tif')\n"
          "im8.save(d + '/p8.pgm')\n"
          "b16 = b''.join(struct.pack('<H', s(x, y, 16)) for y in range(H) for x in range(W))\n"
          "im16 = Image.frombytes('I;16', (W, H), b16)\n"
          "im16.save(d + '/t16.tif')\n"
          "im16.convert('I').save(d + '/p16.pgm')\n"
          "rgb = Image.merge('RGB', (im8, im8, im8))\n"
          "rgb.save(d + '/rgb.tif')\n"
          "rgb.save(d + '/rgb.ppm')\n";
    writeFile(dir + "/make.py", py.str());
    if (run("/usr/bin/python3 '" + dir + "/make.py' >/dev/null 2>&1") != 0) return false;
    std::ostringstream plain;
    plain << "P2\n" << kW << " " << kH << "\n4095\n";
    for (unsigned y = 0; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) plain << sampleAt(x, y, 12) << (x + 1 == kW ? "\n" : " ");
    writeFile(dir + "/p12.txt", plain.str());
    return run("pnmtopnm '" + dir + "/p12.txt' > '" + dir + "/p12.pgm' 2>/dev/null") == 0;
}

// A headerless frame of the fixture samples, 16-bit, in big- or little-endian byte order.
inline std::string rawFrame(unsigned bits, bool bigEndian) {
    std::string out;
    for (unsigned y = 0; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) {
            const unsigned v = sampleAt(x, y, bits);
            if (bits <= 8) {
                out.push_back(static_cast<char>(v));
            } else if (bigEndian) {
                out.push_back(static_cast<char>(v >> 8));
                out.push_back(static_cast<char>(v));
            } else {
                out.push_back(static_cast<char>(v));
                out.push_back(static_cast<char>(v >> 8));
            }
        }
    return out;
}

}  // namespace vcam
