// cuda_texture.h - texture objects on a CUDA device: the runtime's own objects and fetches
#ifndef QUORVEX_CUDA_TEXTURE_H
#define QUORVEX_CUDA_TEXTURE_H

// In the GPU build texture objects, their descriptors and the fetches (tex1Dfetch, tex1D, tex2D,
// tex3D; device code only) are the CUDA runtime's, declared by its cuda_runtime.h for nvcc. The
// texture unit blends with 9-bit fixed-point weights where the CPU device layer uses float weights.
#include <cuda_runtime.h>

#endif  // QUORVEX_CUDA_TEXTURE_H
