/*
 * Tests the rendering of a stitched longitude/polar-angle master into other projections and camera
 * views. Results are compared with geometry worked out here: projectedPosition tells where a
 * direction should land, while masterDirection and viewerDirection turn a sampled master position
 * back into a direction. coordinateMaster stores positions as pixel values, so a rendered pixel
 * tells where it was sampled. QtTest runs initTestCase first, which moves the settings to a
 * temporary folder before a camera test writes a resolution limit, and runs a _data function
 * before the test of the same name.
 */
#include "projectionrenderer.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

using WarpType = PanoramaProcessor::WarpType;

/// A unit direction in the panorama frame (x right, y down, z forward) from a longitude around
/// the y axis and an elevation above the horizon, in degrees.
cv::Vec3d direction(double longitudeDeg, double elevationDeg)
{
    const double lon = longitudeDeg * kPi / 180.0;
    const double el = elevationDeg * kPi / 180.0;
    // The y axis points down, so a positive elevation gives a negative y: elevation 90 is (0, -1,
    // 0).
    return {std::cos(el) * std::sin(lon), -std::sin(el), std::cos(el) * std::cos(lon)};
}

/// The direction that a master position (u, v) at scale e stands for: u the longitude, v the
/// polar angle from up (-y).
cv::Vec3d masterDirection(double u, double v, double e)
{
    // Dividing by the scale turns pixels into radians. Position (0, e * pi / 2) is the horizon
    // straight ahead, (0, 0, 1), and v = 0 is straight up.
    const double lon = u / e;
    const double polar = v / e;
    return {std::sin(polar) * std::sin(lon), -std::cos(polar), std::sin(polar) * std::cos(lon)};
}

/// Where each target projection shows a direction, in its own units (pixels / scale). Written
/// from the projections' geometry, not from the renderer's rays.
cv::Point2d projectedPosition(int warpType, const cv::Vec3d &d)
{
    // The formulas below expect a unit vector, since asin, acos and atanh are applied to its
    // components directly.
    const double x = d[0], y = d[1], z = d[2];
    const double lon = std::atan2(x, z);
    switch (warpType) {
    case WarpType::PLANE_WARP:
    case WarpType::AFFINE_WARP:
        return {x / z, y / z};
    case WarpType::CYLINDRICAL_WARP:
        return {lon, y / std::hypot(x, z)};
    // The portrait variants swap the roles of the axes: the angle is taken around x, from z
    // towards y, instead of around y.
    case WarpType::CYLINDRICAL_PORTRAIT_WARP:
        return {x / std::hypot(y, z), std::atan2(y, z)};
    // asin(x) covers -pi/2 to pi/2, so the shift makes the first coordinate run from 0 to pi. This
    // is why the expected rectangle of this target starts at x = 0.
    case WarpType::SPHERICAL_PORTRAIT_WARP:
        return {std::asin(x) + kPi / 2, std::atan2(y, z)};
    case WarpType::FISHEYE_WARP: { // equidistant around up (-y)
        // The angle from straight up is the radius: 0 at the top, pi/2 at the horizon and pi
        // straight down, so the whole sphere fits a disc of radius pi.
        const double r = std::acos(-y);
        const double h = std::hypot(x, z);
        // z / h and x / h are the cosine and sine of the longitude, so straight ahead lies to the
        // right of the centre. Straight up or down has h = 0 and no defined angle, so callers must
        // not pass those directions.
        return {r * z / h, r * x / h};
    }
    case WarpType::STEREOGRAPHIC_WARP: { // centred on down (+y), 0.9 the radius of the horizon
        const double alpha = kPi - std::acos(y);
        // On the horizon alpha is pi/2 and tan(pi/4) = 1, giving r = 0.9. Straight down has r = 0,
        // and towards straight up r grows without bound.
        const double r = 0.9 / std::tan(alpha / 2);
        return {r * std::cos(lon), r * std::sin(lon)};
    }
    case WarpType::COMPRESSED_PLANE_A1B1_WARP:
    case WarpType::COMPRESSED_PLANE_A2B1_WARP:
    case WarpType::COMPRESSED_PLANE_A15B1_WARP: {
        const double a = warpType == WarpType::COMPRESSED_PLANE_A1B1_WARP ? 1.0
                         : warpType == WarpType::COMPRESSED_PLANE_A2B1_WARP ? 2.0 : 1.5;
        // With a = 1 this equals the plane's (x / z, y / z). A larger a squeezes the sides:
        // longitude 60 lands at tan(60) = 1.73 for a = 1, but at 2 * tan(30) = 1.15 for a = 2.
        return {a * std::tan(lon / a), std::tan(std::asin(y)) / std::cos(lon)};
    }
    case WarpType::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP:
    case WarpType::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP: {
        const double a = warpType == WarpType::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP ? 2.0 : 1.5;
        const double alpha = std::atan2(y, z);
        // The first coordinate is negated, so directions above the horizon, where alpha is
        // negative, land on the positive side.
        return {-a * std::tan(alpha / a), std::tan(std::asin(x)) / std::cos(alpha)};
    }
    case WarpType::PANINI_A2B1_WARP:
    case WarpType::PANINI_A15B1_WARP: {
        const double a = warpType == WarpType::PANINI_A2B1_WARP ? 2.0 : 1.5;
        // p / sin(lon) below tends to 1 as the longitude goes to 0, but at exactly 0 it is 0 / 0.
        // Test directions must therefore stay off the central meridian.
        const double p = a * std::tan(lon / a);
        return {p, std::tan(std::asin(y)) * p / std::sin(lon)};
    }
    case WarpType::PANINI_PORTRAIT_A2B1_WARP:
    case WarpType::PANINI_PORTRAIT_A15B1_WARP: {
        const double a = warpType == WarpType::PANINI_PORTRAIT_A2B1_WARP ? 2.0 : 1.5;
        const double alpha = std::atan2(y, z);
        // p has the opposite sign to sin(alpha), so the factor -p / sin(alpha) below stays
        // positive. It is undefined on the horizon ahead, where alpha is 0.
        const double p = -a * std::tan(alpha / a);
        return {p, std::tan(std::asin(x)) * -p / std::sin(alpha)};
    }
    // asinh of the latitude's tangent is the Mercator ordinate: 45 degrees below the horizon gives
    // asinh(1) = 0.88.
    case WarpType::MERCATOR_WARP:
        return {lon, std::asinh(y / std::hypot(x, z))};
    // Mercator with the axes swapped. atanh(x) is infinite at x = +-1, the directions exactly to
    // the right and left.
    case WarpType::TRANSVERSE_MERCATOR_WARP:
        return {std::atanh(x), std::atan2(y, z)};
    // NaN makes a projection without a formula here fail the isfinite check of the calling test
    // instead of comparing against a made-up position.
    default:
        return {NAN, NAN};
    }
}

