/*
 * Tests the geometry of views that share one centre: turning a matrix into a proper rotation,
 * describing an image as a rectangle on the plane z = 1, and weighing how much two views overlap.
 * Overlaps are checked against values that follow from simple angles and against a pixel count
 * that uses no polygon clipping. Functions that can refuse their input are given an output filled
 * with marker values, which must survive the refusal. Rotations turn camera coordinates into world
 * coordinates.
 */
#include "camerageometry.h"

#include "syntheticcamerarig.h"

#include <QtTest>

#include <cmath>
#include <limits>

// These types travel through QVariant as test data, so Qt has to know them as metatypes.
Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(cv::Matx33d)
Q_DECLARE_METATYPE(cv::Rect_<double>)

namespace {

/// Centred rectangle of a pinhole camera with the given fields of view, on the plane z = 1.
cv::Rect_<double> centredRectangle(double hfovDegrees, double vfovDegrees)
{
    // Dividing by 360 instead of 180 turns degrees into radians and halves the angle in one step.
    // A 60 x 45 degree view gets half sizes of tan(30) = 0.577 and tan(22.5) = 0.414.
    const double halfWidth = std::tan(hfovDegrees * CV_PI / 360.0);
    const double halfHeight = std::tan(vfovDegrees * CV_PI / 360.0);
    return {-halfWidth, -halfHeight, 2 * halfWidth, 2 * halfHeight};
}

/// Share of a's pixels that b sees, counted on a fine grid: an estimate made without clipping.
double countedVisibleFraction(const cv::Rect_<double> &a, const cv::Rect_<double> &b, const cv::Matx33d &aToB)
{
    // That makes 90000 samples per view. One column of cells is 1/300 of the width, about 0.0033,
    // which sets the scale of the counting error.
    constexpr int steps = 300;
    int seen = 0;
    for (int r = 0; r < steps; ++r) {
        for (int c = 0; c < steps; ++c) {
            // The offset of 0.5 samples the centre of each cell, so no sample lies on the border
            // of rectangle a and both sides are treated alike.
            const cv::Vec3d ray(a.x + (c + 0.5) * a.width / steps, a.y + (r + 0.5) * a.height / steps, 1.0);
            const cv::Vec3d inB = aToB * ray;
            // A ray with no positive depth points sideways or backwards for b. Without this test
            // the division below would mirror a backward ray through the centre, and it could land
            // inside b's rectangle and be counted as seen.
            if (inB[2] <= 0)
                continue;
            const double x = inB[0] / inB[2];
            const double y = inB[1] / inB[2];
            seen += (x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height) ? 1 : 0;
        }
    }
    return double(seen) / (steps * steps);
}

// The geometric mean of the two shares makes the result independent of the order of the views. If
// a sees all of b but b covers only a quarter of a, the overlap is sqrt(1 * 0.25) = 0.5.
double countedOverlap(const cv::Rect_<double> &a, const cv::Rect_<double> &b, const cv::Matx33d &ra,
                      const cv::Matx33d &rb)
{
    // ra takes a ray from camera a to the world and the transpose of rb takes it on into camera b.
    // The opposite direction is the transpose of this product, as used in the second call below.
    const cv::Matx33d aToB = rb.t() * ra;
    return std::sqrt(countedVisibleFraction(a, b, aToB) * countedVisibleFraction(b, a, aToB.t()));
}

cv::Matx33d diagonal(double a, double b, double c)
{
    return {a, 0, 0, 0, b, 0, 0, 0, c};
}

} // namespace

class TestCameraGeometry : public QObject
{
    Q_OBJECT

private slots:
    void readRotationRejects_data();
    void readRotationRejects();
    void readRotationOrthonormalisesSinglePrecision();
    void projectRotation_data();
    void projectRotation();
    void overlapOfSimpleViews_data();
    void overlapOfSimpleViews();
    void overlapMatchesCountedPixels_data();
    void overlapMatchesCountedPixels();
    void ringNeighboursOverlapOthersDoNot();
    void imageRectangle_data();
    void imageRectangle();
};

