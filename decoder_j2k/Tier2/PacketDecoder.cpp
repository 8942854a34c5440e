// PacketDecoder.cpp - packet headers and bodies, tag trees and the precinct and code-block
// layout of a tile
#include "Tier2/PacketDecoder.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "J2kExceptions.h"
#include "Tier2/BitStreamTileReader.h"
#include "Tier2/HeaderDecoder.h"
#include "Util/ConsoleUtil.h"

namespace j2k {

namespace {
// The sum is truncated towards zero by the division, so this rounds up only for a >= 0 and b > 0,
// which image coordinates and block sizes satisfy. 17 over 2 gives (17 + 1) / 2 = 9.
inline int64_t CeilDivL(int64_t a, int64_t b) { return (a + b - 1) / b; }
// Counts the shifts needed to bring v to zero, less one: 5 goes 2, 1, 0 and yields 2. Zero and
// negative values yield -1.
inline int FloorLog2(int v) {
    int n = -1;
    while (v > 0) {
        v >>= 1;
        ++n;
    }
    return n;
}
}  // namespace

// ---- bits ----
uint32_t PacketHeaderBitReader::ReadBit() {
    if (bits_ == 0) {
        // After a byte of 0xFF the next byte carries only seven bits: its top bit is stuffing,
        // skipped by starting at bits_ = 7.
        if (current_ == 0xFF) {
            if (follower_ == 0xFF) {
                trace_.WriteMessage("Error: PacketHeaderBitReader read 'FF FF', which is inappropriate");
                follower_ = 0;
            }
            current_ = follower_;
            bits_ = 7;
        } else {
            current_ = NextByte();
            bits_ = 8;
            // The follower of 0xFF is fetched at once and not when its bits are wanted, so a
            // header whose last byte is 0xFF still leaves the stream behind its stuffed byte,
            // where the EPH marker or the body begins.
            if (current_ == 0xFF) follower_ = NextByte();
        }
    }
    --bits_;
    return (current_ >> bits_) & 1u;
}

// An end-of-input result of -1 becomes 0xFF under the mask and sets exhausted_, which
// ReadPacketHeader checks later. Since ReadBit turns a second 0xFF into 0, reading past the end
// gives eight ones and then seven zeros, so loops that wait for either bit value still finish.
uint32_t PacketHeaderBitReader::NextByte() {
    const int b = reader_->ReadByte();
    if (b < 0) exhausted_ = true;
    return uint32_t(b) & 0xFF;
}

uint32_t PacketHeaderBitReader::ReadBits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | ReadBit();
    return v;
}

