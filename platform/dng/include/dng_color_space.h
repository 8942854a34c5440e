// dng_color_space.h - RGB output colour spaces relative to the profile connection space (XYZ, D50)
#pragma once

#include "dng_1d_function.h"
#include "dng_xy_coord.h"

class dng_color_space {
public:
    virtual ~dng_color_space();

    // Encoding of linear values of the space (identity unless a space says otherwise).
    virtual const dng_1d_function& GammaFunction() const;
    // The space's embedded ICC profile; false (size 0, no data) when it has none.
    virtual bool ICCProfile(uint32& size, const uint8*& data) const;

    // Linear RGB to PCS XYZ, and back.
    const dng_matrix_3by3& MatrixToPCS() const { return fMatrixToPCS; }
    const dng_matrix_3by3& MatrixFromPCS() const { return fMatrixFromPCS; }

protected:
    dng_color_space();
    // Takes a linear RGB to PCS matrix, scales each row so that RGB (1, 1, 1) maps exactly to
    // the PCS white, and keeps its inverse as the matrix from the PCS.
    void SetMatrixToPCS(const dng_matrix_3by3& m);
    // Linear RGB to PCS matrix of a space given by the xy of its primaries and white: RGB to
    // XYZ under that white, then the white mapped to the PCS white (MapWhiteMatrix).
    static dng_matrix_3by3 MatrixFromPrimaries(const dng_xy_coord& red, const dng_xy_coord& green,
                                               const dng_xy_coord& blue, const dng_xy_coord& white);

    dng_matrix_3by3 fMatrixToPCS;
    dng_matrix_3by3 fMatrixFromPCS;
};

// sRGB (IEC 61966-2-1): BT.709 primaries, D65 white, sRGB encoding.
class dng_space_sRGB : public dng_color_space {
public:
    static const dng_color_space& Get();
    const dng_1d_function& GammaFunction() const override;

protected:
    dng_space_sRGB();
};

// Adobe RGB (1998): primaries (0.64, 0.33), (0.21, 0.71), (0.15, 0.06), D65 white, gamma 2.2.
class dng_space_AdobeRGB : public dng_color_space {
public:
    static const dng_color_space& Get();
    const dng_1d_function& GammaFunction() const override;

protected:
    dng_space_AdobeRGB();
};

// ProPhoto RGB (ROMM): primaries (0.7347, 0.2653), (0.1596, 0.8404), (0.0366, 0.0001), D50
// white, gamma 1.8.
class dng_space_ProPhoto : public dng_color_space {
public:
    static const dng_color_space& Get();
    const dng_1d_function& GammaFunction() const override;

protected:
    dng_space_ProPhoto();
};
