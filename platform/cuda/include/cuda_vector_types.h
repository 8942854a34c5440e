// cuda_vector_types.h - CUDA's small vector types (with their alignment), make_* helpers and dim3
#ifndef QUORVEX_CUDA_VECTOR_TYPES_H
#define QUORVEX_CUDA_VECTOR_TYPES_H

#ifdef __cplusplus
// In C++ an inline function may be defined in many translation units, which lets the make_*
// helpers below live in a header. The macro is undefined again at the end of the header so that it
// does not leak to includers.
#define CUDACPU_VEC_INLINE inline
#else
// Plain inline in C provides no external definition, so a call that is not inlined could fail to
// link. With static, each translation unit gets its own copy.
#define CUDACPU_VEC_INLINE static inline
#endif

// On a struct, aligned() can raise the alignment but not lower it, so 1 only states what a single
// byte has anyway. The attribute changes the layout where its value exceeds the fields' own
// alignment, as in char2.
struct __attribute__((aligned(1))) char1 {
    signed char x;
};
// C keeps struct tags in a separate namespace, so the typedef is what allows the bare name there;
// C++ accepts it as a harmless repetition.
typedef struct char1 char1;
struct __attribute__((aligned(1))) uchar1 {
    unsigned char x;
};
typedef struct uchar1 uchar1;
// The fields alone would need an alignment of 1. With 2, a char2 that follows a single char in
// another struct starts at offset 2, not 1.
struct __attribute__((aligned(2))) char2 {
    signed char x;
    signed char y;
};
typedef struct char2 char2;
struct __attribute__((aligned(2))) uchar2 {
    unsigned char x;
    unsigned char y;
};
typedef struct uchar2 uchar2;
// Three-component types keep the alignment of their element, so there is no tail padding: sizeof
// is 3 and array elements lie 3 bytes apart. Raising it to 4 would grow the type to 4 bytes and
// break code that steps through packed triples.
struct __attribute__((aligned(1))) char3 {
    signed char x;
    signed char y;
    signed char z;
};
typedef struct char3 char3;
struct __attribute__((aligned(1))) uchar3 {
    unsigned char x;
    unsigned char y;
    unsigned char z;
};
typedef struct uchar3 uchar3;
struct __attribute__((aligned(4))) char4 {
    signed char x;
    signed char y;
    signed char z;
    signed char w;
};
typedef struct char4 char4;
struct __attribute__((aligned(4))) uchar4 {
    unsigned char x;
    unsigned char y;
    unsigned char z;
    unsigned char w;
};
typedef struct uchar4 uchar4;
struct __attribute__((aligned(2))) short1 {
    short x;
};
typedef struct short1 short1;
struct __attribute__((aligned(2))) ushort1 {
    unsigned short x;
};
typedef struct ushort1 ushort1;
struct __attribute__((aligned(4))) short2 {
    short x;
    short y;
};
typedef struct short2 short2;
struct __attribute__((aligned(4))) ushort2 {
    unsigned short x;
    unsigned short y;
};
typedef struct ushort2 ushort2;
// Same rule as char3: 6 bytes with alignment 2, not rounded up to the 8 bytes of short4.
struct __attribute__((aligned(2))) short3 {
    short x;
    short y;
    short z;
};
typedef struct short3 short3;
struct __attribute__((aligned(2))) ushort3 {
    unsigned short x;
    unsigned short y;
    unsigned short z;
};
typedef struct ushort3 ushort3;
struct __attribute__((aligned(8))) short4 {
    short x;
    short y;
    short z;
    short w;
};
typedef struct short4 short4;
struct __attribute__((aligned(8))) ushort4 {
    unsigned short x;
    unsigned short y;
    unsigned short z;
    unsigned short w;
};
typedef struct ushort4 ushort4;
struct __attribute__((aligned(4))) int1 {
    int x;
};
typedef struct int1 int1;
struct __attribute__((aligned(4))) uint1 {
    unsigned int x;
};
typedef struct uint1 uint1;
// Alignment 8 exceeds the 4 of an int. A struct holding an int followed by an int2 therefore gets
// 4 bytes of padding and occupies 16 bytes, and host code that shares such a struct must expect
// it.
struct __attribute__((aligned(8))) int2 {
    int x;
    int y;
};
typedef struct int2 int2;
struct __attribute__((aligned(8))) uint2 {
    unsigned int x;
    unsigned int y;
};
typedef struct uint2 uint2;
// 12 bytes with alignment 4, so an int3 array cannot be reinterpreted as an int4 array, whose
// elements lie 16 bytes apart.
struct __attribute__((aligned(4))) int3 {
    int x;
    int y;
    int z;
};
typedef struct int3 int3;
struct __attribute__((aligned(4))) uint3 {
    unsigned int x;
    unsigned int y;
    unsigned int z;
};
typedef struct uint3 uint3;
// The compiler may rely on the 16-byte alignment, for example by using aligned vector loads. A
// buffer cast to int4* must therefore start at a multiple of 16.
struct __attribute__((aligned(16))) int4 {
    int x;
    int y;
    int z;
    int w;
};
typedef struct int4 int4;
struct __attribute__((aligned(16))) uint4 {
    unsigned int x;
    unsigned int y;
    unsigned int z;
    unsigned int w;
};
typedef struct uint4 uint4;
struct __attribute__((aligned(4))) float1 {
    float x;
};
typedef struct float1 float1;
struct __attribute__((aligned(8))) float2 {
    float x;
    float y;
};
typedef struct float2 float2;
// Element 2 of a float3 array starts at byte 24, while in a float4 array it starts at byte 32.
struct __attribute__((aligned(4))) float3 {
    float x;
    float y;
    float z;
};
typedef struct float3 float3;
struct __attribute__((aligned(16))) float4 {
    float x;
    float y;
    float z;
    float w;
};
typedef struct float4 float4;

