// Tier2.cpp - byte buffer, tag trees, packet headers, main header, tile-parts and the writer
#include "Tier2.h"
#include "Preprocess.h"

#include <cuda_kernel.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
// Copies of a megabyte and more go out in slices, one worker each.
void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
    constexpr size_t kSlice = size_t(1) << 20;
    if (n < kSlice) {
        if (n > 0) std::memcpy(to, from, n);
        return;
    }
    cudacpu::parallelFor(0, (n + kSlice - 1) / kSlice, 1, [to, from, n](size_t b, size_t e) {
        const size_t begin = b * kSlice, end = std::min(n, e * kSlice);
        std::memcpy(to + begin, from + begin, end - begin);
    });
}
}  // namespace

void ByteBuffer::Bit(int b) {
    bitBuffer = (bitBuffer << 1) | uint32_t(b & 1);
    if (++bitCount == bitLimit) {
        const uint8_t v = uint8_t(bitBuffer);
        data.push_back(v);
        bitLimit = v == 0xFF ? 7 : 8;
        bitBuffer = 0;
        bitCount = 0;
    }
}

void ByteBuffer::Bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit(int((value >> i) & 1u));
}

void ByteBuffer::Stuff() {
    if (bitCount > 0) {
        const uint8_t v = uint8_t(bitBuffer << (bitLimit - bitCount));
        data.push_back(v);
        bitLimit = v == 0xFF ? 7 : 8;
    }
    if (bitLimit == 7) data.push_back(0);  // no marker may follow a 0xFF of the header
    bitBuffer = 0;
    bitCount = 0;
    bitLimit = 8;
}

void TagTree::Reset(int c, int r) {
    columns = c;
    rows = r;
    value.clear();
    parent.clear();
    // Levels from the leaves up; node indices level by level. Sides below 2^31 halve to 1 in at
    // most 32 steps, so the levels fit a fixed array (the vectors keep their room from tree to
    // tree: a tree of the same size allocates nothing).
    int dw[33], dh[33];
    int levels = 0;
    int w = c, h = r;
    dw[levels] = w, dh[levels++] = h;
    while ((w > 1 || h > 1) && levels < 33) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        dw[levels] = w, dh[levels++] = h;
    }
    int total = 0;
    for (int l = 0; l < levels; ++l) total += dw[l] * dh[l];
    value.assign(size_t(total), 999);
    state.assign(size_t(total), 0);
    parent.assign(size_t(total), -1);
    int base = 0;
    for (int l = 0; l + 1 < levels; ++l) {
        const int lw = dw[l], lh = dh[l];
        const int next = base + lw * lh;
        const int pw = dw[l + 1];
        for (int y = 0; y < lh; ++y)
            for (int x = 0; x < lw; ++x) parent[size_t(base + y * lw + x)] = next + (y / 2) * pw + x / 2;
        base = next;
    }
}

void TagTree::SetValue(int leaf, int v) {
    int n = leaf;
    while (n >= 0 && value[size_t(n)] > v) {
        value[size_t(n)] = v;
        n = parent[size_t(n)];
    }
}

void TagTree::Encode(ByteBuffer& out, int leaf, int threshold) {
    int path[40];
    int depth = 0;
    for (int n = leaf; n >= 0; n = parent[size_t(n)]) path[depth++] = n;
    int low = 0;
    for (int i = depth - 1; i >= 0; --i) {
        const int n = path[i];
        if (low > state[size_t(n)])
            state[size_t(n)] = low;
        else
            low = state[size_t(n)];
        while (low < threshold) {
            if (low >= value[size_t(n)]) break;
            out.Bit(0);
            ++low;
        }
        if (low == value[size_t(n)] && low < threshold) {
            out.Bit(1);
            ++low;  // the node is known: no further bit for it
        }
        // A node whose value is known keeps state past it.
        state[size_t(n)] = low;
        if (low > value[size_t(n)]) low = value[size_t(n)];
    }
}

void EncodeNumberOfNewCodingPasses(ByteBuffer& out, int n) {
    if (n == 1) {
        out.Bit(0);
    } else if (n == 2) {
        out.Bits(2, 2);
    } else if (n <= 5) {
        out.Bits(3, 2);
        out.Bits(uint32_t(n - 3), 2);
    } else if (n <= 36) {
        out.Bits(15, 4);
        out.Bits(uint32_t(n - 6), 5);
    } else {
        out.Bits(511, 9);
        out.Bits(uint32_t(n - 37), 7);
    }
}

