// The projectors of every projection type, reached through the factory as the pipeline does.
#include "projectionrenderer.h"
#include "warpertestsupport.h"

#include <QMetaEnum>
#include <QTest>

#include <opencv2/calib3d.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include <cmath>
#include <limits>

// Checks the forward and backward mapping of the panorama warpers against closed-form numbers,
// against their own inverse and against OpenCV's warpers, then their result rectangles, backward
// resampling and affine variant. Most tests pair a _data slot, which fills a table of named rows,
// with a slot that reads one row, builds a warper from a type number and a scale, and compares
// points through the tolerant helpers below. Rejected points have two marks: NaN in both
// coordinates going forward, (-1, -1) going back. The metatype declarations let OpenCV points
// travel through the Qt Test tables.
Q_DECLARE_METATYPE(cv::Point2f)
Q_DECLARE_METATYPE(cv::Point3f)

namespace {

using WarperTestSupport::centredIntrinsics;
using WarperTestSupport::kPiDouble;
using WarperTestSupport::rotation;
using WarperTestSupport::sameOrOnePixelOutside;
// Expected value for a forward mapping that has no result. NaN compares unequal even to itself, so
// the rows that use it need sameValue() rather than a plain comparison.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using Type = PanoramaProcessor::WarpType;

// Takes the type as an int because the test tables store it that way. Yields null when the factory
// has no creator for the type, which roundTrip() checks before using the warper.
std::shared_ptr<RotationWarper> warperFor(int type, float scale)
{
    const std::shared_ptr<WarperCreator> creator = ProjectionRenderer::createWarperCreator(Type(type));
    return creator ? creator->create(scale) : nullptr;
}

/// The camera of the worked examples: f = 1000, principal point (500, 400).
cv::Mat exampleK()
{
    // Gives easy rays: pixel (1500, 400) becomes ((1500 - 500) / 1000, 0, 1) = (1, 0, 1), 45
    // degrees to the right, and pixel (500, 1400) becomes (0, 1, 1), 45 degrees down.
    return (cv::Mat_<double>(3, 3) << 1000, 0, 500, 0, 1000, 400, 0, 0, 1);
}

// Compares one coordinate where the expectation may be NaN or infinite. The special cases have to
// come before the subtraction, because a difference involving them is never within a tolerance.
bool sameValue(float actual, float expected, float tolerance)
{
    if (std::isnan(expected))
        return std::isnan(actual);
    // Infinity minus infinity is NaN and would fail the tolerance test, so infinities are compared
    // directly. The sign counts: -infinity does not match +infinity.
    if (std::isinf(expected))
        return actual == expected;
    // A NaN result for a finite expectation fails here, since a comparison with NaN is false.
    return std::fabs(actual - expected) <= tolerance;
}

/// Both coordinates strictly within tolerance of each other.
bool closeTo(cv::Point2f actual, cv::Point2f expected, float tolerance)
{
    // Being a conjunction of "less than" tests, this also turns false when any coordinate is NaN,
    // so an unexpected rejection cannot pass as close.
    return std::fabs(actual.x - expected.x) < tolerance && std::fabs(actual.y - expected.y) < tolerance;
}

QByteArray describe(cv::Point2f actual, cv::Point2f expected)
{
    // Nine significant digits are enough to tell any two different floats apart, so a failure by
    // the last bit still shows two different numbers.
    return QByteArray("actual (") + QByteArray::number(actual.x, 'g', 9) + ", " + QByteArray::number(actual.y, 'g', 9)
        + "), expected (" + QByteArray::number(expected.x, 'g', 9) + ", " + QByteArray::number(expected.y, 'g', 9) + ")";
}

// Maps a type to the OpenCV warper that serves as its reference, with the a and b parameters
// written out per type. An empty pointer means there is no counterpart, and matchesOpenCv_data()
// uses that to leave the type out. A new type with an OpenCV equivalent needs a case here to be
// compared at all.
cv::Ptr<cv::detail::RotationWarper> openCvWarper(int type, float scale)
{
    switch (type) {
    case PanoramaProcessor::PLANE_WARP: return cv::makePtr<cv::detail::PlaneWarper>(scale);
    case PanoramaProcessor::CYLINDRICAL_WARP: return cv::makePtr<cv::detail::CylindricalWarper>(scale);
    case PanoramaProcessor::SPHERICAL_WARP: return cv::makePtr<cv::detail::SphericalWarper>(scale);
    case PanoramaProcessor::FISHEYE_WARP: return cv::makePtr<cv::detail::FisheyeWarper>(scale);
    case PanoramaProcessor::STEREOGRAPHIC_WARP: return cv::makePtr<cv::detail::StereographicWarper>(scale);
    case PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP:
        return cv::makePtr<cv::detail::CompressedRectilinearWarper>(scale, 1.f, 1.f);
    case PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP:
        return cv::makePtr<cv::detail::CompressedRectilinearWarper>(scale, 2.f, 1.f);
    case PanoramaProcessor::COMPRESSED_PLANE_A15B1_WARP:
        return cv::makePtr<cv::detail::CompressedRectilinearWarper>(scale, 1.5f, 1.f);
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP:
        return cv::makePtr<cv::detail::CompressedRectilinearPortraitWarper>(scale, 2.f, 1.f);
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP:
        return cv::makePtr<cv::detail::CompressedRectilinearPortraitWarper>(scale, 1.5f, 1.f);
    case PanoramaProcessor::PANINI_A2B1_WARP: return cv::makePtr<cv::detail::PaniniWarper>(scale, 2.f, 1.f);
    case PanoramaProcessor::PANINI_A15B1_WARP: return cv::makePtr<cv::detail::PaniniWarper>(scale, 1.5f, 1.f);
    case PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP:
        return cv::makePtr<cv::detail::PaniniPortraitWarper>(scale, 2.f, 1.f);
    case PanoramaProcessor::PANINI_PORTRAIT_A15B1_WARP:
        return cv::makePtr<cv::detail::PaniniPortraitWarper>(scale, 1.5f, 1.f);
    case PanoramaProcessor::MERCATOR_WARP: return cv::makePtr<cv::detail::MercatorWarper>(scale);
    case PanoramaProcessor::TRANSVERSE_MERCATOR_WARP: return cv::makePtr<cv::detail::TransverseMercatorWarper>(scale);
    default: return {};
    }
}

} // namespace

