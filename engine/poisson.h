// Multigrid Poisson solver: re-integrates the attenuated gradient field.
#pragma once

#include "engine/engine_types.h"

// Solves laplacian(u) = rhs with zero-flux borders by four fixed V-cycles and writes exp(u) of the first
// width x height entries into rhs. scratch holds gridWidth x gridHeight floats; solution and rhs hold
// totalEntries floats. Returns gridWidth; -1 when the sizes do not fit those buffers, -4 when the level-size
// tables cannot be allocated. A level count the grid cannot use is limited (see LimitSolverLevels). The
// progress, when given, is told the cycles done between cycles; a stop leaves the buffers part-way.
int32_t SolvePoisson(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight,
                     int32_t coarsestWidth, int32_t coarsestHeight, int32_t totalEntries, int32_t levelCount,
                     float* scratch, float* solution, float* rhs, const StageProgress* progress = nullptr);

// Red-black Gauss-Seidel sweeps on the level of the given size stored at `offset` in both buffers.
void RelaxRedBlack(int32_t levelWidth, int32_t levelHeight, float h2, int32_t sweeps, int32_t offset,
                   float* solution, float* rhs);