/// A full-circle master of width 2 pi e: roi from u = -pi e.
ProjectionRenderer::Request fullCircleRequest(const cv::Mat &image, const cv::Mat &mask, int warpType)
{
    ProjectionRenderer::Request request;
    request.warpType = warpType;
    request.image = image;
    request.mask = mask;
    // One turn of 2 pi then spans exactly image.cols pixels: 720 columns give a scale of 114.6.
    // With half as many rows as columns, the rows cover the polar angle from 0 to pi.
    request.scale = image.cols / (2.0 * kPi);
    // Starting at -cols / 2 puts longitude 0 at column cols / 2.
    request.roi = cv::Rect(-image.cols / 2, 0, image.cols, image.rows);
    return request;
}

/// Master pixels on the great circle with the given normal.
cv::Mat greatCircleMaster(cv::Size size, const cv::Vec3d &normal)
{
    const double e = size.width / (2.0 * kPi);
    cv::Mat master = cv::Mat::zeros(size, CV_8U);
    for (int row = 0; row < size.height; ++row) {
        for (int col = 0; col < size.width; ++col) {
            // Uses the same origin as fullCircleRequest, longitude 0 at column width / 2. If the
            // two differed, the drawn circle would be turned against the one the test expects.
            const cv::Vec3d d = masterDirection(col - size.width / 2, row, e);
            // The product is the sine of the distance from the circle. In a master 1440 wide a
            // pixel spans 0.0044 rad, so the band of +-0.004 is nearly two pixels thick and has no
            // gaps.
            if (std::abs(d.dot(normal)) < 0.004)
                master.at<uchar>(row, col) = 255;
        }
    }
    return master;
}

/// A master whose pixels hold their own (column, row), so that a rendering shows where it sampled.
cv::Mat coordinateMaster(cv::Size size)
{
    // Floating-point channels let interpolation return fractions of a pixel. Across the seam the
    // column jumps from width - 1 to 0, so a sample blended there would be meaningless; tests must
    // read pixels away from it.
    cv::Mat master(size, CV_32FC2);
    for (int row = 0; row < size.height; ++row) {
        auto *elements = master.ptr<cv::Vec2f>(row);
        for (int col = 0; col < size.width; ++col)
            elements[col] = cv::Vec2f(float(col), float(row));
    }
    return master;
}

/// The world direction (+Y up) that master position (column, row) of an equirectangular master stands
/// for, as the camera view reads it: column 0.25 * width - 0.5 straight ahead (-Z).
cv::Vec3d viewerDirection(double column, double row, cv::Size master)
{
    // The half pixel places a sample at its pixel's centre, unlike masterDirection, where the
    // index itself is the position. Column 0.25 * width - 0.5 gives -pi/2, which is -Z.
    const double lon = ((column + 0.5) / master.width - 0.5) * 2.0 * kPi;
    // Row 0 lies just below +90 degrees, and row height / 2 - 0.5 is the horizon.
    const double lat = (0.5 - (row + 0.5) / master.height) * kPi;
    return {std::cos(lat) * std::cos(lon), std::sin(lat), std::cos(lat) * std::sin(lon)};
}

double angleBetween(const cv::Vec3d &a, const cv::Vec3d &b)
{
    // Rounding can push the cosine of two equal directions slightly above 1, where acos returns
    // NaN and would fail the comparisons that use this angle.
    return std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0));
}

// Distortion 0 and fisheye scale 1 leave a plain pinhole lens. The view matrix keeps its default,
// so a test that looks elsewhere has to set it.
CameraProjection pinholeView(double fieldOfView, double aspectRatio)
{
    CameraProjection projection;
    projection.fieldOfView = fieldOfView;
    projection.aspectRatio = aspectRatio;
    projection.distortion = 0.0;
    projection.fisheyeScale = 1.0;
    return projection;
}

/// Sets "Max3DViewResolution" for one test and removes it afterwards.
class ScopedViewResolution
{
public:
    // QSettings without arguments depends on the application names and folder set in initTestCase.
    // Removal in the destructor also covers a failed check, which returns early from the test.
    explicit ScopedViewResolution(int value) { QSettings().setValue(QStringLiteral("Max3DViewResolution"), value); }
    ~ScopedViewResolution() { QSettings().remove(QStringLiteral("Max3DViewResolution")); }
};

} // namespace

// Lets the type be used as a column of the test tables through addColumn and QFETCH.
Q_DECLARE_METATYPE(cv::Rect)
Q_DECLARE_METATYPE(CameraProjection)

class TestProjectionRenderer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sphericalTargetCopiesTheMaster();
    void rejectsRequests_data();
    void rejectsRequests();
    void outputRectangles_data();
    void outputRectangles();
    void boundsOfLargeTargets_data();
    void boundsOfLargeTargets();
    void showsKnownDirections_data();
    void showsKnownDirections();
    void wrapsDirectionsIntoTheMaster();
    void outputScaleBelowFloatShowsNoDirection();
    void keepsGreatCirclesStraightInThePlane_data();
    void keepsGreatCirclesStraightInThePlane();
    void fullCircleSeamLeavesNoColumn();
    void rendersEveryTarget();
    void mapsTheSameOnOneThread();

    void cameraRejectsInput_data();
    void cameraRejectsInput();
    void cameraOutputSize_data();
    void cameraOutputSize();
    void cameraLooksWhereTheViewPoints_data();
    void cameraLooksWhereTheViewPoints();
    void cameraFieldOfViewEdges_data();
    void cameraFieldOfViewEdges();
    void cameraDistortionWidensTheView();
    void cameraSeamHasNoColumn();

private:
    // Deletes the folder when the test object goes away, so it is a member in order to outlast the
    // tests that use the settings.
    QTemporaryDir configDir;
};

void TestProjectionRenderer::initTestCase()
{
    // Settings go to a fresh folder, not the user's.
    QVERIFY(configDir.isValid());
    // On Unix QSettings finds its folder through this variable, so it has to be set before the
    // first settings object is made.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    QCoreApplication::setOrganizationName(QStringLiteral("KestruneTests"));
    QCoreApplication::setApplicationName(QStringLiteral("tst_projectionrenderer"));
}