void TestCameraGeometry::readRotationRejects_data()
{
    QTest::addColumn<cv::Mat>("matrix");
    // The explicit cv::Mat turns the matrix expression that eye returns into a matrix. Qt Test
    // compares the type of a value with the type of its column, so the bare expression would not
    // fit.
    QTest::newRow("8-bit") << cv::Mat(cv::Mat::eye(3, 3, CV_8U));
    QTest::newRow("three channels") << cv::Mat(3, 3, CV_32FC3, cv::Scalar::all(0));
    QTest::newRow("4 x 4") << cv::Mat(cv::Mat::eye(4, 4, CV_64F));
    QTest::newRow("empty") << cv::Mat();
    // Otherwise an identity matrix, so that the single bad element is the only possible reason for
    // refusal.
    cv::Mat withNan = cv::Mat::eye(3, 3, CV_64F);
    withNan.at<double>(1, 2) = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("NaN") << withNan;
    cv::Mat withInfinity = cv::Mat::eye(3, 3, CV_32F);
    withInfinity.at<float>(0, 0) = std::numeric_limits<float>::infinity();
    QTest::newRow("infinity") << withInfinity;
    QTest::newRow("singular") << cv::Mat(cv::Mat::zeros(3, 3, CV_64F));
}

void TestCameraGeometry::readRotationRejects()
{
    QFETCH(cv::Mat, matrix);
    // Not a rotation, and unlike the identity or zero it would not arise as a default value. A
    // write to the output before the refusal therefore shows up in the exact comparison below.
    const cv::Matx33d untouched = diagonal(7, 8, 9);
    cv::Matx33d out = untouched;
    QVERIFY(!CameraGeometry::readRotation(matrix, out));
    QCOMPARE(cv::norm(out - untouched), 0.0);
}

void TestCameraGeometry::readRotationOrthonormalisesSinglePrecision()
{
    const cv::Matx33d truth = SyntheticCameraRig::yawPitchRoll(33, -12, 4);
    cv::Matx33f single(truth);
    single(0, 1) += 1e-3f; // a little off orthonormal, as a float matrix after some arithmetic
    cv::Matx33d out;
    QVERIFY(CameraGeometry::readRotation(cv::Mat(single), out));
    // Single precision resolves only about 1e-7, so a limit of 1e-12 can be met only if the matrix
    // is made orthonormal in double precision after it has been read.
    QVERIFY(cv::norm(out.t() * out - cv::Matx33d::eye(), cv::NORM_INF) < 1e-12);
    QVERIFY(std::abs(cv::determinant(out) - 1.0) < 1e-12);
    // The result may move by no more than the disturbance of 1e-3 that was added, so
    // orthonormalising must not drift to some other rotation.
    QVERIFY(cv::norm(out - truth, cv::NORM_INF) < 1e-3);
}

void TestCameraGeometry::projectRotation_data()
{
    QTest::addColumn<cv::Matx33d>("matrix");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<cv::Matx33d>("expected");
    // The determinant is negative, so one direction has to be flipped to reach a rotation. The
    // three singular values are all 1, which leaves no smallest one to flip: several rotations are
    // equally near.
    QTest::newRow("ambiguous reflection") << diagonal(1, 1, -1) << false << cv::Matx33d();
    // Here the singular values are 2, 1 and 0.5. Flipping the smallest direction is the unique
    // best choice and gives the identity.
    QTest::newRow("reflection along the smallest direction") << diagonal(2, 1, -0.5) << true << cv::Matx33d::eye();
    QTest::newRow("zero") << cv::Matx33d::zeros() << false << cv::Matx33d();
    const cv::Matx33d rotation = SyntheticCameraRig::yawPitchRoll(120, 40, -70);
    QTest::newRow("proper rotation") << rotation << true << rotation;
    // A positive scale changes the singular values to 3, 3 and 3 but not the nearest rotation, so
    // the factor simply drops out.
    QTest::newRow("scaled rotation") << rotation * 3.0 << true << rotation;
    QTest::newRow("not finite") << diagonal(1, std::nan(""), 1) << false << cv::Matx33d();
}

void TestCameraGeometry::projectRotation()
{
    QFETCH(cv::Matx33d, matrix);
    QFETCH(bool, accepted);
    QFETCH(cv::Matx33d, expected);
    const cv::Matx33d untouched = diagonal(7, 8, 9);
    cv::Matx33d out = untouched;
    QCOMPARE(CameraGeometry::projectRotation(matrix, out), accepted);
    if (accepted)
        QVERIFY(cv::norm(out - expected, cv::NORM_INF) < 1e-12);
    else
        QCOMPARE(cv::norm(out - untouched), 0.0);
}