namespace {
int BinaryLength(int v) {
    int n = 0;
    while (v > 0) {
        ++n;
        v >>= 1;
    }
    return n;
}
int FloorLog2(int v) { return BinaryLength(v) - 1; }
}  // namespace

void EncodeCodeblockNumberOfBytes(ByteBuffer& out, int passes, int length, int lblock) {
    const int bits = BinaryLength(length);
    const int k = bits - (lblock + FloorLog2(passes));
    if (k > 0) {
        for (int i = 0; i < k; ++i) out.Bit(1);
        out.Bit(0);
        out.Bits(uint32_t(length), bits);
    } else {
        out.Bit(0);
        out.Bits(uint32_t(length), lblock + FloorLog2(passes));
    }
}

int BandMagnitudeBits(const Tier2Input& in, SubbandType type, int level) {
    const int R = in.codedBitDepth;
    if (in.lossless) return R + (type == SUBBAND_LL ? 0 : (type == SUBBAND_HH ? 2 : 1)) + in.guardBits - 1;
    const uint16_t e =
        EncodeQuantizationStep(GetQuantizationStep(in.quality, level, in.levels, type, R), R + QcdExponentOffset());
    return (e >> 11) + in.guardBits - 1;
}

void EncodeMainHeader(ByteBuffer& out, const Tier2Input& in) {
    const Picture& p = *in.picture;
    out.Short(0xFF4F);
    out.Short(0xFF51);
    out.Short(uint16_t(38 + 3 * p.componentCount));
    out.Short(0);
    out.Int(uint32_t(p.width));
    out.Int(uint32_t(p.height));
    out.Int(0);
    out.Int(0);
    out.Int(uint32_t(p.tileWidth));
    out.Int(uint32_t(p.tileHeight));
    out.Int(0);
    out.Int(0);
    out.Short(uint16_t(p.componentCount));
    for (int c = 0; c < p.componentCount; ++c) {
        out.Byte(uint8_t(in.codedBitDepth - 1));
        out.Byte(uint8_t(p.subsamplingX[std::min(c, 3)]));
        out.Byte(uint8_t(p.subsamplingY[std::min(c, 3)]));
    }
    out.Short(0xFF52);
    out.Short(12);
    out.Byte(0x04);
    out.Byte(0);
    out.Short(1);
    // A component transform needs three components of one size: subsampled chroma goes out as
    // YCbCr (the transform was applied before the chroma was reduced) with none signalled.
    out.Byte(in.mct && !IsSubsampled(&p) ? 1 : 0);
    out.Byte(uint8_t(in.levels));
    out.Byte(uint8_t(in.log2CodeblockWidth - 2));
    out.Byte(uint8_t(in.log2CodeblockHeight - 2));
    out.Byte(0);
    out.Byte(in.lossless ? 1 : 0);
    out.Short(0xFF5C);
    const int n = 3 * in.levels + 1;
    if (in.lossless) {
        out.Short(uint16_t(3 + n));
        out.Byte(uint8_t(in.guardBits << 5));
        std::unique_ptr<uint8_t[]> v(GetStandardQCDSequenceLossless(in.levels, in.codedBitDepth));
        for (int i = 0; i < n; ++i) out.Byte(v[size_t(i)]);
    } else {
        out.Short(uint16_t(3 + 2 * n));
        out.Byte(uint8_t((in.guardBits << 5) | 2));
        std::unique_ptr<uint16_t[]> v(GetStandardQCDSequence(in.levels, in.quality, in.codedBitDepth));
        for (int i = 0; i < n; ++i) out.Short(v[size_t(i)]);
    }
    if (in.header != nullptr && in.header->comment != nullptr) {
        const uint32_t len = std::min<uint32_t>(in.header->commentLength, 65535 - 4);
        out.Short(0xFF64);
        out.Short(uint16_t(len + 4));
        out.Short(1);
        for (uint32_t i = 0; i < len; ++i) out.Byte(uint8_t(in.header->comment[i]));
    }
}

void EncodeTLM(ByteBuffer& out, const std::vector<uint32_t>& psot) {
    if (psot.empty()) return;
    const uint32_t m = *std::max_element(psot.begin(), psot.end());
    const int size = m < 65535 ? 2 : 4;
    size_t done = 0;
    for (int z = 0; z < 256 && done < psot.size(); ++z) {
        const size_t n = std::min<size_t>(size_t(65531 / size), psot.size() - done);
        out.Short(0xFF55);
        out.Short(uint16_t(n * size_t(size) + 4));
        out.Byte(uint8_t(z));
        out.Byte(size == 2 ? 0x00 : 0x40);
        for (size_t i = 0; i < n; ++i) {
            if (size == 2)
                out.Short(uint16_t(psot[done + i]));
            else
                out.Int(psot[done + i]);
        }
        done += n;
    }
}