void TestProjectionRenderer::sphericalTargetCopiesTheMaster()
{
    cv::Mat image(50, 100, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6));
    cv::Mat mask(50, 100, CV_8U, cv::Scalar(255));
    ProjectionRenderer::Request request = fullCircleRequest(image, mask, WarpType::SPHERICAL_WARP);
    request.maxSize = 10; // not applied to the spherical copy
    ProjectionRenderer::Result result;
    QVERIFY(ProjectionRenderer::render(request, result));
    QCOMPARE(result.roi, request.roi);
    QCOMPARE(result.image.size(), image.size());
    // The copy must own its pixels; otherwise changing the result would also change the master.
    QVERIFY(result.image.data != image.data);
    QVERIFY(result.mask.data != mask.data);
    QCOMPARE(cv::norm(result.image, image, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(result.mask, mask, cv::NORM_INF), 0.0);
}

void TestProjectionRenderer::rejectsRequests_data()
{
    QTest::addColumn<int>("warpType");
    QTest::addColumn<int>("masterColumns");
    QTest::addColumn<bool>("emptyMask");
    QTest::addColumn<cv::Rect>("roi"); // empty: the full circle
    QTest::addColumn<double>("scale"); // 0: the full circle's
    QTest::addColumn<int>("maxSize");

    QTest::newRow("empty mask") << int(WarpType::PLANE_WARP) << 200 << true << cv::Rect() << 0.0 << 0;
    // The height of 100 distinguishes this rectangle from cv::Rect(), which the table uses for the
    // full circle.
    QTest::newRow("zero roi width") << int(WarpType::PLANE_WARP) << 200 << false << cv::Rect(0, 0, 0, 100) << 0.0 << 0;
    // The table holds -1 because 0 already means the full circle's scale; the test turns it into a
    // real 0.
    QTest::newRow("scale 0") << int(WarpType::PLANE_WARP) << 200 << false << cv::Rect() << -1.0 << 0;
    QTest::newRow("automatic projection") << int(WarpType::AUTO_WARP) << 200 << false << cv::Rect() << 0.0 << 0;
    QTest::newRow("unknown projection") << 20 << 200 << false << cv::Rect() << 0.0 << 0;
    QTest::newRow("negative projection") << -1 << 200 << false << cv::Rect() << 0.0 << 0;
    // 2 pi * 5300 = 33301 pixels across the fisheye target.
    QTest::newRow("target side above 32766") << int(WarpType::FISHEYE_WARP) << 200 << false << cv::Rect() << 5300.0 << 0;
    // The cap of 100 keeps the target small, so the master's width is what has to cause the
    // refusal.
    QTest::newRow("master wider than 32766") << int(WarpType::PLANE_WARP) << 32768 << false << cv::Rect() << 0.0 << 100;
}

void TestProjectionRenderer::rejectsRequests()
{
    QFETCH(int, warpType);
    QFETCH(int, masterColumns);
    QFETCH(bool, emptyMask);
    QFETCH(cv::Rect, roi);
    QFETCH(double, scale);
    QFETCH(int, maxSize);
    // A full-height master of 32768 columns would need 16384 rows, about 537 MB. The limit of 100
    // rows avoids this, and the 200-column rows keep their full height.
    const cv::Mat image(std::min(masterColumns / 2, 100), masterColumns, CV_8U, cv::Scalar(100));
    ProjectionRenderer::Request request =
        fullCircleRequest(image, emptyMask ? cv::Mat() : cv::Mat(image.size(), CV_8U, cv::Scalar(255)), warpType);
    // cv::Rect(0, 0, 0, 100) also counts as empty, so the height check is what lets it through.
    if (!roi.empty() || roi.height > 0)
        request.roi = roi;
    if (scale < 0)
        request.scale = 0.0;
    else if (scale > 0)
        request.scale = scale;
    request.maxSize = maxSize;

    ProjectionRenderer::Result result;
    // The result starts out filled, so the checks below show that a refused request clears old
    // contents instead of leaving them for the caller.
    result.image = cv::Mat(3, 3, CV_8U);
    result.mask = cv::Mat(3, 3, CV_8U);
    result.roi = cv::Rect(1, 2, 3, 4);
    QVERIFY(!ProjectionRenderer::render(request, result));
    QVERIFY(result.image.empty());
    QVERIFY(result.mask.empty());
    QCOMPARE(result.roi, cv::Rect());
}

void TestProjectionRenderer::outputRectangles_data()
{
    QTest::addColumn<int>("warpType");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<cv::Rect>("expected");

    // The plane shows +-1 by +-0.75 in units of the scale, so a scale of 100 gives 200 x 150
    // pixels.
    QTest::newRow("plane") << int(WarpType::PLANE_WARP) << 100.0 << 0 << cv::Rect(-100, -75, 200, 150);
    QTest::newRow("affine") << int(WarpType::AFFINE_WARP) << 100.0 << 0 << cv::Rect(-100, -75, 200, 150);
    // +-314.159 floored and ceiled.
    QTest::newRow("fisheye") << int(WarpType::FISHEYE_WARP) << 100.0 << 0 << cv::Rect(-315, -315, 630, 630);
    // The first coordinate runs from 0 to pi * 100 = 314.16, which is ceiled to 315.
    QTest::newRow("spherical portrait") << int(WarpType::SPHERICAL_PORTRAIT_WARP) << 100.0 << 0
                                        << cv::Rect(0, -315, 315, 630);
    // Capped: scale 100 * 240 / 630, bounds +-119.68.
    QTest::newRow("fisheye capped at 240") << int(WarpType::FISHEYE_WARP) << 100.0 << 240 << cv::Rect(-120, -120, 240, 240);
    QTest::newRow("cap not below the longer side") << int(WarpType::FISHEYE_WARP) << 100.0 << 630
                                                   << cv::Rect(-315, -315, 630, 630);
    // Extents from the projection factory: +-pi * 100 * (1, 0.65).
    QTest::newRow("cylindrical") << int(WarpType::CYLINDRICAL_WARP) << 100.0 << 0 << cv::Rect(-315, -205, 630, 410);
    // The half height is 0.75 * pi * 100 = 235.6, ceiled to 236.
    QTest::newRow("mercator") << int(WarpType::MERCATOR_WARP) << 100.0 << 0 << cv::Rect(-315, -236, 630, 472);
    // Both half sides are 0.65 * pi * 100 = 204.2, ceiled to 205.
    QTest::newRow("panini") << int(WarpType::PANINI_A2B1_WARP) << 100.0 << 0 << cv::Rect(-205, -205, 410, 410);
    // Scale 1000, longer side 6284: the cap recomputes the rectangle at 1000 * 240 / 6284.
    QTest::newRow("cylindrical capped at 240") << int(WarpType::CYLINDRICAL_WARP) << 1000.0 << 240
                                               << cv::Rect(-120, -78, 240, 156);
}