void TestCameraGeometry::overlapOfSimpleViews_data()
{
    QTest::addColumn<cv::Rect_<double>>("rectI");
    QTest::addColumn<cv::Rect_<double>>("rectJ");
    QTest::addColumn<cv::Matx33d>("Ri");
    QTest::addColumn<cv::Matx33d>("Rj");
    QTest::addColumn<double>("expected");
    const cv::Rect_<double> view = centredRectangle(60, 45);
    const cv::Matx33d turned = SyntheticCameraRig::yawPitchRoll(40, 10, 5);
    // Both views share a turned orientation, so only the relative rotation, here the identity, may
    // influence the weight.
    QTest::newRow("same view") << view << view << turned << turned << 1.0;
    QTest::newRow("opposite directions") << view << view << cv::Matx33d::eye() << SyntheticCameraRig::yawPitchRoll(180)
                                         << 0.0;
    const cv::Rect_<double> half(view.x / 2, view.y / 2, view.width / 2, view.height / 2);
    // The large view sees the whole small one, while the small view covers a quarter of the large
    // one: sqrt(1 * 0.25) = 0.5.
    QTest::newRow("half-size centred view") << half << view << turned << turned << 0.5;
    // each sees a 1 x 1 square of the other's 2 x 1 rectangle
    const cv::Rect_<double> wide(-1, -0.5, 2, 1);
    QTest::newRow("rolled by 90 degrees") << wide << wide << cv::Matx33d::eye()
                                          << SyntheticCameraRig::yawPitchRoll(0, 0, 90) << 0.5;
    // Each view reaches 30 degrees to the side, so two of them touch at 60 degrees. At 61 degrees
    // a gap of one degree remains.
    QTest::newRow("just past the edge") << view << view << cv::Matx33d::eye() << SyntheticCameraRig::yawPitchRoll(61)
                                        << 0.0;
}

void TestCameraGeometry::overlapOfSimpleViews()
{
    QFETCH(cv::Rect_<double>, rectI);
    QFETCH(cv::Rect_<double>, rectJ);
    QFETCH(cv::Matx33d, Ri);
    QFETCH(cv::Matx33d, Rj);
    QFETCH(double, expected);
    const double weight = CameraGeometry::overlapWeight(rectI, rectJ, Ri, Rj);
    QVERIFY2(std::abs(weight - expected) < 1e-9, qPrintable(QString::number(weight)));
    // Swapping the views together with their rotations must give the same weight, so callers may
    // store one value for a pair.
    QVERIFY(std::abs(CameraGeometry::overlapWeight(rectJ, rectI, Rj, Ri) - weight) < 1e-12);
}

void TestCameraGeometry::overlapMatchesCountedPixels_data()
{
    QTest::addColumn<cv::Rect_<double>>("rectI");
    QTest::addColumn<cv::Rect_<double>>("rectJ");
    QTest::addColumn<cv::Matx33d>("Ri");
    QTest::addColumn<cv::Matx33d>("Rj");
    const cv::Rect_<double> view = centredRectangle(60, 45);
    using SyntheticCameraRig::yawPitchRoll;
    QTest::newRow("row neighbours") << view << view << yawPitchRoll(0) << yawPitchRoll(25);
    QTest::newRow("ring neighbours, tilted ring") << view << view << yawPitchRoll(0, 20) << yawPitchRoll(30, 20);
    QTest::newRow("diagonal neighbours") << view << view << yawPitchRoll(0, -15) << yawPitchRoll(30, 20, 3);
    QTest::newRow("zenith shot and upper row") << view << view << yawPitchRoll(0, -90) << yawPitchRoll(70, -50);
    QTest::newRow("nadir shot, rolled, and lower row") << view << view << yawPitchRoll(0, 90, 45)
                                                       << yawPitchRoll(-100, 55);
    QTest::newRow("zenith and nadir") << view << view << yawPitchRoll(0, -90) << yawPitchRoll(0, 90);
    const cv::Rect_<double> wideView = centredRectangle(120, 80);
    QTest::newRow("wide view and a normal one inside it") << wideView << view << yawPitchRoll(0) << yawPitchRoll(20, 5);
    // Much of each view lies more than 90 degrees from the axis of the other and so behind its
    // image plane. Only about 20 degrees of yaw are shared. This is where projecting corners
    // without regard to depth would go wrong.
    QTest::newRow("wide views 100 degrees apart") << wideView << wideView << yawPitchRoll(0) << yawPitchRoll(100);
    // Spans x from -0.2 to 0.9 and y from -0.5 to 0.2, so code that assumed a rectangle symmetric
    // about the axis would miss the counted value.
    const cv::Rect_<double> offCentre(-0.2, -0.5, 1.1, 0.7);
    QTest::newRow("off-centre principal point") << offCentre << view << yawPitchRoll(10) << yawPitchRoll(-20, 10);
}

