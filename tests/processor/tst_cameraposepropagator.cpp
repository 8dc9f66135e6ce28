/*
 * Tests how images that bundle adjustment could not register are carried along with the registered
 * ones. Each test builds initial cameras, features and an n x n table of matches, takes or fakes
 * the adjusted cameras, and lets propagate change those cameras in place. A correction is the
 * rotation, applied from the left, that leads from an initial to an adjusted orientation;
 * unregistered images should receive a blend of the corrections of overlapping views. The returned
 * lists tell which images were carried and which stayed unresolved.
 */
#include "cameraposepropagator.h"

#include "bundleadjusterceres.h"
#include "camerageometry.h"
#include "syntheticcamerarig.h"

#include <QtTest>

#include <algorithm>
#include <cfloat>
#include <cmath>

using SyntheticCameraRig::yawPitchRoll;

Q_DECLARE_METATYPE(cv::Mat)
Q_DECLARE_METATYPE(std::vector<uchar>)

namespace {

// A pair counts only if its confidence is above this value; being equal to it is not enough, as
// one of the data rows below checks.
constexpr double kThreshold = 0.5;

/// A set of 800 x 600 images of a 60-degree lens with the given initial rotations and no matches.
struct Scene
{
    std::vector<cv::detail::CameraParams> initial;
    std::vector<cv::detail::ImageFeatures> features;
    // Table of n x n records stored row by row: the pair (from, to) is at from * n + to, so both
    // directions have their own record.
    std::vector<cv::detail::MatchesInfo> pairwise;

    // Prepares the state before adjustment. The depth applies to the initial rotations only;
    // adjusted always writes CV_32F, which lets a test tell which of the two a result took its
    // type from.
    explicit Scene(const std::vector<cv::Matx33d> &rotations, int depth = CV_32F)
    {
        const size_t n = rotations.size();
        for (size_t i = 0; i < n; ++i) {
            cv::detail::CameraParams camera;
            // Half the width over the focal length is 400 / 693 = 0.577, the tangent of 30
            // degrees. The view is therefore about 60 degrees wide, and about 47 degrees high.
            camera.focal = 693;
            camera.ppx = 400;
            camera.ppy = 300;
            cv::Mat(rotations[i]).convertTo(camera.R, depth);
            initial.push_back(camera);
            cv::detail::ImageFeatures imageFeatures;
            imageFeatures.img_size = cv::Size(800, 600);
            features.push_back(imageFeatures);
        }
        // Default records have confidence 0 and no inliers, so an image counts as unregistered
        // until match is called for it.
        pairwise.resize(n * n);
    }

    /// A confident pair with inliers, recorded in both directions.
    void match(int a, int b, double confidence = 1.0, std::vector<uchar> mask = {1, 1, 0, 1})
    {
        const size_t n = initial.size();
        for (auto [from, to] : {std::pair(a, b), std::pair(b, a)}) {
            cv::detail::MatchesInfo &record = pairwise[size_t(from) * n + size_t(to)];
            // The matches themselves are dummies. The field num_inliers keeps its default of 0, so
            // in these scenes the mask alone says whether there are inliers.
            record.matches.assign(4, cv::DMatch(0, 0, 0.0f));
            record.inliers_mask = mask;
            record.confidence = confidence;
        }
    }

    /// The initial cameras with the rotations of the listed images turned by the correction, as a
    /// bundle adjustment would leave them.
    std::vector<cv::detail::CameraParams> adjusted(const std::vector<std::pair<int, cv::Matx33d>> &corrections) const
    {
        // Copying CameraParams clones its R matrix, so the writes below change only the returned
        // cameras and leave initial as it was. Images that are not listed keep their initial
        // rotation.
        std::vector<cv::detail::CameraParams> cameras = initial;
        for (const auto &[image, correction] : corrections)
            cv::Mat(correction * rotationOf(initial[size_t(image)])).convertTo(cameras[size_t(image)].R, CV_32F);
        return cameras;
    }

