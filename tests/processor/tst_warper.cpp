/*
 * Checks the spherical and plane warpers in three ways: against cv::remap fed with the warper's
 * own maps, against OpenCV's warpers, and against results worked out by hand. A warper keeps its
 * camera in a projector, and the kernels in warper_detail receive only that projector. A test that
 * calls a kernel for its pixels therefore first calls warpRoi or buildMaps with K and R, sometimes
 * for this effect alone. Functions ending in _data fill a table, and the test of the same name
 * then runs once per row, reading it with QFETCH. Corner pairs handed to the forward kernel
 * include the bottom-right pixel, so a size is br - tl + 1.
 */
#include "warper.h"

#include "testsupport.h"
#include "warpertestsupport.h"

#include <QTest>

#include <opencv2/calib3d.hpp>
#include <opencv2/stitching/detail/warpers.hpp>

#include <climits>
#include <cmath>
#include <cstdint>

// Lets a cv::Mat be a column of a test table, as sampler_data() needs. The macro specialises a Qt
// template and so has to stand outside any namespace.
Q_DECLARE_METATYPE(cv::Mat)

namespace {

using WarperTestSupport::centredIntrinsics;
using WarperTestSupport::kPiDouble;
using WarperTestSupport::rotation;
using WarperTestSupport::sameOrOnePixelOutside;

// NORM_INF is the largest absolute difference over all pixels and channels, so one wrong sample is
// enough to exceed a tolerance. cv::norm throws if the two images differ in size or type.
double maxAbsDifference(const cv::Mat &a, const cv::Mat &b)
{
    return cv::norm(a, b, cv::NORM_INF);
}

/// The shared texture, blurred: its steepest step is then about 35 levels per pixel, so
/// the 1/32 pixel quantisation of cv::remap changes a sample by at most about half a level.
cv::Mat texture(cv::Size size, int type)
{
    cv::Mat image = TestSupport::texturedImage(size, type, 7);
    // With a zero kernel size OpenCV derives the size from sigma, here 3.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 3.0);
    return image;
}

/// A mask with a diagonal edge and holes, so that nearest sampling is visible everywhere.
cv::Mat maskPattern(cv::Size size)
{
    cv::Mat mask(size, CV_8UC1);
    // Cells of 7 x 5 pixels alternate between full 255 and a varying value below 200. Pixel (0, 0)
    // gives 255 because its cell sum is 0, and everything right of the diagonal is 255 too. Pixel
    // (0, 5) has cell sum 1 and x < y, so it gets 35. In the varying cells horizontal neighbours
    // differ by 13 (modulo 200), so picking the wrong neighbour changes the value.
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            mask.at<uchar>(y, x) = ((x / 7 + y / 5) % 3 == 0 || x > y) ? 255 : uchar((x * 13 + y * 7) % 200);
    return mask;
}

/// Full-scale of a depth, for tolerances stated in 8-bit levels.
double levelScale(int depth)
{
    // 257 is 65535 / 255, and float images count 1.0 as full scale. A tolerance of 1.5 levels thus
    // becomes 385.5 for 16-bit and about 0.0059 for float.
    return depth == CV_16U ? 257.0 : depth == CV_32F ? 1.0 / 255.0 : 1.0;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared. The
// class has no data members: each test builds its own warpers and images, so none depends on what
// another left behind.
class TestWarper : public QObject
{
    Q_OBJECT

private slots:
    void setCameraParamsStoresFloatCamera();
    void singularIntrinsicsGiveZeroRays();
    void supportsDirectWarp_data();
    void supportsDirectWarp();
    void sampler_data();
    void sampler();
    void maskRules_data();
    void maskRules();
    void directKernelsMatchRemap_data();
    void directKernelsMatchRemap();
    void directMaskMatchesRemap();
    void invalidMarkerSamplesTopLeft();
    void stripWiderThanRemapLimit();
    void unsupportedCombinationAboveLimitAsserts();
    void emptySourceIsRefused();
    void kernelEntriesAssertTheirType_data();
    void kernelEntriesAssertTheirType();
    void forwardThenBackwardRestoresImage();
    void roiSizesAgree();
    void warpDirection();
    void resultRoi_data();
    void resultRoi();
    void resultRoiMatchesOpenCv_data();
    void resultRoiMatchesOpenCv();
    void poleAtImageEdge_data();
    void poleAtImageEdge();
    void boundsConversion_data();
    void boundsConversion();
    void planeCornerOnHorizonSaturates();
    void saturatedCornersKeepSizesInRange();
};

void TestWarper::setCameraParamsStoresFloatCamera()
{
    // Every entry is exactly representable as a float. Converting K inside setCameraParams() or
    // beforehand must therefore give bit-identical matrices, which is why they are compared below
    // without a tolerance.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 800.25, 0.5, 320.125, 0, 790.75, 240.5, 0, 0, 1);
    const cv::Mat R = rotation(30, -10, 5);
    // A row vector of doubles here, while the second projector gets the transposed column: both
    // shapes have to be accepted.
    const cv::Mat T = (cv::Mat_<double>(1, 3) << 0.25, -0.5, 0.125);
    ProjectorBase fromDouble;
    fromDouble.setCameraParams(K, R, T);
    // The conversion to float must happen on a copy; the caller's K keeps its double depth.
    QCOMPARE(K.depth(), CV_64F);

    cv::Mat kFloat;
    K.convertTo(kFloat, CV_32F);
    ProjectorBase fromFloat;
    fromFloat.setCameraParams(kFloat, R, cv::Mat(T.t()));
    QVERIFY(std::equal(fromDouble.k, fromDouble.k + 9, fromFloat.k));
    QVERIFY(std::equal(fromDouble.r_kinv, fromDouble.r_kinv + 9, fromFloat.r_kinv));
    QCOMPARE(fromDouble.t[0], 0.25f);
    QCOMPARE(fromDouble.t[1], -0.5f);
    QCOMPARE(fromDouble.t[2], 0.125f);

    // r_kinv * k_rinv is the identity: the two matrices invert each other
    const cv::Mat rk(3, 3, CV_32F, fromDouble.r_kinv);
    // These headers wrap the projector's arrays without copying, so they are valid only as long as
    // fromDouble lives.
    const cv::Mat kr(3, 3, CV_32F, fromDouble.k_rinv);
    QVERIFY(maxAbsDifference(cv::Mat(kr * rk), cv::Mat::eye(3, 3, CV_32F)) < 1e-4);
    const cv::Mat rinv(3, 3, CV_32F, fromDouble.rinv);
    // Zero tolerance on purpose: rinv must equal the transpose of R element for element. A
    // numerical inversion could differ in the last bits.
    QVERIFY(maxAbsDifference(rinv, cv::Mat(R.t())) == 0);
}

void TestWarper::singularIntrinsicsGiveZeroRays()
{
    ProjectorBase projector;
    // A zero K has no inverse. Every element of r_kinv must then be 0, and since NaN == 0 is
    // false, the check below also rejects NaN.
    projector.setCameraParams(cv::Mat::zeros(3, 3, CV_64F), rotation(10, 20), cv::Mat::zeros(3, 1, CV_32F));
    QVERIFY(std::all_of(projector.r_kinv, projector.r_kinv + 9, [](float value) { return value == 0.f; }));
}

void TestWarper::supportsDirectWarp_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("interpolation");
    QTest::addColumn<int>("border");
    QTest::addColumn<bool>("supported");
    // Two families are accepted: three channels of 8-bit, 16-bit or float with bilinear sampling
    // and a reflected border, and 8-bit single channel with either nearest mode and a constant
    // border. Each refused row differs from an accepted one in a single property. The enum
    // constants are cast because a streamed value must have exactly the type of its column.
    QTest::newRow("8-bit colour, linear, reflect") << CV_8UC3 << int(cv::INTER_LINEAR) << int(cv::BORDER_REFLECT) << true;
    QTest::newRow("16-bit colour, linear, reflect") << CV_16UC3 << int(cv::INTER_LINEAR) << int(cv::BORDER_REFLECT) << true;
    QTest::newRow("float colour, linear, reflect") << CV_32FC3 << int(cv::INTER_LINEAR) << int(cv::BORDER_REFLECT) << true;
    QTest::newRow("colour with constant border") << CV_8UC3 << int(cv::INTER_LINEAR) << int(cv::BORDER_CONSTANT) << false;
    QTest::newRow("4-channel colour") << CV_8UC4 << int(cv::INTER_LINEAR) << int(cv::BORDER_REFLECT) << false;
    QTest::newRow("mask, nearest, constant") << CV_8UC1 << int(cv::INTER_NEAREST) << int(cv::BORDER_CONSTANT) << true;
    QTest::newRow("mask, nearest exact, constant") << CV_8UC1 << int(cv::INTER_NEAREST_EXACT) << int(cv::BORDER_CONSTANT) << true;
    QTest::newRow("mask, linear") << CV_8UC1 << int(cv::INTER_LINEAR) << int(cv::BORDER_CONSTANT) << false;
    QTest::newRow("mask, reflected border") << CV_8UC1 << int(cv::INTER_NEAREST) << int(cv::BORDER_REFLECT) << false;
    QTest::newRow("colour, nearest") << CV_8UC3 << int(cv::INTER_NEAREST) << int(cv::BORDER_CONSTANT) << false;
    QTest::newRow("16-bit mask") << CV_16UC1 << int(cv::INTER_NEAREST) << int(cv::BORDER_CONSTANT) << false;
}

void TestWarper::supportsDirectWarp()
{
    QFETCH(int, type);
    QFETCH(int, interpolation);
    QFETCH(int, border);
    QFETCH(bool, supported);
    QCOMPARE(warper_detail::supportsDirectWarp(type, interpolation, border), supported);
}

void TestWarper::sampler_data()
{
    QTest::addColumn<cv::Mat>("source");
    QTest::addColumn<float>("x");
    QTest::addColumn<float>("y");
    QTest::addColumn<int>("expected");

    // a ramp along x: column c holds 10 * c + 5 in every channel and row
    cv::Mat ramp(4, 6, CV_8UC3);
    // The value tells which column was read: 5 is column 0, 25 is column 2, 55 is the last one.
    // Interpolated values lie in between, so x = 2.5 gives (25 + 35) / 2 = 30.
    for (int c = 0; c < ramp.cols; ++c)
        ramp.col(c).setTo(cv::Scalar::all(10 * c + 5));
    cv::Mat column(5, 1, CV_8UC3, cv::Scalar::all(77));
    // Only the last row differs from 77, so a result of 1 proves that row 4 was read and nothing
    // from the rows above was mixed in.
    column.at<cv::Vec3b>(4, 0) = cv::Vec3b(1, 1, 1);
    cv::Mat halves(1, 2, CV_8UC3);
    halves.at<cv::Vec3b>(0, 0) = cv::Vec3b::all(127);
    halves.at<cv::Vec3b>(0, 1) = cv::Vec3b::all(128);
    // The two pairs are needed together. 127.5 becomes 128 under both round-half-up and
    // round-half-to-even, so it only excludes truncation. 126.5 becomes 126 to even but 127
    // half-up, which settles the tie rule.
    cv::Mat lowerHalves = halves.clone();
    lowerHalves.at<cv::Vec3b>(0, 0) = cv::Vec3b::all(126);
    lowerHalves.at<cv::Vec3b>(0, 1) = cv::Vec3b::all(127);

    QTest::newRow("inside, half way between columns 2 and 3") << ramp << 2.5f << 1.0f << 30;
    QTest::newRow("exactly on the last column") << ramp << 5.0f << 2.0f << 55;
    // The neighbours are columns 5 and 6. BORDER_REFLECT repeats the edge pixel, so 6 folds back
    // onto 5 and both contribute 55. In the next row column -1 folds onto 0 in the same way.
    QTest::newRow("half a pixel past the last column") << ramp << 5.5f << 2.0f << 55;
    QTest::newRow("left of the first column reflects onto it") << ramp << -0.3f << 2.0f << 5;
    QTest::newRow("far outside reflects into the image") << ramp << 14.0f << 1.0f << 25; // period 12: 14 -> 2
    QTest::newRow("invalid marker reads the top-left pixel") << ramp << -1.0f << -1.0f << 5;
    QTest::newRow("one column: every x reads column 0") << column << 3.7f << 1.0f << 77;
    QTest::newRow("one column, below the last row") << column << -2.0f << 4.0f << 1;
    QTest::newRow("127.5 rounds to even 128") << halves << 0.5f << 0.0f << 128;
    QTest::newRow("126.5 rounds to even 126") << lowerHalves << 0.5f << 0.0f << 126;
}

void TestWarper::sampler()
{
    QFETCH(cv::Mat, source);
    QFETCH(float, x);
    QFETCH(float, y);
    QFETCH(int, expected);
    const cv::Vec3b value = warper_detail::sampleLinearReflect3C<uchar>(source, x, y);
    // Every source pixel has equal channels, so the first and the last channel must give the same
    // number.
    QCOMPARE(int(value[0]), expected);
    QCOMPARE(int(value[2]), expected);
}

void TestWarper::maskRules_data()
{
    // The two modes differ in rounding and in what they reject. The plain one rounds half to even
    // and then tests the index: 2.5 gives 2, 3.5 gives 4 and is outside four columns. The exact
    // one rounds 2.5 up to 3 and tests the unrounded coordinate against 0 to cols - 1, so -0.25
    // and 3.25 are refused although they would round to valid columns.
    QTest::addColumn<bool>("exact");
    QTest::addColumn<float>("x");
    QTest::addColumn<int>("column"); // -1: rejected

    // source of 4 columns
    QTest::newRow("nearest: -0.5 rounds to column 0") << false << -0.5f << 0;
    QTest::newRow("nearest: -0.25 rounds to column 0") << false << -0.25f << 0;
    QTest::newRow("nearest: 2.5 ties to even column 2") << false << 2.5f << 2;
    QTest::newRow("nearest: cols - 0.75 is the last column") << false << 3.25f << 3;
    QTest::newRow("nearest: cols - 0.5 is rejected") << false << 3.5f << -1;
    QTest::newRow("nearest: invalid marker rejected") << false << -1.0f << -1;
    QTest::newRow("exact: -0.25 is rejected") << true << -0.25f << -1;
    QTest::newRow("exact: 2.5 rounds up to column 3") << true << 2.5f << 3;
    QTest::newRow("exact: cols - 1 is accepted") << true << 3.0f << 3;
    QTest::newRow("exact: cols - 0.75 is rejected") << true << 3.25f << -1;
}

void TestWarper::maskRules()
{
    QFETCH(bool, exact);
    QFETCH(float, x);
    QFETCH(int, column);
    // The y coordinate is fixed at 1 in a source of 3 rows, well inside, so x alone decides
    // acceptance. The indices are compared only for accepted points.
    int ix = -1, iy = -1;
    const bool accepted = exact ? warper_detail::nearestExactIndex(x, 1.f, 4, 3, ix, iy)
                                : warper_detail::nearestIndex(x, 1.f, 4, 3, ix, iy);
    QCOMPARE(accepted, column >= 0);
    if (accepted) {
        QCOMPARE(ix, column);
        QCOMPARE(iy, 1);
    }
}

void TestWarper::directKernelsMatchRemap_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("8-bit") << CV_8UC3;
    QTest::newRow("16-bit") << CV_16UC3;
    QTest::newRow("float") << CV_32FC3;
}

