/* lumoDataTransfer.h - records of the import, export and raw import families */
#ifndef LUMO_DATA_TRANSFER_H
#define LUMO_DATA_TRANSFER_H

#include "lumoBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per-copy export option; a NULL record means no conversion. */
typedef struct lumoExportParameters_t {
    lumoConvertType_t convert;
} lumoExportParameters_t;

#ifdef __cplusplus
}
#endif

#endif
