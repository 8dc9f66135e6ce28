/*
 * Checks cameraToLinearProPhoto(), which turns a DNG colour calibration into a 3 x 3 matrix from
 * camera values to linear ProPhoto RGB, or into an empty result if the calibration is unusable.
 * Small helpers build calibrations with one or two colour matrices and a given white, and the data
 * functions combine them into rows. The checks rest on three ideas: the camera's neutral must land
 * on (1, 1, 1), matching matrices must cancel to the identity, and a blend must equal the single
 * calibration it reduces to.
 */
#include "dngcolor.h"

#include <QtTest>

// Lets addColumn() and QFETCH() carry the type in test data. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(DngColorCalibration)

namespace {

const cv::Matx33d xyzToProPhoto(1.3459433, -0.2556075, -0.0511118, -0.5445989, 1.5081673, 0.0205351,
                                0.0, 0.0, 1.2118128);
// the XYZ-to-camera matrix of a real sensor (Canon EOS 30D, D65)
const cv::Matx33d canonColorMatrix(0.6257, -0.0303, -0.1000, -0.7880, 1.5621, 0.2396, -0.1714, 0.1904, 0.7046);
// a made-up matrix for the same sensor under standard light A
const cv::Matx33d tungstenColorMatrix(0.7000, -0.1000, -0.0500, -0.7000, 1.5000, 0.2000, -0.2000, 0.2500, 0.6500);
const cv::Vec2d d65(0.31271, 0.32902), illuminantA(0.44757, 0.40745);

DngColorCalibration twoCalibrations()
{
    DngColorCalibration calibration;
    calibration.colorMatrix = tungstenColorMatrix;
    calibration.illuminant1 = 17; // standard light A, 2856 K
    calibration.colorMatrix2 = canonColorMatrix;
    calibration.illuminant2 = 21; // D65, 6504 K
    return calibration;
}

DngColorCalibration oneCalibration(const cv::Matx33d &colorMatrix)
{
    DngColorCalibration calibration;
    calibration.colorMatrix = colorMatrix;
    return calibration;
}

DngColorCalibration shotUnder(DngColorCalibration calibration, const cv::Vec2d &whiteXY)
{
    calibration.asShotWhiteXY = whiteXY;
    return calibration;
}

cv::Vec3d xyzOf(const cv::Vec2d &xy)
{
    return cv::Vec3d(xy[0] / xy[1], 1.0, (1.0 - xy[0] - xy[1]) / xy[1]);
}

double maxDifference(const cv::Vec3d &a, const cv::Vec3d &b)
{
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

} // namespace

class TestDngColor : public QObject
{
    Q_OBJECT

private slots:
    void neutralBecomesWhite_data();
    void neutralBecomesWhite();
    void proPhotoCameraIsIdentity();
    void forwardMatrixKeepsItsColours();
    void twoCalibrationsBlendByTemperature_data();
    void twoCalibrationsBlendByTemperature();
    void unusableCalibrations_data();
    void unusableCalibrations();
};

void TestDngColor::neutralBecomesWhite_data()
{
    QTest::addColumn<DngColorCalibration>("calibration");
    QTest::addColumn<cv::Vec3d>("neutral");

    DngColorCalibration canon;
    canon.colorMatrix = canonColorMatrix;
    canon.asShotNeutral = cv::Vec3d(1024.0 / 2226, 1.0, 1024.0 / 1485);
    QTest::newRow("as-shot neutral of a real camera") << canon << *canon.asShotNeutral;

    DngColorCalibration balanced = canon;
    balanced.analogBalance = cv::Vec3d(1.2, 1.0, 0.9);
    balanced.asShotNeutral = cv::Vec3d(0.55, 1.0, 0.62);
    QTest::newRow("with analog balance") << balanced << *balanced.asShotNeutral;

    DngColorCalibration whiteXY;
    whiteXY.colorMatrix = canonColorMatrix;
    whiteXY.asShotWhiteXY = cv::Vec2d(0.3127, 0.3290); // D65
    // Hides the xy constant of the same name: this one holds XYZ, about (0.950, 1, 1.089).
    // Multiplied by the colour matrix it gives the camera's response to that white, which serves
    // as the neutral to test.
    const cv::Vec3d d65(0.3127 / 0.3290, 1.0, (1 - 0.3127 - 0.3290) / 0.3290);
    QTest::newRow("white given as xy") << whiteXY << cv::Vec3d(canonColorMatrix * d65);

    DngColorCalibration between = twoCalibrations();
    between.asShotNeutral = cv::Vec3d(0.62, 1.0, 0.55); // a white near 4000 K
    QTest::newRow("two calibrations blended") << between << *between.asShotNeutral;

    DngColorCalibration forward;
    forward.colorMatrix = canonColorMatrix;
    forward.forwardMatrix = xyzToProPhoto.inv();
    forward.asShotNeutral = cv::Vec3d(0.5, 1.0, 0.8);
    QTest::newRow("forward matrix") << forward << *forward.asShotNeutral;
}

void TestDngColor::neutralBecomesWhite()
{
    QFETCH(DngColorCalibration, calibration);
    QFETCH(cv::Vec3d, neutral);
    const std::optional<cv::Matx33d> transform = calibration.cameraToLinearProPhoto();
    QVERIFY(transform);
    // The transform is expected to give full white when the neutral's largest channel is 1. The
    // row with the white given as xy needs this scaling: its neutral is about (0.455, 1.074,
    // 0.795) and becomes (0.424, 1, 0.740).
    const double brightest = std::max({neutral[0], neutral[1], neutral[2]});
    const cv::Vec3d white = *transform * (neutral / brightest);
    QVERIFY2(maxDifference(white, cv::Vec3d(1, 1, 1)) < 1e-3,
             qPrintable(QString("%1 %2 %3").arg(white[0]).arg(white[1]).arg(white[2])));
    // half the light, half the value: the transform is linear
    QVERIFY(maxDifference(*transform * (neutral / (2 * brightest)), cv::Vec3d(0.5, 0.5, 0.5)) < 1e-3);
}

void TestDngColor::proPhotoCameraIsIdentity()
{
    // a camera whose native space is ProPhoto, with the default (D50) white
    DngColorCalibration calibration;
    // The colour matrix leads from XYZ to camera values, so undoing it and then converting XYZ to
    // ProPhoto cancels out and leaves the identity.
    calibration.colorMatrix = xyzToProPhoto;
    const std::optional<cv::Matx33d> transform = calibration.cameraToLinearProPhoto();
    QVERIFY(transform);
    QVERIFY(cv::norm(cv::Mat(*transform), cv::Mat(cv::Matx33d::eye()), cv::NORM_INF) < 1e-4);
}

void TestDngColor::forwardMatrixKeepsItsColours()
{
    // with a unit neutral the forward matrix alone decides the colours
    DngColorCalibration calibration;
    calibration.colorMatrix = canonColorMatrix;
    // Leads from camera values to XYZ as the exact inverse of the ProPhoto conversion, so both
    // steps together give the identity. A result derived from the Canon colour matrix would not,
    // which shows that the forward matrix takes precedence.
    calibration.forwardMatrix = xyzToProPhoto.inv();
    calibration.asShotNeutral = cv::Vec3d(1, 1, 1);
    const std::optional<cv::Matx33d> transform = calibration.cameraToLinearProPhoto();
    QVERIFY(transform);
    QVERIFY(cv::norm(cv::Mat(*transform), cv::Mat(cv::Matx33d::eye()), cv::NORM_INF) < 1e-4);
}

void TestDngColor::twoCalibrationsBlendByTemperature_data()
{
    QTest::addColumn<DngColorCalibration>("blended");
    QTest::addColumn<DngColorCalibration>("single"); // what the blend must equal
    QTest::newRow("white at the second illuminant")
        << shotUnder(twoCalibrations(), d65) << shotUnder(oneCalibration(canonColorMatrix), d65);
    QTest::newRow("white at the first illuminant")
        << shotUnder(twoCalibrations(), illuminantA) << shotUnder(oneCalibration(tungstenColorMatrix), illuminantA);
    // a bluer white than either illuminant takes the nearer calibration
    const cv::Vec2d shade(0.2990, 0.3150);
    // By McCamy's formula this white is near 7500 K, above the 6504 K of the second illuminant, so
    // the blend must stop at that end instead of extrapolating.
    QTest::newRow("beyond the second illuminant")
        << shotUnder(twoCalibrations(), shade) << shotUnder(oneCalibration(canonColorMatrix), shade);

    // a neutral recorded under D65: the white is found by iteration
    DngColorCalibration neutral = twoCalibrations();
    // The product is what a camera with the second colour matrix records for D65, so the iteration
    // has to settle on that calibration.
    neutral.asShotNeutral = cv::Vec3d(canonColorMatrix * xyzOf(d65));
    DngColorCalibration singleNeutral = oneCalibration(canonColorMatrix);
    singleNeutral.asShotNeutral = neutral.asShotNeutral;
    QTest::newRow("neutral of the second illuminant") << neutral << singleNeutral;

    DngColorCalibration unknown = shotUnder(twoCalibrations(), d65);
    // Without a temperature for the second illuminant there is nothing to blend between, so the
    // tungsten matrix is expected even though the white is D65.
    unknown.illuminant2 = 0;
    QTest::newRow("unknown illuminant: the first calibration")
        << unknown << shotUnder(oneCalibration(tungstenColorMatrix), d65);
}

void TestDngColor::twoCalibrationsBlendByTemperature()
{
    QFETCH(DngColorCalibration, blended);
    QFETCH(DngColorCalibration, single);
    const std::optional<cv::Matx33d> fromBlend = blended.cameraToLinearProPhoto();
    const std::optional<cv::Matx33d> fromSingle = single.cameraToLinearProPhoto();
    QVERIFY(fromBlend && fromSingle);
    // McCamy's temperature of D65 is within a few kelvin of the illuminant's
    QVERIFY(cv::norm(cv::Mat(*fromBlend), cv::Mat(*fromSingle), cv::NORM_INF) < 2e-3);
}

void TestDngColor::unusableCalibrations_data()
{
    QTest::addColumn<DngColorCalibration>("calibration");
    DngColorCalibration singular;
    // The second row is twice the first, so the matrix has no inverse.
    singular.colorMatrix = cv::Matx33d(1, 2, 3, 2, 4, 6, 0, 0, 1);
    QTest::newRow("singular colour matrix") << singular;
    DngColorCalibration negative;
    negative.colorMatrix = canonColorMatrix;
    // No finite gain can bring a channel of 0 up to white.
    negative.asShotNeutral = cv::Vec3d(0.5, 0.0, 0.7);
    QTest::newRow("neutral with a zero channel") << negative;
    DngColorCalibration notFinite;
    notFinite.colorMatrix = canonColorMatrix;
    notFinite.colorMatrix(1, 1) = std::nan("");
    QTest::newRow("NaN in the matrix") << notFinite;
}

void TestDngColor::unusableCalibrations()
{
    QFETCH(DngColorCalibration, calibration);
    QVERIFY(!calibration.cameraToLinearProPhoto());
}

QTEST_GUILESS_MAIN(TestDngColor)
#include "tst_dngcolor.moc"
