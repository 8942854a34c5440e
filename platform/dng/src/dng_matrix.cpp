// dng_matrix.cpp - small real matrices and vectors: arithmetic and inversion
#include "dng_matrix.h"

#include <cmath>
#include <utility>

namespace {

// Matrix and vector constructors that take a size go through this limit before anything indexes
// the storage. The callers rely on ThrowMatrixMath not returning.
void checkSize(uint32 rows, uint32 cols) {
    if (rows > kMaxColorPlanes || cols > kMaxColorPlanes) ThrowMatrixMath("matrix larger than 4 x 4");
}

}  // namespace

dng_matrix::dng_matrix(uint32 rows, uint32 cols) {
    checkSize(rows, cols);
    // A zero in either dimension collapses to 0 x 0, so a 3 x 0 request gives the same empty
    // matrix as the default.
    if (rows == 0 || cols == 0) rows = cols = 0;
    fRows = rows;
    fCols = cols;
}

void dng_matrix::Clear() { *this = dng_matrix(); }

void dng_matrix::SetIdentity(uint32 count) {
    *this = dng_matrix(count, count);
    // Writes the diagonal alone, relying on a new matrix starting out as zeros; Diagonal() and the
    // three-value constructor do the same.
    for (uint32 i = 0; i < count; ++i) fData[i][i] = 1.0;
}

// Exact comparison without tolerance; a matrix holding a NaN is unequal even to itself.
bool dng_matrix::operator==(const dng_matrix& m) const {
    if (fRows != m.fRows || fCols != m.fCols) return false;
    for (uint32 r = 0; r < fRows; ++r)
        for (uint32 c = 0; c < fCols; ++c)
            if (fData[r][c] != m.fData[r][c]) return false;
    return true;
}

// Empty and non-square matrices are not diagonal, and so not identities either.
bool dng_matrix::IsDiagonal() const {
    if (IsEmpty() || fRows != fCols) return false;
    for (uint32 r = 0; r < fRows; ++r)
        for (uint32 c = 0; c < fCols; ++c)
            if (r != c && fData[r][c] != 0.0) return false;
    return true;
}

bool dng_matrix::IsIdentity() const {
    if (!IsDiagonal()) return false;
    for (uint32 i = 0; i < fRows; ++i)
        if (fData[i][i] != 1.0) return false;
    return true;
}

bool dng_matrix::IsFinite() const {
    for (uint32 r = 0; r < fRows; ++r)
        for (uint32 c = 0; c < fCols; ++c)
            if (!std::isfinite(fData[r][c])) return false;
    return true;
}

// Empty gives 0.0. std::fmax passes over NaN entries, so NaN comes back only if there is no other
// value; MinEntry mirrors this.
real64 dng_matrix::MaxEntry() const {
    if (IsEmpty()) return 0.0;
    real64 m = fData[0][0];
    for (uint32 r = 0; r < fRows; ++r)
        for (uint32 c = 0; c < fCols; ++c) m = std::fmax(m, fData[r][c]);
    return m;
}

real64 dng_matrix::MinEntry() const {
    if (IsEmpty()) return 0.0;
    real64 m = fData[0][0];
    for (uint32 r = 0; r < fRows; ++r)
        for (uint32 c = 0; c < fCols; ++c) m = std::fmin(m, fData[r][c]);
    return m;
}

void dng_matrix::Scale(real64 factor) {
    for (uint32 r = 0; r < fRows; ++r)
        for (uint32 c = 0; c < fCols; ++c) fData[r][c] *= factor;
}

void dng_matrix::Round(real64 factor) {
    const real64 inv = 1.0 / factor;
    for (uint32 r = 0; r < fRows; ++r)
        for (uint32 c = 0; c < fCols; ++c) fData[r][c] = std::floor(fData[r][c] * factor + 0.5) * inv;
}

// Unlike a default dng_matrix, which is empty, this one starts as the identity.
dng_matrix_3by3::dng_matrix_3by3() { SetIdentity(3); }

// Narrows a general result, such as a product, back to the fixed type; any other size throws.
dng_matrix_3by3::dng_matrix_3by3(const dng_matrix& m) : dng_matrix(m) {
    if (Rows() != 3 || Cols() != 3) ThrowMatrixMath("not a 3 x 3 matrix");
}

dng_matrix_3by3::dng_matrix_3by3(real64 a00, real64 a01, real64 a02, real64 a10, real64 a11, real64 a12, real64 a20,
                                 real64 a21, real64 a22)
    : dng_matrix(3, 3) {
    const real64 v[3][3] = {{a00, a01, a02}, {a10, a11, a12}, {a20, a21, a22}};
    for (uint32 r = 0; r < 3; ++r)
        for (uint32 c = 0; c < 3; ++c) fData[r][c] = v[r][c];
}