// Qt Test calls the private slots as tests. A slot whose name ends in _data is not a test itself:
// it runs before its namesake, which is then called once per row. Renaming one of a pair without
// the other cuts the test off from its rows.
class TestProjections : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void directionAnchors_data();
    void directionAnchors();
    void pointAnchors_data();
    void pointAnchors();
    void behindCameraIsMarked_data();
    void behindCameraIsMarked();
    void fisheyeRefusesBadScale_data();
    void fisheyeRefusesBadScale();
    void stereographicLaws();
    void extentTest_data();
    void extentTest();
    void matchesOpenCv_data();
    void matchesOpenCv();
    void resultRoiAtPoles_data();
    void resultRoiAtPoles();
    void directBackwardSkipsRejectedPoints();
    void decomposeAffine();
    void affineWarperIsTranslatedPlane();
};

// Lists type, yaw and pitch for the round trip. The column names and types have to agree with the
// QFETCH lines in roundTrip().
void TestProjections::roundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("yaw");
    QTest::addColumn<double>("pitch");
    // stereographic is left out: its two laws are not inverse to each other (stereographicLaws)
    const struct {
        const char *name;
        int type;
    } projections[] = {
        {"plane", PanoramaProcessor::PLANE_WARP},
        {"cylindrical", PanoramaProcessor::CYLINDRICAL_WARP},
        {"cylindrical portrait", PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP},
        {"spherical", PanoramaProcessor::SPHERICAL_WARP},
        {"spherical portrait", PanoramaProcessor::SPHERICAL_PORTRAIT_WARP},
        {"fisheye", PanoramaProcessor::FISHEYE_WARP},
        {"compressed a1 b1", PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP},
        {"compressed a2 b1", PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP},
        {"compressed a1.5 b1", PanoramaProcessor::COMPRESSED_PLANE_A15B1_WARP},
        {"compressed portrait a2 b1", PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP},
        {"compressed portrait a1.5 b1", PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP},
        {"panini a2 b1", PanoramaProcessor::PANINI_A2B1_WARP},
        {"panini a1.5 b1", PanoramaProcessor::PANINI_A15B1_WARP},
        {"panini portrait a2 b1", PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP},
        {"panini portrait a1.5 b1", PanoramaProcessor::PANINI_PORTRAIT_A15B1_WARP},
        {"mercator", PanoramaProcessor::MERCATOR_WARP},
        {"transverse mercator", PanoramaProcessor::TRANSVERSE_MERCATOR_WARP},
    };
    // At yaw 20 and pitch 10 the optical axis is about 22 degrees off the panorama's centre and
    // the image corners at most 27 degrees further. All rays thus stay below 50 degrees, where
    // even the plane and the projections with a limited extent have a finite result.
    for (const auto &projection : projections)
        QTest::newRow(projection.name) << projection.type << 20.0 << 10.0;
    // whole-sphere projections also far from the centre of the panorama
    QTest::newRow("spherical, behind and below") << int(PanoramaProcessor::SPHERICAL_WARP) << -150.0 << -40.0;
    QTest::newRow("fisheye, behind and below") << int(PanoramaProcessor::FISHEYE_WARP) << -150.0 << -40.0;
    QTest::newRow("mercator, behind and below") << int(PanoramaProcessor::MERCATOR_WARP) << -150.0 << -40.0;
    QTest::newRow("spherical portrait, to the side") << int(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP) << 70.0 << 30.0;
}

// Sends a grid of pixels to the panorama and back with the same warper, K and R. This proves only
// that the two laws are inverse to each other; a mistake made alike in both would pass, which is
// why the anchor tests compare with absolute numbers.
void TestProjections::roundTrip()
{
    QFETCH(int, type);
    QFETCH(double, yaw);
    QFETCH(double, pitch);
    const cv::Size size(640, 480);
    const cv::Mat K = centredIntrinsics(800, size);
    const cv::Mat R = rotation(yaw, pitch);
    const std::shared_ptr<RotationWarper> warper = warperFor(type, 800);
    QVERIFY(warper);
    for (int row = 0; row <= 4; ++row) {
        for (int column = 0; column <= 4; ++column) {
            // Five steps from 0 to 4 reach exactly the last pixel: 4 * 159.75 = 639 and 4 * 119.75
            // = 479. The grid therefore includes all four corners and the edges of the image.
            const cv::Point2f pixel(column * 159.75f, row * 119.75f);
            const cv::Point2f panorama = warper->warpPoint(pixel, K, R);
            // Finiteness is checked first so that a rejected forward point is reported as such and
            // not as a bad way back.
            QVERIFY2(std::isfinite(panorama.x) && std::isfinite(panorama.y), describe(panorama, pixel));
            const cv::Point2f back = warper->warpPointBackward(panorama, K, R);
            QVERIFY2(closeTo(back, pixel, 0.05f), describe(back, pixel));
        }
    }
}