    static cv::Matx33d rotationOf(const cv::detail::CameraParams &camera) { return SyntheticCameraRig::toMatx(camera.R); }
};

double angleDegrees(const cv::Mat &a, const cv::Matx33d &b)
{
    return SyntheticCameraRig::angleBetweenDegrees(SyntheticCameraRig::toMatx(a), b);
}

} // namespace

class TestCameraPosePropagator : public QObject
{
    Q_OBJECT

private slots:
    void registeredNeighbourCarriesUnregisteredImage();
    void unregisteredChainIsSolvedTogether();
    void adjustedSetCarriesImageWithoutMatches();
    void correctionsAreInterpolatedBetweenNeighbours();
    void setWithoutRegisteredImageKeepsInitialCameras();
    void fullyRegisteredSetIsUntouched();
    void isolatedImageKeepsInitialRotation();
    void registrationNeedsConfidentPairWithInliers_data();
    void registrationNeedsConfidentPairWithInliers();
    void emptyInitialRotationKeepsAdjustedRotation_data();
    void emptyInitialRotationKeepsAdjustedRotation();
    void rejectedRefinedRotationIsNoSource();
    void inconsistentSizesWriteNothing();
};

void TestCameraPosePropagator::registeredNeighbourCarriesUnregisteredImage()
{
    // images 0..2 registered and all turned by one correction; image 3 only overlaps image 2
    Scene scene({yawPitchRoll(0), yawPitchRoll(25), yawPitchRoll(50), yawPitchRoll(75)}, CV_64F);
    scene.match(0, 1);
    scene.match(1, 2);
    // The registered images all receive this same correction. Whatever the overlap weights are,
    // the blend for image 3 must then be the correction itself, which gives an exact expected
    // value.
    const cv::Matx33d correction = yawPitchRoll(4, 2, -1);
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, correction}, {1, correction}, {2, correction}});
    cameras[3].R = cv::Mat::eye(3, 3, CV_32F); // whatever the adjuster left there

    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QCOMPARE(result.propagated, std::vector<int>{3});
    QVERIFY(result.unresolved.empty());
    QVERIFY(angleDegrees(cameras[3].R, correction * Scene::rotationOf(scene.initial[3])) < 1e-6);
    // The adjusted matrix was CV_32F, so this fails if the result simply keeps the type it found
    // in the camera.
    QCOMPARE(cameras[3].R.type(), CV_64F); // the depth of the initial rotation
    // The reported maximum is the angle of the correction as a turn away from the identity, here
    // about 4.6 degrees, and not the angle of the resulting camera.
    const double correctionAngle = SyntheticCameraRig::angleBetweenDegrees(correction, cv::Matx33d::eye());
    QVERIFY(std::abs(result.maxCorrectionDegrees - correctionAngle) < 1e-6);
    QVERIFY(angleDegrees(cameras[2].R, correction * Scene::rotationOf(scene.initial[2])) < 1e-5);
}

void TestCameraPosePropagator::unregisteredChainIsSolvedTogether()
{
    // image 3 overlaps only image 2, which overlaps registered image 1
    Scene scene({yawPitchRoll(0), yawPitchRoll(30), yawPitchRoll(60), yawPitchRoll(90)});
    scene.match(0, 1);
    const cv::Matx33d correction = yawPitchRoll(-3, 1, 0);
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, correction}, {1, correction}});
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    // The images are expected in ascending order of their index.
    QCOMPARE(result.propagated, (std::vector<int>{2, 3}));
    for (int image : {2, 3})
        QVERIFY(angleDegrees(cameras[size_t(image)].R, correction * Scene::rotationOf(scene.initial[size_t(image)])) < 1e-5);
}