// The helpers fill a local by field name and return it by value, a form that compiles the same way
// as C and as C++.
CUDACPU_VEC_INLINE struct char1 make_char1(signed char x) {
    struct char1 r;
    r.x = x;
    return r;
}
// Arguments are converted before the body runs, and for unsigned types this wraps: 300 is stored
// as 44 and -1 as 255.
CUDACPU_VEC_INLINE struct uchar1 make_uchar1(unsigned char x) {
    struct uchar1 r;
    r.x = x;
    return r;
}
CUDACPU_VEC_INLINE struct char2 make_char2(signed char x, signed char y) {
    struct char2 r;
    r.x = x;
    r.y = y;
    return r;
}
CUDACPU_VEC_INLINE struct uchar2 make_uchar2(unsigned char x, unsigned char y) {
    struct uchar2 r;
    r.x = x;
    r.y = y;
    return r;
}
CUDACPU_VEC_INLINE struct char3 make_char3(signed char x, signed char y, signed char z) {
    struct char3 r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}
CUDACPU_VEC_INLINE struct uchar3 make_uchar3(unsigned char x, unsigned char y, unsigned char z) {
    struct uchar3 r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}
CUDACPU_VEC_INLINE struct char4 make_char4(signed char x, signed char y, signed char z, signed char w) {
    struct char4 r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
}
CUDACPU_VEC_INLINE struct uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) {
    struct uchar4 r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
}
CUDACPU_VEC_INLINE struct short1 make_short1(short x) {
    struct short1 r;
    r.x = x;
    return r;
}
// Wraps modulo 65536, so 65537 is stored as 1.
CUDACPU_VEC_INLINE struct ushort1 make_ushort1(unsigned short x) {
    struct ushort1 r;
    r.x = x;
    return r;
}
CUDACPU_VEC_INLINE struct short2 make_short2(short x, short y) {
    struct short2 r;
    r.x = x;
    r.y = y;
    return r;
}
CUDACPU_VEC_INLINE struct ushort2 make_ushort2(unsigned short x, unsigned short y) {
    struct ushort2 r;
    r.x = x;
    r.y = y;
    return r;
}
CUDACPU_VEC_INLINE struct short3 make_short3(short x, short y, short z) {
    struct short3 r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}
CUDACPU_VEC_INLINE struct ushort3 make_ushort3(unsigned short x, unsigned short y, unsigned short z) {
    struct ushort3 r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}
CUDACPU_VEC_INLINE struct short4 make_short4(short x, short y, short z, short w) {
    struct short4 r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
}
CUDACPU_VEC_INLINE struct ushort4 make_ushort4(unsigned short x, unsigned short y, unsigned short z, unsigned short w) {
    struct ushort4 r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
}
CUDACPU_VEC_INLINE struct int1 make_int1(int x) {
    struct int1 r;
    r.x = x;
    return r;
}
// A negative int argument wraps as well: -1 becomes 4294967295.
CUDACPU_VEC_INLINE struct uint1 make_uint1(unsigned int x) {
    struct uint1 r;
    r.x = x;
    return r;
}
CUDACPU_VEC_INLINE struct int2 make_int2(int x, int y) {
    struct int2 r;
    r.x = x;
    r.y = y;
    return r;
}
CUDACPU_VEC_INLINE struct uint2 make_uint2(unsigned int x, unsigned int y) {
    struct uint2 r;
    r.x = x;
    r.y = y;
    return r;
}
CUDACPU_VEC_INLINE struct int3 make_int3(int x, int y, int z) {
    struct int3 r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}
CUDACPU_VEC_INLINE struct uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) {
    struct uint3 r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}
CUDACPU_VEC_INLINE struct int4 make_int4(int x, int y, int z, int w) {
    struct int4 r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
}
CUDACPU_VEC_INLINE struct uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) {
    struct uint4 r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
}
// An int argument beyond 24 significant bits is rounded: 16777217 is stored as 16777216.
CUDACPU_VEC_INLINE struct float1 make_float1(float x) {
    struct float1 r;
    r.x = x;
    return r;
}
CUDACPU_VEC_INLINE struct float2 make_float2(float x, float y) {
    struct float2 r;
    r.x = x;
    r.y = y;
    return r;
}
CUDACPU_VEC_INLINE struct float3 make_float3(float x, float y, float z) {
    struct float3 r;
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}
CUDACPU_VEC_INLINE struct float4 make_float4(float x, float y, float z, float w) {
    struct float4 r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.w = w;
    return r;
}

#ifdef __cplusplus
// Grid and block sizes; every unspecified dimension is 1.
struct dim3 {
    // The same three fields as uint3, so size (12) and alignment (4) agree, but the conversions
    // below still copy field by field.
    unsigned int x, y, z;
    // Not explicit, so a plain integer converts where a dim3 is expected: 5 becomes (5, 1, 1).
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    // The default of 1 applies to omitted arguments only; a zero component in v is copied as zero.
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    // The braces fill uint3 in declaration order, so its fields must stay in the order x, y, z.
    constexpr operator uint3() const { return uint3{x, y, z}; }
};
#else
// C has no default arguments, so here the caller must set all three fields, including those meant
// to be 1.
typedef struct dim3 {
    unsigned int x, y, z;
} dim3;
#endif

#undef CUDACPU_VEC_INLINE
#endif  // QUORVEX_CUDA_VECTOR_TYPES_H