// ---- tag trees ----
void TagTreeDecoder::Init(int width, int height) {
    if (width < 0 || height < 0) throw Tier2Exception("Negative size of the tag tree");
    initialised_ = true;
    width_ = width;
    height_ = height;
    levelWidth_.clear();
    levelOffset_.clear();
    levels_ = 0;
    if (width == 0 || height == 0) {
        values_.clear();
        bounds_.clear();
        return;
    }
    int w = width, h = height, total = 0;
    for (;;) {
        levelWidth_.push_back(w);
        levelOffset_.push_back(total);
        total += w * h;
        ++levels_;
        if (w == 1 && h == 1) break;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    // INT_MAX marks a node whose value is not yet known; its bound says how far the value has been
    // ruled out so far.
    values_.assign(size_t(total), INT_MAX);
    bounds_.assign(size_t(total), 0);
}

// Walks from the root to the leaf and reads just enough bits to tell whether the leaf's value is
// below threshold. Returns the value once known, else INT_MAX. What was learned stays in the
// nodes, so a later call with a higher threshold goes on where this one stopped and neighbouring
// leaves do not read the shared upper nodes again.
int TagTreeDecoder::Update(int row, int column, int threshold, PacketHeaderBitReader* reader) {
    if (levels_ == 0) return INT_MAX;
    int low = 0;
    int leaf = 0;
    for (int level = levels_ - 1; level >= 0; --level) {
        const int node = levelOffset_[size_t(level)] + (row >> level) * levelWidth_[size_t(level)] + (column >> level);
        int& bound = bounds_[size_t(node)];
        int& value = values_[size_t(node)];
        // A child is never smaller than its parent, so the lower bound found above is carried
        // down, and a tighter bound already stored in the node wins over it.
        if (low > bound)
            bound = low;
        else
            low = bound;
        // A zero bit raises the bound by one, a one bit fixes the value at the bound. With bound 0
        // and threshold 2, the bits 0, 1 give the value 1, while 0, 0 leave it unknown with bound
        // 2. A node already known reads nothing.
        while (low < threshold) {
            if (low >= value) break;
            if (reader->ReadBit()) {
                value = low;
                break;
            }
            ++low;
        }
        bound = low;
        leaf = node;
    }
    return values_[size_t(leaf)];
}

// ---- code-block records ----
void CodeblockInfo::Init(int x_, int y_, int w, int h, int layers) {
    // The per-layer arrays have kMaxLayers entries, so the count is refused before any field is
    // touched.
    if (layers > kMaxLayers) throw Tier2Exception("No more than 8 quality layers are allowed\n");
    initialised = true;
    x = x_;
    y = y_;
    width = w;
    height = h;
    layerCount = layers;
    zeroBitPlanes = 0;
    totalPasses = 0;
    for (int i = 0; i < kMaxLayers; ++i) {
        lengths[i] = 0;
        offsets[i] = 0;
        passes[i] = 0;
        segmentLengths[i].clear();
        // -1 means that no packet has been noted for the layer.
        packetIndex[i] = -1;
    }
}

// Sets the layer's passes, it does not add to them, and sums again from layer 0. Calling it with
// count 0 therefore undoes a layer: 4 passes in layer 0 and 3 in layer 1 total 7, and (1, 0)
// brings the total back to 4. Layers above the given one are left out of the sum.
void CodeblockInfo::AddTruncationPoints(int layer, int count) {
    passes[layer] = count;
    int sum = 0;
    for (int i = 0; i <= layer; ++i) sum += passes[i];
    totalPasses = sum;
}

// ---- layout ----
void PacketDecoder::Init(Image* im, HeaderDecoder* header, BinaryReader*, BitStreamTileReader* tr,
                         lumoDecoderJ2kStaticParametersInternal_t* p) {
    image = im;
    tileReader = tr;
    parameters = p;
    // Without a header decoder the precinct sizes of the image records are used; when the switch
    // is off, RestartTile takes exponent 15 for every resolution.
    precinctFlag = header != nullptr ? header->precinctsSwitch : true;
    componentCount = layerCount = 0;
    packetCounter = 0;
    // The tables are laid out again for every tile (RestartTile); their room is kept.
}

int PacketDecoder::codeblockStyle(int c) const { return image->tileComponents[tileIndex][c]->codeblockStyle; }

Subband* PacketDecoder::Band(int c, int r, int b) { return tileReader->GetSubbandTree(c)->GetSubbandByIndex(r, b); }

// Must run after the tile reader has moved to the tile and before any packet of it is read, since
// tileIndex, the marker flags and all tables below are set here. Resizing keeps the room of
// earlier tiles, so whatever could carry over from one has to be reset explicitly.
void PacketDecoder::RestartTile(int count, std::vector<int> lv, int layers,
                                std::vector<std::vector<ResolutionBlocks>>& cb, bool packedHeaders,
                                MemoryStream* packedStream) {
    componentCount = count;
    layerCount = layers;
    levels = lv;
    tileIndex = tileReader->TileIndex();
    // Packet headers packed into the main or tile-part headers are not read: such a tile is not
    // laid out at all.
    packedHeaderStream = nullptr;
    if (packedHeaders || packedStream != nullptr) throw Tier2Exception("PacketDecoder: MemoryStream is not used");
    const Tile& tile = *image->tiles[tileIndex];
    sopUsed = tile.usesSop;
    ephUsed = tile.usesEph;
    layout.resize(size_t(count));
    lblock.resize(size_t(count));
    inclusion.resize(size_t(count));
    zeroPlanes.resize(size_t(count));
    precinctCounts.resize(size_t(count));
    cb.resize(size_t(count));
    int64_t blocksInTile = 0;
    // The limit is 1048576 blocks until the input passes 16384 bytes, and 64 blocks per input byte
    // beyond that.
    const int64_t blockLimit = std::max<int64_t>(int64_t(1) << 20, 64 * int64_t(tileReader->InputLength()));
    for (int c = 0; c < count; ++c) {
        const int nl = levels[size_t(c)];
        const int x0 = tileReader->GetTileX0(c, nl), y0 = tileReader->GetTileY0(c, nl);
        const int w = tileReader->GetTileComponentWidth(c, nl), h = tileReader->GetTileComponentHeight(c, nl);
        layout[size_t(c)].resize(size_t(nl) + 1);
        lblock[size_t(c)].resize(size_t(nl) + 1);
        inclusion[size_t(c)].resize(size_t(nl) + 1);
        zeroPlanes[size_t(c)].resize(size_t(nl) + 1);
        precinctCounts[size_t(c)].assign(size_t(nl) + 1, IntPoint());
        cb[size_t(c)].resize(size_t(nl) + 1);
        int64_t precincts = 0;
        for (int r = 0; r <= nl; ++r) {
            ResolutionLayout& L = layout[size_t(c)][size_t(r)];
            const int s = nl - r;
            // Each resolution below nl halves the tile-component's edges, rounding up: with x0 =
            // 0, w = 17 and nl = 2, level 1 ends at 9 and level 0 at 5. Width is taken from the
            // rounded edges, not by halving w.
            L.x0 = int(CeilDivL(x0, int64_t(1) << s));
            L.y0 = int(CeilDivL(y0, int64_t(1) << s));
            L.x1 = int(CeilDivL(int64_t(x0) + w, int64_t(1) << s));
            L.y1 = int(CeilDivL(int64_t(y0) + h, int64_t(1) << s));
            const int ppxSize = image->GetPPX(tileIndex, c, r), ppySize = image->GetPPY(tileIndex, c, r);
            L.ppx = precinctFlag ? FloorLog2(ppxSize) : 15;
            L.ppy = precinctFlag ? FloorLog2(ppySize) : 15;
            // Above level 0 a precinct covers half its size in each subband, so
            // GetCodeblocksInPrecinct shifts by the exponent less one; exponent 0 would make that
            // shift negative.
            if (r > 0 && (L.ppx == 0 || L.ppy == 0))
                throw JP2Exception("Precinct size exponent 0 is allowed at resolution level 0 only");
            // The precinct grid starts at coordinate 0, not at the tile's edge, so the cells
            // touched are counted: x0 = 100, x1 = 300 and ppx = 7 touch cells 0 to 2, giving nx =
            // 3. An empty resolution has none.
            L.nx = L.x1 > L.x0 ? int((int64_t(L.x1 - 1) >> L.ppx) - (int64_t(L.x0) >> L.ppx) + 1) : 0;
            L.ny = L.y1 > L.y0 ? int((int64_t(L.y1 - 1) >> L.ppy) - (int64_t(L.y0) >> L.ppy) + 1) : 0;
            precincts += int64_t(L.nx) * L.ny;
            precinctCounts[size_t(c)][size_t(r)] = IntPoint(L.nx, L.ny);
            // Above level 0 four slots are made though the loop starts at 1, so that the band
            // number indexes the tables directly; slot 0 stays unused.
            const int bands = r == 0 ? 1 : 4;
            cb[size_t(c)][size_t(r)].resize(size_t(bands));
            lblock[size_t(c)][size_t(r)].resize(size_t(bands));
            inclusion[size_t(c)][size_t(r)].resize(size_t(bands));
            zeroPlanes[size_t(c)][size_t(r)].resize(size_t(bands));
            for (int b = r == 0 ? 0 : 1; b < bands; ++b) {
                const Subband* band = Band(c, r, b);
                if (band->family < 0 || band->family > 3) throw Tier2Exception("PacketDecoder: invalid subband type");
                const IntPoint n = band->GetCodeblocksNumber();
                // Every code-block record is paid for by bytes of the codestream or the limit
                // of an ordinary image; a header claiming more is hostile.
                blocksInTile += int64_t(n.x) * n.y;
                // Tested before blocks.resize, so an excessive claim is refused before memory is
                // taken for it.
                if (blocksInTile > blockLimit)
                    throw JP2Exception("Too many code-blocks for the length of the codestream");
                BandBlocks& bb = cb[size_t(c)][size_t(r)][size_t(b)];
                bb.cols = n.x;
                bb.rows = n.y;
                bb.blocks.resize(size_t(n.x) * size_t(n.y));
                // Only the flag is reset; the other fields may still hold an earlier tile's values
                // until CodeblockInfo::Init runs at the first inclusion. A reader of these records
                // must check initialised first.
                for (CodeblockInfo& info : bb.blocks) info.initialised = false;
                lblock[size_t(c)][size_t(r)][size_t(b)].assign(size_t(n.x) * size_t(n.y), initialLblock);
                auto& inc = inclusion[size_t(c)][size_t(r)][size_t(b)];
                auto& zbp = zeroPlanes[size_t(c)][size_t(r)][size_t(b)];
                inc.resize(size_t(L.nx) * size_t(L.ny));
                zbp.resize(size_t(L.nx) * size_t(L.ny));
                // Trees are only emptied here, and get their size when the first non-empty packet
                // of their precinct is read.
                for (auto& t : inc) t.Clear();
                for (auto& t : zbp) t.Clear();
            }
        }
        // A precinct holds at least one sample of its resolution; more would be hostile.
        if (precincts > std::max<int64_t>(int64_t(w) * h, 1) + 64)
            throw JP2Exception("Too many precincts in tile-component");
    }
    // The SOP sequence number is checked against this counter, which starts again at zero in each
    // tile.
    packetCounter = 0;
}

int PacketDecoder::GetPrecinctNumber(int c, int r) const {
    const IntPoint& p = precinctCounts[size_t(c)][size_t(r)];
    return p.x * p.y;
}

// Lists the code-blocks of band b that lie in precinct p, in raster order, with p counted row by
// row. Mind the two orders: a list entry has the row in x and the column in y, while size has
// columns in x and rows in y. If nothing lies in the precinct, the list is empty and size is 0, 0.
void PacketDecoder::GetCodeblocksInPrecinct(int c, int r, int b, int p, IntPoint* size, std::vector<IntPoint>& list) {
    list.clear();
    if (size) *size = IntPoint(0, 0);
    const ResolutionLayout& L = layout[size_t(c)][size_t(r)];
    const Subband* band = Band(c, r, b);
    if (band->width == 0 || band->height == 0 || L.nx == 0) return;
    const int cbw = band->codeblockWidth, cbh = band->codeblockHeight;
    const int i = p % L.nx, j = p / L.nx;
    // Precinct rectangle in band coordinates (half the resolution's precinct above level 0).
    const int sx = r == 0 ? L.ppx : L.ppx - 1, sy = r == 0 ? L.ppy : L.ppy - 1;
    // With L.x0 = 100, ppx = 7 and i = 1 above level 0, the precinct spans 64 to 128 in band
    // coordinates.
    const int64_t px0 = (((int64_t(L.x0) >> L.ppx) + i) << sx), px1 = px0 + (int64_t(1) << sx);
    const int64_t py0 = (((int64_t(L.y0) >> L.ppy) + j) << sy), py1 = py0 + (int64_t(1) << sy);
    const int64_t bx0 = std::max<int64_t>(px0, band->x0), bx1 = std::min<int64_t>(px1, int64_t(band->x0) + band->width);
    const int64_t by0 = std::max<int64_t>(py0, band->y0),
                  by1 = std::min<int64_t>(py1, int64_t(band->y0) + band->height);
    // A precinct that exists in its resolution can still miss one of the bands, for example when
    // that band is narrower.
    if (bx0 >= bx1 || by0 >= by1) return;
    // Code-blocks also lie on a grid starting at 0, while the tables count from the band's first
    // block. For a band from x = 70 with 64-wide blocks kx0 is 1, so a precinct from 128 to 256
    // covers grid columns 2 and 3, stored as 1 and 2.
    const int64_t kx0 = band->x0 / cbw, ky0 = band->y0 / cbh;
    const int64_t gx0 = bx0 / cbw, gx1 = CeilDivL(bx1, cbw), gy0 = by0 / cbh, gy1 = CeilDivL(by1, cbh);
    for (int64_t gy = gy0; gy < gy1; ++gy)
        for (int64_t gx = gx0; gx < gx1; ++gx) list.emplace_back(int(gy - ky0), int(gx - kx0));
    if (size) *size = IntPoint(int(gx1 - gx0), int(gy1 - gy0));
}

// ---- packets ----
bool PacketDecoder::ReadSOP(BinaryReader* reader, const std::vector<uint64_t>& budgets, int precinct, int c, int r) {
    if (precinct >= GetPrecinctNumber(c, r) || !sopUsed) return false;
    Stream* s = reader->BaseStream();
    const int a = reader->ReadByte(), b = reader->ReadByte();
    if (a != 0xFF || b != 0x91) {
        // The marker is optional, so bytes that are not one are put back. Only bytes really read
        // are counted: at the end of the input that may be one or none.
        s->Seek(-(a >= 0) - (b >= 0), Current);
        return false;
    }
    // The whole segment takes six bytes: marker, length and sequence number, two each. A tile
    // without an entry in budgets skips this test.
    if (size_t(tileIndex) < budgets.size() && budgets[size_t(tileIndex)] < 6) return true;
    // An input that ends inside the marker segment ends the tile's data, as a cut packet header does.
    if (s->Position() + 4 > s->Length()) return true;
    if (reader->ReadUInt16BE() != 4)
        throw Tier2Exception("PacketDecoder: corrupted bitstream: Corrupted SOP marker length");
    // The number is 16 bits wide and wraps, so packet 65536 is expected to carry 0.
    if (reader->ReadUInt16BE() != uint16_t(packetCounter % 65536))
        throw Tier2Exception("PacketDecoder: corrupted bitstream: SOP marker out of sequence");
    return false;
}

// Unlike SOP, this marker is required once the tile uses it. The callers check first that two
// bytes are left, so a cut input is not reported as corruption.
void PacketDecoder::ReadEPH(BinaryReader* reader) {
    const int a = reader->ReadByte(), b = reader->ReadByte();
    if (a != 0xFF || b != 0x92) throw Tier2Exception("PacketDecoder: corrupted bitstream: expected EPH marker");
}

// Decodes which code-blocks of the precinct contribute to layer l, with how many passes and bytes,
// into packetList and the block records. ReadPacketBody must follow for the same packet, as it
// relies on both. Returns true if the input ended within the header, false otherwise, also for a
// precinct that does not exist.
bool PacketDecoder::ReadPacketHeader(BinaryReader* reader, int l, int r, int c, int p, ResolutionBlocks& cbInfo,
                                     const std::vector<uint64_t>&) {
    if (p >= GetPrecinctNumber(c, r)) return false;
    const int bandFirst = r == 0 ? 0 : 1, bandEnd = r == 0 ? 1 : 4;
    Stream* s = reader->BaseStream();
    const uint64_t inputLength = s->Length();
    const uint64_t headerStart = s->Position();
    const bool printing = parameters != nullptr && parameters->printMarkerPositions;
    // The bit reader takes whole bytes from the stream and lives for one header, so unused bits of
    // the last byte are dropped and the stream stands on a byte boundary afterwards.
    PacketHeaderBitReader bits(reader);
    // An empty packet returns with these lists empty, so its body moves nothing.
    for (auto& list : packetList) list.clear();
    if (bits.ReadBit() == 0) {
        // An empty packet whose EPH marker the input no longer holds ends the tile's data.
        if (ephUsed && s->Position() + 2 > inputLength) return true;
        ++packetCounter;
        if (ephUsed) ReadEPH(reader);
        return false;
    }
    const int style = codeblockStyle(c);
    const int roiShift = image->tileComponents[tileIndex][c]->roiShift;
    // Bits past the end of the input read as ones, which may make the header look corrupt: the
    // header is then merely cut short.
    try {
        for (int b = bandFirst; b < bandEnd; ++b) {
            std::vector<IntPoint>& list = packetList[b];
            IntPoint size;
            GetCodeblocksInPrecinct(c, r, b, p, &size, list);
            if (list.empty()) continue;
            if (printing)
                std::printf("ph subband %d at 0x%s phstart 0x%s (%zu)\n", b,
                            ConsoleUtil::HexNumberToString((long long)s->Position(), 4).c_str(),
                            ConsoleUtil::HexNumberToString((long long)headerStart, 4).c_str(), size_t(headerStart));
            TagTreeDecoder& inc = inclusion[size_t(c)][size_t(r)][size_t(b)][size_t(p)];
            TagTreeDecoder& zbp = zeroPlanes[size_t(c)][size_t(r)][size_t(b)][size_t(p)];
            // The trees must survive from layer to layer, as later headers code only what earlier
            // ones left open. They are built on first use, or anew if the precinct's block count
            // differs from their size.
            if (inc.IsInitialized() && (inc.Width() != size.x || inc.Height() != size.y)) {
                inc.Clear();
                zbp.Clear();
            }
            if (!inc.IsInitialized()) inc.Init(size.x, size.y);
            if (!zbp.IsInitialized()) zbp.Init(size.x, size.y);
            // The first entry is the precinct's top left block, and the trees are addressed
            // relative to it.
            const int firstRow = list.front().x, firstCol = list.front().y;
            const Subband* band = Band(c, r, b);
            const int mb = band->magnitudeBitplanes + roiShift;
            BandBlocks& bb = cbInfo[size_t(b)];
            std::vector<int>& lb = lblock[size_t(c)][size_t(r)][size_t(b)];
            for (IntPoint& entry : list) {
                const int row = entry.x, col = entry.y;
                CodeblockInfo& R = bb.at(row, col);
                const int tr = row - firstRow, tc = col - firstCol;
                bool included;
                // A block that already has passes spends a single bit on inclusion. One with none,
                // including one whose contributions were dropped, goes through the inclusion tree.
                if (R.initialised && R.totalPasses != 0) {
                    R.packetIndex[l] = packetCounter;
                    included = bits.ReadBit() != 0;
                } else {
                    // The tree holds the layer in which a block first appears, so the question is
                    // whether that is l or earlier. For l = 1 the threshold is 2: a value of 0 or
                    // 1 includes the block, INT_MAX does not.
                    included = inc.Update(tr, tc, l + 1, &bits) <= l;
                    if (included) {
                        if (!R.initialised) {
                            // The rectangle in the tile-component's subband layout.
                            const int cbw = band->codeblockWidth, cbh = band->codeblockHeight;
                            const int64_t kx0 = band->x0 / cbw, ky0 = band->y0 / cbh;
                            // The grid cell is clipped to the band: for a band from 70 of width
                            // 100 with 64-wide blocks, column 0 spans 70 to 128 and is 58 wide,
                            // column 1 spans 128 to 170 and is 42 wide.
                            const int64_t bx0 = std::max<int64_t>((kx0 + col) * cbw, band->x0);
                            const int64_t bx1 =
                                std::min<int64_t>((kx0 + col + 1) * cbw, int64_t(band->x0) + band->width);
                            const int64_t by0 = std::max<int64_t>((ky0 + row) * cbh, band->y0);
                            const int64_t by1 =
                                std::min<int64_t>((ky0 + row + 1) * cbh, int64_t(band->y0) + band->height);
                            R.Init(int(bx0 - band->x0 + band->layoutX), int(by0 - band->y0 + band->layoutY),
                                   int(bx1 - bx0), int(by1 - by0), layerCount);
                        }
                        R.packetIndex[l] = packetCounter;
                        int zero = 0;
                        // The count has no preset threshold, so it is raised until the tree gives
                        // the value: a count of 2 is known at t = 3. With mb = 8, a value still
                        // open at t = 10 is refused inside the loop, while a value of exactly 9
                        // leaves the loop and is refused by the test after it.
                        for (int t = 1;; ++t) {
                            zero = zbp.Update(tr, tc, t, &bits);
                            if (zero < t) break;
                            if (t > mb + 1)
                                throw Tier2Exception(
                                    "PacketDecoder: corrupted bitstream: more zero bit-planes than the band has");
                        }
                        if (zero > mb)
                            throw Tier2Exception(
                                "PacketDecoder: corrupted bitstream: more zero bit-planes than the band has");
                        R.zeroBitPlanes = zero;
                        R.AddTruncationPoints(l, 0);
                    }
                }
                if (!included) {
                    // Marks the entry as not contributing; ReadPacketBody and DropContributions
                    // skip negative rows.
                    entry = IntPoint(-1, -1);
                    continue;
                }
                // Prefix code for the pass count: 0 is 1, 10 is 2, 11 with two bits is 3 to 5,
                // four ones with five bits is 6 to 36, and nine ones with seven bits is 37 to 164.
                int passes;
                if (!bits.ReadBit())
                    passes = 1;
                else if (!bits.ReadBit())
                    passes = 2;
                else {
                    const int v = int(bits.ReadBits(2));
                    if (v < 3)
                        passes = 3 + v;
                    else {
                        const int w = int(bits.ReadBits(5));
                        passes = w < 31 ? 6 + w : 37 + int(bits.ReadBits(7));
                    }
                }
                const int before = R.totalPasses;
                R.AddTruncationPoints(l, passes);
                // The first bit-plane has one coding pass and each further one three, so mb planes
                // allow 3 * mb - 2: 22 for mb = 8.
                if (R.totalPasses > 3 * mb - 2)
                    throw Tier2Exception(
                        "PacketDecoder: corrupted bitstream: more coding passes than the band's bit-planes allow");
                // A reference into the table: increments stay in force for the block's later
                // layers, whose headers code only the further growth.
                int& L = lb[size_t(row) * size_t(bb.cols) + size_t(col)];
                while (bits.ReadBit()) {
                    if (++L > 32) throw Tier2Exception("PacketDecoder: corrupted bitstream: Lblock exceeds 32 bits");
                }
                // Codeword segments among the new passes.
                std::vector<int>& segmentPasses = segmentPasses_;
                segmentPasses.clear();
                if (style & 4) {
                    segmentPasses.assign(size_t(passes), 1);
                } else if (style & 1) {
                    int run = 0;
                    for (int k = before; k < before + passes; ++k) {
                        ++run;
                        // k counts passes from the block's first layer on. Segments end after
                        // passes 9, 11, 12, 14, 15 and so on, so 14 passes from the start split
                        // into 10, 2, 1 and 1. The last new pass is left to the push after the
                        // loop, so that no empty segment arises.
                        if (k > 8 && (k + 2) % 3 != 0 && k != before + passes - 1) {
                            segmentPasses.push_back(run);
                            run = 0;
                        }
                    }
                    segmentPasses.push_back(run);
                } else {
                    segmentPasses.push_back(passes);
                }
                auto readLength = [&](int segPasses) {
                    // The length field grows with the passes it covers: L = 3 and 10 passes give 3
                    // + 3 = 6 bits.
                    const int n = L + FloorLog2(segPasses);
                    if (n > 32) throw Tier2Exception("PacketDecoder: corrupted bitstream: Lblock exceeds 32 bits");
                    const uint32_t v = bits.ReadBits(n);
                    // A 32-bit length can exceed int, so it is capped; ReadPacketBody then cuts it
                    // to the input.
                    return v > uint32_t(INT_MAX) ? INT_MAX : int(v);
                };
                int total = 0;
                if (segmentPasses.size() == 1) {
                    total = readLength(passes);
                    // An empty list stands for a single segment whose length is lengths[l]; with
                    // several segments, lengths[l] is their sum.
                    R.segmentLengths[l].clear();
                } else {
                    R.segmentLengths[l].resize(segmentPasses.size());
                    for (size_t k = 0; k < segmentPasses.size(); ++k) {
                        const int len = readLength(segmentPasses[k]);
                        R.segmentLengths[l][k] = len;
                        total = int(std::min<int64_t>(int64_t(total) + len, INT_MAX));
                    }
                }
                R.lengths[l] = total;
                if (printing)
                    std::printf("read codeblock info: w %d h %d len %d trunc points %d msbs %d\n", R.width, R.height,
                                total, R.passes[0], R.zeroBitPlanes);
            }
        }
    } catch (const Tier2Exception&) {
        // A header refused part way (or whose EPH marker is missing, below) has no known end
        // either: its contributions go as a cut header's do, and the refusal ends the tile's
        // reading with every code-block holding what the packets before gave it.
        if (!bits.Exhausted()) {
            // When the input has run out the exception is swallowed instead, and the check after
            // the try block reports the cut header by returning true.
            DropContributions(l, bandFirst, bandEnd, cbInfo);
            throw;
        }
    }
    // A header the input ends inside (or before its EPH marker) tells nothing certain, and where
    // its body would start is unknown: the layer's contributions of the packet are dropped.
    if (bits.Exhausted() || (ephUsed && s->Position() + 2 > inputLength)) {
        trace.WriteMessage("Error: Packet header goes beyond input bytestream. Its code-block data are dropped.");
        DropContributions(l, bandFirst, bandEnd, cbInfo);
        return true;
    }
    if (ephUsed) {
        try {
            ReadEPH(reader);
        } catch (const Tier2Exception&) {
            DropContributions(l, bandFirst, bandEnd, cbInfo);
            throw;
        }
    }
    // Counted only once the header is complete, so a cut or refused packet does not advance the
    // sequence.
    ++packetCounter;
    return false;
}

// Clears layer l for every block still listed, including those the header had not reached. Passes
// of earlier layers stay, as the total is summed again. Lblock and the tag trees keep the changes
// made by the failed header, so further packets of the tile cannot be decoded from this state.
void PacketDecoder::DropContributions(int l, int bandFirst, int bandEnd, ResolutionBlocks& cbInfo) {
    for (int b = bandFirst; b < bandEnd; ++b) {
        for (const IntPoint& e : packetList[b]) {
            // No record holds a layer past the last it has room for (a tile of more layers is
            // refused at its first inclusion).
            if (e.x < 0 || l >= kMaxLayers) continue;
            CodeblockInfo& R = cbInfo[size_t(b)].at(e.x, e.y);
            R.lengths[l] = 0;
            R.AddTruncationPoints(l, 0);
            R.segmentLengths[l].clear();
        }
        packetList[b].clear();
    }
}

// Copies no data: it notes where each contribution starts in the input and moves the stream past
// them, in the band and block order of the header.
bool PacketDecoder::ReadPacketBody(BinaryReader* reader, int l, int r, int c, int p, ResolutionBlocks& cbInfo,
                                   const std::vector<uint64_t>&) {
    if (p >= GetPrecinctNumber(c, r)) return false;
    Stream* s = reader->BaseStream();
    const uint64_t inputLength = s->Length();
    uint64_t running = s->Position();
    bool cut = false;
    const int bandFirst = r == 0 ? 0 : 1, bandEnd = r == 0 ? 1 : 4;
    for (int b = bandFirst; b < bandEnd; ++b) {
        for (const IntPoint& e : packetList[b]) {
            if (e.x < 0) continue;
            CodeblockInfo& R = cbInfo[size_t(b)].at(e.x, e.y);
            // Taken before any cut, because the position must advance by the length the header
            // declared.
            const uint64_t length = uint64_t(std::max(R.lengths[l], 0));
            // Each contribution keeps only bytes of its own in the input, so no two code-blocks
            // share a byte and all of them together are never more than the input.
            if (running + length > inputLength) {
                cut = true;
                // With 1000 input bytes, a block of 30 at 990 keeps 10, and the next one gets
                // length 0 at offset 1000. The entries of segmentLengths keep their declared
                // values, so their sum may then exceed lengths[l].
                R.lengths[l] = running < inputLength ? int(inputLength - running) : 0;
            }
            R.offsets[l] = uint32_t(std::min(running, inputLength));
            running += length;
        }
        // Emptied so that the same contributions cannot be placed twice.
        packetList[b].clear();
    }
    if (cut) trace.WriteMessage("Error: Codeblock data go beyond input bytestream. Trying to continue...");
    s->Seek((long long)running, Begin);
    return false;
}

}  // namespace j2k