// Three values fill the diagonal, nine fill the whole matrix.
dng_matrix_3by3::dng_matrix_3by3(real64 a00, real64 a11, real64 a22) : dng_matrix(3, 3) {
    fData[0][0] = a00;
    fData[1][1] = a11;
    fData[2][2] = a22;
}

dng_vector::dng_vector(uint32 count) {
    checkSize(count, 1);
    fCount = count;
}

void dng_vector::Clear() { *this = dng_vector(); }

// For a vector, "identity" means all ones: multiplying a matrix by it yields the row sums.
void dng_vector::SetIdentity(uint32 count) {
    *this = dng_vector(count);
    for (uint32 i = 0; i < count; ++i) fData[i] = 1.0;
}

bool dng_vector::operator==(const dng_vector& v) const {
    if (fCount != v.fCount) return false;
    for (uint32 i = 0; i < fCount; ++i)
        if (fData[i] != v.fData[i]) return false;
    return true;
}

bool dng_vector::IsFinite() const {
    for (uint32 i = 0; i < fCount; ++i)
        if (!std::isfinite(fData[i])) return false;
    return true;
}

real64 dng_vector::MaxEntry() const {
    if (IsEmpty()) return 0.0;
    real64 m = fData[0];
    for (uint32 i = 1; i < fCount; ++i) m = std::fmax(m, fData[i]);
    return m;
}

real64 dng_vector::MinEntry() const {
    if (IsEmpty()) return 0.0;
    real64 m = fData[0];
    for (uint32 i = 1; i < fCount; ++i) m = std::fmin(m, fData[i]);
    return m;
}

void dng_vector::Scale(real64 factor) {
    for (uint32 i = 0; i < fCount; ++i) fData[i] *= factor;
}

void dng_vector::Round(real64 factor) {
    const real64 inv = 1.0 / factor;
    for (uint32 i = 0; i < fCount; ++i) fData[i] = std::floor(fData[i] * factor + 0.5) * inv;
}

dng_matrix dng_vector::AsDiagonal() const { return Diagonal(*this); }

dng_vector_3::dng_vector_3() : dng_vector(3) {}

dng_vector_3::dng_vector_3(const dng_vector& v) : dng_vector(v) {
    if (Count() != 3) ThrowMatrixMath("not a 3-vector");
}

dng_vector_3::dng_vector_3(real64 a0, real64 a1, real64 a2) : dng_vector(3) {
    fData[0] = a0;
    fData[1] = a1;
    fData[2] = a2;
}

// The inner sizes must agree: 3 x 4 times 4 x 3 gives 3 x 3. Testing a for emptiness covers b too,
// since b has as many rows as a has columns.
dng_matrix operator*(const dng_matrix& a, const dng_matrix& b) {
    if (a.Cols() != b.Rows() || a.IsEmpty()) ThrowMatrixMath("matrix product of mismatched sizes");
    dng_matrix p(a.Rows(), b.Cols());
    for (uint32 r = 0; r < a.Rows(); ++r)
        for (uint32 c = 0; c < b.Cols(); ++c) {
            real64 s = 0.0;
            for (uint32 k = 0; k < a.Cols(); ++k) s += a[r][k] * b[k][c];
            p[r][c] = s;
        }
    return p;
}

dng_vector operator*(const dng_matrix& a, const dng_vector& v) {
    if (a.Cols() != v.Count() || a.IsEmpty()) ThrowMatrixMath("matrix-vector product of mismatched sizes");
    dng_vector p(a.Rows());
    for (uint32 r = 0; r < a.Rows(); ++r) {
        real64 s = 0.0;
        for (uint32 k = 0; k < a.Cols(); ++k) s += a[r][k] * v[k];
        p[r] = s;
    }
    return p;
}

dng_matrix operator*(real64 scale, const dng_matrix& m) {
    dng_matrix p(m);
    p.Scale(scale);
    return p;
}

dng_vector operator*(real64 scale, const dng_vector& v) {
    dng_vector p(v);
    p.Scale(scale);
    return p;
}

dng_matrix operator+(const dng_matrix& a, const dng_matrix& b) {
    if (a.Rows() != b.Rows() || a.Cols() != b.Cols()) ThrowMatrixMath("matrix sum of mismatched sizes");
    dng_matrix s(a);
    for (uint32 r = 0; r < a.Rows(); ++r)
        for (uint32 c = 0; c < a.Cols(); ++c) s[r][c] += b[r][c];
    return s;
}