void TestProjectionRenderer::outputRectangles()
{
    QFETCH(int, warpType);
    QFETCH(double, scale);
    QFETCH(int, maxSize);
    QFETCH(cv::Rect, expected);
    // A master of whole pixels that fits the scale: 100 gives 628 columns and 314 rows.
    const int columns = int(std::round(2 * kPi * scale));
    const cv::Mat image(columns / 2, columns, CV_8UC3, cv::Scalar(10, 20, 30));
    ProjectionRenderer::Request request =
        fullCircleRequest(image, cv::Mat(image.size(), CV_8U, cv::Scalar(255)), warpType);
    // fullCircleRequest derived 628 / (2 pi) = 99.95 from the rounded column count. The expected
    // rectangles are worked out for the exact scale, so it is set again here.
    request.scale = scale;
    request.maxSize = maxSize;
    ProjectionRenderer::Result result;
    QVERIFY(ProjectionRenderer::render(request, result));
    QCOMPARE(result.roi, expected);
    QCOMPARE(result.image.size(), expected.size());
    QCOMPARE(result.image.type(), image.type());
    QCOMPARE(result.mask.type(), CV_8U);
    // outputRoi takes no cap, so it can only agree with the rendered rectangle in rows without
    // one.
    if (maxSize == 0)
        QCOMPARE(ProjectionRenderer::outputRoi(warpType, scale), expected);
}

void TestProjectionRenderer::boundsOfLargeTargets_data()
{
    QTest::addColumn<int>("warpType");
    QTest::addColumn<double>("scale");
    QTest::addColumn<cv::Rect>("expected");
    // Bounds +-3141.59 by +-2042.04, floored and ceiled.
    QTest::newRow("cylindrical at 1000") << int(WarpType::CYLINDRICAL_WARP) << 1000.0 << cv::Rect(-3142, -2043, 6284, 4086);
    // +-1570.80 by +-1178.10.
    QTest::newRow("mercator at 500") << int(WarpType::MERCATOR_WARP) << 500.0 << cv::Rect(-1571, -1179, 3142, 2358);
    // The same extents as Mercator with the sides swapped.
    QTest::newRow("transverse mercator at 500")
        << int(WarpType::TRANSVERSE_MERCATOR_WARP) << 500.0 << cv::Rect(-1179, -1571, 2358, 3142);
    // The spherical target keeps the rectangle of its request, so there are none to derive from
    // the scale alone.
    QTest::newRow("spherical has no bounds") << int(WarpType::SPHERICAL_WARP) << 500.0 << cv::Rect();
    QTest::newRow("automatic has no bounds") << int(WarpType::AUTO_WARP) << 500.0 << cv::Rect();
    QTest::newRow("scale 0") << int(WarpType::CYLINDRICAL_WARP) << 0.0 << cv::Rect();
    QTest::newRow("scale beyond the int range") << int(WarpType::PLANE_WARP) << 1e12 << cv::Rect();
}

void TestProjectionRenderer::boundsOfLargeTargets()
{
    QFETCH(int, warpType);
    QFETCH(double, scale);
    QFETCH(cv::Rect, expected);
    QCOMPARE(ProjectionRenderer::outputRoi(warpType, scale), expected);
}

void TestProjectionRenderer::showsKnownDirections_data()
{
    QTest::addColumn<int>("warpType");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<double>("elevation");

    const std::vector<std::pair<const char *, int>> targets = {
        {"plane", WarpType::PLANE_WARP},
        {"cylindrical", WarpType::CYLINDRICAL_WARP},
        {"cylindrical portrait", WarpType::CYLINDRICAL_PORTRAIT_WARP},
        {"spherical portrait", WarpType::SPHERICAL_PORTRAIT_WARP},
        {"fisheye", WarpType::FISHEYE_WARP},
        {"stereographic", WarpType::STEREOGRAPHIC_WARP},
        {"compressed a1", WarpType::COMPRESSED_PLANE_A1B1_WARP},
        {"compressed a2", WarpType::COMPRESSED_PLANE_A2B1_WARP},
        {"compressed a1.5", WarpType::COMPRESSED_PLANE_A15B1_WARP},
        {"compressed portrait a2", WarpType::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP},
        {"compressed portrait a1.5", WarpType::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP},
        {"panini a2", WarpType::PANINI_A2B1_WARP},
        {"panini a1.5", WarpType::PANINI_A15B1_WARP},
        {"panini portrait a2", WarpType::PANINI_PORTRAIT_A2B1_WARP},
        {"panini portrait a1.5", WarpType::PANINI_PORTRAIT_A15B1_WARP},
        {"mercator", WarpType::MERCATOR_WARP},
        {"transverse mercator", WarpType::TRANSVERSE_MERCATOR_WARP},
    };
    // All three lie in front of the viewer, where the plane can show them, and off both the
    // central meridian and the horizon, where the panini formulas would divide 0 by 0.
    const std::vector<std::pair<double, double>> directions = {{30, 20}, {-40, -25}, {10, -50}};
    for (const auto &[name, type] : targets) {
        for (const auto &[lon, el] : directions) {
            // The direction is part of the name, so a failure among the 51 rows tells which
            // projection and direction it came from.
            const QByteArray row = QByteArray(name) + " at " + QByteArray::number(lon) + "/" + QByteArray::number(el);
            QTest::newRow(row.constData()) << type << lon << el;
        }
    }
}

void TestProjectionRenderer::showsKnownDirections()
{
    QFETCH(int, warpType);
    QFETCH(double, longitude);
    QFETCH(double, elevation);
    const double e = 2000.0 / (2.0 * kPi); // the master's scale
    const double h = 3.0 * e;              // the output's, finer so that a pixel step is small
    const cv::Vec3d d = direction(longitude, elevation);
    // The position in units of the scale becomes a position in output pixels.
    const cv::Point2d expected = projectedPosition(warpType, d) * h;
    QVERIFY(std::isfinite(expected.x) && std::isfinite(expected.y));

    // Image and mask stay empty, because the maps depend only on the projection, the scale and the
    // rectangle.
    ProjectionRenderer::Request request;
    request.warpType = warpType;
    request.scale = e;
    request.roi = cv::Rect(-1000, 0, 2000, 1000);
    cv::Mat xmap, ymap;
    const cv::Point pixel(int(std::lround(expected.x)), int(std::lround(expected.y)));
    // Asks for a map of a single pixel whose top-left corner is the expected position. This tests
    // one direction at a fine scale without building the whole output.
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {1, 1}, pixel, h, xmap, ymap));
    const float u = xmap.at<float>(0, 0);
    const float v = ymap.at<float>(0, 0);
    // A pixel without a direction holds -1 in both maps, which must not be decoded as a position.
    QVERIFY(u >= 0 && v >= 0);
    // Map values count from the master's first column and row; adding the rectangle's origin gives
    // back longitude and polar angle in master pixels.
    const cv::Vec3d shown = masterDirection(u + request.roi.x, v + request.roi.y, e);
    // Half an output pixel, plus single-precision master coordinates.
    QVERIFY2(std::acos(std::min(1.0, shown.dot(d))) < 1.0 / h + 1e-4,
             qPrintable(QStringLiteral("angle %1").arg(std::acos(std::min(1.0, shown.dot(d))))));
}

