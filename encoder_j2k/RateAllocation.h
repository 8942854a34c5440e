// RateAllocation.h - truncation of a tile's code-blocks towards its share of a target stream
// size: one threshold on the rate-distortion slopes of the code-blocks' hulls, found by
// bisection against the coded bytes plus an estimate of the packet overhead
#pragma once

#include "Tier1.h"

// Code-blocks of one component of a w x h tile at (x0, y0) with `levels` decompositions.
int CountCodeblocksInTile(int width, int height, int x0, int y0, int levels, int cw, int ch);
// The most code-blocks of one component in any tile of the grid anchored at (0, 0).
int CountMaxCodeblocksInTile(int width, int height, int tileWidth, int tileHeight, int levels, int cw, int ch);

// Estimated bytes of packet headers and markers of a tile of `codeblocks` code-blocks.
int ApproximateOverhead(int cw, int ch, int codeblocks, int components);

// Keeps in every record the last hull point whose slope is above `lambda` (-1: the last point)
// and returns the bytes kept.
int PCRD_CalculateTotalSize(Codeblock* records, int count, float lambda);

// Truncates the tile's `count` records so that their bytes plus the overhead of `allocated`
// code-blocks meet `target` (never passing it: the search ends on a threshold that fitted);
// `verbose` writes the no-truncation line to the library trace. `largest` is the largest
// hull slope of the records (points 1 and up) when Tier-1 collected it; negative: found here.
void PCRD_Optimize(Codeblock* records, int count, int allocated, int cw, int ch, int components, int target,
                   bool verbose, float largest = -1.0f);