void TestWarper::directKernelsMatchRemap()
{
    QFETCH(int, type);
    const cv::Size size(320, 240);
    const cv::Mat source = texture(size, type);
    const cv::Mat K = centredIntrinsics(300, size);
    const cv::Mat R = rotation(35, 20, 10);
    // quantisation (see texture()) plus rounding: within one and a half 8-bit levels
    const double tolerance = 1.5 * levelScale(CV_MAT_DEPTH(type));

    SphericalWarper warper(300, 1, 1);
    cv::Mat xmap, ymap, viaRemap;
    // Besides the maps this call stores the camera in the warper, which the direct kernels below
    // read through projector(). The rectangle it returns is one smaller than the maps in each
    // direction (see roiSizesAgree()), so roi.br() is the last pixel itself, as directWarp()
    // expects.
    const cv::Rect roi = warper.buildMaps(size, K, R, xmap, ymap);
    cv::remap(source, viaRemap, xmap, ymap, cv::INTER_LINEAR, cv::BORDER_REFLECT);

    cv::Mat direct;
    // Same corners, same camera and same source as the remap above, so any difference beyond the
    // tolerance comes from the kernel. The returned corner is the top-left passed in.
    const cv::Point corner = warper_detail::directWarp(warper.projector(), source, cv::INTER_LINEAR,
                                                       cv::BORDER_REFLECT, roi.tl(), roi.br(), direct);
    QCOMPARE(corner, roi.tl());
    QCOMPARE(direct.size(), viaRemap.size());
    QCOMPARE(direct.type(), type);
    QVERIFY2(maxAbsDifference(direct, viaRemap) <= tolerance, qPrintable(QString::number(maxAbsDifference(direct, viaRemap))));

    // backward: the map path of warpBackward against the direct backward kernel
    cv::Mat backViaRemap, backDirect;
    // Both backward paths start from the same image, so errors of the forward pass cancel out. K
    // and R set the same camera again, which leaves projector() right for the next call. The
    // kernel needs roi.tl() to turn panorama coordinates into pixels of the warped image.
    warper.warpBackward(direct, K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, size, backViaRemap);
    warper_detail::directWarpBackward(warper.projector(), direct, cv::INTER_LINEAR, cv::BORDER_REFLECT, roi.tl(), size,
                                      backDirect);
    QCOMPARE(backDirect.size(), size);
    QVERIFY(maxAbsDifference(backDirect, backViaRemap) <= tolerance);
}

