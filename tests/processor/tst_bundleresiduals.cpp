/*
 * Checks the rotation conversions and the residual functors of a bundle adjustment against values
 * worked out independently: cv::Rodrigues, hand-derived numbers and numeric derivatives. The
 * helpers build reference rotations, camera matrices and exactly matching points, and the tests
 * feed these to the functors through raw double pointers, as Ceres would. Rotations are angle-axis
 * vectors that turn camera coordinates into world coordinates, and both images share one focal
 * length, scaled for the second. Tests share no state, so their order does not matter.
 */
#include "bundleresiduals.h"

#include <ceres/ceres.h>

#include <opencv2/calib3d.hpp>

#include <QtTest>

#include <cmath>

using namespace bundle_residual_detail;

// Qt Test keeps the values of a data column in a QVariant, so a type used with addColumn and
// QFETCH must be declared as a metatype.
Q_DECLARE_METATYPE(cv::Vec3d)
Q_DECLARE_METATYPE(cv::Size)

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reference conversion that goes through OpenCV, so the tests do not compare angleAxisToMatrix
// with itself. The elements are copied one by one because cv::Mat stores rows first and Eigen
// stores columns first by default; copying the raw memory would give the transpose, which is the
// inverse rotation.
Eigen::Matrix3d rodrigues(const cv::Vec3d &rotationVector)
{
    cv::Mat rotation;
    // The input holds doubles and cv::Rodrigues keeps that depth, which is what makes at<double>
    // below read the right elements.
    cv::Rodrigues(cv::Mat(rotationVector), rotation);
    Eigen::Matrix3d result;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            result(r, c) = rotation.at<double>(r, c);
    return result;
}

// The axis may have any length except zero, since it is divided by its norm first. Callers can
// therefore write simple numbers such as {3, 1, -1} and still get a vector whose length is exactly
// the wanted angle.
cv::Vec3d rotationVector(const cv::Vec3d &axis, double radians)
{
    return axis / cv::norm(axis) * radians;
}

// Pinhole matrix with square pixels and the principal point in the image centre. A focal length of
// 700 and an 800 x 600 image give the rows (700, 0, 400), (0, 700, 300), (0, 0, 1).
Eigen::Matrix3d cameraMatrix(double focal, cv::Size size)
{
    Eigen::Matrix3d k;
    k << focal, 0, 0.5 * size.width, 0, focal, 0.5 * size.height, 0, 0, 1;
    return k;
}

/// pointJ exactly corresponding to pointI under the two cameras.
cv::Point2f carried(const cv::Point2f &pointI, const cv::Vec3d &rotI, const cv::Vec3d &rotJ, double focalI,
                    double focalJ, cv::Size sizeI, cv::Size sizeJ)
{
    const Eigen::Matrix3d h = cameraMatrix(focalJ, sizeJ) * rodrigues(rotJ).transpose() * rodrigues(rotI)
                              * cameraMatrix(focalI, sizeI).inverse();
    // The division by u[2] needs a point that lies in front of camera J; with a depth of zero
    // there is no image point.
    const Eigen::Vector3d u = h * Eigen::Vector3d(pointI.x, pointI.y, 1.0);
    return {float(u[0] / u[2]), float(u[1] / u[2])};
}

} // namespace

class TestBundleResiduals : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: a slot ending in _data runs first and the matching slot then
    // runs once for each of its rows. Renaming one of the two breaks the pair.
    void angleAxisToMatrixMatchesRodrigues_data();
    void angleAxisToMatrixMatchesRodrigues();
    void angleAxisToMatrixDerivativeAtZero();
    void matrixToAngleAxisGivesShortestVector_data();
    void matrixToAngleAxisGivesShortestVector();
    void focalPrior_data();
    void focalPrior();
    void rotationPriorOfTwoDegrees_data();
    void rotationPriorOfTwoDegrees();
    void rotationPriorIgnoresTurnsOfTwoPi();
    void reprojectionOfExactMatchIsZero_data();
    void reprojectionOfExactMatchIsZero();
    void reprojectionMeasuresOffsetInBothImages();
    void reprojectionJacobianMatchesNumericDerivative();
};

void TestBundleResiduals::angleAxisToMatrixMatchesRodrigues_data()
{
    QTest::addColumn<cv::Vec3d>("rotation");
    // The angle is about 3.7e-9, so its square, 1.4e-17, vanishes when added to 1 in double
    // precision. This row exercises the conversion where sine and cosine quotients become
    // delicate.
    QTest::newRow("tiny") << cv::Vec3d(1e-9, -2e-9, 3e-9);
    QTest::newRow("general") << cv::Vec3d(0.3, -0.7, 0.2);
    QTest::newRow("just below pi") << rotationVector({1, 2, -1}, kPi - 1e-6);
    QTest::newRow("above pi") << rotationVector({-1, 0.5, 2}, 4.0);
    QTest::newRow("several turns") << rotationVector({0, 1, 1}, 13.0);
    // Squaring 1e200 overflows a double to infinity, so a plain sum of squares would lose the
    // angle. The result must still be finite and a rotation.
    QTest::newRow("huge components") << cv::Vec3d(1e200, 0, 0);
}

