// matrix_test.cpp - matrix and vector arithmetic, inversion and its failures
#include <gtest/gtest.h>

#include "dng_matrix.h"

#include <cmath>
#include <functional>

namespace {

// Fills the matrix row by row. The list is not checked against the size, so it must hold at least
// rows * cols values.
dng_matrix fromRows(uint32 rows, uint32 cols, std::initializer_list<double> v) {
    dng_matrix m(rows, cols);
    auto it = v.begin();
    for (uint32 r = 0; r < rows; ++r)
        for (uint32 c = 0; c < cols; ++c) m[r][c] = *it++;
    return m;
}

// The size checks come first because the loop indexes b with a's bounds. A failed ASSERT leaves
// only this helper, and the calling test goes on. A tolerance of 0 asks for exact equality.
void expectNear(const dng_matrix& a, const dng_matrix& b, double tol) {
    ASSERT_EQ(a.Rows(), b.Rows());
    ASSERT_EQ(a.Cols(), b.Cols());
    for (uint32 r = 0; r < a.Rows(); ++r)
        for (uint32 c = 0; c < a.Cols(); ++c) EXPECT_NEAR(a[r][c], b[r][c], tol) << "entry " << r << "," << c;
}

// Turns a thrown dng_exception into its code, and returns 0 when nothing was thrown. Other
// exception types pass through and fail the test.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const dng_exception& e) {
        return e.ErrorCode();
    }
    return 0;
}

}  // namespace

TEST(DngMatrix, EmptyIdentityAndEntries) {
    dng_matrix m;
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(m.MaxEntry(), 0.0);
    m.SetIdentity(3);
    EXPECT_TRUE(m.IsIdentity());
    EXPECT_TRUE(m.IsDiagonal());
    EXPECT_EQ(dng_matrix_3by3(), m);
    const dng_matrix a = fromRows(2, 3, {1, -7, 3, 4, 9.5, -2});
    EXPECT_EQ(a.MaxEntry(), 9.5);
    EXPECT_EQ(a.MinEntry(), -7);
    EXPECT_FALSE(a.IsDiagonal());
    // No rows is enough to count as empty, whatever the column count.
    EXPECT_TRUE(dng_matrix(0, 3).IsEmpty());
    EXPECT_EQ(errorOf([] { dng_matrix(5, 3); }), dng_error_matrix_math);
}

TEST(DngMatrix, ProductsSumsAndTranspose) {
    // Worked by hand.
    const dng_matrix a = fromRows(2, 3, {1, 2, 3, 4, 5, 6});
    const dng_matrix b = fromRows(3, 2, {7, 8, 9, 10, 11, 12});
    // The first entry is 1*7 + 2*9 + 3*11 = 58. Small whole numbers are exact in a double, so the
    // tolerance can be 0.
    expectNear(a * b, fromRows(2, 2, {58, 64, 139, 154}), 0);
    const dng_vector p = a * dng_vector_3(1, -1, 2);
    ASSERT_EQ(p.Count(), 2u);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(p[1], 11);
    expectNear(2.0 * a + a, fromRows(2, 3, {3, 6, 9, 12, 15, 18}), 0);
    expectNear(Transpose(a), fromRows(3, 2, {1, 4, 2, 5, 3, 6}), 0);
    expectNear(Diagonal(dng_vector_3(2, 3, 4)), dng_matrix_3by3(2, 3, 4), 0);

    // The shapes clash in each of these: 2 x 3 times 2 x 3, 2 x 3 plus 3 x 2, 3 x 2 times a vector
    // of three, and a 2 x 3 matrix copied into a 3 x 3.
    EXPECT_EQ(errorOf([&] { a* a; }), dng_error_matrix_math);
    EXPECT_EQ(errorOf([&] { a + b; }), dng_error_matrix_math);
    EXPECT_EQ(errorOf([&] { b* dng_vector_3(1, 2, 3); }), dng_error_matrix_math);
    EXPECT_EQ(errorOf([&] { dng_matrix_3by3 m(a); }), dng_error_matrix_math);
}

TEST(DngMatrix, InverseOfSquareMatrices) {
    // A matrix with a known inverse (det 1), one that needs pivoting, and a 4 x 4.
    const dng_matrix a = fromRows(3, 3, {2, 3, 1, 3, 3, 1, 2, 4, 1});
    expectNear(Invert(a), fromRows(3, 3, {-1, 1, 0, -1, 0, 1, 6, -2, -3}), 1e-12);
    // The zero in the top left corner can't serve as a divisor, so rows must be swapped. This is a
    // permutation matrix, whose inverse is its transpose.
    const dng_matrix pivot = fromRows(3, 3, {0, 1, 0, 0, 0, 1, 1, 0, 0});
    expectNear(Invert(pivot), Transpose(pivot), 1e-15);
    const dng_matrix four = fromRows(4, 4, {4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4});
    dng_matrix id;
    id.SetIdentity(4);
    expectNear(four * Invert(four), id, 1e-12);
    // A square matrix ignores the hint.
    expectNear(Invert(a, fromRows(3, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1})), Invert(a), 0);
}

TEST(DngMatrix, SingularAndNonFiniteMatricesFail) {
    EXPECT_EQ(errorOf([] { Invert(dng_matrix(3, 3)); }), dng_error_matrix_math);
    // The second row is twice the first, so the rank is 2 although no row is zero.
    EXPECT_EQ(errorOf([] { Invert(fromRows(3, 3, {1, 2, 3, 2, 4, 6, 0, 1, 1})); }), dng_error_matrix_math);
    EXPECT_EQ(errorOf([] { Invert(fromRows(2, 2, {NAN, 1, 0, 1})); }), dng_error_matrix_math);
    EXPECT_EQ(errorOf([] { Invert(dng_matrix()); }), dng_error_matrix_math);
}

TEST(DngMatrix, NonSquareInverses) {
    // 4 x 3 (camera of four colours): the left inverse undoes the matrix.
    const dng_matrix m = fromRows(4, 3, {1, 0.2, 0, 0.1, 1, 0.1, 0, 0.3, 1, 0.5, 0.5, 0.5});
    dng_matrix id;
    id.SetIdentity(3);
    // The order matters: m * Invert(m) would be 4 x 4 with rank 3 at most and could not be the
    // identity.
    expectNear(Invert(m) * m, id, 1e-12);
    // With a reduction hint: Invert(hint * m) * hint, so a hint that keeps the first three
    // channels inverts through those alone.
    const dng_matrix hint = fromRows(3, 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
    const dng_matrix inv = Invert(m, hint);
    expectNear(inv * m, id, 1e-12);
    // The hint's fourth column is zero, and it is the last factor of the product, so the fourth
    // column of the result is exactly zero.
    for (uint32 r = 0; r < 3; ++r) EXPECT_EQ(inv[r][3], 0.0);
    // 3 x 4: right inverse.
    const dng_matrix t = Transpose(m);
    // For a wide matrix the inverse has to stand on the right, which again gives a 3 x 3 product.
    expectNear(t * Invert(t), id, 1e-12);
}