// Feeds 3D rays straight into the projection, without K or R, so a failing row points to the
// projection law itself. Y points down in these rays: (0, -1, 0) is up. At scale 1000 a half turn
// is about 3141.6 and a quarter turn about 1570.8.
void TestProjections::directionAnchors_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<cv::Point3f>("direction");
    QTest::addColumn<cv::Point2f>("expected");
    const float s = 1000.f;
    const float halfTurn = s * warper_detail::kPi;
    const float quarterTurn = halfTurn / 2;
    // The enumerators are cast to int because a value streamed into a row must have exactly the
    // type of its column. The plane divides by z: 1000 * 1 / 4 = 250 and 1000 * 2 / 4 = 500.
    QTest::newRow("plane (1, 2, 4)") << int(PanoramaProcessor::PLANE_WARP) << cv::Point3f(1, 2, 4) << cv::Point2f(250, 500);
    // The vertical coordinate of the spherical projection counts from straight up, not from the
    // horizon, so a level ray lands at a quarter turn, about 1570.8, and not at 0.
    QTest::newRow("spherical ahead is the horizon") << int(PanoramaProcessor::SPHERICAL_WARP) << cv::Point3f(0, 0, 1)
                                                    << cv::Point2f(0, quarterTurn);
    QTest::newRow("spherical up is row 0") << int(PanoramaProcessor::SPHERICAL_WARP) << cv::Point3f(0, -1, 0)
                                           << cv::Point2f(0, 0);
    QTest::newRow("spherical down is pi * s") << int(PanoramaProcessor::SPHERICAL_WARP) << cv::Point3f(0, 1, 0)
                                              << cv::Point2f(0, halfTurn);
    // The height on the cylinder is y / hypot(x, z). On the axis the divisor is 0 and the result
    // is infinite; the result rectangle has to cope with that, see resultRoiAtPoles().
    QTest::newRow("cylindrical along the axis is infinite") << int(PanoramaProcessor::CYLINDRICAL_WARP)
                                                            << cv::Point3f(0, 1, 0) << cv::Point2f(0, kInf);
    // A zero ray would give 0 / 0. The expected result is a plain (0, 0) and not NaN.
    QTest::newRow("cylindrical zero ray") << int(PanoramaProcessor::CYLINDRICAL_WARP) << cv::Point3f(0, 0, 0)
                                          << cv::Point2f(0, 0);
    // The angle is atan2(1, 1) = 45 degrees, a quarter of the half turn, about 785.4. The height
    // is -sqrt(2) / hypot(1, 1) = -1, times the scale -1000.
    QTest::newRow("cylindrical 45 degrees right, 1 up") << int(PanoramaProcessor::CYLINDRICAL_WARP)
                                                       << cv::Point3f(1, -std::sqrt(2.f), 1)
                                                       << cv::Point2f(halfTurn / 4, -s);
    QTest::newRow("spherical portrait +X is pi * s") << int(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP)
                                                     << cv::Point3f(1, 0, 0) << cv::Point2f(halfTurn, 0);
    QTest::newRow("spherical portrait -X is 0") << int(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP)
                                                << cv::Point3f(-1, 0, 0) << cv::Point2f(0, 0);
    QTest::newRow("spherical portrait ahead") << int(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP) << cv::Point3f(0, 0, 1)
                                              << cv::Point2f(quarterTurn, 0);
    QTest::newRow("spherical portrait below: v is the angle about X")
        << int(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP) << cv::Point3f(0, 1, 1) << cv::Point2f(quarterTurn, halfTurn / 4);
    QTest::newRow("cylindrical portrait on its axis") << int(PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP)
                                                      << cv::Point3f(1, 0, 0) << cv::Point2f(kInf, 0);
    QTest::newRow("cylindrical portrait zero ray") << int(PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP)
                                                   << cv::Point3f(0, 0, 0) << cv::Point2f(0, 0);
    // The fisheye is centred on the sky: the radius is the scale times the angle from (0, -1, 0).
    // Ahead and right are both 90 degrees away and differ only in the axis they fall on, while the
    // ground is 180 degrees away, at radius 3141.6.
    QTest::newRow("fisheye sky is the centre") << int(PanoramaProcessor::FISHEYE_WARP) << cv::Point3f(0, -1, 0)
                                               << cv::Point2f(0, 0);
    QTest::newRow("fisheye ahead is +u") << int(PanoramaProcessor::FISHEYE_WARP) << cv::Point3f(0, 0, 1)
                                         << cv::Point2f(quarterTurn, 0);
    QTest::newRow("fisheye right is +v") << int(PanoramaProcessor::FISHEYE_WARP) << cv::Point3f(1, 0, 0)
                                         << cv::Point2f(0, quarterTurn);
    QTest::newRow("fisheye ground is on the rim") << int(PanoramaProcessor::FISHEYE_WARP) << cv::Point3f(0, 1, 0)
                                                  << cv::Point2f(halfTurn, 0);
    QTest::newRow("fisheye zero ray") << int(PanoramaProcessor::FISHEYE_WARP) << cv::Point3f(0, 0, 0)
                                      << cv::Point2f(quarterTurn, 0);
    // The forward radius is s * sin(alpha) / (1.1 - cos(alpha)) with alpha measured from straight
    // up. The sine is 0 at both ends, so sky and ground both get radius 0, whereas the horizon
    // gets 1000 / 1.1 = 909.09.
    QTest::newRow("stereographic sky and ground share the centre") << int(PanoramaProcessor::STEREOGRAPHIC_WARP)
                                                                   << cv::Point3f(0, -1, 0) << cv::Point2f(0, 0);
    QTest::newRow("stereographic ground") << int(PanoramaProcessor::STEREOGRAPHIC_WARP) << cv::Point3f(0, 1, 0)
                                          << cv::Point2f(0, 0);
    QTest::newRow("stereographic horizon at s / 1.1") << int(PanoramaProcessor::STEREOGRAPHIC_WARP)
                                                      << cv::Point3f(0, 0, 1) << cv::Point2f(s / 1.1f, 0);
    QTest::newRow("stereographic zero ray") << int(PanoramaProcessor::STEREOGRAPHIC_WARP) << cv::Point3f(0, 0, 0)
                                            << cv::Point2f(s / 1.1f, 0);
    // phi = pi / 2: |cos phi| < 1e-5 keeps v undivided
    QTest::newRow("compressed a2, longitude 90 degrees") << int(PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP)
                                                         << cv::Point3f(1, 0.5f, 0) << cv::Point2f(2000, 500);
    // With a = 1 the horizontal law is the plain tangent, which at 90 degrees is far beyond the
    // extent, so both coordinates become NaN. With a = 2 the same ray gives 2 * tan(45 degrees) =
    // 2, and 2000 is still inside.
    QTest::newRow("compressed a1, longitude 90 degrees is outside") << int(PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP)
                                                                    << cv::Point3f(1, 0.5f, 0) << cv::Point2f(kNaN, kNaN);
    QTest::newRow("compressed zero ray") << int(PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP) << cv::Point3f(0, 0, 0)
                                         << cv::Point2f(0, 0);
    // Same ray as for the compressed projection above, but the Panini height is multiplied by a *
    // tan(phi / a) / sin(phi) = 2 * 1 / 1. That makes 0.5 into 1000 instead of 500.
    QTest::newRow("panini a2, longitude 90 degrees") << int(PanoramaProcessor::PANINI_A2B1_WARP)
                                                     << cv::Point3f(1, 0.5f, 0) << cv::Point2f(2000, 1000);
    QTest::newRow("panini zero ray") << int(PanoramaProcessor::PANINI_A2B1_WARP) << cv::Point3f(0, 0, 0)
                                     << cv::Point2f(0, 0);
    QTest::newRow("mercator ahead") << int(PanoramaProcessor::MERCATOR_WARP) << cv::Point3f(0, 0, 1) << cv::Point2f(0, 0);
    // Straight up is the logarithm of 0. The two poles differ, one infinite and one NaN, so code
    // that consumes these coordinates has to handle both.
    QTest::newRow("mercator straight up is -infinity") << int(PanoramaProcessor::MERCATOR_WARP) << cv::Point3f(0, -1, 0)
                                                       << cv::Point2f(0, -kInf);
    // tan of the float just above pi / 2 is negative, its logarithm NaN
    QTest::newRow("mercator straight down is NaN") << int(PanoramaProcessor::MERCATOR_WARP) << cv::Point3f(0, 1, 0)
                                                   << cv::Point2f(0, kNaN);
    // tan(3 * pi / 8) is the tangent of 67.5 degrees, about 2.414, and its logarithm 0.8814, so
    // the row expects v = -881.4.
    QTest::newRow("mercator 45 degrees up") << int(PanoramaProcessor::MERCATOR_WARP) << cv::Point3f(0, -1, 1)
                                            << cv::Point2f(0, float(-s * std::log(std::tan(3 * kPiDouble / 8))));
    // v = atan2(0, cos(float pi / 2)), and that cosine is a tiny negative number: v = pi * s
    QTest::newRow("transverse mercator +X is +infinity") << int(PanoramaProcessor::TRANSVERSE_MERCATOR_WARP)
                                                         << cv::Point3f(1, 0, 0) << cv::Point2f(kInf, halfTurn);
    QTest::newRow("transverse mercator -X is -infinity") << int(PanoramaProcessor::TRANSVERSE_MERCATOR_WARP)
                                                         << cv::Point3f(-1, 0, 0) << cv::Point2f(-kInf, halfTurn);
    QTest::newRow("transverse mercator in the plane x = 0") << int(PanoramaProcessor::TRANSVERSE_MERCATOR_WARP)
                                                            << cv::Point3f(0, 0.5f, 1)
                                                            << cv::Point2f(0, float(s * std::atan2(0.5, 1.0)));
}