void TestProjectionRenderer::wrapsDirectionsIntoTheMaster()
{
    // Plane pixel (-h, 0) shows longitude -45 degrees.
    const double e = 1000.0 / (2.0 * kPi);
    ProjectionRenderer::Request request;
    request.warpType = WarpType::PLANE_WARP;
    request.scale = e;
    cv::Mat xmap, ymap;

    request.roi = cv::Rect(-500, 0, 1000, 500);
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {1, 1}, {-100, 0}, 100.0, xmap, ymap));
    // The ray (-100, 0, 100) has longitude -45 degrees, which is -125 pixels at 1000 per turn. The
    // rectangle starts at -500, so the column is 375; the horizon lies at row 250, a quarter turn
    // below the top.
    QVERIFY(std::abs(xmap.at<float>(0, 0) - (500 - 125)) < 0.01);
    QVERIFY(std::abs(ymap.at<float>(0, 0) - 250) < 0.01);

    // A master whose first column is longitude 0: negative longitudes wrap by one width.
    request.roi = cv::Rect(0, 0, 1000, 500);
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {1, 1}, {-100, 0}, 100.0, xmap, ymap));
    // Here the column would be -125 - 0 = -125, and adding the width of 1000 brings it to 875.
    QVERIFY(std::abs(xmap.at<float>(0, 0) - (1000 - 125)) < 0.01);

    // A half-circle master: its width is the period, so -45 degrees wraps to +135 degrees.
    request.roi = cv::Rect(0, 0, 500, 500);
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {1, 1}, {-100, 0}, 100.0, xmap, ymap));
    // The same -125 with a width of 500 becomes 375.
    QVERIFY(std::abs(xmap.at<float>(0, 0) - (500 - 125)) < 0.01);

    // Below the master's rows: no direction.
    request.roi = cv::Rect(-500, 0, 1000, 200);
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {1, 1}, {0, 0}, 100.0, xmap, ymap));
    // Straight ahead is row 250 and the last row is 199. Rows do not wrap as columns do, so both
    // maps get -1.
    QCOMPARE(xmap.at<float>(0, 0), -1.f);
    QCOMPARE(ymap.at<float>(0, 0), -1.f);
}

void TestProjectionRenderer::outputScaleBelowFloatShowsNoDirection()
{
    ProjectionRenderer::Request request;
    request.warpType = WarpType::PLANE_WARP;
    request.scale = 1000.0 / (2.0 * kPi);
    request.roi = cv::Rect(-500, 0, 1000, 500);
    cv::Mat xmap, ymap;
    // 1e-50 is positive as a double but becomes 0 as a float, whose smallest positive value is
    // about 1.4e-45. The call still succeeds, and all six pixels are marked as showing nothing.
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {3, 2}, {0, 0}, 1e-50, xmap, ymap));
    QCOMPARE(xmap.size(), cv::Size(3, 2));
    QCOMPARE(cv::countNonZero(xmap != -1.f), 0);
    QCOMPARE(cv::countNonZero(ymap != -1.f), 0);
}

void TestProjectionRenderer::keepsGreatCirclesStraightInThePlane_data()
{
    QTest::addColumn<cv::Vec3d>("normal");
    QTest::newRow("horizon") << cv::Vec3d(0, 1, 0);
    QTest::newRow("meridian ahead") << cv::Vec3d(1, 0, 0);
    QTest::newRow("tilted circle") << cv::normalize(cv::Vec3d(0.3, 0.9, 0.3));
    QTest::newRow("steep circle") << cv::normalize(cv::Vec3d(0.8, -0.4, 0.2));
}

void TestProjectionRenderer::keepsGreatCirclesStraightInThePlane()
{
    QFETCH(cv::Vec3d, normal);
    const cv::Mat master = greatCircleMaster({1440, 720}, normal);
    ProjectionRenderer::Request request =
        fullCircleRequest(master, cv::Mat(master.size(), CV_8U, cv::Scalar(255)), WarpType::PLANE_WARP);
    ProjectionRenderer::Result result;
    QVERIFY(ProjectionRenderer::render(request, result));

    // The plane shows the ray (x, y, h): on the circle where x nx + y ny + h nz = 0.
    const double h = request.scale;
    // Counts the tested pixels, so that an empty rendering cannot pass by skipping the loop body
    // throughout.
    int onLine = 0;
    for (int row = 0; row < result.image.rows; ++row) {
        for (int col = 0; col < result.image.cols; ++col) {
            // Interpolation greys the edges of the band; only pixels at least half lit count as
            // part of the circle.
            if (result.image.at<uchar>(row, col) < 128)
                continue;
            // Adding the rectangle's origin makes the position relative to the projection's
            // centre, as the line equation needs.
            const double x = col + result.roi.x;
            const double y = row + result.roi.y;
            // Distance of a point from a line, divided by the length of the line's normal. For the
            // horizon, normal (0, 1, 0), it is simply |y|. With h = 229 the band reaches 0.9 px to
            // each side at the centre and widens towards the corners, so 4 px leaves room.
            const double distance = std::abs(x * normal[0] + y * normal[1] + h * normal[2]) / std::hypot(normal[0], normal[1]);
            QVERIFY2(distance < 4.0, qPrintable(QStringLiteral("pixel (%1, %2) is %3 from the line").arg(x).arg(y).arg(distance)));
            ++onLine;
        }
    }
    QVERIFY(onLine > 100);
}

