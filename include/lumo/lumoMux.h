/* lumoMux.h - the surface multiplexer: one output descriptor that shows one of several equal
 * input surfaces, switched per frame without copies */
#ifndef LUMO_MUX_H
#define LUMO_MUX_H

#include "lumoBase.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lumoMuxHandleStruct* lumoMuxHandle_t;

/* The inputs (at least one, none NULL) must share maximum width, height, pitch and format
 * (LUMO_INVALID_FORMAT otherwise) and lie in components' own memory; they must outlive the
 * mux. The output shows input 0 after Create. */
LUMO_API lumoStatus_t lumoMuxCreate(lumoMuxHandle_t* handle, lumoDeviceSurfaceBuffer_t** srcBuffers,
                                    unsigned numberOfInputs, lumoDeviceSurfaceBuffer_t** dstBuffer);
/* The output shows input `index` with the current size that input has now; an index beyond
 * the inputs: LUMO_INVALID_SIZE, the output keeps the input it showed. */
LUMO_API lumoStatus_t lumoMuxSelect(lumoMuxHandle_t handle, unsigned index);
LUMO_API lumoStatus_t lumoMuxDestroy(lumoMuxHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif
