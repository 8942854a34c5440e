// LCPProfile.cpp - lens correction profiles: XML reading, frame filtering, blending for one shot, the cache
#include "LCPProfile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QVector>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// ---------------------------------------------------------------- models

bool LCPModelCommon::empty() const { return params[0] == 0.0f && params[1] == 0.0f && params[2] == 0.0f; }

// Overwrites this model with the weighted mean of a and b, where w is the share of a: 1 gives a, 0
// gives b. The pixel fields are not touched, so prepareParams has to follow. A focal length that
// is negative in both inputs stays negative and triggers the fallback there.
void LCPModelCommon::merge(const LCPModelCommon& a, const LCPModelCommon& b, float w) {
    const float v = 1.0f - w;
    focalLengthX = w * a.focalLengthX + v * b.focalLengthX;
    focalLengthY = w * a.focalLengthY + v * b.focalLengthY;
    centerX = w * a.centerX + v * b.centerX;
    centerY = w * a.centerY + v * b.centerY;
    scale = w * a.scale + v * b.scale;
    meanError = double(w) * a.meanError + double(v) * b.meanError;
    for (int i = 0; i < 5; ++i) params[i] = w * a.params[i] + v * b.params[i];
    // Leading terms of the series inverse of 1 + p0 x + p1 x^2 + p2 x^3 (x = r^2); the mapper
    // subtracts the third term.
    const float p0 = params[0], p1 = params[1], p2 = params[2];
    // These four values are computed for every kind of model but have meaning only when params
    // holds vignetting terms. They must be derived from the blended params, since the inverse is
    // not linear in them.
    vignetteInverse[0] = -p0;
    vignetteInverse[1] = p0 * p0 - p1;
    vignetteInverse[2] = p0 * p0 * p0 - 2.0f * p0 * p1 + p2;
    vignetteInverse[3] = p0 * p0 * p0 * p0 + p1 * p1 + 2.0f * p0 * p2 - 3.0f * p0 * p0 * p1;
}

void LCPModelCommon::print() const {
    qDebug("focLen %g/%g; imgCenter %g/%g; scale %g; err %g", double(focalLengthX), double(focalLengthY),
           double(centerX), double(centerY), double(scale), meanError);
    qDebug("xy0 %g/%g  fxy %g/%g", double(x0), double(y0), double(fx), double(fy));
    qDebug("param: %g/%g/%g/%g/%g", double(params[0]), double(params[1]), double(params[2]), double(params[3]),
           double(params[4]));
}

// Tells whether the frame can serve mode 0 (vignetting), 1 (distortion) or 2 (chromatic
// aberration). A model counts as empty when its first three parameters are 0, even if the last two
// are set. Other modes give false, which makes calcParams find no frame for them.
bool LCPPersModel::hasModeData(int mode) const {
    switch (mode) {
        case 0:
            return !vignette.empty() && !vignette.rejected;
        case 1:
            return !base.empty() && !base.rejected;
        case 2:
            // The chromatic models are usable only as a set of three, because calcParams blends
            // them from the same pair of frames.
            return !chromRedGreen.empty() && !chromRedGreen.rejected && !chromGreen.empty() && !chromGreen.rejected &&
                   !chromBlueGreen.empty() && !chromBlueGreen.rejected;
        default:
            return false;
    }
}

void LCPPersModel::print() const {
    qDebug("--- PersModel focLen %g; focDist %g; aperture %g", double(focalLength), double(focusDistance),
           double(aperture));
    qDebug("Base:");
    base.print();
    const struct {
        const char* title;
        const LCPModelCommon* model;
    } rest[] = {{"ChromRG:", &chromRedGreen},
                {"ChromG:", &chromGreen},
                {"ChromBG:", &chromBlueGreen},
                {"Vignette:", &vignette}};
    // The base model is printed even when empty; the others appear only when they carry data.
    for (const auto& r : rest) {
        if (r.model->empty()) continue;
        qDebug("%s", r.title);
        r.model->print();
    }
}

// ---------------------------------------------------------------- profile

LCPProfile::LCPProfile(const QString& fileName) {
    // Frames have to be read before they can be judged. The first pass drops gross outliers
    // whatever the profile's size; the second is stricter, averages only what the first left, and
    // runs only with at least 100 usable models.
    parseXML(fileName);
    filterBadFrames(2.0, 0);
    filterBadFrames(1.5, 100);
}

// The profile owns its frames, so pointers to them end with it.
LCPProfile::~LCPProfile() {
    for (LCPPersModel*& f : frames) {
        delete f;
        f = nullptr;
    }
}

namespace {

// True when the C library reads "1,2345" as 1.2345: the process runs under a decimal-comma locale.
bool LocaleUsesDecimalComma() {
    // Under a decimal-point locale strtod stops at the comma and gives 1, which is far from
    // 1.2345. The comparison is relative, with a tolerance of one part in 10^12.
    const double expected = 1.2345;
    const double v = std::strtod("1,2345", nullptr);
    return std::fabs(v - expected) * 1e12 <= std::min(std::fabs(v), expected);
}

// Where the properties of the element being read go.
struct ParseState {
    LCPProfile* profile = nullptr;
    bool perspective = false;  // the first PerspectiveModel or FisheyeModel was seen
    LCPPersModel* frame = nullptr;  // current frame
    LCPModelCommon* model = nullptr;  // current model
};

// Offers a property to the profile, then to the current frame, then to the current model; the
// first that knows the name takes it. Unknown names are dropped, and numbers that cannot be read
// become 0.
void SetProperty(ParseState& st, const QString& name, const QString& value) {
    LCPProfile& p = *st.profile;
    // The descriptive names are accepted only until the first lens model appears, so later frames
    // cannot overwrite them.
    if (!st.perspective) {
        if (name == QLatin1String("ProfileName")) {
            p.profileName = value;
            return;
        }
        if (name == QLatin1String("Model")) {
            p.cameraModel = value;
            return;
        }
        if (name == QLatin1String("Lens")) {
            p.lensName = value;
            return;
        }
        if (name == QLatin1String("CameraPrettyName")) {
            p.cameraPrettyName = value;
            return;
        }
        if (name == QLatin1String("LensPrettyName")) {
            p.lensPrettyName = value;
            return;
        }
        if (name == QLatin1String("CameraRawProfile")) {
            p.rawProfile = value == QLatin1String("True");
            return;
        }
    } else if (name == QLatin1String("SensorFormatFactor")) {
        p.sensorFormatFactor = value.toFloat();
        return;
    }

    // Null before the first frame and for frames beyond the last slot, whose values must not reach
    // an earlier frame.
    if (st.frame != nullptr) {
        if (name == QLatin1String("FocalLength")) {
            st.frame->focalLength = value.toFloat();
            return;
        }
        if (name == QLatin1String("FocusDistance")) {
            // The cap keeps the logarithms in calcParams finite; ln(10000) is about 9.2.
            st.frame->focusDistance = std::min(value.toFloat(), 10000.0f);
            return;
        }
        if (name == QLatin1String("ApertureValue")) {
            st.frame->aperture = value.toFloat();
            return;
        }
    }

    // Radial terms 4 and 5 share slots 3 and 4 with the two tangential terms, and vignetting terms
    // share slots 0 to 2 with the radial ones. Which meaning applies depends on the model being
    // filled; if both names of a slot occur in one model, the later value stays.
    LCPModelCommon* m = st.model;
    if (m == nullptr) return;
    if (name == QLatin1String("FocalLengthX"))
        m->focalLengthX = value.toFloat();
    else if (name == QLatin1String("FocalLengthY"))
        m->focalLengthY = value.toFloat();
    else if (name == QLatin1String("ImageXCenter"))
        m->centerX = value.toFloat();
    else if (name == QLatin1String("ImageYCenter"))
        m->centerY = value.toFloat();
    else if (name == QLatin1String("ScaleFactor"))
        m->scale = value.toFloat();
    else if (name == QLatin1String("ResidualMeanError"))
        m->meanError = value.toDouble();
    else if (name == QLatin1String("RadialDistortParam1") || name == QLatin1String("VignetteModelParam1"))
        m->params[0] = value.toFloat();
    else if (name == QLatin1String("RadialDistortParam2") || name == QLatin1String("VignetteModelParam2"))
        m->params[1] = value.toFloat();
    else if (name == QLatin1String("RadialDistortParam3") || name == QLatin1String("VignetteModelParam3"))
        m->params[2] = value.toFloat();
    else if (name == QLatin1String("RadialDistortParam4") || name == QLatin1String("TangentialDistortParam1"))
        m->params[3] = value.toFloat();
    else if (name == QLatin1String("RadialDistortParam5") || name == QLatin1String("TangentialDistortParam2"))
        m->params[4] = value.toFloat();
}

}  // namespace

// Streams through the file once, keeping the current frame and model in a ParseState. Both
// attributes and element text are passed to SetProperty. A file that cannot be opened leaves the
// object as it was.
void LCPProfile::parseXML(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning("LCP profile %s cannot be opened: %s", qPrintable(fileName), qPrintable(file.errorString()));
        return;
    }
    // Frames of an earlier read are released first, since the slots are refilled from index 0. The
    // used slots stay contiguous, and the loops elsewhere stop at the first null one.
    for (LCPPersModel*& f : frames) {
        delete f;
        f = nullptr;
    }
    frameCount = 0;
    fisheye = false;
    sensorFormatFactor = 1.0f;

    // Values written by tools under a decimal-comma locale carry commas.
    const bool decimalComma = LocaleUsesDecimalComma();

    QXmlStreamReader xml(&file);
    // Reading ends at the first XML error; the frames read until then stay.
    auto reportError = [&]() {
        if (xml.hasError())
            qWarning("LCP profile %s: XML error at line %lld, column %lld: %s; %d frames read", qPrintable(fileName),
                     static_cast<long long>(xml.lineNumber()), static_cast<long long>(xml.columnNumber()),
                     qPrintable(xml.errorString()), frameCount);
    };
    if (!xml.readNextStartElement()) {
        reportError();
        return;  // the root element is consumed unexamined
    }

    ParseState st;
    st.profile = this;
    bool listBegun = false;
    int excludedDepth = -1;  // depth of the element that opened the excluded region, -1: none
    int depth = 0;  // elements open below the root
    QString current;  // current element name
    QString text;  // trimmed character data of the current element
    // Per open element: whether its own text is a property value.
    QVector<bool> textIsValue;

    while (!xml.atEnd() && !xml.hasError()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::Characters) {
            // Character data may arrive in several tokens, hence the append. Trimming turns the
            // indentation between elements into nothing, so a pure container ends with empty text.
            if (!current.isEmpty()) text += xml.text().toString().trimmed();
            continue;
        }
        if (token == QXmlStreamReader::EndElement) {
            // The root was consumed before the loop and is not counted, so an end tag at depth 0
            // can only be its own.
            if (depth == 0) break;  // the root ends
            // One entry is pushed for each start tag below the root, so the vector's length equals
            // depth and the last entry belongs to the element that ends here.
            const bool value = textIsValue.takeLast();
            if (value && !text.isEmpty() && excludedDepth < 0) {
                // QString's number conversion expects a decimal point whatever the locale, so
                // "0,0123" has to become "0.0123" first.
                if (decimalComma) text.replace(QLatin1Char(','), QLatin1Char('.'));
                SetProperty(st, xml.name().toString(), text);
            }
            text.clear();
            // Must be compared before depth is lowered, or the region would end one level off.
            if (excludedDepth == depth) excludedDepth = -1;  // the excluded region ends with the element that opened it
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement) continue;

        ++depth;
        const QString name = xml.name().toString();  // local name: the prefix is dropped
        current = name;
        if (name == QLatin1String("CameraProfiles")) listBegun = true;
        // The alternate lens lists hold li elements of their own, which would otherwise be taken
        // for frames. An excluded element nested in another does not move the recorded depth.
        if (excludedDepth < 0 &&
            (name == QLatin1String("AlternateLensIDs") || name == QLatin1String("AlternateLensNames")))
            excludedDepth = depth;
        // Skipped elements still push an entry, which keeps textIsValue in step with depth.
        if (!listBegun || excludedDepth >= 0) {
            text.clear();
            textIsValue.append(false);
            continue;
        }
        bool ownText = true;
        if (name == QLatin1String("li")) {
            // Each li opens a frame and makes its base model the target, so distortion terms need
            // no element of their own to select them.
            if (frameCount < kMaxFrames) {
                frames[frameCount] = new LCPPersModel;
                st.frame = frames[frameCount];
                st.model = &st.frame->base;
                ++frameCount;
            } else {
                // Frames beyond the last slot and what they carry are ignored.
                st.frame = nullptr;
                st.model = nullptr;
            }
            ownText = false;
        }
        // Only marks that lens data begins; the target remains the frame's base model, and
        // attributes on this element itself are not read.
        if (name == QLatin1String("PerspectiveModel") || name == QLatin1String("FisheyeModel")) {
            st.perspective = true;
            if (name == QLatin1String("FisheyeModel")) fisheye = true;
            text.clear();
            textIsValue.append(false);
            continue;
        }
        // The chosen model stays the target until another model element or the next li replaces
        // it; end tags do not restore the base model.
        if (st.perspective && st.frame != nullptr) {
            if (name == QLatin1String("ChromaticRedGreenModel"))
                st.model = &st.frame->chromRedGreen;
            else if (name == QLatin1String("ChromaticGreenModel"))
                st.model = &st.frame->chromGreen;
            else if (name == QLatin1String("ChromaticBlueGreenModel"))
                st.model = &st.frame->chromBlueGreen;
            else if (name == QLatin1String("VignetteModel"))
                st.model = &st.frame->vignette;
        }
        // Attribute values are taken as written.
        const QXmlStreamAttributes attributes = xml.attributes();
        // Runs after the target is chosen, so attributes of a model element land in that model,
        // and those of an li in its new frame.
        for (const QXmlStreamAttribute& a : attributes) SetProperty(st, a.name().toString(), a.value().toString());
        text.clear();
        textIsValue.append(ownText);
    }
    reportError();
}

// Marks models whose mean error exceeds maxAvgDevFac times the average for their mode, and returns
// how many were marked. Nothing is deleted: hasModeData hides rejected models from later passes
// and from calcParams. With errors 1, 1, 1, 5 and factor 2 the average is 2, the limit 4, and the
// last model is rejected.
int LCPProfile::filterBadFrames(double maxAvgDevFac, int minFrames) {
    double errVig = 0, errDist = 0, errCA = 0;
    int vig = 0, dist = 0, ca = 0;
    int count = 0;
    while (count < kMaxFrames && frames[count] != nullptr) ++count;
    for (int i = 0; i < count; ++i) {
        const LCPPersModel& f = *frames[i];
        if (f.hasModeData(0)) {
            errVig += f.vignette.meanError;
            ++vig;
        }
        if (f.hasModeData(1)) {
            errDist += f.base.meanError;
            ++dist;
        }
        if (f.hasModeData(2)) {
            // The worst of the three channels stands for the set, which counts as one model.
            errCA += std::max(f.chromRedGreen.meanError, std::max(f.chromGreen.meanError, f.chromBlueGreen.meanError));
            ++ca;
        }
    }
    // Counts models per mode, not frames: 40 frames with all three kinds give 120 and pass a
    // minimum of 100.
    const int n = vig + dist + ca;
    if (n < minFrames) return 0;
    // The averages are fixed before anything is rejected, so the outcome does not depend on frame
    // order. A mode without data skips the division by 0.
    if (vig > 0) errVig /= vig;
    if (dist > 0) errDist /= dist;
    if (ca > 0) errCA /= ca;

    int rejected = 0;
    for (int i = 0; i < count; ++i) {
        LCPPersModel& f = *frames[i];
        if (f.hasModeData(0) && f.vignette.meanError > maxAvgDevFac * errVig) {
            f.vignette.rejected = true;
            ++rejected;
        }
        if (f.hasModeData(1) && f.base.meanError > maxAvgDevFac * errDist) {
            f.base.rejected = true;
            ++rejected;
        }
        if (f.hasModeData(2)) {
            const double limit = maxAvgDevFac * errCA;
            if (f.chromRedGreen.meanError > limit || f.chromGreen.meanError > limit ||
                f.chromBlueGreen.meanError > limit) {
                // One bad channel rejects the whole set, but it is counted once, in line with n.
                f.chromRedGreen.rejected = true;
                f.chromGreen.rejected = true;
                f.chromBlueGreen.rejected = true;
                ++rejected;
            }
        }
    }
    qDebug("Filtered %.1f%% frames for maxAvgDevFac %g leaving %i", n > 0 ? rejected * 100.0 / n : 0.0, maxAvgDevFac,
           n - rejected);
    return rejected;
}

namespace {

// Breaks ties between frames in calcParams. The green model alone speaks for the chromatic set
// here, unlike the maximum used in filterBadFrames.
double ModeError(const LCPPersModel& f, int mode) {
    switch (mode) {
        case 0:
            return f.vignette.meanError;
        case 1:
            return f.base.meanError;
        default:
            return f.chromGreen.meanError;
    }
}

}  // namespace

// Blends the model or models of one mode for a shot in three stages: find the nearest focal
// lengths on either side, choose at each the frame with the best distance or aperture, then merge
// the two with a weight. Mode 2 fills out1 to out3 with red, green and blue; the other modes use
// out1 only, and null outputs are skipped. Without usable frames the outputs are left untouched.
void LCPProfile::calcParams(int mode, float focalLength, float focusDistance, float aperture, LCPModelCommon* out1,
                            LCPModelCommon* out2, LCPModelCommon* out3) const {
    const float F = focalLength, D = focusDistance, A = aperture;
    const LCPPersModel* low = nullptr;
    const LCPPersModel* high = nullptr;
    for (int i = 0; i < kMaxFrames && frames[i] != nullptr; ++i) {
        const LCPPersModel* f = frames[i];
        if (!f->hasModeData(mode)) continue;
        const float fl = f->focalLength;
        // low ends as the greatest focal length not above F and high as the smallest not below it;
        // an exact match qualifies for both. When the distance is 0, ties give low the nearest and
        // high the farthest focus distance.
        if (fl <= F && (low == nullptr || fl > low->focalLength ||
                        (D == 0.0f && fl == low->focalLength && f->focusDistance < low->focusDistance)))
            low = f;
        if (fl >= F && (high == nullptr || fl < high->focalLength ||
                        (D == 0.0f && fl == high->focalLength && f->focusDistance > high->focusDistance)))
            high = f;
    }
    if (low == nullptr && high == nullptr) {
        qDebug("Error: LCP file contained no %s parameters", mode == 0 ? "vignette" : mode == 1 ? "distortion" : "CA");
        return;
    }
    // A shot outside the profile's focal range uses the one frame found at its edge. Both pointers
    // are then equal, so any weight reproduces that frame without extrapolation.
    if (low == nullptr || high == nullptr) {
        low = high = low != nullptr ? low : high;
    } else {
        // The frames at the two focal lengths nearest to the shot's distance (aperture for vignetting).
        for (int i = 0; i < kMaxFrames && frames[i] != nullptr; ++i) {
            const LCPPersModel* f = frames[i];
            if (!f->hasModeData(mode)) continue;
            const double e = ModeError(*f, mode);
            if (mode == 1 || mode == 2) {
                const float d = f->focusDistance;
                // Replacement happens only within the same focal length, so the bracket found
                // above cannot shift during this loop.
                if (f->focalLength == low->focalLength) {
                    const float dl = low->focusDistance;
                    bool take;
                    // With no distance to go by, the frame with the smallest mean error wins.
                    if (D <= 0.0f)
                        take = e < ModeError(*low, mode);
                    else
                        take = (d == D && e < ModeError(*low, mode)) || (d >= D && d < dl && dl > D) ||
                               (d <= D && (dl > D || std::fabs(std::log(D) - std::log(d)) <
                                                         std::fabs(std::log(D) - std::log(dl))));
                    // low settles on the greatest distance not above D, or on the smallest above
                    // it if there is none. Frames at 1, 3 and 10 with D = 5 give low = 3, in
                    // whatever order they are stored.
                    if (take) low = f;
                }
                if (f->focalLength == high->focalLength) {
                    const float dh = high->focusDistance;
                    bool take;
                    if (D <= 0.0f)
                        take = e < ModeError(*high, mode);
                    else
                        take = (d == D && e < ModeError(*high, mode)) || (d <= D && d > dh && dh < D) ||
                               (d >= D && (dh < D || std::fabs(std::log(D) - std::log(d)) <
                                                         std::fabs(std::log(D) - std::log(dh))));
                    // The mirror image of the rule for low: frames at 1, 3 and 10 with D = 5 give
                    // high = 10.
                    if (take) high = f;
                }
            } else {
                // Vignetting follows the same bracketing with the aperture in place of the
                // distance, and compares plain differences instead of logarithms.
                const float a = f->aperture;
                if (f->focalLength == low->focalLength) {
                    const float al = low->aperture;
                    if ((a == A && e < ModeError(*low, mode)) || (a >= A && a < al && al > A) ||
                        (a <= A && (al > A || std::fabs(A - a) < std::fabs(A - al))))
                        low = f;
                }
                if (f->focalLength == high->focalLength) {
                    const float ah = high->aperture;
                    if ((a == A && e < ModeError(*high, mode)) || (a <= A && a > ah && ah < A) ||
                        (a >= A && (ah < A || std::fabs(A - a) < std::fabs(A - ah))))
                        high = f;
                }
            }
        }
    }

    // The weight is the share of low. The even split remains when both frames have one focal
    // length and neither distance nor aperture separates them.
    float w = 0.5f;
    bool exact = false;
    if (low->focalLength < high->focalLength) {
        // Interpolates in the logarithm of the focal length: F = 35 between 24 and 70 gives ln 2 /
        // ln(70 / 24) = 0.65 for low. The branch condition keeps the divisor above 0.
        w = float((std::log(double(high->focalLength)) - std::log(double(F))) /
                  (std::log(double(high->focalLength)) - std::log(double(low->focalLength))));
    } else {
        exact = low->focalLength == F && high->focalLength == F;
    }
    if (mode == 1 || mode == 2) {
        const float dl = low->focusDistance, dh = high->focusDistance;
        // The distance counts only when it lies strictly between the two frames; this also rules
        // out a zero divisor when both distances are equal.
        if (D > 0.0f && dl < D && D < dh) {
            const float wd =
                float((std::log(double(dh)) - std::log(double(D))) / (std::log(double(dh)) - std::log(double(dl))));
            // At an exact focal length the distance alone decides; otherwise it contributes a
            // fifth. Distances 1 and 10 with D = 2 give wd = 0.70, so a focal weight of 0.65
            // becomes 0.8 * 0.65 + 0.2 * 0.70 = 0.66.
            w = exact ? wd : 0.8f * w + 0.2f * wd;
        }
    } else {
        const float al = low->aperture, ah = high->aperture;
        if (al < A && A < ah) {
            // Linear in the aperture number: A = 4 between 2.8 and 5.6 gives 1.6 / 2.8 = 0.57 for
            // low.
            const float wa = (ah - A) / (ah - al);
            w = exact ? wa : 0.5f * w + 0.5f * wa;
        }
    }

    if (mode == 0) {
        if (out1 != nullptr) out1->merge(low->vignette, high->vignette, w);
    } else if (mode == 1) {
        if (out1 != nullptr) out1->merge(low->base, high->base, w);
    } else {
        // All three channels use the same two frames and weight, so they stay consistent with one
        // another.
        if (out1 != nullptr) out1->merge(low->chromRedGreen, high->chromRedGreen, w);
        if (out2 != nullptr) out2->merge(low->chromGreen, high->chromGreen, w);
        if (out3 != nullptr) out3->merge(low->chromBlueGreen, high->chromBlueGreen, w);
    }
    qDebug("LCP mode=%i, dist: %g found frames: Fno %g-%g; FocLen %g-%g; Dist %g-%g with weight %g", mode, double(D),
           double(low->aperture), double(high->aperture), double(low->focalLength), double(high->focalLength),
           double(low->focusDistance), double(high->focusDistance), double(w));
}

