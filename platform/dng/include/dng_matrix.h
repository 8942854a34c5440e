// dng_matrix.h - small real matrices and vectors (up to 4 x 4) for colour transforms
#pragma once

#include "dng_types.h"

class dng_vector;

// A rows x cols matrix of reals; empty (0 x 0) by default. Sizes above kMaxColorPlanes fail.
class dng_matrix {
public:
    dng_matrix() = default;
    dng_matrix(uint32 rows, uint32 cols);  // all entries 0

    uint32 Rows() const { return fRows; }
    uint32 Cols() const { return fCols; }
    real64* operator[](uint32 row) { return fData[row]; }
    const real64* operator[](uint32 row) const { return fData[row]; }

    bool IsEmpty() const { return fRows == 0 || fCols == 0; }
    bool NotEmpty() const { return !IsEmpty(); }
    void Clear();
    // count x count identity.
    void SetIdentity(uint32 count);

    bool operator==(const dng_matrix& m) const;
    bool operator!=(const dng_matrix& m) const { return !(*this == m); }
    bool IsDiagonal() const;
    bool IsIdentity() const;
    // Every entry finite (true for an empty matrix).
    bool IsFinite() const;

    // Largest and smallest entry; 0 for an empty matrix.
    real64 MaxEntry() const;
    real64 MinEntry() const;
    void Scale(real64 factor);
    // Each entry rounded to a multiple of 1 / factor.
    void Round(real64 factor);

protected:
    uint32 fRows = 0;
    uint32 fCols = 0;
    real64 fData[kMaxColorPlanes][kMaxColorPlanes] = {};
};

class dng_matrix_3by3 : public dng_matrix {
public:
    dng_matrix_3by3();  // identity
    // A 3 x 3 matrix; any other size fails with dng_error_matrix_math.
    explicit dng_matrix_3by3(const dng_matrix& m);
    dng_matrix_3by3(real64 a00, real64 a01, real64 a02, real64 a10, real64 a11, real64 a12, real64 a20, real64 a21,
                    real64 a22);
    // Diagonal matrix.
    dng_matrix_3by3(real64 a00, real64 a11, real64 a22);
};

// A vector of up to kMaxColorPlanes reals; empty by default.
class dng_vector {
public:
    dng_vector() = default;
    explicit dng_vector(uint32 count);  // all entries 0

    uint32 Count() const { return fCount; }
    real64& operator[](uint32 index) { return fData[index]; }
    const real64& operator[](uint32 index) const { return fData[index]; }

    bool IsEmpty() const { return fCount == 0; }
    bool NotEmpty() const { return !IsEmpty(); }
    void Clear();
    // count entries of 1.
    void SetIdentity(uint32 count);

    bool operator==(const dng_vector& v) const;
    bool operator!=(const dng_vector& v) const { return !(*this == v); }
    bool IsFinite() const;

    // Largest and smallest entry; 0 for an empty vector.
    real64 MaxEntry() const;
    real64 MinEntry() const;
    void Scale(real64 factor);
    void Round(real64 factor);

    // The square matrix with this vector on its diagonal.
    dng_matrix AsDiagonal() const;

protected:
    uint32 fCount = 0;
    real64 fData[kMaxColorPlanes] = {};
};

class dng_vector_3 : public dng_vector {
public:
    dng_vector_3();  // zeros
    // A vector of three entries; any other count fails with dng_error_matrix_math.
    explicit dng_vector_3(const dng_vector& v);
    dng_vector_3(real64 a0, real64 a1, real64 a2);
};

// Products and sums fail with dng_error_matrix_math on mismatched sizes.
dng_matrix operator*(const dng_matrix& a, const dng_matrix& b);
dng_vector operator*(const dng_matrix& a, const dng_vector& v);
dng_matrix operator*(real64 scale, const dng_matrix& m);
dng_vector operator*(real64 scale, const dng_vector& v);
dng_matrix operator+(const dng_matrix& a, const dng_matrix& b);
dng_vector operator+(const dng_vector& a, const dng_vector& b);

dng_matrix Transpose(const dng_matrix& m);
// The square matrix with v on its diagonal.
dng_matrix Diagonal(const dng_vector& v);

// Inverse of a square matrix; a singular or non-finite matrix fails with
// dng_error_matrix_math. A non-square matrix gets its pseudo-inverse.
dng_matrix Invert(const dng_matrix& m);
// As above; for a non-square matrix a non-empty hint (a reduction from m's rows to its
// columns) chooses the inverse: Invert(hint * m) * hint. A square matrix ignores the hint.
dng_matrix Invert(const dng_matrix& m, const dng_matrix& hint);