void TestWarper::directMaskMatchesRemap()
{
    const cv::Size size(300, 200);
    const cv::Mat mask = maskPattern(size);
    const cv::Mat K = centredIntrinsics(250, size);
    const cv::Mat R = rotation(-20, 35, -15);
    SphericalWarper warper(250, 1, 1);
    cv::Mat xmap, ymap, viaRemap, direct;
    const cv::Rect roi = warper.buildMaps(size, K, R, xmap, ymap);
    cv::remap(mask, viaRemap, xmap, ymap, cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    warper_detail::directWarp(warper.projector(), mask, cv::INTER_NEAREST, cv::BORDER_CONSTANT, roi.tl(), roi.br(),
                              direct);
    // No tolerance here: nearest sampling copies one source pixel without blending, so both paths
    // must choose the same pixel everywhere, including ties and the rejected border.
    QCOMPARE(cv::countNonZero(direct != viaRemap), 0);

    cv::Mat back, backDirect;
    warper.warpBackward(direct, K, R, cv::INTER_NEAREST, cv::BORDER_CONSTANT, size, back);
    warper_detail::directWarpBackward(warper.projector(), direct, cv::INTER_NEAREST, cv::BORDER_CONSTANT, roi.tl(), size,
                                      backDirect);
    QCOMPARE(cv::countNonZero(backDirect != back), 0);
}

void TestWarper::invalidMarkerSamplesTopLeft()
{
    // a camera looking forward: the panorama behind it maps to (-1, -1)
    const cv::Size size(40, 30);
    cv::Mat source(size, CV_8UC3, cv::Scalar(10, 20, 30));
    // Only this pixel differs from the fill colour, so finding its colour in the output shows
    // where the marker was read.
    source.at<cv::Vec3b>(0, 0) = cv::Vec3b(200, 100, 50);
    const cv::Mat mask(size, CV_8UC1, cv::Scalar(255));
    SphericalWarper warper(40, 1, 1);
    // Called only to put the camera into the projector; the rectangle is not used.
    warper.warpRoi(size, centredIntrinsics(40, size), rotation(0, 0));
    const cv::Point tl(-126, 5), br(-120, 10); // u about -3.1 rad: behind the camera
    cv::Mat colour, warpedMask;
    warper_detail::directWarp(warper.projector(), source, cv::INTER_LINEAR, cv::BORDER_REFLECT, tl, br, colour);
    warper_detail::directWarp(warper.projector(), mask, cv::INTER_NEAREST, cv::BORDER_CONSTANT, tl, br, warpedMask);
    // Both corners belong to the output: -120 + 126 + 1 = 7 columns and 10 - 5 + 1 = 6 rows.
    QCOMPARE(colour.size(), cv::Size(7, 6));
    // countNonZero() takes a single channel, so reshape(1) lays the three channels side by side.
    // Each pixel must show the top-left colour, because reflection folds (-1, -1) onto (0, 0).
    QCOMPARE(cv::countNonZero(colour.reshape(1) != cv::Mat(colour.size(), CV_8UC3, cv::Scalar(200, 100, 50)).reshape(1)), 0);
    // For the mask the same marker is outside the source and gets the border value 0. The mask is
    // thus what tells these pixels from real picture content.
    QCOMPARE(cv::countNonZero(warpedMask), 0);
}

void TestWarper::stripWiderThanRemapLimit()
{
    // unit camera and unit scale: the plane maps every pixel onto itself, also past 32767
    const cv::Size size(40000, 3);
    cv::Mat source(size, CV_8UC3);
    cv::Mat mask(size, CV_8UC1);
    // The first two channels together identify the column: x = 33000 gives 33000 % 251 = 119 and
    // 33000 / 251 = 131. The quotient ends at 159, so it does not wrap within 40000 columns, and a
    // read from a wrong column past 32767 is visible. The third channel holds the row as 0, 40 or
    // 80.
    for (int x = 0; x < size.width; ++x) {
        for (int y = 0; y < size.height; ++y) {
            source.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x % 251), uchar((x / 251) % 256), uchar(y * 40));
            mask.at<uchar>(y, x) = uchar((x * 7 + y) % 256);
        }
    }
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
    PlaneWarper warper(1);
    cv::Mat warped, warpedMask;
    QCOMPARE(warper.warp(source, K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, warped), cv::Point(0, 0));
    QCOMPARE(warper.warp(mask, K, R, cv::INTER_NEAREST, cv::BORDER_CONSTANT, warpedMask), cv::Point(0, 0));
    QCOMPARE(warped.size(), size);
    // Coordinates land on whole pixels, so bilinear sampling has nothing to blend and the copy
    // must be exact.
    QCOMPARE(cv::countNonZero(warped.reshape(1) != source.reshape(1)), 0);
    QCOMPARE(cv::countNonZero(warpedMask != mask), 0);

    cv::Mat back, backMask;
    warper.warpBackward(warped, K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, size, back);
    // The exact mode is used on the way back, so both nearest modes run beyond the limit. On whole
    // coordinates they choose the same pixel.
    warper.warpBackward(warpedMask, K, R, cv::INTER_NEAREST_EXACT, cv::BORDER_CONSTANT, size, backMask);
    QCOMPARE(cv::countNonZero(back.reshape(1) != source.reshape(1)), 0);
    QCOMPARE(cv::countNonZero(backMask != mask), 0);
}

