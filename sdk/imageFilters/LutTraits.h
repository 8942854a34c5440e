// LutTraits.h - what each one-dimensional table type fixes: its record, the number and size of
// its tables, the launcher that runs it and the destination format for a source format
#pragma once

#include <cstddef>

#include "lumo/lumoBase.h"
#include "lumo/lumoLut.h"

enum class LutLauncher { Lut8, Lut16, LutTo8, Texture };

template <lumoImageFilterType_t Type>
struct LutTrait;

#define LUMO_LUT_TRAIT(TYPE, RECORD, ENTRY, TABLES, ENTRIES, LAUNCHER)        \
    template <>                                                               \
    struct LutTrait<TYPE> {                                                   \
        using Record = RECORD;                                                \
        using Entry = ENTRY;                                                  \
        static constexpr lumoImageFilterType_t type = TYPE;                   \
        static constexpr unsigned tables = TABLES;                            \
        static constexpr unsigned entries = ENTRIES;                          \
        static constexpr size_t tableBytes = size_t(ENTRIES) * sizeof(ENTRY); \
        static constexpr LutLauncher launcher = LutLauncher::LAUNCHER;        \
    };                                                                        \
    static_assert(sizeof(RECORD) == size_t(TABLES) * ENTRIES * sizeof(ENTRY), "table record layout")

LUMO_LUT_TRAIT(LUMO_LUT_8_8, lumoLut_8_t, unsigned char, 1, 256, Lut8);
LUMO_LUT_TRAIT(LUMO_LUT_8_8_COLOR, lumoLut_8_C_t, unsigned char, 3, 256, Lut8);
LUMO_LUT_TRAIT(LUMO_LUT_8_12, lumoLut_8_16_t, unsigned short, 1, 256, Lut8);
LUMO_LUT_TRAIT(LUMO_LUT_8_12_COLOR, lumoLut_8_16_C_t, unsigned short, 3, 256, Lut8);
LUMO_LUT_TRAIT(LUMO_LUT_8_16, lumoLut_8_16_t, unsigned short, 1, 256, Lut8);
LUMO_LUT_TRAIT(LUMO_LUT_8_16_COLOR, lumoLut_8_16_C_t, unsigned short, 3, 256, Lut8);
LUMO_LUT_TRAIT(LUMO_LUT_10_16, lumoLut_10_t, unsigned short, 1, 1024, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_12_8, lumoLut_12_8_t, unsigned char, 1, 4096, LutTo8);
LUMO_LUT_TRAIT(LUMO_LUT_12_8_COLOR, lumoLut_12_8_C_t, unsigned char, 3, 4096, LutTo8);
LUMO_LUT_TRAIT(LUMO_LUT_12_12, lumoLut_12_t, unsigned short, 1, 4096, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_12_12_COLOR, lumoLut_12_C_t, unsigned short, 3, 4096, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_12_16, lumoLut_12_t, unsigned short, 1, 4096, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_12_16_COLOR, lumoLut_12_C_t, unsigned short, 3, 4096, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_14_16, lumoLut_16_t, unsigned short, 1, 16384, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_16_16, lumoLut_16_t, unsigned short, 1, 16384, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_16_16_COLOR, lumoLut_16_C_t, unsigned short, 3, 16384, Lut16);
LUMO_LUT_TRAIT(LUMO_LUT_16_8, lumoLut_16_8_t, unsigned char, 1, 16384, LutTo8);
LUMO_LUT_TRAIT(LUMO_LUT_16_8_COLOR, lumoLut_16_8_C_t, unsigned char, 3, 16384, LutTo8);
LUMO_LUT_TRAIT(LUMO_LUT_16_16_FULL_RANGE, lumoLut_16_FR_t, unsigned short, 1, 65536, Texture);
LUMO_LUT_TRAIT(LUMO_LUT_16_16_FULL_RANGE_COLOR, lumoLut_16_FR_C_t, unsigned short, 3, 65536, Texture);

#undef LUMO_LUT_TRAIT

// Destination format of a table type on a source format: one-table types keep gray sources gray
// and colour sources colour; 8-bit colour is interleaved RGB8, 12 and 16 bits are planar.
constexpr lumoSurfaceFormat_t LutDestinationFormat(lumoImageFilterType_t type, lumoSurfaceFormat_t source) {
    const bool colour = source == LUMO_RGB8 || source == LUMO_RGB12_PLANAR || source == LUMO_RGB16_PLANAR;
    switch (type) {
        case LUMO_LUT_8_8:
        case LUMO_LUT_12_12:
        case LUMO_LUT_16_16:
        case LUMO_LUT_16_16_FULL_RANGE:
            return source;
        case LUMO_LUT_8_8_COLOR:
        case LUMO_LUT_12_8_COLOR:
        case LUMO_LUT_16_8_COLOR:
            return LUMO_RGB8;
        case LUMO_LUT_8_12:
            return colour ? LUMO_RGB12_PLANAR : LUMO_I12;
        case LUMO_LUT_8_12_COLOR:
        case LUMO_LUT_12_12_COLOR:
            return LUMO_RGB12_PLANAR;
        case LUMO_LUT_8_16:
        case LUMO_LUT_12_16:
            return colour ? LUMO_RGB16_PLANAR : LUMO_I16;
        case LUMO_LUT_8_16_COLOR:
        case LUMO_LUT_12_16_COLOR:
        case LUMO_LUT_16_16_COLOR:
        case LUMO_LUT_16_16_FULL_RANGE_COLOR:
            return LUMO_RGB16_PLANAR;
        case LUMO_LUT_10_16:
        case LUMO_LUT_14_16:
            return LUMO_I16;
        case LUMO_LUT_12_8:
        case LUMO_LUT_16_8:
            return colour ? LUMO_RGB8 : LUMO_I8;
        default:
            return source;
    }
}
