/*
 * Pins down how RotationCenterCalculator::centerOfRotation averages rotations given as
 * quaternions. The expected result is a unit quaternion that does not depend on the signs of the
 * inputs and that longer inputs pull harder. averageOf() takes its cases from averageOf_data(),
 * while the other tests build inputs whose average follows from symmetry or a closed formula, or
 * compare the two overloads. Results are compared through sameRotation(), since q and -q stand for
 * one rotation.
 */
#include "rotationcentercalculator.h"

#include <QtTest>

#include <cmath>

using Quatf = cv::Quat<float>;

Q_DECLARE_METATYPE(std::vector<Quatf>)
Q_DECLARE_METATYPE(Quatf)

namespace {

Quatf aboutAxis(double degrees, const cv::Vec3f &axis)
{
    return Quatf::createFromAngleAxis(float(degrees * CV_PI / 180.0), axis);
}

const cv::Vec3f kVertical(0, 1, 0);

/// |⟨a, b⟩| of two unit quaternions: 1 when they are the same rotation.
double sameRotation(const Quatf &a, const Quatf &b)
{
    // For unit inputs this is the cosine of half the angle between the two rotations, so a bound
    // of 1 - 1e-6 lets about 0.16 degrees through.
    return std::abs(double(a.w) * b.w + double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z);
}

} // namespace

class TestRotationCenterCalculator : public QObject
{
    Q_OBJECT

private slots:
    void averageOf_data();
    void averageOf();
    void spreadAroundKnownCentreGivesCentre();
    void lengthWeighsSquared();
    void bothOverloadsAgree();
};

void TestRotationCenterCalculator::averageOf_data()
{
    QTest::addColumn<std::vector<Quatf>>("rotations");
    QTest::addColumn<Quatf>("expected");
    const Quatf identity(1, 0, 0, 0);
    QTest::newRow("empty list") << std::vector<Quatf>{} << identity;
    const Quatf q = aboutAxis(40, cv::Vec3f(1, 2, 0).mul(cv::Vec3f::all(1.0f / std::sqrt(5.0f))));
    QTest::newRow("one quaternion of length 3") << std::vector<Quatf>{q * 3.0f} << q;
    // A plain sum of components would be zero here, so this row needs an average that ignores
    // sign.
    QTest::newRow("q and -q") << std::vector<Quatf>{q, -q} << q;
    // The half angles are 30 degrees, so w is 0.866 twice and y is 0.5 and -0.5. The squares sum
    // to 1.5 along w against 0.5 along y, and the identity wins.
    QTest::newRow("+-60 degrees about one axis") << std::vector<Quatf>{aboutAxis(60, kVertical), aboutAxis(-60, kVertical)}
                                                 << identity;
    // beyond 90 degrees the two quaternions are nearer to the half turn than to the identity
    QTest::newRow("+-120 degrees about one axis")
        << std::vector<Quatf>{aboutAxis(120, kVertical), aboutAxis(-120, kVertical)} << aboutAxis(180, kVertical);
    QTest::newRow("-10, 0 and +10 degrees about the vertical")
        << std::vector<Quatf>{aboutAxis(-10, kVertical), identity, aboutAxis(10, kVertical)} << identity;
    // Adding these two directly would cancel w and leave a half turn.
    QTest::newRow("signs mixed") << std::vector<Quatf>{aboutAxis(-10, kVertical), -aboutAxis(10, kVertical)} << identity;
}

void TestRotationCenterCalculator::averageOf()
{
    QFETCH(std::vector<Quatf>, rotations);
    QFETCH(Quatf, expected);
    const Quatf average = RotationCenterCalculator::centerOfRotation(rotations);
    // The length is checked first because sameRotation() measures an angle only between unit
    // quaternions.
    QVERIFY(std::abs(average.norm() - 1.0f) < 1e-6f);
    QVERIFY2(sameRotation(average, expected) > 1.0 - 1e-6,
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(average.w).arg(average.x).arg(average.y).arg(average.z)));
}

void TestRotationCenterCalculator::spreadAroundKnownCentreGivesCentre()
{
    // pairs of offsets and their inverses around a centre average to the centre
    const Quatf centre = aboutAxis(70, cv::Vec3f(0.6f, 0.8f, 0.0f));
    cv::RNG rng(4);
    std::vector<Quatf> rotations;
    for (int k = 0; k < 20; ++k) {
        cv::Vec3f axis(float(rng.gaussian(1)), float(rng.gaussian(1)), float(rng.gaussian(1)));
        axis = cv::normalize(axis);
        const Quatf offset = aboutAxis(rng.uniform(1.0, 25.0), axis);
        rotations.push_back(centre * offset);
        // Odd k flips the sign of the second partner, which must not matter. The sideways parts of
        // a pair cancel, and with offsets of at most 25 degrees the part along the centre
        // dominates.
        rotations.push_back(centre * offset.inv() * (k % 2 ? -1.0f : 1.0f));
    }
    const Quatf average = RotationCenterCalculator::centerOfRotation(rotations);
    QVERIFY2(sameRotation(average, centre) > 1.0 - 1e-6, qPrintable(QString::number(sameRotation(average, centre))));
}

void TestRotationCenterCalculator::lengthWeighsSquared()
{
    // 2·identity and a unit 60-degree turn: the maximiser of 4 (v·q1)² + (v·q2)² lies in their
    // plane at half the angle atan2(2cs, 4 + c² - s²), with (c, s) the half-angle cosine and sine
    const Quatf turned = aboutAxis(60, kVertical);
    const double c = std::cos(CV_PI / 6), s = std::sin(CV_PI / 6);
    // With c = 0.866 and s = 0.5 this is half of atan2(0.866, 4.5), about 5.4 degrees, which as a
    // quaternion half angle means a turn of about 10.9 degrees.
    const double halfAngle = 0.5 * std::atan2(2 * c * s, 4 + c * c - s * s);
    const Quatf expected(float(std::cos(halfAngle)), 0, float(std::sin(halfAngle)), 0);
    const Quatf average = RotationCenterCalculator::centerOfRotation({Quatf(2, 0, 0, 0), turned});
    QVERIFY2(sameRotation(average, expected) > 1.0 - 1e-6, qPrintable(QString::number(sameRotation(average, expected))));
    // an equal weighting would land at 30 degrees, well away from that
    QVERIFY(sameRotation(average, aboutAxis(30, kVertical)) < 0.999);
}

void TestRotationCenterCalculator::bothOverloadsAgree()
{
    // Turns about three different axes let swapped components show up in the comparison.
    const std::vector<Quatf> rotations{aboutAxis(20, kVertical), aboutAxis(35, cv::Vec3f(1, 0, 0)),
                                       aboutAxis(-15, cv::Vec3f(0, 0, 1))};
    std::vector<QQuaternion> qtRotations;
    for (const Quatf &q : rotations)
        qtRotations.emplace_back(q.w, q.x, q.y, q.z);
    const Quatf fromCv = RotationCenterCalculator::centerOfRotation(rotations);
    const QQuaternion fromQt = RotationCenterCalculator::centerOfRotation(qtRotations);
    QVERIFY(sameRotation(fromCv, Quatf(fromQt.scalar(), fromQt.x(), fromQt.y(), fromQt.z())) > 1.0 - 1e-6);
}

QTEST_APPLESS_MAIN(TestRotationCenterCalculator)
#include "tst_rotationcentercalculator.moc"