void TestWarper::unsupportedCombinationAboveLimitAsserts()
{
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    const cv::Mat R = cv::Mat::eye(3, 3, CV_32F);
    PlaneWarper warper(1);
    cv::Mat dst;
    // below the limit cv::remap serves any combination
    warper.warp(cv::Mat(4, 32766, CV_8UC3, cv::Scalar::all(9)), K, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, dst);
    // 32766 is the widest size still served by remap. Bilinear sampling with a constant border has
    // no direct kernel, so this result can only come from the map path.
    QCOMPARE(dst.size(), cv::Size(32766, 4));

    // Runs one call that must fail and checks that the failed condition is the
    // supportsDirectWarp() test, raised in the named function. Any other OpenCV error fails the
    // comparison. QFAIL returns from this lambda, not from the test, so the later calls still run.
    const auto expectAssertion = [&](const std::function<void()> &call, const char *function) {
        try {
            call();
            QFAIL("no assertion");
        } catch (const cv::Exception &error) {
            QCOMPARE(error.code, int(cv::Error::StsAssert));
            QCOMPARE(QString::fromStdString(error.func), QString::fromLatin1(function));
            QVERIFY(error.err.find("supportsDirectWarp") != std::string::npos);
        }
    };
    // One column more than the width that worked above, and the first that needs a direct kernel.
    const cv::Mat wide(4, 32767, CV_8UC3, cv::Scalar::all(9));
    expectAssertion([&] { warper.warp(wide, K, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, dst); }, "warp");
    // The mask is left uninitialised, which is harmless because the assertion is expected before
    // its pixels matter. A mask with bilinear sampling is refused just like colour with a constant
    // border.
    expectAssertion([&] { warper.warp(cv::Mat(wide.size(), CV_8UC1), K, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, dst); },
                    "warp");
    // The destination is only 10 x 10, so it is the width of the source that has to trigger the
    // check.
    expectAssertion(
        [&] { warper.warpBackward(wide, K, R, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Size(10, 10), dst); },
        "warpBackward");
}