void TestBundleResiduals::angleAxisToMatrixMatchesRodrigues()
{
    QFETCH(cv::Vec3d, rotation);
    const Eigen::Matrix3d ours = angleAxisToMatrix(rotation.val);
    QVERIFY(ours.allFinite());
    // The huge row is left out of this comparison, as its norm is not below 1e100. It is still
    // held to the orthonormality and determinant checks that follow.
    if (cv::norm(rotation) < 1e100)
        QVERIFY2((ours - rodrigues(rotation)).cwiseAbs().maxCoeff() < 1e-12, "differs from cv::Rodrigues");
    QVERIFY((ours.transpose() * ours - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-12);
    QVERIFY(std::abs(ours.determinant() - 1.0) < 1e-12);
}

// Zero is the critical point for automatic differentiation: the derivative of a square root at
// zero is infinite, so a formula that takes the length of the vector there would yield derivatives
// that are not finite. A camera with the identity rotation starts exactly at this point.
void TestBundleResiduals::angleAxisToMatrixDerivativeAtZero()
{
    using Jet = ceres::Jet<double, 3>;
    // The second argument of Jet picks the derivative slot that is set to 1, so component k of the
    // vector is the variable belonging to v[k].
    const Jet zero[3] = {Jet(0.0, 0), Jet(0.0, 1), Jet(0.0, 2)};
    const Matrix3<Jet> rotation = angleAxisToMatrix(zero);
    // dR/dr_k at zero is the cross-product matrix of the k-th unit vector
    const double expected[3][3][3] = {
        {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {{0, 0, 1}, {0, 0, 0}, {-1, 0, 0}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 0}},
    };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // QCOMPARE allows a relative difference for doubles, which gives no slack when the
            // expected value is 0. The zeros must therefore come out exact.
            QCOMPARE(rotation(r, c).a, r == c ? 1.0 : 0.0);
            for (int k = 0; k < 3; ++k)
                QCOMPARE(rotation(r, c).v[k], expected[k][r][c]);
        }
    }
}

void TestBundleResiduals::matrixToAngleAxisGivesShortestVector_data()
{
    QTest::addColumn<cv::Vec3d>("rotation");
    QTest::addColumn<cv::Vec3d>("expected");
    QTest::newRow("identity") << cv::Vec3d(0, 0, 0) << cv::Vec3d(0, 0, 0);
    QTest::newRow("small, positive trace") << cv::Vec3d(0.01, -0.02, 0.005) << cv::Vec3d(0.01, -0.02, 0.005);
    // The trace of a rotation is 1 + 2 cos(angle): 2.8 rad gives about -0.88 and 3.0 rad about
    // -0.98, while the small rotation above gives nearly 3. The rows also vary which axis
    // component is largest, since conversions commonly switch formula on these conditions.
    QTest::newRow("large, negative trace, x largest")
        << rotationVector({3, 1, -1}, 2.8) << rotationVector({3, 1, -1}, 2.8);
    QTest::newRow("negative trace, z largest") << rotationVector({0.2, -0.1, 1}, 3.0)
                                               << rotationVector({0.2, -0.1, 1}, 3.0);
    // 4 rad about an axis is 2 pi - 4 rad about the opposite axis
    QTest::newRow("above pi") << rotationVector({1, -1, 0.5}, 4.0) << rotationVector({-1, 1, -0.5}, 2 * kPi - 4.0);
    QTest::newRow("a full turn") << rotationVector({0, 0, 1}, 2 * kPi) << cv::Vec3d(0, 0, 0);
}

void TestBundleResiduals::matrixToAngleAxisGivesShortestVector()
{
    QFETCH(cv::Vec3d, rotation);
    QFETCH(cv::Vec3d, expected);
    // The matrix comes from cv::Rodrigues, so an error in angleAxisToMatrix cannot cancel one in
    // matrixToAngleAxis.
    const Eigen::Vector3d result = matrixToAngleAxis(rodrigues(rotation));
    QVERIFY(result.norm() <= kPi + 1e-12);
    for (int axis = 0; axis < 3; ++axis)
        QVERIFY2(std::abs(result[axis] - expected[axis]) < 1e-9, qPrintable(QString::number(result[axis])));
}

