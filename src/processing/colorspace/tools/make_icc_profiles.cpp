// make_icc_profiles.cpp - writes IccProfiles.cpp: the embedded ICC profiles of the Rec. 709, Rec. 2020 and ACES2065-1 spaces, built with Little CMS 2
//
//   make_icc_profiles > src/processing/colorspace/IccProfiles.cpp
#include <lcms2.h>

#include <cstdio>
#include <vector>

namespace {

void setText(cmsHPROFILE p, cmsTagSignature tag, const char* text) {
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", text);
    cmsWriteTag(p, tag, mlu);
    cmsMLUfree(mlu);
}

// A display-class RGB matrix-shaper: primaries and white as xy, one curve for all channels.
std::vector<unsigned char> build(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve,
                                 double version, const char* description, bool manufacturer) {
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsSetProfileVersion(p, version);
    cmsSetDeviceClass(p, cmsSigDisplayClass);
    cmsSetHeaderRenderingIntent(p, INTENT_PERCEPTUAL);
    setText(p, cmsSigProfileDescriptionTag, description);
    setText(p, cmsSigCopyrightTag, "No copyright, use freely");
    if (manufacturer) setText(p, cmsSigDeviceMfgDescTag, "quorvex");
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<unsigned char> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    return bytes;
}

void print(const char* name, const std::vector<unsigned char>& bytes) {
    std::printf("\nconst uint32 %sSize = %zu;\nconst uint8 %s[%zu] = {", name, bytes.size(), name, bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) std::printf("%s0x%02x,", i % 16 == 0 ? "\n    " : " ", bytes[i]);
    std::printf("\n};\n");
}

}  // namespace

int main() {
    // ICC parametric function 3 (lcms2's type 4): Y = (aX + b)^g for X >= d, Y = cX below: the
    // decoding of the BT.709 curve.
    const double bt709[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
    cmsToneCurve* video = cmsBuildParametricToneCurve(nullptr, 4, bt709);
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    const cmsCIExyY d65 = {0.3127, 0.3290, 1.0}, aces = {0.32168, 0.33767, 1.0};
    const cmsCIExyYTRIPLE rec709 = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
    const cmsCIExyYTRIPLE rec2020 = {{0.708, 0.292, 1.0}, {0.170, 0.797, 1.0}, {0.131, 0.046, 1.0}};
    const cmsCIExyYTRIPLE ap0 = {{0.7347, 0.2653, 1.0}, {0.0, 1.0, 1.0}, {0.0001, -0.0770, 1.0}};

    std::printf(
        "// IccProfiles.cpp - the embedded ICC profiles of the Rec. 709, Rec. 2020 and ACES2065-1 spaces "
        "(written by tools/make_icc_profiles)\n#include \"IccProfiles.h\"\n\nnamespace icc {\n");
    print("kRec709", build(d65, rec709, video, 4.3, "Rec. ITU-R BT.709-6", true));
    print("kRec2020", build(d65, rec2020, video, 4.3, "Rec. ITU-R BT.2020-2", true));
    print("kAces2065", build(aces, ap0, linear, 2.1, "ACES2065-1", false));
    std::printf("\n}  // namespace icc\n");
    cmsFreeToneCurve(video);
    cmsFreeToneCurve(linear);
    return 0;
}