// Only the forward law for a bare ray is tested here. sameValue() is applied to each coordinate
// alone, as a row may expect one finite and one infinite value.
void TestProjections::directionAnchors()
{
    QFETCH(int, type);
    QFETCH(cv::Point3f, direction);
    QFETCH(cv::Point2f, expected);
    const cv::Point2f actual = warperFor(type, 1000)->warpDirection(direction);
    QVERIFY2(sameValue(actual.x, expected.x, 0.01f) && sameValue(actual.y, expected.y, 0.01f), describe(actual, expected));
}

// Covers whole pixel mappings with exampleK(), in both directions. The expected numbers follow
// from the rays: (1500, 400) is 45 degrees right, and a = 2 gives 2 * tan(22.5 degrees) =
// 0.828427, times 1000.
void TestProjections::pointAnchors_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("backward");
    QTest::addColumn<double>("pitch");
    QTest::addColumn<cv::Point2f>("point");
    QTest::addColumn<cv::Point2f>("expected");
    // The typed parameters let the rows below write points as {x, y}, and type numbers reach the
    // int column without a cast. Forward rows have pitch 0.
    const auto forward = [](const char *name, int type, cv::Point2f point, cv::Point2f expected) {
        QTest::newRow(name) << type << false << 0.0 << point << expected;
    };
    // Backward rows carry a pitch so that the camera can be turned to face the point under test; a
    // ray behind the camera would only yield (-1, -1).
    const auto backward = [](const char *name, int type, double pitch, cv::Point2f point, cv::Point2f expected) {
        QTest::newRow(name) << type << true << pitch << point << expected;
    };
    const int cr1 = PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP;
    const int cr2 = PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP;
    const int crPortrait2 = PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP;
    const int panini2 = PanoramaProcessor::PANINI_A2B1_WARP;
    const int paniniPortrait2 = PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP;
    forward("compressed a1: the centre", cr1, {500, 400}, {0, 0});
    forward("compressed a1 is rectilinear: right", cr1, {1500, 400}, {1000, 0});
    forward("compressed a1 is rectilinear: diagonal", cr1, {1000, 900}, {500, 500});
    // Pixel 3247.5 is the ray (2.7475, 0, 1). With a = 1 it would land at 2747.5, beyond the
    // extent of 0.65 * pi * 1000 + 1, about 2043, so it is rejected. With a = 2 the same pixel
    // comes to 1400.4 and stays.
    forward("compressed a1: 70 degrees right is outside", cr1, {3247.5f, 400}, {kNaN, kNaN});
    forward("compressed a2: right", cr2, {1500, 400}, {828.427f, 0});
    forward("compressed a2: 70 degrees right", cr2, {3247.5f, 400}, {1400.419f, 0});
    forward("compressed a2: far left", cr2, {-2000, 400}, {-1354.066f, 0});
    forward("compressed a1.5: right", PanoramaProcessor::COMPRESSED_PLANE_A15B1_WARP, {1500, 400}, {866.026f, 0});
    // The portrait variant swaps the axes: down becomes negative u and is compressed, 2 * tan(22.5
    // degrees), while right becomes v and keeps its rectilinear 1000.
    forward("compressed portrait a2: right and down", crPortrait2, {1500, 1400}, {-828.427f, 1000});
    forward("compressed portrait a2: down", crPortrait2, {500, 1400}, {-828.427f, 0});
    forward("compressed portrait a2: right", crPortrait2, {1500, 400}, {0, 1000});
    forward("compressed portrait a2: 70 degrees right is outside", crPortrait2, {3247.5f, 400}, {kNaN, kNaN});
    forward("panini a2: right", panini2, {1500, 400}, {828.427f, 0});
    forward("panini a2: right and down", panini2, {1500, 1400}, {828.427f, 828.427f});
    forward("panini a2: diagonal", panini2, {1000, 900}, {472.136f, 472.136f});
    forward("panini a2: 70 degrees right", panini2, {3247.5f, 400}, {1400.419f, 0});
    forward("panini a2: far left", panini2, {-2000, 400}, {-1354.066f, 0});
    // At longitude 0 the factor a * tan(phi / a) / sin(phi) is 0 / 0, so this case needs its own
    // branch, which leaves v at the tangent of the latitude: tan(45 degrees) = 1, hence 1000.
    forward("panini a2: straight below takes the sin branch", panini2, {500, 1400}, {0, 1000});
    forward("panini a1.5: right and down", PanoramaProcessor::PANINI_A15B1_WARP, {1500, 1400}, {866.026f, 866.026f});
    forward("panini portrait a2: right and down", paniniPortrait2, {1500, 1400}, {-828.427f, 828.427f});
    forward("panini portrait a2: down", paniniPortrait2, {500, 1400}, {-828.427f, 0});
    forward("panini portrait a2: right", paniniPortrait2, {1500, 400}, {0, 1000});
    forward("panini portrait a2: far down", paniniPortrait2, {500, 2600}, {-1287.827f, 0});
    // The portrait form puts x into v: (3000 - 500) / 1000 = 2.5, so v would be 2500, more than
    // the bound of about 2043. Both coordinates become NaN although u alone would be 0.
    forward("panini portrait a2: far right is outside", paniniPortrait2, {3000, 400}, {kNaN, kNaN});
    backward("compressed a1: back to the right", cr1, 0, {1000, 0}, {1500, 400});
    backward("compressed a2: back from 828", cr2, 0, {828.427f, 0}, {1500, 400});
    // With u = 0 the longitude is 0 and the forward factor cannot be inverted by a division. The
    // result is v / scale = 0.5, so the pixel row is 0.5 * 1000 + 400 = 900.
    backward("panini a2: u = 0 takes the lambda branch", panini2, 0, {0, 500}, {500, 900});
    backward("panini a2: tiny u takes the lambda branch", panini2, 0, {0.00001f, 500}, {500, 900});
    backward("panini a2: back from the diagonal", panini2, 0, {472.136f, 472.136f}, {1000, 900});
    backward("mercator origin is the forward axis", PanoramaProcessor::MERCATOR_WARP, 0, {0, 0}, {500, 400});
    backward("transverse mercator origin", PanoramaProcessor::TRANSVERSE_MERCATOR_WARP, 0, {0, 0}, {500, 400});
    // Pitch 90 points the camera straight up and pitch -90 straight down. The centre of the
    // fisheye is then seen along the optical axis, at the principal point.
    backward("fisheye centre is the sky", PanoramaProcessor::FISHEYE_WARP, 90, {0, 0}, {500, 400});
    // 3141.5925 is the float just inside theta = pi (the float pi itself lies above the double pi)
    backward("fisheye rim (theta = pi) is the ground", PanoramaProcessor::FISHEYE_WARP, -90, {3141.5925f, 0},
             {500, 400});
    backward("fisheye one pixel outside the rim", PanoramaProcessor::FISHEYE_WARP, -90,
             {1000 * warper_detail::kPi + 1, 0}, {-1, -1});
    backward("stereographic centre is the ground", PanoramaProcessor::STEREOGRAPHIC_WARP, -90, {0, 0}, {500, 400});
}