void TestBundleResiduals::focalPrior_data()
{
    QTest::addColumn<double>("focal");
    QTest::addColumn<double>("expected");
    // The expected values fix both scale and sign: one unit is 40, or 5 percent of the start value
    // 800. So 920 gives (920 - 800) / 40 = 3, and 760 gives -1.
    QTest::newRow("at the start value") << 800.0 << 0.0;
    QTest::newRow("at the upper bound") << 920.0 << 3.0;
    QTest::newRow("one sigma low") << 760.0 << -1.0;
}

void TestBundleResiduals::focalPrior()
{
    QFETCH(double, focal);
    QFETCH(double, expected);
    SharedFocalPriorError prior;
    prior.focal0 = 800.0;
    double residual = 0;
    QVERIFY(prior(&focal, &residual));
    QVERIFY(std::abs(residual - expected) < 1e-12);
}

void TestBundleResiduals::rotationPriorOfTwoDegrees_data()
{
    QTest::addColumn<cv::Vec3d>("start");
    QTest::addColumn<cv::Vec3d>("axis");
    QTest::newRow("about x from identity") << cv::Vec3d(0, 0, 0) << cv::Vec3d(1, 0, 0);
    QTest::newRow("about a skew axis from a turned camera") << cv::Vec3d(0.4, 1.2, -0.3) << cv::Vec3d(1, -2, 3);
    // Turning by 2 more degrees, or 0.035 rad, brings the angle to about 3.135, still just below
    // pi. The current vector therefore keeps its direction while lying close to the point where it
    // would flip.
    QTest::newRow("from a camera turned by nearly pi") << rotationVector({0, 1, 0}, 3.1) << cv::Vec3d(0, 1, 0);
}

void TestBundleResiduals::rotationPriorOfTwoDegrees()
{
    QFETCH(cv::Vec3d, start);
    QFETCH(cv::Vec3d, axis);
    IMURotationError prior;
    prior.priorRotation = rodrigues(start);
    // turn the start rotation by 2 degrees about the axis, in the camera's frame
    const Eigen::Matrix3d turned = rodrigues(start) * rodrigues(rotationVector(axis, 2 * kPi / 180));
    // The functor takes an angle-axis vector as its parameter block, so the composed matrix has to
    // be converted back before the call.
    const Eigen::Vector3d current = matrixToAngleAxis(turned);
    double residual[3];
    QVERIFY(prior(current.data(), residual));
    QVERIFY(std::abs(std::sqrt(residual[0] * residual[0] + residual[1] * residual[1] + residual[2] * residual[2]) - 1.0)
            < 1e-9);
    // Two degrees correspond to a length of 1, so the residual must equal the unit axis itself.
    // For the axis (1, -2, 3) that is about (0.267, -0.535, 0.802). This catches a swapped sign or
    // a wrong frame, which the length alone would let through.
    const cv::Vec3d direction = cv::normalize(axis);
    for (int k = 0; k < 3; ++k)
        QVERIFY(std::abs(residual[k] - direction[k]) < 1e-9);
}

// Subtracting the two vectors would give a difference of 2 pi, or 180 units of two degrees,
// although the camera has not moved. The residual has to come from the relative rotation instead.
void TestBundleResiduals::rotationPriorIgnoresTurnsOfTwoPi()
{
    const cv::Vec3d start = rotationVector({1, 1, 0}, 1.0);
    IMURotationError prior;
    prior.priorRotation = rodrigues(start);
    // the same rotation written with an angle above pi
    const cv::Vec3d sameRotation = rotationVector({1, 1, 0}, 1.0 + 2 * kPi);
    double residual[3];
    QVERIFY(prior(sameRotation.val, residual));
    for (double value : residual)
        QVERIFY(std::abs(value) < 1e-9);
}

void TestBundleResiduals::reprojectionOfExactMatchIsZero_data()
{
    QTest::addColumn<cv::Vec3d>("rotI");
    QTest::addColumn<cv::Vec3d>("rotJ");
    QTest::addColumn<double>("scaleJ");
    QTest::addColumn<cv::Size>("sizeJ");
    QTest::newRow("same camera") << cv::Vec3d(0.1, 0.2, 0.3) << cv::Vec3d(0.1, 0.2, 0.3) << 1.0 << cv::Size(800, 600);
    QTest::newRow("turned neighbour") << cv::Vec3d(0, 0, 0) << cv::Vec3d(0.02, 0.3, -0.01) << 1.0 << cv::Size(800, 600);
    // Half the focal length on an image of half the size keeps the field of view, as when one
    // image was scaled down. The focal length for J becomes 700 * 0.5 = 350.
    QTest::newRow("smaller second image") << cv::Vec3d(0.1, -0.2, 0) << cv::Vec3d(0.1, 0.05, 0.02) << 0.5
                                          << cv::Size(400, 300);
}

