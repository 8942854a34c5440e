/* lumoLut.h - lookup-table records: one-dimensional tables (one, or R, G, B) and 3D table descriptions */
#ifndef LUMO_LUT_H
#define LUMO_LUT_H

#include "lumoBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry i of a table is the output for table index i. Colour records hold R, G, B one after another. */
typedef struct lumoLut_8_t {
    unsigned char lut[256];
} lumoLut_8_t;
typedef struct lumoLut_8_C_t {
    unsigned char lutR[256];
    unsigned char lutG[256];
    unsigned char lutB[256];
} lumoLut_8_C_t;
typedef struct lumoLut_8_16_t {
    unsigned short lut[256];
} lumoLut_8_16_t;
typedef struct lumoLut_8_16_C_t {
    unsigned short lutR[256];
    unsigned short lutG[256];
    unsigned short lutB[256];
} lumoLut_8_16_C_t;
typedef struct lumoLut_10_t {
    unsigned short lut[1024];
} lumoLut_10_t;
typedef struct lumoLut_12_8_t {
    unsigned char lut[4096];
} lumoLut_12_8_t;
typedef struct lumoLut_12_8_C_t {
    unsigned char lutR[4096];
    unsigned char lutG[4096];
    unsigned char lutB[4096];
} lumoLut_12_8_C_t;
typedef struct lumoLut_12_t {
    unsigned short lut[4096];
} lumoLut_12_t;
typedef struct lumoLut_12_C_t {
    unsigned short lutR[4096];
    unsigned short lutG[4096];
    unsigned short lutB[4096];
} lumoLut_12_C_t;
typedef struct lumoLut_16_t {
    unsigned short lut[16384];
} lumoLut_16_t;
typedef struct lumoLut_16_C_t {
    unsigned short lutR[16384];
    unsigned short lutG[16384];
    unsigned short lutB[16384];
} lumoLut_16_C_t;
typedef struct lumoLut_16_FR_t {
    unsigned short lut[65536];
} lumoLut_16_FR_t;
typedef struct lumoLut_16_FR_C_t {
    unsigned short lutR[65536];
    unsigned short lutG[65536];
    unsigned short lutB[65536];
} lumoLut_16_FR_C_t;
typedef struct lumoLut_16_8_t {
    unsigned char lut[16384];
} lumoLut_16_8_t;
typedef struct lumoLut_16_8_C_t {
    unsigned char lutR[16384];
    unsigned char lutG[16384];
    unsigned char lutB[16384];
} lumoLut_16_8_C_t;

/* Per-colour tables of a Bayer mosaic (types 8, 10, 17, 19 and 24, 27): the R, G (both green
 * sites) and B tables, then the mosaic's pattern. */
typedef struct lumoLut_8_16_Bayer_t {
    unsigned short lutR[256];
    unsigned short lutG[256];
    unsigned short lutB[256];
    lumoBayerPattern_t bayerPattern;
} lumoLut_8_16_Bayer_t;
typedef struct lumoLut_10_Bayer_t {
    unsigned short lutR[1024];
    unsigned short lutG[1024];
    unsigned short lutB[1024];
    lumoBayerPattern_t bayerPattern;
} lumoLut_10_Bayer_t;
typedef struct lumoLut_12_Bayer_t {
    unsigned short lutR[4096];
    unsigned short lutG[4096];
    unsigned short lutB[4096];
    lumoBayerPattern_t bayerPattern;
} lumoLut_12_Bayer_t;
typedef struct lumoLut_16_Bayer_t {
    unsigned short lutR[16384];
    unsigned short lutG[16384];
    unsigned short lutB[16384];
    lumoBayerPattern_t bayerPattern;
} lumoLut_16_Bayer_t;
typedef struct lumoLut_16_FR_Bayer_t {
    unsigned short lutR[65536];
    unsigned short lutG[65536];
    unsigned short lutB[65536];
    lumoBayerPattern_t bayerPattern;
} lumoLut_16_FR_Bayer_t;

/* HSV 3D table (filter type 28): node counts, the operation of each table, host tables. */
typedef struct lumoHsvLut3D_t {
    unsigned int dimH;
    unsigned int dimS;
    unsigned int dimV;
    lumoColorSaturationOperationType_t operationH;
    lumoColorSaturationOperationType_t operationS;
    lumoColorSaturationOperationType_t operationV;
    float* lutH;
    float* lutS;
    float* lutV;
} lumoHsvLut3D_t;

/* RGB 3D table (filter type 29): size1D nodes on each axis. */
typedef struct lumoRGBLut_3D_t {
    float* lutR;
    float* lutG;
    float* lutB;
    unsigned int size1D;
} lumoRGBLut_3D_t;

#ifdef __cplusplus
}
#endif

#endif