void TestProjections::pointAnchors()
{
    QFETCH(int, type);
    QFETCH(bool, backward);
    QFETCH(double, pitch);
    QFETCH(cv::Point2f, point);
    QFETCH(cv::Point2f, expected);
    const std::shared_ptr<RotationWarper> warper = warperFor(type, 1000);
    const cv::Mat R = rotation(0, pitch);
    const cv::Point2f actual = backward ? warper->warpPointBackward(point, exampleK(), R)
                                        : warper->warpPoint(point, exampleK(), R);
    QVERIFY2(sameValue(actual.x, expected.x, 0.01f) && sameValue(actual.y, expected.y, 0.01f), describe(actual, expected));
    // A forward row is also sent back, starting from the computed point and not from the rounded
    // expectation. Rows that expect NaN have no way back and are skipped.
    if (!backward && std::isfinite(expected.x)) {
        const cv::Point2f back = warper->warpPointBackward(actual, exampleK(), R);
        QVERIFY2(closeTo(back, point, 0.05f), describe(back, point));
    }
}

// Lists panorama points whose ray does not lie in front of the camera. Without a mark, the
// division by z would mirror them into ordinary-looking pixels.
void TestProjections::behindCameraIsMarked_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<cv::Point2f>("point");
    // camera of exampleK() looking along +Z; each point's ray points away from it
    QTest::newRow("spherical, 160 degrees left") << int(PanoramaProcessor::SPHERICAL_WARP) << cv::Point2f(-2800, 1570);
    QTest::newRow("spherical portrait, 160 degrees about X") << int(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP)
                                                            << cv::Point2f(1570, 2800);
    // On the cylinder u is an angle times the scale: 2800 / 1000 = 2.8 radians, about 160 degrees.
    QTest::newRow("cylindrical") << int(PanoramaProcessor::CYLINDRICAL_WARP) << cv::Point2f(2800, 0);
    QTest::newRow("cylindrical portrait") << int(PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP) << cv::Point2f(0, 2800);
    // A ray at right angles to the optical axis has no image either, so it has to be marked like
    // one that points backward.
    QTest::newRow("fisheye centre: the sky is at 90 degrees") << int(PanoramaProcessor::FISHEYE_WARP) << cv::Point2f(0, 0);
    QTest::newRow("stereographic centre: the ground is at 90 degrees") << int(PanoramaProcessor::STEREOGRAPHIC_WARP)
                                                                      << cv::Point2f(0, 0);
    // The angle follows from inverting u = a * tan(phi / a): 2 * atan(5 / 2) is about 136.4
    // degrees. In the next row 2 * atan(2.043 / 2) is about 91.2 degrees, just past the limit.
    QTest::newRow("compressed a2, longitude 136 degrees") << int(PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP)
                                                         << cv::Point2f(5000, 0);
    QTest::newRow("compressed a2, just over 90 degrees") << int(PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP)
                                                        << cv::Point2f(2043, 0);
    QTest::newRow("compressed portrait a2") << int(PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP)
                                            << cv::Point2f(5000, 0);
    QTest::newRow("panini a2") << int(PanoramaProcessor::PANINI_A2B1_WARP) << cv::Point2f(5000, 0);
    QTest::newRow("panini portrait a2") << int(PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP) << cv::Point2f(5000, 0);
    QTest::newRow("mercator") << int(PanoramaProcessor::MERCATOR_WARP) << cv::Point2f(2800, 0);
    QTest::newRow("transverse mercator") << int(PanoramaProcessor::TRANSVERSE_MERCATOR_WARP) << cv::Point2f(0, 2800);
}

void TestProjections::behindCameraIsMarked()
{
    QFETCH(int, type);
    QFETCH(cv::Point2f, point);
    const std::shared_ptr<RotationWarper> warper = warperFor(type, 1000);
    QCOMPARE(warper->warpPointBackward(point, exampleK(), rotation(0, 0)), cv::Point2f(-1, -1));
}

void TestProjections::fisheyeRefusesBadScale_data()
{
    QTest::addColumn<float>("scale");
    QTest::newRow("zero") << 0.f;
    QTest::newRow("negative") << -1000.f;
    QTest::newRow("infinite") << kInf;
    QTest::newRow("NaN") << kNaN;
}

// Uses one warper throughout: a bad scale must refuse the point, and the same point must be
// accepted once the scale is valid again, so a refusal leaves nothing behind. With the camera
// facing the sky, (10, 20) is a radius of 22.4, only about 1.3 degrees off the axis.
void TestProjections::fisheyeRefusesBadScale()
{
    QFETCH(float, scale);
    const std::shared_ptr<RotationWarper> warper = warperFor(PanoramaProcessor::FISHEYE_WARP, 1000);
    warper->setScale(scale);
    const cv::Mat up = rotation(0, 90);
    QCOMPARE(warper->warpPointBackward(cv::Point2f(10, 20), exampleK(), up), cv::Point2f(-1, -1));
    warper->setScale(1000);
    QVERIFY(warper->warpPointBackward(cv::Point2f(10, 20), exampleK(), up) != cv::Point2f(-1, -1));
    // With a valid scale, a NaN coordinate has to be refused in the same way.
    QCOMPARE(warper->warpPointBackward(cv::Point2f(kNaN, 20), exampleK(), up), cv::Point2f(-1, -1));
}