namespace {
const Subband* GetSubband(const Subband* root, int levels, int r, int band) {
    const Subband* s = root;
    for (int i = 0; i < levels - r && s != nullptr && s->type == SUBBAND_NODE; ++i) s = s->children[0];
    if (r == 0 || s == nullptr) return s;
    return s->type == SUBBAND_NODE ? s->children[band] : nullptr;
}

int CeilShift(int v, int s) { return int((int64_t(v) + (int64_t(1) << s) - 1) >> s); }
}  // namespace

uint32_t EncodeTile(ByteBuffer& out, const Tier2Input& in, int t, const Codeblock* records, const uint8_t* data) {
    const Picture& p = *in.picture;
    const Tile& tile = p.tiles[t];
    const size_t start = out.data.size();
    out.Short(0xFF90);
    out.Short(10);
    out.Short(uint16_t(t));
    const size_t psotAt = out.data.size();
    out.Int(0);
    out.Byte(0);
    out.Byte(1);
    out.Short(0xFF93);
    // Index of each band's first record: the records lie component by component, resolution by
    // resolution, band by band.
    // The band table and the two tag trees are the calling thread's and keep their room from
    // tile to tile, so a tile like the last allocates none of them.
    // A code-block body's place in the tile-part and where its bytes are.
    struct Body {
        size_t at;
        const uint8_t* from;
        size_t n;
    };
    struct Scratch {
        std::vector<int> bandFirst;  // per component, 1 + 3 x levels bands
        TagTree inclusion, zero;
        std::vector<Body> bodies;
    };
    thread_local Scratch scratch;
    std::vector<Body>& bodies = scratch.bodies;
    bodies.clear();
    size_t bodyBytes = 0;
    const size_t bandsPerComponent = size_t(1 + 3 * in.levels);
    std::vector<int>& firsts = scratch.bandFirst;
    firsts.clear();
    int index = 0;
    for (int c = 0; c < p.componentCount; ++c)
        for (int r = 0; r <= in.levels; ++r)
            for (int b = (r == 0 ? 0 : 1); b <= (r == 0 ? 0 : 3); ++b) {
                const Subband* s = GetSubband(tile.subbands[c], in.levels, r, b);
                firsts.push_back(index);
                index += s != nullptr && s->codeblock_count > 0 ? s->codeblock_count : 0;
            }
    auto bandFirst = [&](int c, size_t k) {
        return firsts[size_t(c) * bandsPerComponent + k];
    };
    TagTree& inclusion = scratch.inclusion;
    TagTree& zero = scratch.zero;
    for (int r = 0; r <= in.levels; ++r) {
        for (int c = 0; c < p.componentCount; ++c) {
            const int sh = in.levels - r;
            const int cx0 = tile.componentX0[c], cy0 = tile.componentY0[c];
            if (!(CeilShift(cx0, sh) < CeilShift(cx0 + tile.componentWidth[c], sh) &&
                  CeilShift(cy0, sh) < CeilShift(cy0 + tile.componentHeight[c], sh)))
                continue;
            ByteBuffer& b = out;
            b.Bit(1);
            const int nb = r == 0 ? 1 : 3;
            for (int k = 0; k < nb; ++k) {
                const int band = r == 0 ? 0 : k + 1;
                const Subband* s = GetSubband(tile.subbands[c], in.levels, r, band);
                if (s == nullptr || s->codeblock_count <= 0) continue;
                const int first = bandFirst(c, size_t(r == 0 ? 0 : 1 + 3 * (r - 1) + k));
                const int level = r == 0 ? in.levels : in.levels - r + 1;
                const int mb = BandMagnitudeBits(in, s->type, level);
                inclusion.Reset(s->codeblock_columns, s->codeblock_rows);
                zero.Reset(s->codeblock_columns, s->codeblock_rows);
                for (int i = 0; i < s->codeblock_count; ++i) {
                    const Codeblock& cb = records[first + i];
                    if (cb.passes > 0) inclusion.SetValue(i, 0);
                    zero.SetValue(i, std::max(0, mb - cb.bitplanes));
                }
                for (int i = 0; i < s->codeblock_count; ++i) {
                    const Codeblock& cb = records[first + i];
                    inclusion.Encode(b, i, 1);
                    if (cb.passes == 0) continue;
                    zero.Encode(b, i, 999);
                    EncodeNumberOfNewCodingPasses(b, cb.passes);
                    EncodeCodeblockNumberOfBytes(b, cb.passes, cb.length, 3);
                }
            }
            b.Stuff();
            b.Short(0xFF92);
            for (int k = 0; k < nb; ++k) {
                const int band = r == 0 ? 0 : k + 1;
                const Subband* s = GetSubband(tile.subbands[c], in.levels, r, band);
                if (s == nullptr || s->codeblock_count <= 0) continue;
                const int first = bandFirst(c, size_t(r == 0 ? 0 : 1 + 3 * (r - 1) + k));
                for (int i = 0; i < s->codeblock_count; ++i) {
                    const Codeblock& cb = records[first + i];
                    if (cb.passes > 0 && cb.length > 0) {
                        // Room now, the bytes once every packet is laid out.
                        const size_t at = b.data.size();
                        b.data.resize(at + size_t(cb.length));
                        bodies.push_back({at, data + cb.offset + 1, size_t(cb.length)});
                        bodyBytes += size_t(cb.length);
                    }
                }
            }
        }
    }
    uint8_t* base = out.data.data();
    const Body* list = bodies.data();
    if (bodyBytes < (size_t(1) << 20)) {
        for (const Body& body : bodies) std::memcpy(base + body.at, body.from, body.n);
    } else {
        cudacpu::parallelFor(0, bodies.size(), 64, [base, list](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) std::memcpy(base + list[i].at, list[i].from, list[i].n);
        });
    }
    const uint32_t psot = uint32_t(out.data.size() - start);
    for (int i = 0; i < 4; ++i) out.data[psotAt + size_t(i)] = uint8_t(psot >> (24 - 8 * i));
    return psot;
}