void TestCameraGeometry::overlapMatchesCountedPixels()
{
    QFETCH(cv::Rect_<double>, rectI);
    QFETCH(cv::Rect_<double>, rectJ);
    QFETCH(cv::Matx33d, Ri);
    QFETCH(cv::Matx33d, Rj);
    const double weight = CameraGeometry::overlapWeight(rectI, rectJ, Ri, Rj);
    const double counted = countedOverlap(rectI, rectJ, Ri, Rj);
    QVERIFY2(std::abs(weight - counted) < 0.01, qPrintable(QStringLiteral("%1 vs counted %2").arg(weight).arg(counted)));
    QVERIFY(std::abs(CameraGeometry::overlapWeight(rectJ, rectI, Rj, Ri) - weight) < 1e-12);
}

void TestCameraGeometry::ringNeighboursOverlapOthersDoNot()
{
    // twelve 60-degree views 30 degrees apart: each overlaps only its two neighbours
    const std::vector<cv::Matx33d> ring = SyntheticCameraRig::ring(12);
    const cv::Rect_<double> view = centredRectangle(60, 45);
    for (int i = 0; i < 12; ++i) {
        for (int j = i + 1; j < 12; ++j) {
            const double weight = CameraGeometry::overlapWeight(view, view, ring[size_t(i)], ring[size_t(j)]);
            // Distance around the ring, which closes on itself: views 0 and 11 are min(11, 1) = 1
            // step apart, not 11.
            const int apart = std::min(j - i, 12 - (j - i));
            // Neighbours share half their width and lose a little at the corners, so the weight
            // lies somewhat below 0.5. Views two steps apart are 60 degrees apart and just touch
            // along an edge; the exact 0.0 asked for below means that rounding must not leave a
            // sliver there.
            if (apart == 1)
                QVERIFY2(weight > 0.3 && weight < 0.7, qPrintable(QString::number(weight)));
            else
                QCOMPARE(weight, 0.0);
        }
    }
}

void TestCameraGeometry::imageRectangle_data()
{
    QTest::addColumn<double>("focal");
    QTest::addColumn<double>("aspect");
    QTest::addColumn<double>("ppx");
    QTest::addColumn<cv::Size>("size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("usual camera") << 800.0 << 1.0 << 400.0 << cv::Size(800, 600) << true;
    QTest::newRow("zero focal") << 0.0 << 1.0 << 400.0 << cv::Size(800, 600) << false;
    QTest::newRow("negative aspect") << 800.0 << -1.0 << 400.0 << cv::Size(800, 600) << false;
    QTest::newRow("principal point not finite") << 800.0 << 1.0 << std::nan("") << cv::Size(800, 600) << false;
    QTest::newRow("no rows") << 800.0 << 1.0 << 400.0 << cv::Size(800, 0) << false;
    // The sides are about 8e302 and 6e302, which a double can still hold, but their product
    // overflows to infinity. Checking only the sides would let this rectangle through and spoil
    // later divisions by its area.
    QTest::newRow("tiny focal, infinite area") << 1e-300 << 1.0 << 400.0 << cv::Size(800, 600) << false;
}

void TestCameraGeometry::imageRectangle()
{
    QFETCH(double, focal);
    QFETCH(double, aspect);
    QFETCH(double, ppx);
    QFETCH(cv::Size, size);
    QFETCH(bool, accepted);
    cv::detail::CameraParams camera;
    camera.focal = focal;
    camera.aspect = aspect;
    camera.ppx = ppx;
    // Deliberately not half of the 600 rows, so that a rectangle centred by assumption would fail.
    camera.ppy = 250;
    cv::Rect_<double> rect(1, 2, 3, 4);
    QCOMPARE(CameraGeometry::imageRectangle(camera, size, rect), accepted);
    if (accepted) {
        // The vertical focal length is focal * aspect. The usual camera gives x = -400 / 800 =
        // -0.5, y = -250 / 800 = -0.3125, width 1 and height 0.75.
        QCOMPARE(rect.x, -ppx / focal);
        QCOMPARE(rect.y, -250 / (focal * aspect));
        QCOMPARE(rect.width, size.width / focal);
        QCOMPARE(rect.height, size.height / (focal * aspect));
    } else {
        QCOMPARE(rect, cv::Rect_<double>(1, 2, 3, 4));
    }
}

QTEST_APPLESS_MAIN(TestCameraGeometry)
#include "tst_camerageometry.moc"
