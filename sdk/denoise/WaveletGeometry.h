// WaveletGeometry.h - subband geometry of a dyadic decomposition and the launch geometry of the
// element-wise wavelet stages
#pragma once

#include <cstdint>

// Subbands of one level: LL, HL (right of LL), LH (below LL), HH.
typedef enum SubbandType { LL = 0, HL = 1, LH = 2, HH = 3 } SubbandType;

// A rectangle from (x, y, width, height): right = x + width, bottom = y + height.
struct Rectangle {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;

    Rectangle() = default;
    Rectangle(int x, int y, int width, int height) : left(x), right(x + width), top(y), bottom(y + height) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    int Size() const { return Width() * Height(); }
};

// The subband sizes of a `levels`-level decomposition of a width x height plane. Per level
// k = 0 .. levels-1 (input w x h of level k+1) the arrays hold the widths {floor(w/2), ceil(w/2),
// floor(w/2)} and heights {floor(h/2), floor(h/2), ceil(h/2)}; their last entry is the final
// LL's size. Levels beyond kMaxLevels (or below 0) fail with LUMO_INTERNAL_ERROR.
class DyadicTree {
public:
    static constexpr int kMaxLevels = 16;

    DyadicTree(int width, int height, int levels);

    int GetLevels() const { return levels_; }
    int GetWidth() const { return width_; }
    // Level 1 .. levels: the rectangle of a subband in the classic (Mallat) arrangement; LL is
    // given for level == levels; any other level or type gives an empty rectangle.
    Rectangle GetSubbandRectangle(int level, SubbandType type) const;
    // Width and height of the final LL.
    int GetFinalWidth() const { return widths_[3 * levels_]; }
    int GetFinalHeight() const { return heights_[3 * levels_]; }

private:
    int levels_ = 0;
    int width_ = 0;
    int height_ = 0;
    int widths_[3 * kMaxLevels + 1] = {};
    int heights_[3 * kMaxLevels + 1] = {};
};

// Launch geometry of an element-wise stage over E elements: chunks of at most 65024 blocks of
// 256 threads (one grid dimension stays within 65024 blocks). Chunk i covers elements from
// i * 65024 * 256 on; a thread of block b of chunk i handles element (i * 65024 + b) * 256 + t.
constexpr unsigned kElementwiseThreads = 256;
constexpr unsigned kElementwiseMaxBlocks = 65024;
constexpr uint64_t kElementwiseChunkElements = uint64_t(kElementwiseMaxBlocks) * kElementwiseThreads;  // 16646144

// Number of launches for `elements` elements (0 for none).
unsigned ElementwiseChunkCount(uint64_t elements);
// Blocks of chunk `index` (0 past the last chunk).
unsigned ElementwiseChunkBlocks(uint64_t elements, unsigned index);