dng_vector operator+(const dng_vector& a, const dng_vector& b) {
    if (a.Count() != b.Count()) ThrowMatrixMath("vector sum of mismatched sizes");
    dng_vector s(a);
    for (uint32 i = 0; i < a.Count(); ++i) s[i] += b[i];
    return s;
}

dng_matrix Transpose(const dng_matrix& m) {
    dng_matrix t(m.Cols(), m.Rows());
    for (uint32 r = 0; r < m.Rows(); ++r)
        for (uint32 c = 0; c < m.Cols(); ++c) t[c][r] = m[r][c];
    return t;
}

// Multiplying by this matrix on the right scales columns, on the left rows.
dng_matrix Diagonal(const dng_vector& v) {
    dng_matrix d(v.Count(), v.Count());
    for (uint32 i = 0; i < v.Count(); ++i) d[i][i] = v[i];
    return d;
}

namespace {

// Gauss-Jordan elimination with partial pivoting.
dng_matrix invertSquare(const dng_matrix& m) {
    const uint32 n = m.Rows();
    if (n == 0 || n != m.Cols()) ThrowMatrixMath("inverse of a non-square matrix");
    if (!m.IsFinite()) ThrowMatrixMath("inverse of a non-finite matrix");

    // Holds m on the left and the identity on the right. Row operations that reduce the left half
    // to the identity turn the right half into the inverse.
    real64 a[kMaxColorPlanes][2 * kMaxColorPlanes] = {};
    real64 largest = 0.0;
    for (uint32 r = 0; r < n; ++r) {
        for (uint32 c = 0; c < n; ++c) {
            a[r][c] = m[r][c];
            largest = std::fmax(largest, std::fabs(m[r][c]));
        }
        a[r][n + r] = 1.0;
    }
    // The singularity limit follows the largest entry, so scaling a matrix does not change the
    // verdict: with a largest entry of 2, pivots up to 2e-14 are rejected.
    const real64 tiny = largest * 1e-14;
    for (uint32 col = 0; col < n; ++col) {
        // Taking the largest remaining entry in the column limits rounding error and handles a
        // zero on the diagonal, as in {{0, 1}, {1, 0}}.
        uint32 pivot = col;
        for (uint32 r = col + 1; r < n; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (!(std::fabs(a[pivot][col]) > tiny)) ThrowMatrixMath("inverse of a singular matrix");
        if (pivot != col)
            for (uint32 c = 0; c < 2 * n; ++c) std::swap(a[pivot][c], a[col][c]);
        // Saved first because the loop overwrites a[col][col]; f below is kept for the same
        // reason.
        const real64 inv = 1.0 / a[col][col];
        for (uint32 c = 0; c < 2 * n; ++c) a[col][c] *= inv;
        for (uint32 r = 0; r < n; ++r) {
            if (r == col || a[r][col] == 0.0) continue;
            const real64 f = a[r][col];
            for (uint32 c = 0; c < 2 * n; ++c) a[r][c] -= f * a[col][c];
        }
    }
    dng_matrix inv(n, n);
    for (uint32 r = 0; r < n; ++r)
        for (uint32 c = 0; c < n; ++c) inv[r][c] = a[r][n + c];
    // Pivots pass the relative limit even when all entries are minute, yet 1 / 1e-310 overflows to
    // infinity, so the result is tested as well.
    if (!inv.IsFinite()) ThrowMatrixMath("inverse of a singular matrix");
    return inv;
}

}  // namespace

// Non-square input gets a pseudo-inverse. A 4 x 3 matrix has the 3 x 3 product t * m inverted,
// giving a 3 x 4 result that undoes m when applied from the left. Throws if that inner product is
// singular.
dng_matrix Invert(const dng_matrix& m) {
    if (m.Rows() == m.Cols()) return invertSquare(m);
    const dng_matrix t = Transpose(m);
    if (m.Rows() > m.Cols()) return invertSquare(t * m) * t;  // left inverse
    return t * invertSquare(m * t);  // right inverse
}

// Lets the caller choose among the many left inverses of a matrix with more rows than columns. The
// result times m is still the identity, since the inverse of (hint * m) cancels hint * m. For a 4
// x 3 m the hint must be 3 x 4; the transpose of m as hint gives the same as Invert(m). Square
// input ignores the hint.
dng_matrix Invert(const dng_matrix& m, const dng_matrix& hint) {
    if (m.Rows() == m.Cols() || hint.IsEmpty()) return Invert(m);
    return invertSquare(hint * m) * hint;
}