void TestCameraPosePropagator::adjustedSetCarriesImageWithoutMatches()
{
    // Eleven views 15 degrees apart whose starting yaw drifts by two degrees per image; image 4
    // lost its matches. Adjustment straightens the others, and propagation brings image 4 along
    // from its neighbours 1 to 7, which lie symmetrically about it.
    SyntheticCameraRig::Options options;
    options.rotations = SyntheticCameraRig::row(11, 15);
    options.outlierFraction = 0.0;
    SyntheticCameraRig::Rig rig = SyntheticCameraRig::make(options);
    const size_t n = 11;
    const size_t lost = 4;
    for (size_t other = 0; other < n; ++other) {
        // Both directions have to be cleared, otherwise the remaining record would still tie the
        // image to its neighbours during adjustment.
        for (size_t record : {lost * n + other, other * n + lost}) {
            rig.pairwise[record].matches.clear();
            rig.pairwise[record].inliers_mask.clear();
            rig.pairwise[record].num_inliers = 0;
            rig.pairwise[record].confidence = 0;
        }
    }
    // Image i starts 2 * i degrees off, so image 4 is 8 degrees off. Its neighbours 1, 2, 3, 5, 6
    // and 7 need 2, 4, 6, 10, 12 and 14 degrees, and with weights symmetric about image 4 these
    // average to 8. Apart from a turn common to the whole set, that is just what image 4 needs.
    std::vector<cv::detail::CameraParams> initial = rig.truth;
    for (size_t i = 0; i < n; ++i)
        cv::Mat(yawPitchRoll(2.0 * double(i)) * Scene::rotationOf(rig.truth[i])).convertTo(initial[i].R, CV_32F);

    // The adjuster overwrites its cameras, while propagate needs the unadjusted ones too in order
    // to derive the corrections, so they are kept apart.
    std::vector<cv::detail::CameraParams> cameras = initial;
    BundleAdjusterCeres adjuster;
    adjuster.setConfThresh(kThreshold);
    adjuster.setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, DBL_EPSILON));
    QVERIFY(adjuster(rig.features, rig.pairwise, cameras));
    const double errorBefore = SyntheticCameraRig::alignedRotationErrorsDegrees(cameras, rig.truth)[lost];

    const auto result = CameraPosePropagator::propagate(initial, rig.features, rig.pairwise, kThreshold, cameras);
    QCOMPARE(result.propagated, std::vector<int>{int(lost)});
    const std::vector<double> errors = SyntheticCameraRig::alignedRotationErrorsDegrees(cameras, rig.truth);
    qDebug("lost image: %.3f deg off before propagation, %.3f after", errorBefore, errors[lost]);
    // Guards the test itself: if the adjuster had already put the lost image right, the small
    // error afterwards would say nothing about propagation.
    QVERIFY(errorBefore > 1.5);
    QVERIFY(errors[lost] < 0.05);
    QVERIFY(*std::max_element(errors.begin(), errors.end()) < 0.1);
}