void TestBundleResiduals::reprojectionOfExactMatchIsZero()
{
    QFETCH(cv::Vec3d, rotI);
    QFETCH(cv::Vec3d, rotJ);
    QFETCH(double, scaleJ);
    QFETCH(cv::Size, sizeJ);
    const double focal = 700.0;
    SharedSymmetricalReprojectionError error;
    // Both coordinates are exact in binary floating point, so only pointJ carries a rounding
    // error.
    error.pointI = cv::Point2f(500.25f, 210.5f);
    error.sizeI = cv::Size(800, 600);
    error.sizeJ = sizeJ;
    error.scaleJ = scaleJ;
    error.pointJ = carried(error.pointI, rotI, rotJ, focal, focal * scaleJ, error.sizeI, sizeJ);
    double residuals[4];
    QVERIFY(error(rotI.val, rotJ.val, &focal, residuals));
    for (double value : residuals)
        QVERIFY2(std::abs(value) < 1e-3, qPrintable(QString::number(value))); // pointJ is rounded to float
}

void TestBundleResiduals::reprojectionMeasuresOffsetInBothImages()
{
    // two images of one camera: a match whose points are (3, 4) apart is 5 pixels off both ways
    const cv::Vec3d rotation(0.2, 0.1, 0.0);
    const double focal = 900.0;
    SharedSymmetricalReprojectionError error;
    error.pointI = cv::Point2f(100, 200);
    error.pointJ = cv::Point2f(103, 204);
    error.sizeI = error.sizeJ = cv::Size(1000, 800);
    double residuals[4];
    QVERIFY(error(rotation.val, rotation.val, &focal, residuals));
    // With equal cameras the mapping between the images is the identity, so the residuals are
    // plain differences: 100 - 103 = -3 and 200 - 204 = -4 in the first pair, with opposite signs
    // in the second.
    QVERIFY(std::abs(residuals[0] + 3) < 1e-9);
    QVERIFY(std::abs(residuals[1] + 4) < 1e-9);
    QVERIFY(std::abs(residuals[2] - 3) < 1e-9);
    QVERIFY(std::abs(residuals[3] - 4) < 1e-9);
}

void TestBundleResiduals::reprojectionJacobianMatchesNumericDerivative()
{
    auto *functor = new SharedSymmetricalReprojectionError;
    functor->pointI = cv::Point2f(610, 130);
    functor->pointJ = cv::Point2f(95, 170);
    functor->sizeI = cv::Size(800, 600);
    functor->sizeJ = cv::Size(600, 450);
    functor->scaleJ = 0.75;
    // Both cost functions own their functor by default and delete it when destroyed, so they need
    // separate objects. Passing the same pointer to both would delete it twice.
    auto *copy = new SharedSymmetricalReprojectionError(*functor);
    ceres::AutoDiffCostFunction<SharedSymmetricalReprojectionError, 4, 3, 3, 1> automatic(functor);
    ceres::NumericDiffCostFunction<SharedSymmetricalReprojectionError, ceres::CENTRAL, 4, 3, 3, 1> numeric(copy);

    double rotI[3] = {0.01, -0.4, 0.02};
    double rotJ[3] = {0.0, 0.25, -0.01};
    double focal = 720.0;
    double *parameters[3] = {rotI, rotJ, &focal};
    double residualsA[4], residualsN[4];
    double jacobianA[3][12], jacobianN[3][12];
    double *jacobiansA[3] = {jacobianA[0], jacobianA[1], jacobianA[2]};
    double *jacobiansN[3] = {jacobianN[0], jacobianN[1], jacobianN[2]};
    QVERIFY(automatic.Evaluate(parameters, residualsA, jacobiansA));
    QVERIFY(numeric.Evaluate(parameters, residualsN, jacobiansN));
    for (int block = 0; block < 3; ++block) {
        // A Jacobian block holds 4 residuals times the size of its parameter block, row by row: 12
        // entries for a rotation but only 4 for the focal length. The rest of the third array is
        // never written and must not be read.
        const int size = block == 2 ? 4 : 12;
        for (int k = 0; k < size; ++k) {
            const double a = jacobianA[block][k];
            const double n = jacobianN[block][k];
            // The tolerance is relative for derivatives above 1 and absolute below that: a value
            // of 500 may differ by 0.05, a value of 0.2 by 0.0001. A purely relative limit would
            // fail on entries near zero.
            QVERIFY2(std::abs(a - n) <= 1e-4 * std::max(1.0, std::abs(n)),
                     qPrintable(QStringLiteral("block %1 entry %2: %3 vs %4").arg(block).arg(k).arg(a).arg(n)));
        }
    }
}

// The tests need no event loop, so no application object is created. The moc include must stay
// below, because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestBundleResiduals)
#include "tst_bundleresiduals.moc"