void TestWarper::emptySourceIsRefused()
{
    SphericalWarper warper(100, 1, 1);
    const cv::Mat K = centredIntrinsics(100, cv::Size(10, 10));
    const cv::Mat R = rotation(0, 0);
    cv::Mat dst;
    QVERIFY_THROWS_EXCEPTION(cv::Exception, warper.warp(cv::Mat(), K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, dst));
    QVERIFY_THROWS_EXCEPTION(cv::Exception, warper.warpBackward(cv::Mat(), K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT,
                                                                cv::Size(10, 10), dst));
    // This goes past warp() straight to the kernel. An empty cv::Mat reports type CV_8UC1, which
    // fits the nearest, constant-border combination, so the refusal has to come from the emptiness
    // and not from the type.
    QVERIFY_THROWS_EXCEPTION(cv::Exception, warper_detail::directWarp(warper.projector(), cv::Mat(), cv::INTER_NEAREST,
                                                                      cv::BORDER_CONSTANT, cv::Point(0, 0),
                                                                      cv::Point(3, 3), dst));
}

void TestWarper::kernelEntriesAssertTheirType_data()
{
    QTest::addColumn<bool>("backward");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("interpolation");
    QTest::addColumn<int>("border");
    QTest::addColumn<QString>("expression");

    // The asserted expression shows which kernel was selected. Bilinear sampling of signed 16-bit
    // colour ends at the float kernel's type check, and both nearest modes end at the mask
    // kernel's check whatever the source type. Three cases in two directions give six rows.
    for (const bool backward : {false, true}) {
        const QByteArray direction = backward ? "backward, " : "forward, ";
        QTest::newRow(direction + "signed 16-bit colour, bilinear")
            << backward << CV_16SC3 << int(cv::INTER_LINEAR) << int(cv::BORDER_REFLECT)
            << QStringLiteral("src.type() == CV_32FC3");
        QTest::newRow(direction + "colour, nearest") << backward << CV_8UC3 << int(cv::INTER_NEAREST)
                                                     << int(cv::BORDER_CONSTANT) << QStringLiteral("src.type() == CV_8UC1");
        QTest::newRow(direction + "colour, nearest-exact")
            << backward << CV_8UC3 << int(cv::INTER_NEAREST_EXACT) << int(cv::BORDER_CONSTANT)
            << QStringLiteral("src.type() == CV_8UC1");
    }
}

void TestWarper::kernelEntriesAssertTheirType()
{
    QFETCH(bool, backward);
    QFETCH(int, type);
    QFETCH(int, interpolation);
    QFETCH(int, border);
    QFETCH(QString, expression);

    SphericalWarper warper(100, 1, 1);
    // Gives the projector a valid camera, so that only the type of the source can be at fault.
    warper.warpRoi(cv::Size(10, 10), centredIntrinsics(100, cv::Size(10, 10)), rotation(0, 0));
    const cv::Mat src(10, 10, type, cv::Scalar::all(5));
    cv::Mat dst;
    try {
        // The inclusive corners (0, 0) and (5, 3) describe 6 x 4 pixels, the size also passed
        // backward, so one set of checks after the try block covers both directions.
        if (backward)
            warper_detail::directWarpBackward(warper.projector(), src, interpolation, border, cv::Point(0, 0),
                                              cv::Size(6, 4), dst);
        else
            warper_detail::directWarp(warper.projector(), src, interpolation, border, cv::Point(0, 0),
                                      cv::Point(5, 3), dst);
        QFAIL("no assertion");
    } catch (const cv::Exception &error) {
        QCOMPARE(error.code, int(cv::Error::StsAssert));
        // The full text is compared, not a part of it, together with the function and file names.
        // Rewording the assertion or changing the reported location in the kernels requires
        // changing this test as well.
        QCOMPARE(QString::fromStdString(error.err), expression);
        QCOMPARE(QString::fromStdString(error.func),
                 backward ? QStringLiteral("directWarpBackward") : QStringLiteral("directWarp"));
        QCOMPARE(QString::fromStdString(error.file), QStringLiteral("processor/warpinline"));
    }
    // the output exists, zeroed, before the body is chosen
    QCOMPARE(dst.size(), cv::Size(6, 4));
    QCOMPARE(dst.type(), type);
    // The source is filled with 5, so a nonzero value would mean that a kernel had written pixels
    // or that the buffer was never cleared.
    QCOMPARE(cv::countNonZero(dst.reshape(1)), 0);
}