// Pins down the forward and the backward law separately, since a round trip would fail by design.
// Changing either law to match the other alters these numbers.
void TestProjections::stereographicLaws()
{
    // a direction at 90 degrees from -Y: forward radius s / 1.1, but the backward law shows that
    // direction at radius 0.9 * s
    const std::shared_ptr<RotationWarper> warper = warperFor(PanoramaProcessor::STEREOGRAPHIC_WARP, 1000);
    const cv::Mat R = rotation(0, 0);
    const cv::Point2f centre = warper->warpPoint(cv::Point2f(500, 400), exampleK(), R);
    QVERIFY(std::fabs(centre.x - 1000 / 1.1f) < 0.01f && std::fabs(centre.y) < 0.01f);
    // Radius 900 is 0.9 * 1000, at which the backward law shows the horizon ahead, hence the
    // principal point. The forward law has just put the same direction at 909.09.
    const cv::Point2f shown = warper->warpPointBackward(cv::Point2f(900, 0), exampleK(), R);
    QVERIFY2(std::fabs(shown.x - 500) < 0.01f && std::fabs(shown.y - 400) < 0.01f, describe(shown, {500, 400}));
    // 60 degrees from -Y: 1.4434 * s forward, 1.5588 * s backward
    const double alpha = kPiDouble / 3;
    // The ray lies in the plane z = 0 to the right, which falls on the v axis, so v alone is the
    // radius: sin(60 degrees) / (1.1 - 0.5) = 0.8660 / 0.6 = 1.4434.
    const float forwardRadius = warper->warpDirection(cv::Point3f(float(std::sin(alpha)), float(-std::cos(alpha)), 0)).y;
    QVERIFY(std::fabs(forwardRadius - 1443.4f) < 0.1f);
    // Yaw 90 and pitch 30 turn the optical axis onto that same ray, so the point must come back at
    // the principal point. The radius is 900 / tan(30 degrees) = 1558.8.
    const cv::Point2f back = warper->warpPointBackward(cv::Point2f(0, 1558.8f), exampleK(), rotation(90, 30));
    QVERIFY2(std::fabs(back.x - 500) < 0.5f && std::fabs(back.y - 400) < 0.5f, describe(back, {500, 400}));
}

void TestProjections::extentTest_data()
{
    QTest::addColumn<float>("u");
    QTest::addColumn<float>("v");
    QTest::addColumn<bool>("accepted");
    ProjectorBase projector;
    projector.scale = 1000;
    projector.extentX = projector.extentY = 0.65f;
    // One unit of slack is added to the extent: 0.65 * pi * 1000 + 1 is about 2043.04. It is
    // computed in float, so that nextafter() below yields the very next value the test can see.
    const float bound = 0.65f * warper_detail::kPi * 1000.f + 1.f;
    // The bound itself is accepted, in both signs; the following rows go a single float step past
    // it, one coordinate at a time.
    QTest::newRow("on the bound") << bound << -bound << true;
    QTest::newRow("just beyond in u") << std::nextafter(bound, kInf) << 0.f << false;
    QTest::newRow("just beyond in v") << 0.f << -std::nextafter(bound, kInf) << false;
    QTest::newRow("infinite u") << kInf << 0.f << false;
    QTest::newRow("NaN v") << 0.f << kNaN << false;
    QTest::newRow("centre") << 0.f << 0.f << true;
}

// Checks the predicate and the function that applies it to an output point, so that both draw the
// line at the same place.
void TestProjections::extentTest()
{
    QFETCH(float, u);
    QFETCH(float, v);
    QFETCH(bool, accepted);
    ProjectorBase projector;
    projector.scale = 1000;
    projector.extentX = projector.extentY = 0.65f;
    QCOMPARE(warper_detail::withinExtent(projector, u, v), accepted);
    // the forward laws of the compressed and Panini projections reject by this test
    float outU = 1, outV = 1;
    // The outputs start at 1, so NaN in them can only come from this call. A rejection has to
    // blank both coordinates even if just one input is outside.
    warper_detail::keepWithinExtent(projector, u, v, outU, outV);
    QCOMPARE(std::isnan(outU) && std::isnan(outV), !accepted);
}

void TestProjections::matchesOpenCv_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("yaw");
    QTest::addColumn<double>("pitch");
    // Walks the enumeration by number, so only types between these two values are reached. A type
    // added after the last one is not compared until the loop's end is moved.
    for (int type = PanoramaProcessor::PLANE_WARP; type <= PanoramaProcessor::TRANSVERSE_MERCATOR_WARP; ++type) {
        // The scale of 1 is irrelevant here; the warper is created only to learn whether a
        // counterpart exists.
        if (!openCvWarper(type, 1))
            continue;
        const QByteArray name = QMetaEnum::fromType<Type>().valueToKey(type);
        QTest::newRow(name + ", ahead") << type << 0.0 << 0.0;
        QTest::newRow(name + ", turned and tilted") << type << 25.0 << -12.0;
    }
}

// Compares single points in both directions and then the result rectangle. OpenCV serves as the
// reference, so both warpers get identical K, R and scale.
void TestProjections::matchesOpenCv()
{
    QFETCH(int, type);
    QFETCH(double, yaw);
    QFETCH(double, pitch);
    const cv::Size size(640, 480);
    cv::Mat K;
    // OpenCV's projectors accept only CV_32F camera matrices and assert otherwise. The ray product
    // further down also needs K and R to be of the same type.
    centredIntrinsics(700, size).convertTo(K, CV_32F);
    const cv::Mat R = rotation(yaw, pitch);
    const std::shared_ptr<RotationWarper> ours = warperFor(type, 700);
    const cv::Ptr<cv::detail::RotationWarper> reference = openCvWarper(type, 700);
    const bool stereographic = type == PanoramaProcessor::STEREOGRAPHIC_WARP;
    for (int row = 0; row <= 4; ++row) {
        for (int column = 0; column <= 4; ++column) {
            const cv::Point2f pixel(column * 159.75f, row * 119.75f);
            const cv::Point2f a = ours->warpPoint(pixel, K, R);
            cv::Point2f b = reference->warpPoint(pixel, K, R);
            if (stereographic) {
                // deliberate difference: our radius law is sin / (1.1 - cos), OpenCV's sin / (1 - cos)
                const cv::Mat ray = R * K.inv() * (cv::Mat_<float>(3, 1) << pixel.x, pixel.y, 1.f);
                // The angle is measured from straight up, (0, -1, 0), hence the minus sign on y.
                const double cosAlpha = -ray.at<float>(1) / cv::norm(ray);
                // Rescales OpenCV's radius to ours without changing its direction. At the horizon
                // the factor is 1 / 1.1, about 0.909.
                b *= float((1 - cosAlpha) / (1.1 - cosAlpha));
            }
            QVERIFY2(closeTo(a, b, 0.02f), describe(a, b));
            // Both backward laws start from the same point b, so a small forward difference does
            // not blur this comparison.
            const cv::Point2f backOurs = ours->warpPointBackward(b, K, R);
            const cv::Point2f backReference = reference->warpPointBackward(b, K, R);
            if (!stereographic)
                QVERIFY2(closeTo(backOurs, backReference, 0.02f), describe(backOurs, backReference));
        }
    }
    if (stereographic)
        return; // different radius law, different rectangle
    const cv::Rect a = ours->warpRoi(size, K, R);
    const cv::Rect b = reference->warpRoi(size, K, R);
    QVERIFY2(sameOrOnePixelOutside(a, b), qPrintable(QStringLiteral("%1 %2 %3 %4 / %5 %6 %7 %8")
                                                         .arg(a.x).arg(a.y).arg(a.br().x).arg(a.br().y)
                                                         .arg(b.x).arg(b.y).arg(b.br().x).arg(b.br().y)));
}

