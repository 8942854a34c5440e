// BitStreamTileReader.cpp - progression orders (B.12), tile-part hopping, the byte budget of a
// tile and the gathering of code-block data
#include "Tier2/BitStreamTileReader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "J2kExceptions.h"
#include "Tier2/BitStreamReader.h"
#include "Tier2/HeaderDecoder.h"

namespace j2k {

namespace {
std::string Num(long long v) { return std::to_string(v); }
inline int64_t CeilDivL(int64_t a, int64_t b) { return b <= 0 ? 0 : (a + b - 1) / b; }
}  // namespace

BitStreamTileReader::BitStreamTileReader() : packetDecoder(new PacketDecoder()), trace(j2kDecoderTrace) {}

BitStreamTileReader::~BitStreamTileReader() {
    for (auto& t : subbandTrees)
        if (t) t->Dispose();
}

void BitStreamTileReader::Init(BitStreamReader* reader) {
    codestreamReader = reader;
    staticParams = reader->staticParams;
    dynamicParams = reader->dynamicParams;
    headerDecoder = reader->headerDecoder;
    image = reader->image;
    components = reader->components;
    resolutionLevel = int(reader->resolutionLevel);
    packetStream.reset(new UnmanagedMemoryStream(reader->reader->BaseStream()->GetMemoryStream()));
    packetReader.reset(new BinaryReader(packetStream.get()));
    packetDecoder->Init(image, headerDecoder, packetReader.get(), this, staticParams);
    tileX = tileY = 0;
    packetHeaderBytes.clear();
    packets.clear();
    decompositionLevels.clear();
    guardBits.clear();
    for (auto& t : subbandTrees)
        if (t) t->Dispose();
    subbandTrees.clear();
    derivedQuantization.clear();
    quantization.clear();
}

int BitStreamTileReader::TileIndex() const { return tileX + tileY * (image ? image->tilesX : 0); }

int BitStreamTileReader::GetTileX0(int c, int level) const {
    const int s = decompositionLevels[size_t(c)] - level;
    if (s < 0)
        throw Tier2Exception("Requested resolution level is not available in tile: " + Num(tileX) + "x" + Num(tileY));
    const int64_t x0 = CeilDivL(image->TileX0(tileX), image->components[c]->subsamplingX);
    return int(CeilDivL(x0, int64_t(1) << s));
}

int BitStreamTileReader::GetTileY0(int c, int level) const {
    const int s = decompositionLevels[size_t(c)] - level;
    if (s < 0)
        throw Tier2Exception("Requested resolution level is not available in tile: " + Num(tileX) + "x" + Num(tileY));
    const int64_t y0 = CeilDivL(image->TileY0(tileY), image->components[c]->subsamplingY);
    return int(CeilDivL(y0, int64_t(1) << s));
}

int BitStreamTileReader::GetTileComponentWidth(int c, int level) const {
    const int s = std::max(decompositionLevels[size_t(c)] - level, 0);
    const int64_t a0 = CeilDivL(image->TileX0(tileX), image->components[c]->subsamplingX);
    const int64_t a1 = CeilDivL(image->TileX1(tileX), image->components[c]->subsamplingX);
    return int(std::max<int64_t>(CeilDivL(a1, int64_t(1) << s) - CeilDivL(a0, int64_t(1) << s), 0));
}

int BitStreamTileReader::GetTileComponentHeight(int c, int level) const {
    const int s = std::max(decompositionLevels[size_t(c)] - level, 0);
    const int64_t a0 = CeilDivL(image->TileY0(tileY), image->components[c]->subsamplingY);
    const int64_t a1 = CeilDivL(image->TileY1(tileY), image->components[c]->subsamplingY);
    return int(std::max<int64_t>(CeilDivL(a1, int64_t(1) << s) - CeilDivL(a0, int64_t(1) << s), 0));
}

void BitStreamTileReader::SetTile(int tx, int ty) {
    laidOut_ = false;
    if (tx < 0 || ty < 0 || tx >= image->tilesX || ty >= image->tilesY)
        throw Tier2Exception("BitStreamTileReader: indices of tile are out of range");
    const int t = tx + image->tilesX * ty;
    if (t == 0) {
        codestreamReader->bytesRead.store(codestreamReader->headerBytes, std::memory_order_release);
        if (!dynamicParams->truncationMode) codestreamReader->bytesRead += 2;
        codestreamReader->tileBudget = codestreamReader->initialTileBudget;
    }
    tileX = tx;
    tileY = ty;
    tileIndex_ = t;
    roomExhausted_ = false;
    const int n = image->componentCount;
    for (auto& tree : subbandTrees)
        if (tree) tree->Dispose();
    subbandTrees.assign(size_t(n), nullptr);
    decompositionLevels.assign(size_t(n), 0);
    derivedQuantization.assign(size_t(n), false);
    quantization.assign(size_t(n), nullptr);
    guardBits.assign(size_t(n), 0);
    for (int c = 0; c < n; ++c) {
        const TileComponent& tc = *image->tileComponents[t][c];
        derivedQuantization[size_t(c)] = tc.quantizationStyle == 1;
        quantization[size_t(c)] = tc.quantization;
        guardBits[size_t(c)] = int(tc.guardBits);
        decompositionLevels[size_t(c)] = std::max(tc.decompositionLevels, 0);
        const int nl = decompositionLevels[size_t(c)];
        subbandTrees[size_t(c)] =
            std::make_shared<Subband>(image->tiles[t], GetTileComponentWidth(c, nl), GetTileComponentHeight(c, nl),
                                      GetTileX0(c, nl), GetTileY0(c, nl), nl);
        InitSubbandTree(c, subbandTrees[size_t(c)].get());
    }
    InitTile(t);
}

void BitStreamTileReader::InitSubbandTree(int c, Subband* node) {
    if (node->isSplit) {
        for (int i = 0; i < 4; ++i) InitSubbandTree(c, node->children[i]);
        return;
    }
    const TileComponent& tc = *image->tileComponents[tileIndex_][c];
    const int nl = decompositionLevels[size_t(c)];
    int w = tc.codeblockSize.size() == 2 ? tc.codeblockSize[0] : 64;
    int h = tc.codeblockSize.size() == 2 ? tc.codeblockSize[1] : 64;
    int ppx = MathUtil::FloorLog2Int(std::max(image->GetPPX(tileIndex_, c, node->resolution), 1));
    int ppy = MathUtil::FloorLog2Int(std::max(image->GetPPY(tileIndex_, c, node->resolution), 1));
    if (node->resolution > 0) {
        ppx = std::max(ppx - 1, 0);
        ppy = std::max(ppy - 1, 0);
    }
    node->codeblockWidth = std::min(1 << ppx, 1 << MathUtil::FloorLog2Int(w));
    node->codeblockHeight = std::min(1 << ppy, 1 << MathUtil::FloorLog2Int(h));
    const QuantizationParameters* q = quantization[size_t(c)].get();
    const int g = guardBits[size_t(c)];
    if (q == nullptr || q->exponents.empty() || q->exponents[0].empty())
        throw JP2Exception("Quantization values do not cover the decomposition levels");
    if (derivedQuantization[size_t(c)]) {
        node->magnitudeBitplanes = q->exponents[0][0] - (nl - node->depth) + g - 1;
    } else {
        if (size_t(node->resolution) >= q->exponents.size() ||
            size_t(node->path) >= q->exponents[size_t(node->resolution)].size())
            throw JP2Exception("Quantization values do not cover the decomposition levels");
        node->magnitudeBitplanes = g + q->exponents[size_t(node->resolution)][size_t(node->path)] - 1;
    }
}

uint64_t BitStreamTileReader::TilePartEnd(int tp) const {
    const BitStreamReader& r = *codestreamReader;
    const size_t t = size_t(tileIndex_);
    return r.tilePartOffset[t][size_t(tp)] + uint64_t(r.tilePartLength[t][size_t(tp)]) -
           uint64_t(r.tilePartHeaderLength[t][size_t(tp)]);
}

void BitStreamTileReader::InitTile(int t) {
    packetHeaderBytes.clear();
    packets.clear();
    const Tile& tile = *image->tiles[t];
    const int L = tile.layers;
    tileLayers_ = L;
    // A tile whose packet headers are packed into PPM or PPT segments hands their stream to the
    // packet decoder, which refuses the tile before laying it out; the stream goes right after.
    const bool packed = tile.hasPackedHeaders;
    std::unique_ptr<ManagedMemoryStream> packedStream(packed ? headerDecoder->GetPackedPacketHead(t) : nullptr);
    packetDecoder->RestartTile(components, decompositionLevels, L, codeblocks, packed, packedStream.get());
    packedStream.reset();
    laidOut_ = true;
    std::vector<ProgressionChange> volumes = tile.progressionChanges;
    if (volumes.empty()) {
        ProgressionChange v;
        v.resolutionStart = 0;
        v.resolutionEnd = image->Max_DWT_Level_InTile(t) + 1;
        v.componentStart = 0;
        v.componentEnd = components;
        v.layerEnd = L;
        v.progression = tile.progressionOrder;
        volumes.push_back(v);
    }
    BitStreamReader& cr = *codestreamReader;
    if (cr.tilePartsRead[size_t(t)] == 0) {
        if (!dynamicParams->truncationMode)
            trace.WriteMessage(("Warning: no tile-parts found for tile " + Num(t)).c_str());
        return;
    }
    packetStream->Seek((long long)cr.tilePartOffset[size_t(t)][0], Begin);
    const uint64_t initialBudget = cr.tileBudget[size_t(t)];
    NextLayer nextLayer(static_cast<size_t>(components));
    for (int c = 0; c < components; ++c) nextLayer[size_t(c)].assign(size_t(decompositionLevels[size_t(c)]) + 1, 0);
    bool stopped = false;
    int tp = 0;
    for (const ProgressionChange& v : volumes) {
        const int ce = std::min(v.componentEnd, components);
        switch (v.progression) {
            case 0:
                stopped = ReadLRCP(nextLayer, v.layerEnd, v.resolutionStart, v.resolutionEnd, v.componentStart, ce, tp);
                break;
            case 1:
                stopped = ReadRLCP(nextLayer, v.layerEnd, v.resolutionStart, v.resolutionEnd, v.componentStart, ce, tp);
                break;
            case 2:
            case 3:
            case 4:
                stopped = ReadPositional(v.progression, nextLayer, v.layerEnd, v.resolutionStart, v.resolutionEnd,
                                         v.componentStart, ce, tp);
                break;
            default:
                throw Tier2Exception("Not recognized progression type");
        }
        for (int c = std::max(v.componentStart, 0); c < ce; ++c)
            for (int r = std::max(v.resolutionStart, 0);
                 r < std::min(v.resolutionEnd, int(nextLayer[size_t(c)].size())); ++r)
                nextLayer[size_t(c)][size_t(r)] = std::max(nextLayer[size_t(c)][size_t(r)], std::min(v.layerEnd, L));
        if (stopped) break;
    }
    ChargeBudget(t, stopped, initialBudget);
}

void BitStreamTileReader::ChargeBudget(int t, bool stopped, uint64_t initialBudget) {
    BitStreamReader& cr = *codestreamReader;
    uint64_t& budget = cr.tileBudget[size_t(t)];
    if (dynamicParams->truncationMode) {
        cr.bytesRead += initialBudget >= budget ? initialBudget - budget : 0;
        if (stopped) budget = 0;
        return;
    }
    const int64_t avail = int64_t(cr.tileLength[size_t(t)]) - cr.tileHeaderLength[size_t(t)];
    if (avail <= int64_t(budget)) {
        cr.bytesRead += uint64_t(std::max<int64_t>(avail, 0));
        if (size_t(t) + 1 < cr.tileBudget.size())
            cr.tileBudget[size_t(t) + 1] += budget - uint64_t(std::max<int64_t>(avail, 0));
        return;
    }
    // The body is larger than the budget: whole low layers survive first.
    std::vector<uint64_t> hdr = packetHeaderBytes;
    bool stop = false;
    int maxRes = 0;
    for (int c = 0; c < components; ++c) maxRes = std::max(maxRes, decompositionLevels[size_t(c)] + 1);
    for (int l = 0; l < std::min(tileLayers_, kMaxLayers); ++l)
        for (int r = 0; r < maxRes; ++r)
            for (int b = r == 0 ? 0 : 1; b < (r == 0 ? 1 : 4); ++b) {
                int rows = 0;
                for (int c = 0; c < components; ++c)
                    if (r <= decompositionLevels[size_t(c)])
                        rows = std::max(rows, codeblocks[size_t(c)][size_t(r)][size_t(b)].rows);
                for (int y = 0; y < rows; ++y) {
                    int cols = 0;
                    for (int c = 0; c < components; ++c)
                        if (r <= decompositionLevels[size_t(c)])
                            cols = std::max(cols, codeblocks[size_t(c)][size_t(r)][size_t(b)].cols);
                    for (int x = 0; x < cols; ++x)
                        for (int c = 0; c < components; ++c) {
                            if (r > decompositionLevels[size_t(c)]) continue;
                            BandBlocks& bb = codeblocks[size_t(c)][size_t(r)][size_t(b)];
                            if (y >= bb.rows || x >= bb.cols) continue;
                            CodeblockInfo& info = bb.at(y, x);
                            if (!info.initialised) continue;
                            if (!stop) {
                                const int index = info.packetIndex[l];
                                const uint64_t cost = index >= 0 && size_t(index) < hdr.size() ? hdr[size_t(index)] : 0;
                                if (budget < cost) {
                                    stop = true;
                                } else {
                                    budget -= cost;
                                    cr.bytesRead += cost;
                                    if (index >= 0 && size_t(index) < hdr.size()) hdr[size_t(index)] = 0;
                                }
                            }
                            const uint64_t len = uint64_t(std::max(info.lengths[l], 0));
                            if (len != 0) stop = stop || len >= budget;
                            if (stop) {
                                info.lengths[l] = 0;
                                info.offsets[l] = 0;
                                info.passes[l] = 0;
                            } else {
                                budget -= len;
                                cr.bytesRead += len;
                            }
                        }
                }
            }
}

bool BitStreamTileReader::ReadPacket(int l, int r, int c, int p, int& tp, uint64_t& tileEnd) {
    BitStreamReader& cr = *codestreamReader;
    const size_t t = size_t(tileIndex_);
    uint64_t pos = packetStream->Position();
    const int parts = cr.tilePartsRead[t];
    while (pos >= tileEnd && tp < parts - 1) {
        ++tp;
        packetStream->Seek((long long)cr.tilePartOffset[t][size_t(tp)], Begin);
        pos = packetStream->Position();
        tileEnd = TilePartEnd(tp);
        if (pos < tileEnd) break;
    }
    // No data is left for this tile: the stream ends, or the packets have run past the last
    // tile-part the codestream reader took (the next one lies beyond the byte budget).
    if (pos >= packetStream->Length()) return true;
    if (pos >= tileEnd && tp == parts - 1) return true;
    if (packetDecoder->ReadSOP(packetReader.get(), cr.tileBudget, p, c, r)) return true;
    if (packetDecoder->ReadPacketHeader(packetReader.get(), l, r, c, p, codeblocks[size_t(c)][size_t(r)],
                                        cr.tileBudget))
        return true;
    packetHeaderBytes.push_back(packetStream->Position() - pos);
    packetDecoder->ReadPacketBody(packetReader.get(), l, r, c, p, codeblocks[size_t(c)][size_t(r)], cr.tileBudget);
    if (p < packetDecoder->GetPrecinctNumber(c, r)) packets.push_back({l, r, c, p, tp, pos, packetStream->Position()});
    return false;
}

bool BitStreamTileReader::ReadLRCP(NextLayer nl, int layerEnd, int rs, int re, int cs, int ce, int& tp) {
    const int le = std::min(tileLayers_, layerEnd);
    uint64_t tileEnd = TilePartEnd(tp);
    int start = 10000;
    for (int c = std::max(cs, 0); c < ce; ++c)
        for (int r = std::max(rs, 0); r < re && r <= decompositionLevels[size_t(c)]; ++r)
            start = std::min(start, nl[size_t(c)][size_t(r)]);
    for (int l = start; l < le; ++l)
        for (int r = std::max(rs, 0); r < re; ++r)
            for (int c = std::max(cs, 0); c < ce; ++c) {
                if (r > decompositionLevels[size_t(c)] || nl[size_t(c)][size_t(r)] > l) continue;
                const int np = packetDecoder->GetPrecinctNumber(c, r);
                for (int p = 0; p < np; ++p) {
                    if (packetStream->Position() >= packetStream->Length()) {
                        trace.WriteMessage("ReadLRCP() head_offset is out of range");
                        return false;
                    }
                    if (ReadPacket(l, r, c, p, tp, tileEnd)) return true;
                }
            }
    return false;
}

bool BitStreamTileReader::ReadRLCP(NextLayer nl, int layerEnd, int rs, int re, int cs, int ce, int& tp) {
    const int le = std::min(tileLayers_, layerEnd);
    uint64_t tileEnd = TilePartEnd(tp);
    for (int r = std::max(rs, 0); r < re; ++r) {
        int start = 100000;
        for (int c = std::max(cs, 0); c < ce; ++c)
            if (r <= decompositionLevels[size_t(c)]) start = std::min(start, nl[size_t(c)][size_t(r)]);
        for (int l = start; l < le; ++l)
            for (int c = std::max(cs, 0); c < ce; ++c) {
                if (r > decompositionLevels[size_t(c)] || nl[size_t(c)][size_t(r)] > l) continue;
                const int np = packetDecoder->GetPrecinctNumber(c, r);
                for (int p = 0; p < np; ++p)
                    if (ReadPacket(l, r, c, p, tp, tileEnd)) return true;
            }
    }
    return false;
}

// RPCL (2), PCRL (3) and CPRL (4): precincts visited by their position on the reference grid.
bool BitStreamTileReader::ReadPositional(int order, NextLayer nl, int layerEnd, int rs, int re, int cs, int ce,
                                         int& tp) {
    const int le = std::min(tileLayers_, layerEnd);
    uint64_t tileEnd = TilePartEnd(tp);
    const int64_t tx0 = image->TileX0(tileX), tx1 = image->TileX1(tileX);
    const int64_t ty0 = image->TileY0(tileY), ty1 = image->TileY1(tileY);
    cs = std::max(cs, 0);
    rs = std::max(rs, 0);
    auto stepX = [&](int c, int r) {
        const auto& L = packetDecoder->Layout(c, r);
        const int s = decompositionLevels[size_t(c)] - r + L.ppx;
        return s >= 40 ? (int64_t(1) << 40) : int64_t(image->components[c]->subsamplingX) << s;
    };
    auto stepY = [&](int c, int r) {
        const auto& L = packetDecoder->Layout(c, r);
        const int s = decompositionLevels[size_t(c)] - r + L.ppy;
        return s >= 40 ? (int64_t(1) << 40) : int64_t(image->components[c]->subsamplingY) << s;
    };
    // The packet of (c, r) at reference-grid position (x, y), or -1.
    auto precinctAt = [&](int c, int r, int64_t x, int64_t y) -> int {
        if (r > decompositionLevels[size_t(c)]) return -1;
        const auto& L = packetDecoder->Layout(c, r);
        if (L.nx == 0 || L.ny == 0) return -1;
        const int levels = decompositionLevels[size_t(c)] - r;
        const int64_t xr = image->components[c]->subsamplingX, yr = image->components[c]->subsamplingY;
        const bool atX =
            x % stepX(c, r) == 0 || (x == tx0 && ((int64_t(L.x0) << levels) % (int64_t(1) << (levels + L.ppx))) != 0);
        const bool atY =
            y % stepY(c, r) == 0 || (y == ty0 && ((int64_t(L.y0) << levels) % (int64_t(1) << (levels + L.ppy))) != 0);
        if (!atX || !atY) return -1;
        const int64_t px = (CeilDivL(x, xr << levels) >> L.ppx) - (int64_t(L.x0) >> L.ppx);
        const int64_t py = (CeilDivL(y, yr << levels) >> L.ppy) - (int64_t(L.y0) >> L.ppy);
        if (px < 0 || py < 0 || px >= L.nx || py >= L.ny) return -1;
        return int(px + py * L.nx);
    };
    auto readLayers = [&](int c, int r, int p) -> bool {
        for (int l = nl[size_t(c)][size_t(r)]; l < le; ++l)
            if (ReadPacket(l, r, c, p, tp, tileEnd)) return true;
        return false;
    };
    auto smallestSteps = [&](int c0, int c1, int64_t& dx, int64_t& dy) {
        dx = dy = int64_t(1) << 40;
        for (int c = c0; c < c1; ++c)
            for (int r = rs; r < re && r <= decompositionLevels[size_t(c)]; ++r) {
                dx = std::min(dx, stepX(c, r));
                dy = std::min(dy, stepY(c, r));
            }
    };
    auto next = [](int64_t v, int64_t d) {
        return v + d - (v % d);
    };
    if (order == 4) {
        for (int c = cs; c < ce; ++c) {
            int64_t dx, dy;
            smallestSteps(c, c + 1, dx, dy);
            for (int64_t y = ty0; y < ty1; y = next(y, dy))
                for (int64_t x = tx0; x < tx1; x = next(x, dx))
                    for (int r = rs; r < re; ++r) {
                        const int p = precinctAt(c, r, x, y);
                        if (p >= 0 && readLayers(c, r, p)) return true;
                    }
        }
        return false;
    }
    int64_t dx, dy;
    smallestSteps(cs, ce, dx, dy);
    if (order == 2) {
        for (int r = rs; r < re; ++r)
            for (int64_t y = ty0; y < ty1; y = next(y, dy))
                for (int64_t x = tx0; x < tx1; x = next(x, dx))
                    for (int c = cs; c < ce; ++c) {
                        const int p = precinctAt(c, r, x, y);
                        if (p >= 0 && readLayers(c, r, p)) return true;
                    }
    } else {
        for (int64_t y = ty0; y < ty1; y = next(y, dy))
            for (int64_t x = tx0; x < tx1; x = next(x, dx))
                for (int c = cs; c < ce; ++c)
                    for (int r = rs; r < re; ++r) {
                        const int p = precinctAt(c, r, x, y);
                        if (p >= 0 && readLayers(c, r, p)) return true;
                    }
    }
    return false;
}

CodeblockLayers* BitStreamTileReader::GetCodeblock(int component, int row, int column, Subband* subband, int firstLayer,
                                                   int layerCount, CodeblockLayers* record, unsigned char* buffer,
                                                   uint64_t bufferEnd, uint64_t& bufferOffset, double passFraction) {
    const int r = subband->resolution, b = subband->path;
    CodeblockInfo& info = codeblocks[size_t(component)][size_t(r)][size_t(b)].at(row, column);
    const int L = std::min(tileLayers_, kMaxLayers);
    const int style = image->tileComponents[tileIndex_][component]->codeblockStyle;
    if (layerCount < 0) layerCount = L - firstLayer + 1;
    if (firstLayer <= 0 || firstLayer > L || firstLayer + layerCount - 1 > L)
        throw Tier2Exception("BitStreamTileReader: first_layer or (first_layer + layers - 1) are out of range");
    const int w0 = firstLayer - 1, w1 = firstLayer + layerCount - 1;  // [w0, w1)
    if (record == nullptr) record = new CodeblockLayers();
    record->column = column;
    record->row = row;
    record->length = 0;
    record->laterLayersHaveData = false;
    record->layerCount = 0;
    record->passes = 0;
    record->subband = subband;
    record->segmentLengths.clear();
    if (!info.initialised) {
        record->missingMsbs = 0;
        record->x0 = record->y0 = record->width = record->height = 0;
        record->firstPass = 0;
        return record;
    }
    record->missingMsbs = info.zeroBitPlanes;
    record->x0 = info.x;
    record->y0 = info.y;
    record->width = info.width;
    record->height = info.height;
    record->firstPass = 0;
    {
        int k = 0;
        while (k < L && info.lengths[k] == 0) record->firstPass += info.passes[k++];
    }
    int passes = 0;
    for (int l = w0; l < w1; ++l) passes += info.passes[l];
    record->layerCount = layerCount;
    record->passes = passes;
    int S = 1;
    if (style & 4) {
        S = passes - record->firstPass;
    } else if ((style & 1) && passes > 10) {
        S = 1;
        for (int k = record->firstPass; k < passes; ++k)
            if (k > 8 && (k + 2) % 3 != 0) ++S;
    }
    if (S < 1) S = 1;
    if (S > 1) record->segmentLengths.assign(size_t(S), 0);
    const uint64_t limit = packetStream->Length();
    // The bytes this code-block may place: its run (data, two marker bytes, padding to 8) stays
    // inside the caller's room, and its length inside what a length can say.
    const uint64_t avail = bufferEnd > bufferOffset ? (bufferEnd - bufferOffset) & ~uint64_t(7) : 0;
    const bool noRoom = avail < 8;
    const uint64_t room = noRoom ? 0 : std::min<uint64_t>(avail - 2, INT_MAX);
    int64_t acc = -1;
    int passesBefore = record->firstPass, passesSoFar = record->firstPass;
    size_t seg = 0;
    for (int l = w0; l < w1; ++l) {
        passesSoFar += info.passes[l];
        if (info.lengths[l] == 0) continue;
        if (uint64_t(info.offsets[l]) > limit) {
            info.lengths[l] = 0;
            continue;
        }
        packetStream->Seek((long long)info.offsets[l], Begin);
        if (uint64_t(info.offsets[l]) + uint64_t(info.lengths[l]) > limit)
            info.lengths[l] = int(limit - info.offsets[l]);
        if (uint64_t(acc + 1) + uint64_t(std::max(info.lengths[l], 0)) > room) {
            // Only a stream whose packets claim the same bytes twice gets here.
            if (!roomExhausted_)
                trace.WriteMessage("Error: Codeblock data exceed the bytes of the tile. Trying to continue...");
            roomExhausted_ = true;
            info.lengths[l] = int(room - uint64_t(acc + 1));
        }
        if (info.lengths[l] > 0)
            packetStream->Read(buffer, (long long)(bufferOffset + uint64_t(acc + 1)), size_t(info.lengths[l]));
        acc += info.lengths[l];
        if (S != 1) {
            const std::vector<int>& list = info.segmentLengths[l];
            if (style & 4) {
                for (int k = passesBefore; k < passesSoFar && seg < size_t(S); ++k, ++seg) {
                    const size_t i = size_t(k - passesBefore);
                    record->segmentLengths[seg] = i < list.size() ? list[i] : info.lengths[l];
                }
            } else {
                int remainder = info.lengths[l];
                size_t next = 0;
                for (int k = passesBefore; k < passesSoFar; ++k) {
                    if (k > 8 && (k + 2) % 3 != 0 && seg < size_t(S)) {
                        if (list.empty()) {
                            record->segmentLengths[seg] += remainder;
                            remainder = 0;
                        } else if (next < list.size()) {
                            record->segmentLengths[seg] += list[next];
                            remainder -= list[next++];
                        }
                        ++seg;
                    }
                }
                if (seg < size_t(S)) {
                    if (list.empty() || next >= list.size())
                        record->segmentLengths[seg] += std::max(remainder, 0);
                    else
                        record->segmentLengths[seg] += list[next];
                }
            }
            passesBefore = passesSoFar;
        }
    }
    int64_t total = acc + 1;
    record->dataOffset = bufferOffset;
    if (total != 1) total = int64_t(double(total) * passFraction);
    record->length = int(total);
    if (passFraction != 1.0) record->passes = int(double(record->passes) * passFraction);
    if (noRoom) {
        // Not even the end marker fits: the code-block keeps no bytes and takes no room (the
        // caller's records of it show no data).
        record->length = 0;
        return record;
    }
    buffer[bufferOffset + uint64_t(total)] = 0xFF;
    buffer[bufferOffset + uint64_t(total) + 1] = 0xFF;
    bufferOffset += (uint64_t(total) + 2 + 7) / 8 * 8;
    if (S == 1 && !record->segmentLengths.empty()) record->segmentLengths[0] = int(total);
    for (int l = w1; l < L; ++l)
        if (info.lengths[l] != 0) record->laterLayersHaveData = true;
    return record;
}

}  // namespace j2k