void TestCameraPosePropagator::correctionsAreInterpolatedBetweenNeighbours()
{
    // image 1 sits between registered images 0 and 2, overlapping both equally; their opposite
    // rolls cancel, so image 1 keeps its initial rotation
    Scene scene({yawPitchRoll(-30), yawPitchRoll(0), yawPitchRoll(30), yawPitchRoll(180)});
    // Images 0 and 2 are registered through image 3, which faces the other way and overlaps none
    // of the rest. Image 1 is thus left without a match, and image 3 has no influence on its
    // correction.
    scene.match(0, 3, 1.0);
    scene.match(2, 3, 1.0);
    std::vector<cv::detail::CameraParams> cameras =
        scene.adjusted({{0, yawPitchRoll(0, 0, 2)}, {2, yawPitchRoll(0, 0, -2)}, {3, cv::Matx33d::eye()}});
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QCOMPARE(result.propagated, std::vector<int>{1});
    QVERIFY(angleDegrees(cameras[1].R, Scene::rotationOf(scene.initial[1])) < 1e-5);
    QVERIFY(result.maxCorrectionDegrees < 1e-5);

    // nearer neighbours weigh more: the rolls average with the overlap weights
    Scene uneven({yawPitchRoll(-10), yawPitchRoll(0), yawPitchRoll(45), yawPitchRoll(180)});
    uneven.match(0, 3);
    uneven.match(2, 3);
    std::vector<cv::detail::CameraParams> unevenCameras =
        uneven.adjusted({{0, yawPitchRoll(0, 0, 2)}, {2, yawPitchRoll(0, 0, -2)}});
    CameraPosePropagator::propagate(uneven.initial, uneven.features, uneven.pairwise, kThreshold, unevenCameras);
    cv::Rect_<double> view;
    QVERIFY(CameraGeometry::imageRectangle(uneven.initial[1], cv::Size(800, 600), view));
    // Repeats the weights from the public geometry functions. The views share one lens, so a
    // single rectangle serves for both sides.
    const double nearWeight = CameraGeometry::overlapWeight(view, view, yawPitchRoll(0), yawPitchRoll(-10));
    const double farWeight = CameraGeometry::overlapWeight(view, view, yawPitchRoll(0), yawPitchRoll(45));
    // Requires clearly different weights. With equal ones the expected roll would be zero, and a
    // plain average that ignores overlap would pass as well.
    QVERIFY(nearWeight > 2 * farWeight && farWeight > 0);
    const double two = 2 * CV_PI / 180;
    // Models the blend as a weighted sum of rotation matrices brought back to a rotation. The sine
    // parts of +2 and -2 degrees subtract and the cosine parts add. If the near weight were three
    // times the far one, this would be atan(0.5 * tan 2), or about 1 degree.
    const double roll = std::atan2(nearWeight * std::sin(two) - farWeight * std::sin(two),
                                   (nearWeight + farWeight) * std::cos(two)) * 180 / CV_PI;
    QVERIFY(angleDegrees(unevenCameras[1].R, yawPitchRoll(0, 0, roll) * Scene::rotationOf(uneven.initial[1])) < 1e-4);

    // with only the left neighbour's correction it follows that one
    Scene oneSided({yawPitchRoll(-30), yawPitchRoll(0), yawPitchRoll(180)});
    oneSided.match(0, 2);
    std::vector<cv::detail::CameraParams> oneSidedCameras = oneSided.adjusted({{0, yawPitchRoll(0, 0, 2)}});
    CameraPosePropagator::propagate(oneSided.initial, oneSided.features, oneSided.pairwise, kThreshold, oneSidedCameras);
    QVERIFY(angleDegrees(oneSidedCameras[1].R, yawPitchRoll(0, 0, 2) * Scene::rotationOf(oneSided.initial[1])) < 1e-5);
}

void TestCameraPosePropagator::setWithoutRegisteredImageKeepsInitialCameras()
{
    Scene scene({yawPitchRoll(0), yawPitchRoll(25), yawPitchRoll(50)});
    scene.match(0, 1, 0.3); // below the threshold
    // The cameras are turned by 5 degrees on purpose, so that going back to the initial rotations
    // is a visible change and not merely doing nothing.
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, yawPitchRoll(5)}, {1, yawPitchRoll(5)},
                                                                    {2, yawPitchRoll(5)}});
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QVERIFY(result.propagated.empty());
    QCOMPARE(result.unresolved, (std::vector<int>{0, 1, 2}));
    for (size_t i = 0; i < cameras.size(); ++i) {
        QCOMPARE(cv::norm(cameras[i].R, scene.initial[i].R, cv::NORM_INF), 0.0);
        QVERIFY(cameras[i].R.data != scene.initial[i].R.data); // a copy, not shared
    }

    // a single image is never registered
    Scene single({yawPitchRoll(10)});
    std::vector<cv::detail::CameraParams> singleCamera = single.adjusted({{0, yawPitchRoll(3)}});
    const auto singleResult =
        CameraPosePropagator::propagate(single.initial, single.features, single.pairwise, kThreshold, singleCamera);
    QCOMPARE(singleResult.unresolved, std::vector<int>{0});
    QCOMPARE(cv::norm(singleCamera[0].R, single.initial[0].R, cv::NORM_INF), 0.0);
}