void TestWarper::forwardThenBackwardRestoresImage()
{
    const cv::Size size(400, 300);
    const cv::Mat source = texture(size, CV_8UC3);
    const cv::Mat K = centredIntrinsics(350, size);
    const cv::Mat R = rotation(-60, 25, 5);
    SphericalWarper warper(350, 1, 1);
    cv::Mat warped, restored;
    warper.warp(source, K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, warped);
    warper.warpBackward(warped, K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, size, restored);
    QCOMPARE(restored.size(), size);
    // two bilinear resamplings blur a little; the image must stay in place
    const cv::Rect inner(4, 4, size.width - 8, size.height - 8);
    // The comparison leaves out a margin of 4 pixels on each side, where reflected pixels and the
    // edge of the panorama enter the samples. 392 x 292 pixels remain.
    cv::Mat difference;
    cv::absdiff(restored(inner), source(inner), difference);
    // The limit applies to the average of the first channel. Blur may change single pixels on
    // steep steps by more than 3 levels, so a maximum would not suit here.
    QVERIFY2(cv::mean(difference)[0] < 3.0, qPrintable(QString::number(cv::mean(difference)[0])));
}

void TestWarper::roiSizesAgree()
{
    const cv::Size size(200, 150);
    const cv::Mat K = centredIntrinsics(180, size);
    const cv::Mat R = rotation(15, -5);
    SphericalWarper warper(180, 1, 1);
    const cv::Rect roi = warper.warpRoi(size, K, R);
    cv::Mat xmap, ymap, warped;
    const cv::Rect mapsRoi = warper.buildMaps(size, K, R, xmap, ymap);
    const cv::Point corner = warper.warp(texture(size, CV_8UC3), K, R, cv::INTER_LINEAR, cv::BORDER_REFLECT, warped);
    // Two conventions meet here. warpRoi() returns the full size, counting both corner pixels,
    // while the rectangle of buildMaps() is one less each way although its maps have the full
    // size. Callers that pass mapsRoi.br() as an inclusive corner rely on this; making the two
    // equal would shift their last row and column by one.
    QCOMPARE(mapsRoi.width, roi.width - 1);
    QCOMPARE(mapsRoi.height, roi.height - 1);
    QCOMPARE(xmap.size(), roi.size());
    QCOMPARE(warped.size(), roi.size());
    QCOMPARE(corner, roi.tl());
    QCOMPARE(mapsRoi.tl(), roi.tl());
}

void TestWarper::warpDirection()
{
    SphericalWarper spherical(1000, 1, 1);
    const cv::Point2f ahead = spherical.warpDirection(cv::Point3f(0, 0, 1));
    QCOMPARE(ahead.x, 0.f);
    // v is the angle from the zenith times the scale, so the horizon lies at 1000 * pi / 2. It
    // grows downward: (0, -1, 0) is the top at 0 and (0, 1, 0) the bottom at 1000 * pi.
    QVERIFY(std::fabs(ahead.y - 1570.7964f) < 1e-3f);
    QCOMPARE(spherical.warpDirection(cv::Point3f(0, -1, 0)).y, 0.f);
    QCOMPARE(spherical.warpDirection(cv::Point3f(0, 1, 0)).y, 1000.f * warper_detail::kPi);
    // the zero ray has no elevation: its NaN cosine becomes 0, the horizon
    QVERIFY(std::fabs(spherical.warpDirection(cv::Point3f(0, 0, 0)).y - 1570.7964f) < 1e-3f);
    // No camera was set on this warper. warpDirection() has to work from the ray and the scale
    // alone and leave the projector as it was; storing an identity camera would put 1 into
    // elements 0 and 8.
    const float *r_kinv = spherical.projector().r_kinv;
    QCOMPARE(r_kinv[0], 0.f);
    QCOMPARE(r_kinv[8], 0.f);
    QCOMPARE(r_kinv[5], 0.f);

    PlaneWarper plane(100);
    // The plane divides by Z and multiplies by the scale: 100 * 1 / 4 = 25 and 100 * 2 / 4 = 50.
    const cv::Point2f onPlane = plane.warpDirection(cv::Point3f(1, 2, 4));
    QCOMPARE(onPlane, cv::Point2f(25, 50));
    QCOMPARE(spherical.maxExtentX(), 3141.5927f);
}

void TestWarper::resultRoi_data()
{
    QTest::addColumn<QString>("projection");
    QTest::addColumn<double>("pitch");
    QTest::addColumn<double>("focal");
    QTest::addColumn<QPoint>("tl");
    QTest::addColumn<QPoint>("br");

    // spherical scale 500 = focal 500, image 400 x 300: the corner ray is
    // atan(hypot(199.5, 149.5) / 500) from the optical axis
    const double scale = 500;
    // About 0.4625 rad, or 231.3 pixels at this scale. Looking down, the region starts at
    // floor(1570.8 - 231.3) = 1339 and ends at ceil(1570.8) = 1571; looking up, it runs from 0 to
    // 232. With a pole inside the image every azimuth occurs, hence the full width from -1571 to
    // 1571.
    const double cornerAngle = std::atan(std::hypot(199.5, 149.5) / 500.0);
    const int halfTurn = int(std::ceil(scale * kPiDouble));
    QTest::newRow("spherical, looking down at the nadir: full width, bottom at pi * s")
        << "spherical" << -90.0 << 500.0 << QPoint(-halfTurn, int(std::floor(scale * (kPiDouble - cornerAngle))))
        << QPoint(halfTurn, halfTurn);
    QTest::newRow("spherical, looking up at the zenith: full width, top at 0")
        << "spherical" << 90.0 << 500.0 << QPoint(-halfTurn, 0) << QPoint(halfTurn, int(std::ceil(scale * cornerAngle)));
    // plane, unit scale per focal: corners at (+-199.5, +-149.5) / 500 * 500
    QTest::newRow("plane, camera at the centre: corners only") << "plane" << 0.0 << 500.0 << QPoint(-200, -150)
                                                               << QPoint(200, 150);
}