void TestProjectionRenderer::fullCircleSeamLeavesNoColumn()
{
    // The fisheye shows the whole sphere, the master's seam (longitude 180) included, along the
    // left half of its middle row.
    cv::Mat master(360, 720, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    cv::Mat mask(master.size(), CV_8U, cv::Scalar(255));
    ProjectionRenderer::Request request = fullCircleRequest(master, mask, WarpType::FISHEYE_WARP);
    ProjectionRenderer::Result result;
    QVERIFY(ProjectionRenderer::render(request, result));

    // For the 720-column master this is 360 pixels, the distance of the straight-down direction
    // from the centre.
    const double radius = kPi * request.scale;
    int inside = 0;
    for (int row = 0; row < result.image.rows; ++row) {
        for (int col = 0; col < result.image.cols; ++col) {
            const double r = std::hypot(col + result.roi.x, row + result.roi.y);
            // Pixels around the rim may fall on either side of the edge, so their mask is not
            // checked; those more than one pixel outside must be empty.
            if (r > radius - 2.0) {
                if (r > radius + 1.0)
                    QCOMPARE(int(result.mask.at<uchar>(row, col)), 0);
                continue;
            }
            ++inside;
            QCOMPARE(int(result.mask.at<uchar>(row, col)), 255);
            // The master has a single colour, so a different value means that something from
            // beyond its border was blended in at the seam.
            const cv::Vec3f pixel = result.image.at<cv::Vec3f>(row, col);
            QVERIFY2(std::abs(pixel[2] - 0.75f) < 1e-4,
                     qPrintable(QStringLiteral("(%1, %2): %3").arg(col).arg(row).arg(pixel[2])));
        }
    }
    // Makes sure that the loop checked at least 70 percent of the disc's area.
    QVERIFY(inside > 0.7 * kPi * radius * radius);
}

void TestProjectionRenderer::rendersEveryTarget()
{
    // No channel is 0, so a rendered pixel can be told from one left empty by its value alone.
    const cv::Mat master(200, 400, CV_16UC3, cv::Scalar(1000, 2000, 3000));
    const cv::Mat mask(master.size(), CV_8U, cv::Scalar(255));
    // Relies on the projection values being consecutive from PLANE_WARP to
    // TRANSVERSE_MERCATOR_WARP. A projection added after the last one needs a new upper bound
    // here.
    for (int type = WarpType::PLANE_WARP; type <= WarpType::TRANSVERSE_MERCATOR_WARP; ++type) {
        // The spherical copy keeps the request's rectangle, while outputRoi is empty for it, so
        // the comparison below would fail.
        if (type == WarpType::SPHERICAL_WARP)
            continue;
        const ProjectionRenderer::Request request = fullCircleRequest(master, mask, type);
        ProjectionRenderer::Result result;
        QVERIFY2(ProjectionRenderer::render(request, result), qPrintable(QString::number(type)));
        QCOMPARE(result.roi, ProjectionRenderer::outputRoi(type, request.scale));
        QCOMPARE(result.image.type(), CV_16UC3);
        const int covered = cv::countNonZero(result.mask);
        QVERIFY2(covered > int(result.mask.total()) / 4, qPrintable(QString::number(type)));
        cv::Mat blue;
        cv::extractChannel(result.image, blue, 0);
        QCOMPARE(cv::countNonZero(blue), covered); // image where the mask is, and only there
    }
}

void TestProjectionRenderer::mapsTheSameOnOneThread()
{
    ProjectionRenderer::Request request;
    request.warpType = WarpType::PANINI_A2B1_WARP;
    request.scale = 300.0;
    // A full circle at scale 300: 2 pi * 300 = 1885 columns and pi * 300 = 942 rows.
    request.roi = cv::Rect(-942, 0, 1885, 942);
    cv::Mat xParallel, yParallel, xSerial, ySerial;
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {300, 200}, {-150, -100}, 150.0, xParallel, yParallel));
    request.parallel = false;
    QVERIFY(ProjectionRenderer::buildProjectionMaps(request, {300, 200}, {-150, -100}, 150.0, xSerial, ySerial));
    // The difference must be exactly 0: splitting the work must not change a single value, not
    // even by rounding.
    QCOMPARE(cv::norm(xParallel, xSerial, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(yParallel, ySerial, cv::NORM_INF), 0.0);
    // Two maps filled with -1 would also be equal, so more than half of the pixels must hold real
    // positions.
    QVERIFY(cv::countNonZero(xSerial >= 0) > 300 * 200 / 2);
}

void TestProjectionRenderer::cameraRejectsInput_data()
{
    QTest::addColumn<CameraProjection>("projection");
    QTest::addColumn<cv::Size>("master");
    QTest::addColumn<QString>("message");

    const QString lens = QStringLiteral("Invalid sphere camera or lens.");
    const QString equirectangular = QStringLiteral("Sphere export requires a complete equirectangular master.");
    const cv::Size good(400, 200);
    const CameraProjection valid = pinholeView(60, 1.5);
    // Each use changes a copy of the valid view, so a row can break one property and leave the
    // rest intact.
    const auto with = [&](auto change) {
        CameraProjection projection = valid;
        change(projection);
        return projection;
    };
    QTest::newRow("field of view 0") << with([](CameraProjection &p) { p.fieldOfView = 0; }) << good << lens;
    QTest::newRow("field of view 180") << with([](CameraProjection &p) { p.fieldOfView = 180; }) << good << lens;
    QTest::newRow("field of view NaN") << with([](CameraProjection &p) { p.fieldOfView = NAN; }) << good << lens;
    QTest::newRow("field of view negative") << with([](CameraProjection &p) { p.fieldOfView = -30; }) << good << lens;
    QTest::newRow("aspect ratio 0") << with([](CameraProjection &p) { p.aspectRatio = 0; }) << good << lens;
    QTest::newRow("aspect ratio infinite") << with([](CameraProjection &p) { p.aspectRatio = INFINITY; }) << good << lens;
    QTest::newRow("distortion -0.1") << with([](CameraProjection &p) { p.distortion = -0.1; }) << good << lens;
    QTest::newRow("distortion 2.1") << with([](CameraProjection &p) { p.distortion = 2.1; }) << good << lens;
    QTest::newRow("fisheye scale 0") << with([](CameraProjection &p) { p.fisheyeScale = 0; }) << good << lens;
    QTest::newRow("view matrix with NaN")
        << with([](CameraProjection &p) { p.viewMatrix(1, 2) = NAN; }) << good << QStringLiteral("Invalid sphere view matrix.");
    QTest::newRow("view matrix infinite")
        << with([](CameraProjection &p) { p.viewMatrix(0, 0) = INFINITY; }) << good << QStringLiteral("Invalid sphere view matrix.");
    // A matrix of zeros is finite and passes the check for NaN and infinity, but has determinant
    // 0, so it must be refused with its own message.
    QTest::newRow("zero view matrix") << with([](CameraProjection &p) { p.viewMatrix.fill(0.f); }) << good
                                      << QStringLiteral("Sphere view matrix is not invertible.");
    // The width may differ from twice the height by one pixel: 4002 against 4000 is refused, while
    // 4001 and 3999 are accepted further down.
    QTest::newRow("master 4002 x 2000") << valid << cv::Size(4002, 2000) << equirectangular;
    QTest::newRow("master 3998 x 2000") << valid << cv::Size(3998, 2000) << equirectangular;
    QTest::newRow("empty master") << valid << cv::Size(0, 0) << equirectangular;
    // 1 against 2 * 1 is within the one-pixel allowance, so this row shows that such a master is
    // refused all the same.
    QTest::newRow("master of one column") << valid << cv::Size(1, 1) << equirectangular;
    // Lens errors come first.
    QTest::newRow("bad lens and bad master") << with([](CameraProjection &p) { p.fisheyeScale = -1; })
                                             << cv::Size(0, 0) << lens;
    // An empty message marks a row that has to render.
    QTest::newRow("master 4001 x 2000") << valid << cv::Size(4001, 2000) << QString();
    QTest::newRow("master 3999 x 2000") << valid << cv::Size(3999, 2000) << QString();
    QTest::newRow("distortion 2") << with([](CameraProjection &p) { p.distortion = 2; }) << good << QString();
}