void WriteOutput(const std::vector<const ByteBuffer*>& buffers, bool jp2, int width, int height, int components,
                 int bitDepth, bool sYCC, lumoEncoderJ2kOutput_t* o) {
    uint64_t pos = 0;
    o->truncated = false;
    uint64_t total = 0;
    for (const ByteBuffer* b : buffers) total += b->data.size();
    if (jp2) {
        const bool cdef = components == 4;
        const uint32_t header = cdef ? 85 + 8 + 2 + 4 * 6 : 85;
        // Not even the boxes fit: nothing is written, and the size says so.
        if (o->bufferSize < header) {
            o->truncated = true;
            o->streamSize = 0;
            return;
        }
        ByteBuffer h;
        h.Int(12);
        h.Int(0x6A502020);
        h.Int(0x0D0A870A);
        h.Int(20);
        h.Int(0x66747970);
        h.Int(0x6A703220);
        h.Int(0);
        h.Int(0x6A703220);
        h.Int(cdef ? 45 + 34 : 45);
        h.Int(0x6A703268);
        h.Int(22);
        h.Int(0x69686472);
        h.Int(uint32_t(height));
        h.Int(uint32_t(width));
        h.Short(uint16_t(components));
        h.Byte(uint8_t(bitDepth - 1));
        h.Byte(7);
        h.Byte(0);
        h.Byte(0);
        h.Int(15);
        h.Int(0x636F6C72);
        h.Byte(1);
        h.Byte(0);
        h.Byte(0);
        h.Int(components == 3 ? (sYCC ? 18 : 16) : (components == 4 ? 16 : 17));
        if (cdef) {
            h.Int(8 + 2 + 4 * 6);
            h.Int(0x63646566);
            h.Short(4);
            for (int c = 0; c < 4; ++c) {
                h.Short(uint16_t(c));
                h.Short(c < 3 ? 0 : 65535);
                h.Short(c < 3 ? uint16_t(c + 1) : 65535);
            }
        }
        h.Int(uint32_t(8 + total));
        h.Int(0x6A703263);
        std::memcpy(o->byteStream, h.data.data(), h.data.size());
        pos = h.data.size();
    }
    for (const ByteBuffer* b : buffers) {
        if (pos + b->data.size() > o->bufferSize) {
            o->truncated = true;
            break;
        }
        CopyBytes(o->byteStream + pos, b->data.data(), b->data.size());
        pos += b->data.size();
    }
    o->streamSize = pos;
}