void TestWarper::resultRoi()
{
    QFETCH(QString, projection);
    QFETCH(double, pitch);
    QFETCH(double, focal);
    QFETCH(QPoint, tl);
    QFETCH(QPoint, br);
    const cv::Size size(400, 300);
    std::unique_ptr<RotationWarper> warper;
    if (projection == QLatin1String("plane"))
        warper = std::make_unique<PlaneWarper>(500);
    else
        warper = std::make_unique<SphericalWarper>(500, 1, 1);
    const cv::Rect roi = warper->warpRoi(size, centredIntrinsics(focal, size), rotation(0, pitch));
    QCOMPARE(QPoint(roi.x, roi.y), tl);
    // warpRoi() counts both corner pixels, so 1 is subtracted to get back to the inclusive corner.
    // In the plane row the corners at +-199.5 round outward to -200 and 200, which makes a width
    // of 401.
    QCOMPARE(QPoint(roi.x + roi.width - 1, roi.y + roi.height - 1), br);
}

void TestWarper::resultRoiMatchesOpenCv_data()
{
    QTest::addColumn<QString>("projection");
    QTest::addColumn<double>("yaw");
    QTest::addColumn<double>("pitch");
    QTest::addColumn<double>("roll");
    QTest::addColumn<double>("focal");
    QTest::newRow("spherical, narrow, at the horizon") << "spherical" << 0.0 << 0.0 << 0.0 << 1500.0;
    QTest::newRow("spherical, wide, turned and tilted") << "spherical" << 140.0 << -25.0 << 8.0 << 150.0;
    QTest::newRow("spherical, across the back seam") << "spherical" << 180.0 << 10.0 << 0.0 << 300.0;
    // the nadir is 18 degrees below the centre, the half-height only 16.6: no widening
    QTest::newRow("spherical, nadir just outside the image") << "spherical" << 0.0 << -72.0 << 0.0 << 500.0;
    QTest::newRow("plane, tilted") << "plane" << 20.0 << 10.0 << -5.0 << 400.0;
}

void TestWarper::resultRoiMatchesOpenCv()
{
    QFETCH(QString, projection);
    QFETCH(double, yaw);
    QFETCH(double, pitch);
    QFETCH(double, roll);
    QFETCH(double, focal);
    const cv::Size size(400, 300);
    cv::Mat K;
    // OpenCV's own warpers accept K only as CV_32F, so the matrix is converted once and given to
    // both.
    centredIntrinsics(focal, size).convertTo(K, CV_32F);
    const cv::Mat R = rotation(yaw, pitch, roll);
    const bool plane = projection == QLatin1String("plane");
    std::unique_ptr<RotationWarper> ours;
    cv::Ptr<cv::detail::RotationWarper> reference;
    if (plane) {
        ours = std::make_unique<PlaneWarper>(float(focal));
        reference = cv::makePtr<cv::detail::PlaneWarper>(float(focal));
    } else {
        ours = std::make_unique<SphericalWarper>(float(focal), 1, 1);
        reference = cv::makePtr<cv::detail::SphericalWarper>(float(focal));
    }
    const cv::Rect a = ours->warpRoi(size, K, R);
    const cv::Rect b = reference->warpRoi(size, K, R);
    QVERIFY(sameOrOnePixelOutside(a, b));
    // The first corner, a point on the right edge and one between two columns. Inside the loop a
    // and b are points and hide the rectangles above.
    for (const cv::Point2f pt : {cv::Point2f(0, 0), cv::Point2f(399, 150), cv::Point2f(123.5f, 288)}) {
        const cv::Point2f a = ours->warpPoint(pt, K, R);
        const cv::Point2f b = reference->warpPoint(pt, K, R);
        // The tolerance grows with the scale, which equals the focal length here: 1.5 pixels at
        // 1500 but 0.15 at 150. On the sphere that is 0.001 rad in either case.
        QVERIFY(std::fabs(a.x - b.x) < 1e-3f * focal && std::fabs(a.y - b.y) < 1e-3f * focal);
    }
}

void TestWarper::poleAtImageEdge_data()
{
    QTest::addColumn<double>("principalX");
    QTest::addColumn<bool>("widened");
    // the camera looks straight down, so the nadir falls on the principal point
    QTest::newRow("pole on column 0 counts as inside") << 0.0 << true;
    // 399.5 lies past the centre of the last column, 399, but still before the width of 400. The
    // inside range is therefore 0 <= x < 400, not up to cols - 1.
    QTest::newRow("pole inside the last column") << 399.5 << true;
    QTest::newRow("pole exactly at the width is outside") << 400.0 << false;
    QTest::newRow("pole just left of the image") << -0.01 << false;
}

void TestWarper::poleAtImageEdge()
{
    QFETCH(double, principalX);
    QFETCH(bool, widened);
    // The rotation below consists of exact zeros and ones. One built from sines and cosines could
    // carry rounding errors, and the pole would then fall on either side of the boundary in the 0
    // and 400 rows.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, principalX, 0, 500, 149.5, 0, 0, 1);
    // exact quarter turn: camera z to the panorama's +Y, camera y to -Z
    const cv::Mat down = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, 0, 1, 0, -1, 0);
    SphericalWarper warper(500, 1, 1);
    const cv::Rect roi = warper.warpRoi(cv::Size(400, 300), K, down);
    const int halfTurn = 1571; // ceil(500 * pi)
    // Widened means that both ends reach the half turn; reaching only one of them does not count.
    QCOMPARE(roi.x == -halfTurn && roi.x + roi.width - 1 == halfTurn, widened);
}

