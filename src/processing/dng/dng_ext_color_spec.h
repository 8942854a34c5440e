// dng_ext_color_spec.h - camera colour model of a three-colour camera built from its profile alone
#pragma once

#include <dng_camera_profile.h>
#include <dng_matrix.h>
#include <dng_xy_coord.h>

// Turns camera neutrals into white points, white points into camera white-balance multipliers,
// and gives the camera-to-PCS matrix for a white. One thread at a time uses an instance.
class dng_ext_color_spec {
public:
    // Fails with dng_error_bad_format for a null profile or one not valid for three colours,
    // and with dng_error_unknown ("Using stubbed profile") for a stub profile.
    explicit dng_ext_color_spec(const dng_camera_profile* profile);
    virtual ~dng_ext_color_spec();

    // XYZ-to-camera matrix for a white, blended between the two calibrations by reciprocal
    // temperature; the optional outputs get the forward, reduction and calibration matrices
    // of that white.
    dng_matrix FindXYZtoCamera(const dng_xy_coord& white, dng_matrix* forwardMatrix = nullptr,
                               dng_matrix* reductionMatrix = nullptr, dng_matrix* cameraCalibration = nullptr) const;
    // Makes `white` the current white: camera white and both PCS matrices follow it.
    void SetWhiteXY(const dng_xy_coord& white);
    // The white whose camera white matches a camera neutral (up to 30 refinements from D50).
    dng_xy_coord NeutralToXY(const dng_vector& neutral) const;
    // White of the connection space used by later SetWhiteXY calls.
    void setPCSWhiteXY(const dng_xy_coord& white) { pcsWhite = white; }

    const dng_xy_coord& WhiteXY() const { return whiteXY; }
    const dng_vector& CameraWhite() const { return cameraWhite; }
    const dng_matrix& CameraToPCS() const { return cameraToPCS; }
    const dng_matrix& PCStoCamera() const { return pcsToCamera; }

    // The calibrations as construction left them (temperature1 <= temperature2).
    real64 Temperature1() const { return temperature1; }
    real64 Temperature2() const { return temperature2; }
    const dng_matrix& ColorMatrix1() const { return colorMatrix1; }
    const dng_matrix& ColorMatrix2() const { return colorMatrix2; }
    const dng_matrix& ForwardMatrix1() const { return forwardMatrix1; }
    const dng_matrix& ForwardMatrix2() const { return forwardMatrix2; }

private:
    uint32 channels = 3;
    real64 temperature1 = 0.0;
    real64 temperature2 = 0.0;
    dng_matrix colorMatrix1, colorMatrix2;
    dng_matrix forwardMatrix1, forwardMatrix2;
    dng_matrix reductionMatrix1, reductionMatrix2;
    dng_matrix cameraCalibration1, cameraCalibration2;
    dng_matrix analogBalance;
    dng_xy_coord whiteXY;
    dng_vector cameraWhite;
    dng_matrix cameraToPCS;
    dng_matrix pcsToCamera;
    dng_xy_coord pcsWhite;
};