// The difficulty is a pole inside the image: the extreme coordinate then belongs to an interior
// ray and not to the border. The expected corners are inclusive, and QPoint is used because Qt
// already knows it as a metatype.
void TestProjections::resultRoiAtPoles_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("yaw");
    QTest::addColumn<double>("pitch");
    QTest::addColumn<QPoint>("tl");
    QTest::addColumn<QPoint>("br");
    // scale = focal = 500, image 400 x 300: the corners lie atan(hypot(199.5, 149.5) / 500)
    // from the optical axis, the pole at the image centre
    const double s = 500;
    // About 26.5 degrees. The corners are the pixels farthest from the pole, so they supply the
    // near edge of the rectangle, and the pole supplies the far edge.
    const double corner = std::atan(std::hypot(199.5, 149.5) / 500.0);
    const int halfTurn = int(std::ceil(s * kPiDouble));
    // The far edges are extents and not coordinates of a ray: 0.65 * pi * 500 = 1021.02 becomes
    // 1022 here, and 0.75 * pi * 500 = 1178.1 becomes 1179 for Mercator.
    const int cylinderLimit = int(std::ceil(float(0.65f) * kPiDouble * s));
    const int mercatorLimit = int(std::ceil(0.75 * kPiDouble * s));
    // Near edges are rounded down and far edges up, so that the rectangle encloses the image. On
    // the cylinder the corner lies at 500 / 0.4986 = 1002.8, giving 1002.
    const int cylinderNear = int(std::floor(s / std::tan(corner)));
    const int mercatorNear = int(std::floor(s * std::log(1 / std::tan(corner / 2))));
    // Here the distance is an angle: 500 * (pi - 0.4625) = 1339.5, rounded down to 1339.
    const int sphereNear = int(std::floor(s * (kPiDouble - corner)));
    QTest::newRow("cylindrical, nadir in view: full width, bottom at the extent")
        << int(PanoramaProcessor::CYLINDRICAL_WARP) << 0.0 << -90.0 << QPoint(-halfTurn, cylinderNear)
        << QPoint(halfTurn, cylinderLimit);
    QTest::newRow("cylindrical, zenith in view: top at the extent")
        << int(PanoramaProcessor::CYLINDRICAL_WARP) << 0.0 << 90.0 << QPoint(-halfTurn, -cylinderLimit)
        << QPoint(halfTurn, -cylinderNear);
    // straight down the pole ray's v is NaN; the ray beside it supplies the bound
    QTest::newRow("mercator, nadir in view") << int(PanoramaProcessor::MERCATOR_WARP) << 0.0 << -90.0
                                             << QPoint(-halfTurn, mercatorNear) << QPoint(halfTurn, mercatorLimit);
    // straight up gives v = -infinity, clamped to the extent
    QTest::newRow("mercator, zenith in view") << int(PanoramaProcessor::MERCATOR_WARP) << 0.0 << 90.0
                                              << QPoint(-halfTurn, -mercatorLimit) << QPoint(halfTurn, -mercatorNear);
    QTest::newRow("spherical portrait, +X in view: full height")
        << int(PanoramaProcessor::SPHERICAL_PORTRAIT_WARP) << 90.0 << 0.0 << QPoint(sphereNear, -halfTurn)
        << QPoint(halfTurn, halfTurn);
    QTest::newRow("cylindrical portrait, +X in view") << int(PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP) << 90.0
                                                      << 0.0 << QPoint(cylinderNear, -halfTurn)
                                                      << QPoint(cylinderLimit, halfTurn);
    // Mirror image of the +X case: the pole at -X makes the extent the left edge and the corners
    // the right edge, so both limits carry a minus sign.
    QTest::newRow("transverse mercator, -X in view") << int(PanoramaProcessor::TRANSVERSE_MERCATOR_WARP) << -90.0
                                                     << 0.0 << QPoint(-mercatorLimit, -halfTurn)
                                                     << QPoint(-mercatorNear, halfTurn);
    // every sample of a camera looking down lies outside the Panini extent and its pole rays
    // map beyond it too: no valid bound; the rectangle collapses to one pixel instead of
    // having its bottom-right above and left of its top-left
    const int paniniLimit = int(std::floor(float(0.65f * kPiDouble * s)));
    QTest::newRow("panini, looking down: nothing valid, one pixel")
        << int(PanoramaProcessor::PANINI_A2B1_WARP) << 0.0 << -90.0 << QPoint(paniniLimit, paniniLimit)
        << QPoint(paniniLimit, paniniLimit);
}

void TestProjections::resultRoiAtPoles()
{
    QFETCH(int, type);
    QFETCH(double, yaw);
    QFETCH(double, pitch);
    QFETCH(QPoint, tl);
    QFETCH(QPoint, br);
    const cv::Size size(400, 300);
    const cv::Rect roi = warperFor(type, 500)->warpRoi(size, centredIntrinsics(500, size), rotation(yaw, pitch));
    QCOMPARE(QPoint(roi.x, roi.y), tl);
    // A width counts pixels, so the last one is at x + width - 1. This matches the inclusive
    // corners in the table; a one-pixel rectangle has both corners equal.
    QCOMPARE(QPoint(roi.x + roi.width - 1, roi.y + roi.height - 1), br);
}