void TestProjectionRenderer::cameraRejectsInput()
{
    QFETCH(CameraProjection, projection);
    QFETCH(cv::Size, master);
    QFETCH(QString, message);
    const cv::Mat image = master.empty() ? cv::Mat() : cv::Mat(master, CV_8U, cv::Scalar(50));
    try {
        // Reaching the next line means nothing was thrown, which is right only for rows without a
        // message.
        const cv::Mat view = ProjectionRenderer::renderCamera(image, projection);
        QVERIFY2(message.isEmpty(), "an error was expected");
        QVERIFY(!view.empty());
    } catch (const cv::Exception &e) {
        // err holds the bare text, unlike what(), which adds further details. If a valid row
        // throws, the text differs from its empty message and the row fails here.
        QCOMPARE(QString::fromStdString(e.err), message);
        QCOMPARE(e.code, int(cv::Error::StsBadArg));
        QCOMPARE(QString::fromStdString(e.func), QStringLiteral("renderCamera"));
    }
}

void TestProjectionRenderer::cameraOutputSize_data()
{
    // The natural height is 2 * tan(field of view / 2) times the master's pixels per radian, and
    // the width follows from the aspect ratio. The limit shrinks both sides together: for the
    // strip, 2 * tan(85) * 652 is about 14900 rows by 1490000 columns, which becomes 32000 x 320.
    QTest::addColumn<CameraProjection>("projection");
    QTest::addColumn<cv::Size>("master");
    QTest::addColumn<int>("setting"); // 0: not set
    QTest::addColumn<cv::Size>("expected");

    // H0 = 2 * 8192 / 2 pi = 2607.6, W0 = 3911.4.
    QTest::newRow("90 degrees of an 8192 master") << pinholeView(90, 1.5) << cv::Size(8192, 4096) << 0
                                                  << cv::Size(3911, 2608);
    // The limit 1000 (500 is raised to it): k = 1000 / 3911.4.
    QTest::newRow("limit below its range") << pinholeView(90, 1.5) << cv::Size(8192, 4096) << 500 << cv::Size(1000, 667);
    CameraProjection fisheye = pinholeView(90, 1.5);
    fisheye.distortion = 1.0;
    fisheye.fisheyeScale = 1.5;
    // (1 + f) g = 2 * 1.5: three times the pinhole's natural size, 11734 x 7823, then limited to 8000.
    QTest::newRow("fisheye mix at the default limit") << fisheye << cv::Size(8192, 4096) << 0 << cv::Size(8000, 5333);
    // A very wide strip: limited to 32000 (50000 is lowered to it).
    QTest::newRow("limit above its range") << pinholeView(170, 100) << cv::Size(4096, 2048) << 50000
                                           << cv::Size(32000, 320);
}

void TestProjectionRenderer::cameraOutputSize()
{
    QFETCH(CameraProjection, projection);
    QFETCH(cv::Size, master);
    QFETCH(int, setting);
    QFETCH(cv::Size, expected);
    // Held by a pointer so that the setting outlives the if block and is still there when the view
    // is rendered. For 0 nothing is written and the default limit applies.
    std::unique_ptr<ScopedViewResolution> resolution;
    if (setting > 0)
        resolution = std::make_unique<ScopedViewResolution>(setting);
    const cv::Mat view = ProjectionRenderer::renderCamera(cv::Mat(master, CV_8U, cv::Scalar(7)), projection);
    QCOMPARE(view.cols, expected.width);
    QCOMPARE(view.rows, expected.height);
    QCOMPARE(view.type(), CV_8U);
    // The master is filled with 7 and covers the whole sphere, so no pixel of the view may be left
    // empty or altered.
    QCOMPARE(cv::countNonZero(view != 7), 0);
}

void TestProjectionRenderer::cameraLooksWhereTheViewPoints_data()
{
    QTest::addColumn<QMatrix4x4>("view");
    QTest::addColumn<cv::Vec3d>("ahead"); // world direction shown at the centre

    QTest::newRow("identity looks along -Z") << QMatrix4x4() << cv::Vec3d(0, 0, -1);
    QMatrix4x4 turned;
    turned.rotate(90.f, 0.f, 1.f, 0.f); // world to camera: the camera is turned by -90 degrees
    // The rotation maps (x, y, z) to (z, y, -x), so world (1, 0, 0) becomes (0, 0, -1), the
    // camera's forward direction.
    QTest::newRow("turned about the vertical") << turned << cv::Vec3d(1, 0, 0);
    QMatrix4x4 raised;
    raised.rotate(-30.f, 1.f, 0.f, 0.f);
    // The matrix turns the world down by 30 degrees, which brings the direction 30 degrees above
    // the horizon to the centre.
    QTest::newRow("raised by 30 degrees") << raised << cv::Vec3d(0, std::sin(kPi / 6), -std::cos(kPi / 6));
    QMatrix4x4 moved = turned;
    moved.translate(5.f, -2.f, 1.f); // a translation does not change the directions
    QTest::newRow("translated view") << moved << cv::Vec3d(1, 0, 0);
}