void TestCameraPosePropagator::fullyRegisteredSetIsUntouched()
{
    Scene scene({yawPitchRoll(0), yawPitchRoll(25), yawPitchRoll(50)});
    scene.match(0, 1);
    scene.match(1, 2);
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, yawPitchRoll(2)}, {1, yawPitchRoll(2)},
                                                                    {2, yawPitchRoll(2)}});
    // Copying the cameras clones their matrices, so this snapshot does not follow later writes in
    // place. The comparison is exact: not even rounding from a conversion is allowed.
    const std::vector<cv::detail::CameraParams> before = cameras;
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QVERIFY(result.propagated.empty() && result.unresolved.empty());
    for (size_t i = 0; i < cameras.size(); ++i)
        QCOMPARE(cv::norm(cameras[i].R, before[i].R, cv::NORM_INF), 0.0);
}

void TestCameraPosePropagator::isolatedImageKeepsInitialRotation()
{
    // image 2 looks straight up, out of reach of the others
    Scene scene({yawPitchRoll(0), yawPitchRoll(25), yawPitchRoll(0, -90)});
    scene.match(0, 1);
    const cv::Matx33d correction = yawPitchRoll(3);
    // Image 2 is given a correction too, although it has no match. The test thus shows that the
    // adjuster's value for an unresolved image is dropped in favour of the initial one.
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, correction}, {1, correction}, {2, correction}});
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QCOMPARE(result.unresolved, std::vector<int>{2});
    QCOMPARE(cv::norm(cameras[2].R, scene.initial[2].R, cv::NORM_INF), 0.0);
}

void TestCameraPosePropagator::registrationNeedsConfidentPairWithInliers_data()
{
    QTest::addColumn<double>("confidence");
    QTest::addColumn<std::vector<uchar>>("mask");
    QTest::addColumn<bool>("belowDiagonalOnly");
    QTest::addColumn<bool>("registered");
    QTest::newRow("confident with inliers") << 0.9 << std::vector<uchar>{0, 1} << false << true;
    // Pins down a strict comparison: 0.5 does not pass a threshold of 0.5.
    QTest::newRow("confidence equal to the threshold") << kThreshold << std::vector<uchar>{1, 1} << false << false;
    // A mask that exists but marks no inlier must count the same as an empty one; testing only its
    // size would not be enough.
    QTest::newRow("all-zero mask") << 0.9 << std::vector<uchar>{0, 0, 0, 0} << false << false;
    QTest::newRow("empty mask") << 0.9 << std::vector<uchar>{} << false << false;
    QTest::newRow("confident entry only below the diagonal") << 0.9 << std::vector<uchar>{1, 1} << true << false;
}

void TestCameraPosePropagator::registrationNeedsConfidentPairWithInliers()
{
    QFETCH(double, confidence);
    QFETCH(std::vector<uchar>, mask);
    QFETCH(bool, belowDiagonalOnly);
    QFETCH(bool, registered);
    Scene scene({yawPitchRoll(0), yawPitchRoll(25), yawPitchRoll(50)});
    scene.match(0, 1, confidence, mask);
    // Lowers the record for (0, 1), above the diagonal, while (1, 0) keeps 0.9. The expected
    // outcome is that the pair is not registered, so only the entry with the smaller index first
    // counts.
    if (belowDiagonalOnly)
        scene.pairwise[0 * 3 + 1].confidence = 0.1;
    const cv::Matx33d correction = yawPitchRoll(3);
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, correction}, {1, correction}});
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    if (registered) {
        QCOMPARE(result.propagated, std::vector<int>{2});
        QVERIFY(angleDegrees(cameras[0].R, correction * Scene::rotationOf(scene.initial[0])) < 1e-5);
    } else {
        // Without a confident pair no image is registered, so even images 0 and 1 return to their
        // initial rotations.
        QCOMPARE(result.unresolved, (std::vector<int>{0, 1, 2}));
        QCOMPARE(cv::norm(cameras[0].R, scene.initial[0].R, cv::NORM_INF), 0.0);
    }
}

