// dng_color_space.cpp - RGB colour spaces built from their primaries and white
#include "dng_color_space.h"

// Builds RGB spaces from primaries and a white point. Each constructor passes the result of
// MatrixFromPrimaries to SetMatrixToPCS, which stores the matrix to the connection space together
// with its inverse. The base class defaults to a linear curve and no ICC profile; the spaces here
// override the curve, and Get() shares one const instance of each.
dng_color_space::dng_color_space() = default;
dng_color_space::~dng_color_space() = default;

const dng_1d_function& dng_color_space::GammaFunction() const { return dng_1d_identity::Get(); }

bool dng_color_space::ICCProfile(uint32& size, const uint8*& data) const {
    size = 0;
    data = nullptr;
    return false;
}

// Rescales the rows so that RGB (1, 1, 1) lands on the connection-space white, removing leftover
// rounding. Each row sum must be non-zero, and the matrix must be invertible.
void dng_color_space::SetMatrixToPCS(const dng_matrix_3by3& m) {
    const dng_vector_3 pcs = PCStoXYZ();
    dng_vector_3 ones;
    ones.SetIdentity(3);
    const dng_vector white = m * ones;
    dng_matrix_3by3 scaled(m);
    for (uint32 r = 0; r < 3; ++r) {
        const real64 s = pcs[r] / white[r];
        for (uint32 c = 0; c < 3; ++c) scaled[r][c] *= s;
    }
    fMatrixToPCS = scaled;
    fMatrixFromPCS = dng_matrix_3by3(Invert(scaled));
}

dng_matrix_3by3 dng_color_space::MatrixFromPrimaries(const dng_xy_coord& red, const dng_xy_coord& green,
                                                     const dng_xy_coord& blue, const dng_xy_coord& white) {
    // Columns: the primaries' XYZ, scaled so that RGB (1, 1, 1) is the white.
    const dng_vector_3 r = XYtoXYZ(red), g = XYtoXYZ(green), b = XYtoXYZ(blue);
    const dng_matrix_3by3 p(r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]);
    // Solves p * s = white. As each primary has Y = 1, s holds their luminance shares, about
    // 0.2126, 0.7152 and 0.0722 for sRGB.
    const dng_vector s = Invert(p) * XYtoXYZ(white);
    const dng_matrix rgbToXYZ = p * Diagonal(s);
    return dng_matrix_3by3(MapWhiteMatrix(white, PCStoXY()) * rgbToXYZ);
}

const dng_color_space& dng_space_sRGB::Get() {
    static const dng_space_sRGB space;
    return space;
}

dng_space_sRGB::dng_space_sRGB() {
    SetMatrixToPCS(MatrixFromPrimaries({0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, D65_xy_coord()));
}

const dng_1d_function& dng_space_sRGB::GammaFunction() const { return dng_function_GammaEncode_sRGB::Get(); }

const dng_color_space& dng_space_AdobeRGB::Get() {
    static const dng_space_AdobeRGB space;
    return space;
}

dng_space_AdobeRGB::dng_space_AdobeRGB() {
    SetMatrixToPCS(MatrixFromPrimaries({0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, D65_xy_coord()));
}

const dng_1d_function& dng_space_AdobeRGB::GammaFunction() const { return dng_function_GammaEncode_2_2::Get(); }

const dng_color_space& dng_space_ProPhoto::Get() {
    static const dng_space_ProPhoto space;
    return space;
}

dng_space_ProPhoto::dng_space_ProPhoto() {
    // D50 is also the connection-space white, so the adaptation step is practically the identity.
    SetMatrixToPCS(MatrixFromPrimaries({0.7347, 0.2653}, {0.1596, 0.8404}, {0.0366, 0.0001}, D50_xy_coord()));
}

const dng_1d_function& dng_space_ProPhoto::GammaFunction() const { return dng_function_GammaEncode_1_8::Get(); }