void TestProjectionRenderer::cameraLooksWhereTheViewPoints()
{
    QFETCH(QMatrix4x4, view);
    QFETCH(cv::Vec3d, ahead);
    const cv::Mat master = coordinateMaster({1440, 720});
    CameraProjection projection = pinholeView(41, 1.0);
    projection.viewMatrix = view;
    const cv::Mat rendered = ProjectionRenderer::renderCamera(master, projection);
    QCOMPARE(rendered.type(), CV_32FC2);
    // The centre lies between the four middle pixels when the sides are even.
    const cv::Point middle(rendered.cols / 2, rendered.rows / 2);
    const cv::Vec2f sample = rendered.at<cv::Vec2f>(middle);
    const cv::Vec3d shown = viewerDirection(sample[0], sample[1], master.size());
    // The angle of one output pixel at the centre. With even sides the sampled pixel lies half a
    // pixel off on both axes, 0.71 pixels along the diagonal, which the factor 1.5 allows for.
    const double pixelAngle = 2.0 * std::tan(41.0 * kPi / 360.0) / rendered.rows;
    QVERIFY2(angleBetween(shown, ahead) < 1.5 * pixelAngle,
             qPrintable(QStringLiteral("%1 rad off").arg(angleBetween(shown, ahead))));
}

void TestProjectionRenderer::cameraFieldOfViewEdges_data()
{
    QTest::addColumn<double>("fieldOfView");
    QTest::addColumn<double>("aspectRatio");
    QTest::newRow("60 degrees, 3:2") << 60.0 << 1.5;
    QTest::newRow("100 degrees, square") << 100.0 << 1.0;
    QTest::newRow("20 degrees, tall") << 20.0 << 0.5;
}

void TestProjectionRenderer::cameraFieldOfViewEdges()
{
    QFETCH(double, fieldOfView);
    QFETCH(double, aspectRatio);
    const cv::Mat master = coordinateMaster({2000, 1000});
    const cv::Mat rendered = ProjectionRenderer::renderCamera(master, pinholeView(fieldOfView, aspectRatio));
    // Both sides are rounded to whole pixels, so the ratio can only be met to within a pixel or
    // so.
    QVERIFY(std::abs(double(rendered.cols) / rendered.rows - aspectRatio) < 2.0 / rendered.rows);

    const auto directionAt = [&](int col, int row) {
        const cv::Vec2f sample = rendered.at<cv::Vec2f>(row, col);
        return viewerDirection(sample[0], sample[1], master.size());
    };
    const cv::Vec3d ahead(0, 0, -1);
    // Half the view's height at distance 1; the aspect ratio applies to this length, not to the
    // angle. At 60 degrees and 3:2, t = 0.577 and the horizontal half angle is atan(0.866) = 40.9
    // degrees, not 45.
    const double t = std::tan(fieldOfView * kPi / 360.0);
    // The outer pixel centres lie half a pixel inside the edges of the view.
    const double vertical = std::atan(t * (1.0 - 1.0 / rendered.rows));
    const double horizontal = std::atan(aspectRatio * t * (1.0 - 1.0 / rendered.cols));
    // The angle of one master pixel, 0.18 degrees for 2000 columns.
    const double tolerance = 2.0 * kPi / master.cols;
    const int midCol = rendered.cols / 2;
    const int midRow = rendered.rows / 2;
    // The angle alone would also accept a view that is upside down or mirrored, so the signs of
    // the components are checked as well.
    QVERIFY(std::abs(angleBetween(directionAt(midCol, 0), ahead) - vertical) < tolerance);
    QVERIFY(directionAt(midCol, 0)[1] > 0); // the top row looks up
    QVERIFY(std::abs(angleBetween(directionAt(0, midRow), ahead) - horizontal) < tolerance);
    QVERIFY(directionAt(0, midRow)[0] < 0); // the left column looks left
}

void TestProjectionRenderer::cameraDistortionWidensTheView()
{
    const cv::Mat master = coordinateMaster({2000, 1000});
    CameraProjection projection = pinholeView(60, 1.0);
    const cv::Mat pinhole = ProjectionRenderer::renderCamera(master, projection);
    projection.distortion = 1.0;
    const cv::Mat mixed = ProjectionRenderer::renderCamera(master, projection);
    projection.distortion = 2.0;
    const cv::Mat strong = ProjectionRenderer::renderCamera(master, projection);

    // Natural sizes grow by (1 + f) g: 2 for distortion 1, 4 for distortion 2.
    QVERIFY(std::abs(mixed.rows - 2.0 * pinhole.rows) <= 1.0);
    // The rounding of the pinhole's size is multiplied too: 367.55 rows become 368, and 4 * 368 =
    // 1472 stands against 1470 for the wide view.
    QVERIFY(std::abs(strong.rows - 4.0 * pinhole.rows) <= 2.0);

    // Reads the leftmost pixel of the middle row, where the ray has bent furthest sideways from
    // straight ahead.
    const auto edgeAngle = [&](const cv::Mat &view) {
        const cv::Vec2f sample = view.at<cv::Vec2f>(view.rows / 2, 0);
        return angleBetween(viewerDirection(sample[0], sample[1], master.size()), cv::Vec3d(0, 0, -1));
    };
    // The edge ray bends out to (1 + f) atan(g t): 60 degrees at distortion 1.
    QVERIFY(std::abs(edgeAngle(pinhole) - kPi / 6) < 0.01);
    QVERIFY(std::abs(edgeAngle(mixed) - kPi / 3) < 0.01);
    // Distortion 2 corresponds to f = 1 and g = 2, which gives 98 degrees. This lies past the
    // master's seam at 90 degrees to the left, but far enough from it that the sample does not mix
    // the two ends.
    QVERIFY(std::abs(edgeAngle(strong) - 2.0 * std::atan(2.0 * std::tan(kPi / 6))) < 0.01);
}

void TestProjectionRenderer::cameraSeamHasNoColumn()
{
    // Facing world direction (-1, 0, 0), the master's seam (between its last and first column)
    // runs down the middle of the view.
    cv::Mat master(500, 1000, CV_16UC3, cv::Scalar(1000, 20000, 40000));
    CameraProjection projection = pinholeView(90, 1.0);
    // Maps (x, y, z) to (-z, y, x), so world (-1, 0, 0) becomes the camera's forward direction (0,
    // 0, -1).
    projection.viewMatrix.rotate(-90.f, 0.f, 1.f, 0.f);
    const cv::Mat rendered = ProjectionRenderer::renderCamera(master, projection);
    QCOMPARE(rendered.type(), CV_16UC3);
    cv::Mat difference;
    cv::absdiff(rendered, cv::Scalar(1000, 20000, 40000), difference);
    double largest = 0.0;
    // minMaxLoc finds a position-free maximum only in single-channel data here, so the three
    // channels are laid out as one.
    cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
    // Blending equal values returns the same value, so a seam that mixes in an empty border would
    // show up as a difference.
    QCOMPARE(largest, 0.0);
}

// Creates a QCoreApplication without a GUI; the settings take their organization and application
// names from it.
QTEST_GUILESS_MAIN(TestProjectionRenderer)
#include "tst_projectionrenderer.moc"