void LCPProfile::print() const {
    qDebug("=== Profile %s", profileName.toUtf8().constData());
    qDebug("Frames: %i, RAW: %i; Fisheye: %i; Sensorformat: %f", frameCount, int(rawProfile), int(fisheye),
           double(sensorFormatFactor));
    for (int i = 0; i < kMaxFrames && frames[i] != nullptr; ++i) frames[i]->print();
}

// ---------------------------------------------------------------- store

LCPStore& LCPStore::getInstance() {
    // Built on the first call and destroyed at process exit, together with the profiles it holds.
    static LCPStore store;
    return store;
}

LCPStore::~LCPStore() {
    // The container holds plain pointers, so clearing it alone would not free the profiles.
    qDeleteAll(profiles);
    profiles.clear();
}

bool LCPStore::isValidLCPFileName(const QString& fileName) {
    const QFileInfo info(fileName);
    // The suffix comparison is case-sensitive: "lens.lcp" passes and "lens.LCP" does not.
    return info.exists() && info.isFile() && info.suffix() == QLatin1String("lcp");
}

// There is no built-in folder; callers get an empty string.
QString LCPStore::getDefaultCommonDirectory() { return QString(); }

// Returns the cached profile for a file name, reading it on first use. The store keeps ownership,
// so callers must not delete the result. The name is the key exactly as given, so two spellings of
// one path load two profiles.
LCPProfile* LCPStore::getProfile(const QString& fileName) {
    // The file is checked on each call, so a profile whose file has gone gives null even while it
    // is still cached.
    if (fileName.isEmpty() || !isValidLCPFileName(fileName)) return nullptr;
    auto it = profiles.constFind(fileName);
    if (it != profiles.constEnd()) return it.value();
    // A file that cannot be parsed still yields a profile, possibly without frames, and is cached
    // like any other; later calls do not read it again.
    auto* profile = new LCPProfile(fileName);
    profiles.insert(fileName, profile);
    return profile;
}
