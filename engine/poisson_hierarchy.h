// Grid hierarchy of the multigrid solver: shape, grid list, mesh widths and the box resampling between
// level 0 and level 1 of an unaligned hierarchy. Shared by the solver and the pyramid plan.
#pragma once

#include <cstdint>

// Largest level count L' <= levelCount, and at least 1, for which the solver's coarsening is sound on a
// gridWidth x gridHeight grid: per direction the size is at least P = 2^L' and the resampling ratio of the
// first coarsening (size / (aligned size / 2), as the solver rounds it) is at most 3, so that level 1 is not
// empty and its three-cell blocks leave no fine cell out.
int32_t LimitSolverLevels(int32_t gridWidth, int32_t gridHeight, int32_t levelCount);

// True when levelCount >= 1 meets the conditions LimitSolverLevels looks for.
bool SolverLevelsFit(int32_t gridWidth, int32_t gridHeight, int32_t levelCount);

struct SolverShape {
    int32_t levels = 0;          // level count in use (LimitSolverLevels of the one asked for)
    bool singleGrid = false;     // too small to coarsen at all: level 0 is relaxed on its own
    bool aligned = true;         // both sizes multiples of 2^levels
    bool widthMultiple = true;   // the width is a multiple of 2^levels (two-column blocks)
    bool heightMultiple = true;  // the height is a multiple of 2^levels (two-row blocks)
    int32_t alignedWidth = 0;    // aw, ah: the largest multiples of 2^levels within the grid
    int32_t alignedHeight = 0;
    float ratioX = 2.0f;  // v, w: fine cells per coarse cell of the first unaligned coarsening
    float ratioY = 2.0f;
    float inverseX = 0.5f;  // iv, iw
    float inverseY = 0.5f;
    int32_t coarsestWidth = 0;  // o, t: the downward pass descends while the width is above o
    int32_t coarsestHeight = 0;
    int64_t zeroEntries = 0;  // solution entries cleared before the cycles (unaligned shape)
};

// Decides the shape of the hierarchy for a grid, the coarsest size the plan gave (used by the aligned shape)
// and the plan's level count.
SolverShape DecideSolverShape(int32_t gridWidth, int32_t gridHeight, int32_t coarsestWidth,
                              int32_t coarsestHeight, int32_t levelCount);

// The grids of the downward pass, level 0 first, into widths and heights (room for shape.levels + 1 each);
// returns their number. A count of 1 means no coarser grid can be built.
int32_t ListSolverGrids(const SolverShape& shape, int32_t gridWidth, int32_t gridHeight, int32_t* widths,
                        int32_t* heights);

// Squared mesh width of an lw x lh grid relative to level 0.
float SolverMeshSquared(int32_t gridWidth, int32_t gridHeight, int32_t levelWidth, int32_t levelHeight);

// Fine cells of one coarse row or column of the first unaligned coarsening: `count` cells from `first`,
// with their weights. Cells past the fine grid are left out (their weights are dropped).
struct BoxSpan {
    int32_t first = 0;
    int32_t count = 0;
    float weights[3] = {0.0f, 0.0f, 0.0f};
};
BoxSpan BoxResamplingSpan(int32_t coarseIndex, float ratio, float inverse, bool multiple, int32_t fineSize);