void TestCameraPosePropagator::emptyInitialRotationKeepsAdjustedRotation_data()
{
    QTest::addColumn<cv::Mat>("initialRotation");
    QTest::newRow("empty") << cv::Mat();
    cv::Mat broken = cv::Mat::eye(3, 3, CV_32F);
    broken.at<float>(2, 2) = std::nanf("");
    QTest::newRow("not finite") << broken;
}

void TestCameraPosePropagator::emptyInitialRotationKeepsAdjustedRotation()
{
    QFETCH(cv::Mat, initialRotation);
    Scene scene({yawPitchRoll(0), yawPitchRoll(25), yawPitchRoll(50)});
    scene.match(0, 1);
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, yawPitchRoll(2)}, {1, yawPitchRoll(2)}});
    // Done after adjusted was called, because that function copies the initial cameras. The
    // adjusted camera 2 therefore keeps a valid rotation, the only usable one left for it.
    scene.initial[2].R = initialRotation;
    // A clone is needed, since a plain cv::Mat copy shares its data and would change along with a
    // write in place.
    const cv::Mat adjusted = cameras[2].R.clone();
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QCOMPARE(result.unresolved, std::vector<int>{2});
    // Checked first because cv::norm throws on matrices of different size, which would hide what
    // went wrong.
    QCOMPARE(cameras[2].R.size(), cv::Size(3, 3));
    QCOMPARE(cv::norm(cameras[2].R, adjusted, cv::NORM_INF), 0.0);
}

void TestCameraPosePropagator::rejectedRefinedRotationIsNoSource()
{
    // image 1's refined rotation is broken: image 2, which only overlaps it, stays unresolved
    Scene scene({yawPitchRoll(-60), yawPitchRoll(0), yawPitchRoll(25)});
    scene.match(0, 1);
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, yawPitchRoll(2)}});
    // A zero matrix has no nearest rotation, so no correction can be derived from it. Image 1
    // still counts as registered through its match and is therefore not listed as unresolved.
    cameras[1].R = cv::Mat::zeros(3, 3, CV_32F);
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QCOMPARE(result.unresolved, std::vector<int>{2});
    QCOMPARE(cv::norm(cameras[2].R, scene.initial[2].R, cv::NORM_INF), 0.0);
}

void TestCameraPosePropagator::inconsistentSizesWriteNothing()
{
    Scene scene({yawPitchRoll(0), yawPitchRoll(25)});
    std::vector<cv::detail::CameraParams> cameras = scene.adjusted({{0, yawPitchRoll(5)}, {1, yawPitchRoll(5)}});
    const cv::Mat before = cameras[0].R.clone();
    // Two images need 2 * 2 = 4 records, so three cannot be indexed by pair. Both result lists
    // then stay empty, which differs from a valid set without registered images, where every image
    // is listed as unresolved.
    scene.pairwise.resize(3);
    const auto result = CameraPosePropagator::propagate(scene.initial, scene.features, scene.pairwise, kThreshold, cameras);
    QVERIFY(result.propagated.empty() && result.unresolved.empty());
    // The cameras must keep their adjusted rotations, not go back to the initial ones, when the
    // input is refused.
    QCOMPARE(cv::norm(cameras[0].R, before, cv::NORM_INF), 0.0);
}

QTEST_APPLESS_MAIN(TestCameraPosePropagator)
#include "tst_cameraposepropagator.moc"
