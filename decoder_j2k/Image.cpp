// Image.cpp - image, tile and tile-component geometry (ISO/IEC 15444-1 B.2 to B.7, B.15), the
// handing down of main-header values and the subband tree
#include "Image.h"

#include <algorithm>
#include <climits>

#include "J2kExceptions.h"

namespace j2k {

namespace {
// Computes where tiles, components and subbands lie and passes coding and quantization values from
// the image down to each tile-component. The tables are allocated first, once the counts are
// known; then SetTileComponentsParameters copies the main values, and the two ApplyTile methods
// replace them for a single tile. The size queries read those tables, so they depend on that
// order. Edges are rounded up after division by subsampling and by powers of two, and sizes are
// differences of rounded edges. Subband splits a rectangle into a tree of four children per node,
// which is then searched by resolution and index.
inline int64_t CeilDiv(int64_t a, int64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
// Divides by 2^s rounding up, so 5 with s = 1 gives 3. A shift of zero or less leaves the value
// unchanged, which means a resolution above the full one yields the full size.
inline int64_t CeilShift(int64_t a, int s) { return s <= 0 ? a : (a + (int64_t(1) << s) - 1) >> s; }
}  // namespace

int MathUtil::FloorLog2Int(int x) {
    // Zero has no highest set bit, and a negative value would never shift down to zero in the loop
    // below.
    if (x <= 0) throw "Non-positive argument in FloorLog2Int";
    int n = 0;
    while (x) {
        x >>= 1;
        ++n;
    }
    return n - 1;
}

// Returns the number of significant bits of x, one more than FloorLog2Int: 5 gives 3 and 8 gives
// 4.
int MathUtil::CeilLog2Int(int x) {
    if (x <= 0) throw "Non-positive argument in CeilLog2Int";
    int n = 0;
    while (x) {
        x >>= 1;
        ++n;
    }
    return n;
}

Image::Image(HeaderJP2* h) : header(h) {}

Image::~Image() {
    // Uses the counts recorded at allocation, not the current tileCount and componentCount. The
    // null tests let it run on tables that were never or only partly built.
    for (int t = 0; t < allocatedTiles_; ++t) {
        for (int c = 0; tileComponents && tileComponents[t] && c < allocatedComponents_; ++c)
            delete tileComponents[t][c];
        if (tileComponents) delete[] tileComponents[t];
        if (tiles) delete tiles[t];
    }
    for (int c = 0; components && c < allocatedComponents_; ++c) delete components[c];
    delete[] tiles;
    delete[] components;
    delete[] tileComponents;
}

void Image::AllocateTileComponents() {
    // The tables start out as null pointers and the counts are recorded before any object is
    // created, so the destructor can tell which entries exist if a later allocation throws.
    tiles = new Tile*[size_t(tileCount)]();
    tileComponents = new TileComponent**[size_t(tileCount)]();
    components = new Component*[size_t(componentCount)]();
    allocatedTiles_ = tileCount;
    allocatedComponents_ = componentCount;
    for (int c = 0; c < componentCount; ++c) components[c] = new Component();
    for (int t = 0; t < tileCount; ++t) {
        tiles[t] = new Tile();
        tileComponents[t] = new TileComponent*[size_t(componentCount)]();
        for (int c = 0; c < componentCount; ++c) tileComponents[t][c] = new TileComponent();
    }
    // Reset here, so it has to be set after this call and before SetTileComponentsParameters
    // copies it into the tiles.
    packedHeadersInMain = false;
    skipComponent.assign(size_t(componentCount), false);
}

void Image::SetTileComponentsParameters() {
    // The image itself holds the main values. Components are settled first because the
    // tile-components below copy from them and not from the image.
    const CodingValues& mainCoding = *this;
    const QuantValues& mainQuant = *this;
    for (int c = 0; c < componentCount; ++c) {
        Component& comp = *components[c];
        // A component flagged MK_COC or MK_QCC has received values of its own, which the main ones
        // must not overwrite.
        if (!(comp.markers & MK_COC)) static_cast<CodingValues&>(comp) = mainCoding;
        if (!(comp.markers & MK_QCC)) static_cast<QuantValues&>(comp) = mainQuant;
        // A component with a transform of its own gets the filter of that transform.
        if (!comp.filter || comp.filter->IsReversible() != (comp.waveletType == 1))
            comp.filter.reset(ASynthesisFilter::CreateFilter(comp.waveletType == 0 ? 0 : 1));
    }
    for (int t = 0; t < tileCount; ++t) {
        Tile& tile = *tiles[t];
        tile.progressionChanges = progressionChanges;
        static_cast<QuantValues&>(tile) = mainQuant;
        static_cast<CodingValues&>(tile) = mainCoding;
        tile.usesSop = usesSop;
        tile.usesEph = usesEph;
        tile.mctUsed = mctUsed;
        tile.mctKind = mctKind;
        tile.layers = layers;
        tile.progressionOrder = progressionOrder;
        tile.hasPackedHeaders = packedHeadersInMain;
        // Tiles are numbered row by row: with 4 tiles across, tile 6 is column 2, row 1. This must
        // be set before the width and height calls below, which use it.
        tile.tileX = tilesX ? t % tilesX : 0;
        tile.tileY = tilesX ? t / tilesX : 0;
        for (int c = 0; c < componentCount; ++c) {
            TileComponent& tc = *tileComponents[t][c];
            const Component& comp = *components[c];
            static_cast<CodingValues&>(tc) = comp;
            static_cast<QuantValues&>(tc) = comp;
            if (comp.markers & MK_RGN) tc.roiShift = comp.roiShift;
            // The level count passed as the resolution equals the component's own, just copied, so
            // the shift is zero and this is the full-resolution size.
            tc.width = GetTileComponentWidth(tile.tileX, c, std::max(tc.decompositionLevels, 0));
            tc.height = GetTileComponentHeight(tile.tileY, c, std::max(tc.decompositionLevels, 0));
            tc.image = this;
        }
    }
}

// Spreads one tile's coding values over its components, except those flagged MK_COC. It has to run
// after SetTileComponentsParameters, which would otherwise overwrite the result.
void Image::ApplyTileCoding(int t) {
    Tile& tile = *tiles[t];
    for (int c = 0; c < componentCount; ++c) {
        TileComponent& tc = *tileComponents[t][c];
        if (tc.markers & MK_COC) continue;
        static_cast<CodingValues&>(tc) = static_cast<const CodingValues&>(tile);
    }
}

void Image::ApplyTileQuantization(int t) {
    Tile& tile = *tiles[t];
    for (int c = 0; c < componentCount; ++c) {
        TileComponent& tc = *tileComponents[t][c];
        // Same rule as for coding values: a tile-component with its own quantization keeps it.
        if (tc.markers & MK_QCC) continue;
        static_cast<QuantValues&>(tc) = static_cast<const QuantValues&>(tile);
    }
}

int Image::TileX0(int tileX) const {
    // The first column is clipped to the image origin. With tile offset 0, tile width 128 and
    // image offset 10, tile 0 starts at 10 and tile 1 at 128. The 64-bit product avoids overflow
    // before the clipping.
    return int(std::max<int64_t>(int64_t(tileOffsetX) + int64_t(tileX) * tileWidth, offsetX));
}
int Image::TileX1(int tileX) const {
    // The end is exclusive and the last column is cut at the image edge: in the same layout with a
    // width of 300, tile 2 ends at 310 and not at 384.
    return int(std::min<int64_t>(int64_t(tileOffsetX) + int64_t(tileX + 1) * tileWidth, int64_t(offsetX) + width));
}
int Image::TileY0(int tileY) const {
    return int(std::max<int64_t>(int64_t(tileOffsetY) + int64_t(tileY) * tileHeight, offsetY));
}
int Image::TileY1(int tileY) const {
    return int(std::min<int64_t>(int64_t(tileOffsetY) + int64_t(tileY + 1) * tileHeight, int64_t(offsetY) + height));
}

int Image::GetTileComponentX0(int tileX, int c, int levels, int r) const {
    const int xr = components[c]->subsamplingX;
    // Here the caller supplies the level count, and r == levels gives the full-resolution edge;
    // each lower r halves the coordinate, rounding up.
    return int(CeilShift(CeilDiv(TileX0(tileX), xr), levels - r));
}
int Image::GetTileComponentY0(int tileY, int c, int levels, int r) const {
    const int yr = components[c]->subsamplingY;
    return int(CeilShift(CeilDiv(TileY0(tileY), yr), levels - r));
}

int Image::GetTileComponentWidth(int tileX, int c, int r) const {
    const int xr = components[c]->subsamplingX;
    const int s = std::max(components[c]->decompositionLevels, 0) - r;
    // Both edges are rounded before subtracting, so that neighbouring tiles meet without gap or
    // overlap. Edges 1 and 4 with a shift of 1 give 2 - 1 = 1, whereas rounding the width 3
    // directly would give 2.
    const int64_t a0 = CeilDiv(TileX0(tileX), xr), a1 = CeilDiv(TileX1(tileX), xr);
    return int(std::max<int64_t>(CeilShift(a1, s) - CeilShift(a0, s), 0));
}

int Image::GetTileComponentHeight(int tileY, int c, int r) const {
    const int yr = components[c]->subsamplingY;
    const int s = std::max(components[c]->decompositionLevels, 0) - r;
    const int64_t a0 = CeilDiv(TileY0(tileY), yr), a1 = CeilDiv(TileY1(tileY), yr);
    return int(std::max<int64_t>(CeilShift(a1, s) - CeilShift(a0, s), 0));
}

int Image::GetComponentWidth(int c, int r) const {
    // Counts r from the smallest level number found among the tiles for this component, so r equal
    // to that minimum is full size. INT_MAX means there are no tiles and is taken as zero levels.
    const int m = Min_DWT_Level_InComponent(c);
    const int s = (m == INT_MAX ? 0 : m) - r;
    const int xr = components[c]->subsamplingX;
    const int64_t a0 = CeilDiv(offsetX, xr), a1 = CeilDiv(int64_t(offsetX) + width, xr);
    return int(CeilShift(a1, s) - CeilShift(a0, s));
}

int Image::GetComponentHeight(int c, int r) const {
    const int m = Min_DWT_Level_InComponent(c);
    const int s = (m == INT_MAX ? 0 : m) - r;
    const int yr = components[c]->subsamplingY;
    const int64_t a0 = CeilDiv(offsetY, yr), a1 = CeilDiv(int64_t(offsetY) + height, yr);
    return int(CeilShift(a1, s) - CeilShift(a0, s));
}

int Image::Min_DWT_Level() const {
    // INT_MAX remains if there are no tiles or components, so callers must test for it before
    // doing arithmetic.
    int m = INT_MAX;
    for (int t = 0; t < tileCount; ++t)
        for (int c = 0; c < componentCount; ++c) m = std::min(m, tileComponents[t][c]->decompositionLevels);
    return m;
}

int Image::Min_DWT_Level_InComponent(int c) const {
    int m = INT_MAX;
    for (int t = 0; t < tileCount; ++t) m = std::min(m, tileComponents[t][c]->decompositionLevels);
    return m;
}

int Image::Min_DWT_Level_InTile(int t) const {
    int m = INT_MAX;
    for (int c = 0; c < componentCount; ++c) m = std::min(m, tileComponents[t][c]->decompositionLevels);
    return m;
}

int Image::Max_DWT_Level_InTile(int t) const {
    int m = 0;
    for (int c = 0; c < componentCount; ++c) m = std::max(m, tileComponents[t][c]->decompositionLevels);
    return m;
}

lumoJ2kMCT_t Image::GetMCT(int t) const {
    const Tile& tile = *tiles[t];
    // The transform combines the first three components, so with fewer of them none is reported
    // even if the tile asks for one.
    if (!tile.mctUsed || tile.mctKind == 0 || componentCount < 3) return LUMO_J2K_MCT_NONE;
    int reversible = 0;
    for (int c = 0; c < 3; ++c)
        if (tileComponents[t][c]->waveletType == 1) ++reversible;
    // The three components must agree on the wavelet type: three reversible or none select the
    // matching transform, and one or two are an error.
    if (reversible == 3) return LUMO_J2K_MCT_REVERSIBLE;
    if (reversible == 0) return LUMO_J2K_MCT_IRREVERSIBLE;
    throw JP2Exception("Wavelet transformation and component transformation types are not coherent");
}

std::vector<int> Image::GetNominalRangeBits(int t) const {
    std::vector<int> bits(static_cast<size_t>(componentCount));
    // Starts from the component depths; only when the tile uses a component transform are they
    // recalculated for that transform.
    for (int c = 0; c < componentCount; ++c) bits[size_t(c)] = components[c]->bitDepth;
    const lumoJ2kMCT_t mct = GetMCT(t);
    if (mct != LUMO_J2K_MCT_NONE) return InverseMCT::CalculateMixedBitDepths(bits, mct);
    return bits;
}

int Image::PrecinctSize(int t, int c, int r, int which) const {
    const CodingValues* rec;
    // A negative t or c means that level is not selected, so the lookup falls back from
    // tile-component to tile, component or image.
    if (t >= 0 && c >= 0)
        rec = tileComponents[t][c];
    else if (t >= 0)
        rec = tiles[t];
    else if (c >= 0)
        rec = components[c];
    else
        rec = this;
    // Without a stored list the precinct size is 32768, or 2^15.
    if (rec->precinctSizes.size() < 2 || rec->precinctSizes[size_t(which)].empty()) return 32768;
    const std::vector<int>& list = rec->precinctSizes[size_t(which)];
    // Lists run from the highest resolution down: with 5 levels, r = 5 reads entry 0 and r = 3
    // entry 2. A shorter list repeats its last entry for the lower resolutions.
    int i = rec->decompositionLevels - r;
    if (i < 0) i = 0;
    if (size_t(i) >= list.size()) i = int(list.size()) - 1;
    return list[size_t(i)];
}

int Image::GetPPX(int t, int c, int r) const { return PrecinctSize(t, c, r, 0); }
int Image::GetPPY(int t, int c, int r) const { return PrecinctSize(t, c, r, 1); }

Subband::Subband(Tile* t, int w, int h, int x, int y, int levels) : tile(t) {
    width = w;
    height = h;
    x0 = x;
    y0 = y;
    resolution = levels;
    Subband* node = this;
    // Split returns the low-pass child, so the loop divides only that branch and leaves the other
    // three children as leaves at each level.
    for (int i = 0; i < levels; ++i) node = node->Split();
}

Subband* Subband::Split() {
    // A second split would overwrite the child pointers and lose the existing subtree.
    if (isSplit) throw JP2Exception("Split can only be done for leaf subband in a tree");
    InitChildren();
    isSplit = true;
    return children[0];
}

void Subband::InitChildren() {
    // Low-pass children take the even coordinates and round up, high-pass ones take the odd and
    // round down. For x0 = 1 and width 5, the low part spans 1 to 3 and the high part 0 to 3: 2 +
    // 3 = 5 samples, so none is lost.
    const int cx0 = (x0 + 1) >> 1, fx0 = x0 >> 1, cy0 = (y0 + 1) >> 1, fy0 = y0 >> 1;
    const int cx1 = (x0 + width + 1) >> 1, fx1 = (x0 + width) >> 1;
    const int cy1 = (y0 + height + 1) >> 1, fy1 = (y0 + height) >> 1;
    for (int i = 0; i < 4; ++i) {
        Subband* ch = new Subband(tile);
        ch->parent = this;
        ch->orientation = i;
        ch->depth = depth + 1;
        // The path is a base-4 number with one digit per split, the same digits GetSubbandByIndex
        // takes apart.
        ch->path = path * 4 + i;
        ch->gain = gain + (i == 0 ? 0 : i == 3 ? 2 : 1);
        // Once a branch leaves the low-pass chain it keeps the kind of its first high-pass
        // ancestor, and its resolution no longer drops on further splits.
        ch->family = i == 0 ? (family == 0 ? 0 : family) : (family == 0 ? i : family);
        ch->resolution = (i == 0 && family == 0) ? resolution - 1 : resolution;
        children[i] = ch;
    }
    Subband* LL = children[0];
    Subband* HL = children[1];
    Subband* LH = children[2];
    Subband* HH = children[3];
    LL->x0 = cx0;
    LL->y0 = cy0;
    LL->width = cx1 - cx0;
    LL->height = cy1 - cy0;
    HL->x0 = fx0;
    HL->y0 = cy0;
    HL->width = fx1 - fx0;
    HL->height = LL->height;
    LH->x0 = cx0;
    LH->y0 = fy0;
    LH->width = LL->width;
    LH->height = fy1 - fy0;
    HH->x0 = fx0;
    HH->y0 = fy0;
    HH->width = HL->width;
    HH->height = LH->height;
    // Layout places the four children side by side inside the parent's rectangle, independent of
    // their x0 and y0 coordinates.
    LL->layoutX = layoutX;
    LL->layoutY = layoutY;
    HL->layoutX = layoutX + LL->width;
    HL->layoutY = layoutY;
    LH->layoutX = layoutX;
    LH->layoutY = layoutY + LL->height;
    HH->layoutX = HL->layoutX;
    HH->layoutY = LH->layoutY;
}

Subband* Subband::Root(int r) {
    // Follows the low-pass chain down to resolution r. It stops at a leaf, so the result may have
    // a higher resolution than requested if the tree is not split that far.
    Subband* node = this;
    while (node->resolution > r && node->isSplit) node = node->children[0];
    return node;
}

int Subband::GetDepth() const {
    int d = 0;
    // Follows children[1], not the low-pass child, so the splits of lower resolutions aren't
    // counted: a node split once has depth 1.
    for (const Subband* n = this; n && n->isSplit; n = n->children[1]) ++d;
    return d;
}

Subband* Subband::GetSubbandByIndex(int r, int index) {
    if (r < 0 || r > resolution) throw JP2Exception("Invalid resolution level");
    Subband* node = Root(r);
    const int d = node->GetDepth();
    int total = 1 << (2 * d);
    int q = total / 4;
    // The leading digit may not be 0, since that child belongs to the next lower resolution. At
    // depth 1 indexes 1 to 3 are valid, at depth 2 indexes 4 to 15; an unsplit node accepts only
    // 0.
    if (index < q || index >= total) throw JP2Exception("Invalid subband index");
    while (node->isSplit) {
        if (q == 0) break;
        // Takes the index apart from its highest base-4 digit: at depth 2, index 6 gives digit 1,
        // then remainder 2 selects child 2.
        const int digit = index / q;
        if (digit > 3) throw JP2Exception("Invalid subband index");
        node = node->children[digit];
        index -= digit * q;
        q /= 4;
    }
    return node;
}

IntPoint Subband::GetCodeblocksNumber(int) const {
    if (width == 0 || height == 0) return IntPoint(0, 0);
    if (family < 0 || family > 3) throw JP2Exception("Invalid subband type in Subband::GetCodeblocksNumber");
    const int64_t cw = codeblockWidth, ch = codeblockHeight;
    if (cw <= 0 || ch <= 0) return IntPoint(0, 0);
    // Counts the cells of a grid anchored at coordinate 0, not at x0. A band from 60 to 70 with
    // blocks 64 wide touches two of them: 2 - 0 = 2.
    const int64_t across = CeilDiv(int64_t(x0) + width, cw) - int64_t(x0) / cw;
    const int64_t down = CeilDiv(int64_t(y0) + height, ch) - int64_t(y0) / ch;
    return IntPoint(int(across), int(down));
}

// Frees the subtree from the leaves up but not the node itself. Clearing the pointers and isSplit
// makes it a leaf that can be split again.
void Subband::Dispose() {
    for (int i = 0; i < 4; ++i) {
        if (children[i]) {
            children[i]->Dispose();
            delete children[i];
            children[i] = nullptr;
        }
    }
    isSplit = false;
}

}  // namespace j2k