void TestWarper::boundsConversion_data()
{
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("right");
    QTest::addColumn<float>("top");
    QTest::addColumn<float>("bottom");
    QTest::addColumn<QPoint>("tl");
    QTest::addColumn<QPoint>("br");
    const float inf = std::numeric_limits<float>::infinity();
    const int limit = warper_detail::kRoiCoordinateLimit;
    QTest::newRow("whole numbers stay") << 10.f << 20.f << -3.f << 4.f << QPoint(10, -3) << QPoint(20, 4);
    // The top-left corner is rounded down and the bottom-right up, so partly covered pixels stay
    // in: 10.2 to 20.7 becomes 10 to 21, and -0.5 to 0.5 becomes -1 to 1.
    QTest::newRow("rounded outward") << 10.2f << 20.7f << -0.5f << 0.5f << QPoint(10, -1) << QPoint(21, 1);
    QTest::newRow("infinite right saturates high") << 0.f << inf << 0.f << 5.f << QPoint(0, 0) << QPoint(limit, 5);
    QTest::newRow("infinite left saturates low") << -inf << 1.f << 0.f << 5.f << QPoint(-limit, 0) << QPoint(1, 5);
    // Converting a float outside the range of int is undefined in C++, so these values have to be
    // limited before the conversion.
    QTest::newRow("huge values saturate") << -1e20f << 1e20f << -3e9f << 3e9f << QPoint(-limit, -limit)
                                         << QPoint(limit, limit);
    // Bounds that met no sample are inverted, with left above right. The top-left saturates at the
    // upper limit, and the bottom-right must not end up below it, so a single pixel remains
    // instead of a negative size.
    QTest::newRow("no sample: one pixel, never inverted") << FLT_MAX << -FLT_MAX << FLT_MAX << -FLT_MAX
                                                          << QPoint(limit, limit) << QPoint(limit, limit);
}

void TestWarper::boundsConversion()
{
    QFETCH(float, left);
    QFETCH(float, right);
    QFETCH(float, top);
    QFETCH(float, bottom);
    QFETCH(QPoint, tl);
    QFETCH(QPoint, br);
    warper_detail::RoiBounds bounds;
    bounds.left = left;
    bounds.right = right;
    bounds.top = top;
    bounds.bottom = bottom;
    cv::Point cornerTl, cornerBr;
    warper_detail::finishRoi(bounds, cornerTl, cornerBr);
    QCOMPARE(QPoint(cornerTl.x, cornerTl.y), tl);
    QCOMPARE(QPoint(cornerBr.x, cornerBr.y), br);
}

void TestWarper::planeCornerOnHorizonSaturates()
{
    // unit camera turned so that the rays of column 0 lie in the plane's horizon (Z = 0):
    // rays (1, -y, x), so the left corners map to u = +infinity
    const cv::Mat R = (cv::Mat_<float>(3, 3) << 0, 0, 1, 0, -1, 0, 1, 0, 0);
    // With this camera u = 1 / x and v = -y / x. Column 4 gives the smallest u, 0.25, which rounds
    // down to 0, and column 0 gives infinity. The top becomes minus infinity for y > 0, and the
    // bottom is 0 from row 0. Pixel (0, 0) itself yields 0 / 0 for v, and that NaN must not reach
    // the result.
    PlaneWarper warper(1);
    cv::Point tl, br;
    // detectResultRoi() takes only the size and uses the stored camera, so warpRoi() has to come
    // first.
    warper.warpRoi(cv::Size(5, 4), cv::Mat::eye(3, 3, CV_64F), R);
    warper.detectResultRoi(cv::Size(5, 4), tl, br);
    QCOMPARE(tl.x, 0);
    QCOMPARE(br.x, warper_detail::kRoiCoordinateLimit);
    QCOMPARE(tl.y, -warper_detail::kRoiCoordinateLimit);
    QCOMPARE(br.y, 0);
    // sizes of br - tl + 1 stay representable
    QVERIFY(std::int64_t(br.x) - tl.x + 1 <= INT_MAX);
    QVERIFY(std::int64_t(br.y) - tl.y + 1 <= INT_MAX);
}

void TestWarper::saturatedCornersKeepSizesInRange()
{
    // the widest rectangle saturation can give: its inclusive size and br + 1 fit an int
    warper_detail::RoiBounds bounds;
    const float inf = std::numeric_limits<float>::infinity();
    bounds.left = -inf;
    bounds.right = inf;
    bounds.top = -inf;
    bounds.bottom = inf;
    cv::Point tl, br;
    warper_detail::finishRoi(bounds, tl, br);
    // With corners at -limit and limit the size is 2 * limit + 1. That equals INT_MAX only for a
    // limit of 1073741823, so raising kRoiCoordinateLimit even by one would overflow the size. The
    // subtraction is done in 64 bits so that the check cannot overflow itself.
    QCOMPARE(std::int64_t(br.x) - tl.x + 1, std::int64_t(INT_MAX));
    QCOMPARE(std::int64_t(br.y) - tl.y + 1, std::int64_t(INT_MAX));
    // cv::Rect built from two points treats the second as exclusive, hence br + 1. That is
    // 1073741824 here, still an int, and its distance from tl is exactly INT_MAX.
    const cv::Rect roi(tl, cv::Point(br.x + 1, br.y + 1));
    QCOMPARE(roi.x, tl.x);
    QCOMPARE(roi.width, INT_MAX);
    QCOMPARE(roi.height, INT_MAX);
}

// Generates a main() without creating a QApplication, as nothing here needs an event loop. The moc
// output is included below because the Q_OBJECT class is defined in a source file, not in a
// header.
QTEST_APPLESS_MAIN(TestWarper)
#include "tst_warper.moc"