// Checks that an image pixel whose forward mapping is NaN stays zero in both colour and mask
// instead of picking up border pixels of the panorama.
void TestProjections::directBackwardSkipsRejectedPoints()
{
    // compressed a = 1 accepts about 63.9 degrees left and right; this camera sees 67.4
    const cv::Size size(1200, 200);
    const cv::Mat K = centredIntrinsics(250, size);
    const std::shared_ptr<RotationWarper> warper = warperFor(PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP, 250);
    const cv::Mat R = rotation(0, 0);
    // The panorama is deliberately wider than needed. The leftmost pixel would map to u = -599.5,
    // inside the columns -700 to 699, so a black result there can come only from the extent, about
    // 511.5 at this scale.
    const cv::Mat panorama(800, 1400, CV_8UC3, cv::Scalar(200, 100, 50));
    const cv::Mat panoramaMask(800, 1400, CV_8UC1, cv::Scalar(255));
    // The direct functions work on the projector, which is reached through the concrete warper
    // class and not through the factory's interface.
    const auto *core = dynamic_cast<const CompressedRectilinearWarper *>(warper.get());
    QVERIFY(core);
    cv::Mat colour, mask;
    // The rectangle is not needed, but the call is: directWarpBackward() receives neither K nor R,
    // and this is the step that hands them to the warper before its projector is used.
    warper->warpRoi(size, K, R);
    const cv::Point tl(-700, -400);
    warper_detail::directWarpBackward(core->projector(), panorama, cv::INTER_LINEAR, cv::BORDER_REFLECT, tl, size,
                                      colour);
    // The mask is sampled with nearest neighbour and so stays at 0 or 255; interpolation could
    // produce values in between.
    warper_detail::directWarpBackward(core->projector(), panoramaMask, cv::INTER_NEAREST, cv::BORDER_CONSTANT, tl,
                                      size, mask);
    QVERIFY(std::isnan(warper->warpPoint(cv::Point2f(0, 100), K, R).x));
    QCOMPARE(colour.at<cv::Vec3b>(100, 0), cv::Vec3b(0, 0, 0));
    QCOMPARE(mask.at<uchar>(100, 0), uchar(0));
    // Column 600 is next to the optical axis, so it must carry the panorama's colour. This guards
    // against an output that is black everywhere.
    QCOMPARE(colour.at<cv::Vec3b>(100, 600), cv::Vec3b(200, 100, 50));
    QCOMPARE(mask.at<uchar>(100, 600), uchar(255));
    // both edges lie outside: whole first and last columns stay zero
    cv::Mat firstColumn;
    // countNonZero() takes a single channel only. Channel 1 is 100 throughout the panorama, so any
    // sampled pixel would be counted.
    cv::extractChannel(colour.col(0), firstColumn, 1);
    QCOMPARE(cv::countNonZero(firstColumn), 0);
    QCOMPARE(cv::countNonZero(mask.col(size.width - 1)), 0);
}

// Checks how an affine matrix is split for the plane projection: R receives the transposed 2 x 2
// part, and T the negated product of that transpose with the translation.
void TestProjections::decomposeAffine()
{
    const cv::Mat H = (cv::Mat_<float>(3, 3) << 1.5f, 0.25f, 30, -0.5f, 2, -20, 0, 0, 1);
    cv::Mat R, T;
    AffineWarper::decomposeAffine(H, R, T);
    const cv::Mat expectedR = (cv::Mat_<float>(3, 3) << 1.5f, -0.5f, 0, 0.25f, 2, 0, 0, 0, 1);
    // In numbers: -(1.5 * 30 + 0.5 * 20) = -55 and -(0.25 * 30 - 2 * 20) = 32.5. The transpose
    // matters, as the untransposed matrix would give different values.
    const cv::Mat expectedT = (cv::Mat_<float>(3, 1) << -(1.5f * 30 - 0.5f * -20), -(0.25f * 30 + 2 * -20), 0);
    QCOMPARE(cv::norm(R, expectedR, cv::NORM_INF), 0.0);
    // T results from a product and is allowed a small rounding error, while the entries of R are
    // expected exactly.
    QVERIFY(cv::norm(T, expectedT, cv::NORM_INF) < 1e-4);
    QCOMPARE(H.at<float>(0, 2), 30.f); // the caller's H is not changed
}

// Ties the affine warper to the plane warper in stages: equal for the identity, shifted for a
// translation, and finally identical in the warped image.
void TestProjections::affineWarperIsTranslatedPlane()
{
    const cv::Size size(64, 48);
    const cv::Mat K = centredIntrinsics(60, size);
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_32F);
    const cv::Mat shift = (cv::Mat_<float>(3, 3) << 1, 0, 0.25f, 0, 1, -0.5f, 0, 0, 1);
    const std::shared_ptr<RotationWarper> affine = warperFor(PanoramaProcessor::AFFINE_WARP, 100);
    const std::shared_ptr<RotationWarper> plane = warperFor(PanoramaProcessor::PLANE_WARP, 100);
    QVERIFY(std::dynamic_pointer_cast<AffineWarper>(affine));

    const cv::Point2f pixel(10, 30);
    QCOMPARE(affine->warpPoint(pixel, K, identity), plane->warpPoint(pixel, K, identity));
    const cv::Point2f shifted = affine->warpPoint(pixel, K, shift);
    const cv::Point2f unshifted = plane->warpPoint(pixel, K, identity);
    // A translation of (0.25, -0.5) gives T = (-0.25, 0.5, 0), and at scale 100 the point moves by
    // (-25, +50), opposite to the translation in the matrix.
    QVERIFY(std::fabs(shifted.x - (unshifted.x - 25)) < 1e-3f && std::fabs(shifted.y - (unshifted.y + 50)) < 1e-3f);
    QVERIFY(cv::norm(affine->warpPointBackward(shifted, K, shift) - pixel) < 1e-3);

    // the affine warp is the plane's T overload with the decomposed R and T
    cv::Mat R, T;
    AffineWarper::decomposeAffine(shift, R, T);
    const cv::Mat source(size, CV_8UC3, cv::Scalar(10, 200, 90));
    cv::Mat viaAffine, viaPlane;
    const cv::Point a = affine->warp(source, K, shift, cv::INTER_LINEAR, cv::BORDER_REFLECT, viaAffine);
    // The overload with T belongs to PlaneWarper and is out of reach through the base class, hence
    // the cast. It does not check anything at run time, so the factory must return a PlaneWarper
    // for PLANE_WARP.
    const cv::Point b = std::static_pointer_cast<PlaneWarper>(plane)->warp(source, K, R, T, cv::INTER_LINEAR,
                                                                           cv::BORDER_REFLECT, viaPlane);
    QCOMPARE(a, b);
    QCOMPARE(cv::norm(viaAffine, viaPlane, cv::NORM_INF), 0.0);
    // warp(), warpRoi() and buildMaps() have to agree on the top-left corner, and the size of the
    // warped image has to be that of the rectangle; otherwise images would be placed beside their
    // computed position.
    QCOMPARE(affine->warpRoi(size, K, shift), cv::Rect(a, viaAffine.size()));
    cv::Mat xmap, ymap;
    QCOMPARE(affine->buildMaps(size, K, shift, xmap, ymap).tl(), a);
}

// Generates a main() without an application object, so these tests cannot rely on an event loop.
// The .moc include after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestProjections)
#include "tst_projections.moc"
