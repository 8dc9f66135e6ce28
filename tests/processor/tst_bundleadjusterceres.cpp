/*
 * Exercises a bundle adjuster that refines camera rotations and one shared focal length from
 * matched key points. Most cases build a rig with known cameras, disturb them with perturbed to
 * get a start, run the adjuster and compare the result with the truth; one does the same with
 * rendered photographs. The adjuster works in place on both the cameras and the pairwise match
 * table, so cases that need the earlier state keep a copy. The remaining cases check what each
 * failure reports through lastOutcome and what it leaves unchanged.
 */
#include "bundleadjusterceres.h"

#include "featureutils.h"
#include "pairmatchers.h"
#include "sampletruth.h"
#include "syntheticcamerarig.h"
#include "testsupport.h"

#include <opencv2/imgcodecs.hpp>

#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

using SyntheticCameraRig::isCleared;
using SyntheticCameraRig::Rig;
using Outcome = BundleAdjusterCeres::Outcome;

// Lets Options travel through addColumn and QFETCH. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(SyntheticCameraRig::Options)

namespace {

constexpr double kTrueFocal = 700.0;

/// An adjuster set up as the stitching pipeline sets it up.
std::unique_ptr<BundleAdjusterCeres> pipelineAdjuster()
{
    auto adjuster = std::make_unique<BundleAdjusterCeres>();
    // A pair must rate above this value to be admitted; pairAtThresholdIsNotAdmitted depends on
    // the same 0.5, and falsePairIsRejectedByRotationCheck tests its rig against it.
    adjuster->setConfThresh(0.5);
    adjuster->setTermCriteria(cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, DBL_EPSILON));
    return adjuster;
}

// All rigs start from these settings, and the error limits in the tests are tuned to the 0.5 px
// noise. Changing it here moves every one of those margins.
SyntheticCameraRig::Options rigOptions(const std::vector<cv::Matx33d> &rotations, double outlierFraction = 0.0)
{
    SyntheticCameraRig::Options options;
    options.rotations = rotations;
    options.focal = kTrueFocal;
    options.noisePx = 0.5;
    options.outlierFraction = outlierFraction;
    return options;
}

double maxOf(const std::vector<double> &values)
{
    // The list must not be empty, because max_element would then return the end iterator and
    // reading it is undefined.
    return *std::max_element(values.begin(), values.end());
}

// Compares focal and rotation bit for bit, without a tolerance, to prove that cameras were left
// alone or that two runs agree. b must be at least as long as a. A NaN focal makes cameras unequal
// even to themselves, so the NaN case has its own checks.
bool sameCameras(const std::vector<cv::detail::CameraParams> &a, const std::vector<cv::detail::CameraParams> &b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].focal != b[i].focal || cv::norm(a[i].R, b[i].R, cv::NORM_INF) != 0.0)
            return false;
    }
    return true;
}

} // namespace

// The class has no fields: every slot builds its own rig and adjuster, so cases cannot influence
// each other through it.
class TestBundleAdjusterCeres : public QObject
{
    Q_OBJECT

private slots:
    void recoversRotationsAndFocal_data();
    void recoversRotationsAndFocal();
    void recoversRenderedViewsFromMatchedFeatures();
    void falsePairIsRejectedByRotationCheck();
    void priorHoldsCameraWithoutMatches();
    void focalStaysWithinItsBounds();
    void wildStartingFocalDoesNotMoveSharedFocal();
    void focalsFollowImageSizes();
    void doubleRotationsAreReadByValue();
    void everyPairRejectedIsNoRegistration();
    void pairAtThresholdIsNotAdmitted();
    void failedFirstPassWarnsAndWritesNothing();
    void inconsistentInputIsRefused();
    void reusedInstanceGivesSameResult();
};

// The limits follow how well the layout fixes the focal. A closed ring must add up to 360 degrees
// and gets 0.002, or 1.4 px of 700; a single pair has no such constraint and is allowed 0.005, or
// 3.5 px.
void TestBundleAdjusterCeres::recoversRotationsAndFocal_data()
{
    QTest::addColumn<SyntheticCameraRig::Options>("options");
    QTest::addColumn<double>("maxErrorDegrees");
    QTest::addColumn<double>("maxFocalError");
    QTest::newRow("single pair") << rigOptions(SyntheticCameraRig::row(2, 25), 0.0) << 0.05 << 0.005;
    QTest::newRow("chain of six") << rigOptions(SyntheticCameraRig::row(6, 30), 0.0) << 0.1 << 0.003;
    QTest::newRow("full ring of twelve") << rigOptions(SyntheticCameraRig::ring(12), 0.0) << 0.05 << 0.002;
    // Gross outliers marked as inliers pull the first pass (its loss scale is 40 px), and the
    // second pass holds the focal: a closed ring still pins it.
    QTest::newRow("full ring of twelve, 10 % outliers") << rigOptions(SyntheticCameraRig::ring(12), 0.1) << 0.05
                                                         << 0.003;
    QTest::newRow("tilted ring of ten, 30 % outliers") << rigOptions(SyntheticCameraRig::ring(10, 20), 0.3) << 0.2
                                                        << 0.005;
}

void TestBundleAdjusterCeres::recoversRotationsAndFocal()
{
    QFETCH(SyntheticCameraRig::Options, options);
    QFETCH(double, maxErrorDegrees);
    QFETCH(double, maxFocalError);
    Rig rig = SyntheticCameraRig::make(options);
    // The start is turned by up to 3 degrees and its focal is 8 % long, 756 instead of 700. It is
    // kept apart from cameras, which the adjuster overwrites, so that both can be compared with
    // the truth.
    const auto start = SyntheticCameraRig::perturbed(rig.truth, 3.0, 1.08, 11);
    std::vector<cv::detail::CameraParams> cameras = start;

    auto adjuster = pipelineAdjuster();
    QVERIFY((*adjuster)(rig.features, rig.pairwise, cameras));
    QCOMPARE(adjuster->lastOutcome(), Outcome::Refined);

    // Matches fix the rotations between cameras but not the orientation of the whole set, so the
    // errors are taken after aligning the set with the truth.
    const std::vector<double> startErrors = SyntheticCameraRig::alignedRotationErrorsDegrees(start, rig.truth);
    const std::vector<double> errors = SyntheticCameraRig::alignedRotationErrorsDegrees(cameras, rig.truth);
    QVERIFY2(maxOf(errors) < maxErrorDegrees,
             qPrintable(QStringLiteral("max error %1 deg (start %2)").arg(maxOf(errors)).arg(maxOf(startErrors))));
    for (size_t i = 0; i < cameras.size(); ++i) {
        QVERIFY2(std::abs(cameras[i].focal / kTrueFocal - 1.0) < maxFocalError,
                 qPrintable(QString::number(cameras[i].focal)));
        // Rotations come back as CV_32F whatever the solver uses internally. Principal point and
        // aspect are inputs that the refinement must hand back unchanged.
        QCOMPARE(cameras[i].R.type(), CV_32F);
        QCOMPARE(cameras[i].ppx, start[i].ppx);
        QCOMPARE(cameras[i].ppy, start[i].ppy);
        QCOMPARE(cameras[i].aspect, start[i].aspect);
    }
    // two key points with 0.5 px noise each per axis: 1 px is the floor
    QVERIFY(SyntheticCameraRig::reprojectionRms(rig, cameras) < 1.1);
    // the check marks the wrong partners: almost none of them is left an inlier
    int outliersKept = 0, outliers = 0;
    // The match table is an n x n list in which the pair from i to j sits at i * n + j. isOutlier
    // has the same layout, and m refers to the same match in both.
    const size_t n = cameras.size();
    for (size_t r = 0; r < n * n; ++r) {
        for (size_t m = 0; m < rig.isOutlier[r].size(); ++m) {
            if (rig.isOutlier[r][m]) {
                ++outliers;
                outliersKept += rig.pairwise[r].inliers_mask[m] ? 1 : 0;
            }
        }
    }
    // Integer division makes this strict for small counts: with fewer than 100 planted outliers
    // not one may remain, and with none the test reads 0 <= 0.
    QVERIFY2(outliersKept <= outliers / 100, qPrintable(QStringLiteral("%1 of %2").arg(outliersKept).arg(outliers)));
}

void TestBundleAdjusterCeres::recoversRenderedViewsFromMatchedFeatures()
{
    // four views rendered from one photograph with known rotations and focal, matched as the
    // stitch matches them; the start is the truth turned by up to 1.5 degrees, focal 6 % long
    const std::optional<SampleTruth> truth = SampleTruth::read(QStringLiteral("flower"));
    // QVERIFY leaves the function when it fails, so the optional is not dereferenced without a
    // value further down.
    QVERIFY(truth.has_value());
    // Asks for up to 50000 key points with a FAST threshold of 8, lower than OpenCV's default of
    // 20, so that weakly textured areas contribute as well.
    const cv::Ptr<cv::Feature2D> detector = cv::ORB::create(50000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8);
    // The list is sized beforehand because each view writes into its own slot. features[i],
    // exact[i] and the image index i must all refer to the same view for the match table to make
    // sense.
    std::vector<cv::detail::ImageFeatures> features(truth->views.size());
    std::vector<cv::detail::CameraParams> exact;
    for (size_t i = 0; i < truth->views.size(); ++i) {
        const cv::Mat image = cv::imread(TestSupport::samplePath("flower/" + truth->views[i].file).toStdString());
        QVERIFY(FeatureUtils::FeatureExtractor::detectAndDescribe(image, detector, cv::noArray(), int(i), {},
                                                                  features[i]));
        cv::detail::CameraParams camera;
        camera.focal = truth->focal;
        camera.ppx = truth->imageSize.width / 2.0;
        camera.ppy = truth->imageSize.height / 2.0;
        // The second argument makes the matrix copy its data. Without it R would point into a
        // temporary Matx that is gone at the end of the statement.
        camera.R = cv::Mat(cv::Matx33f(truth->views[i].rotation), true);
        exact.push_back(camera);
    }
    std::vector<cv::detail::MatchesInfo> pairwise;
    BestOf2NearestMatch(0.2f, 6, 6, 3.0).match(features, pairwise, cv::UMat(), cv::Mat_<bool>(), {});
    const std::vector<cv::detail::CameraParams> start = SyntheticCameraRig::perturbed(exact, 1.5, 1.06, 21);
    std::vector<cv::detail::CameraParams> cameras = start;

    auto adjuster = pipelineAdjuster();
    QVERIFY((*adjuster)(features, pairwise, cameras));
    const double startError = maxOf(SyntheticCameraRig::alignedRotationErrorsDegrees(start, exact));
    const double error = maxOf(SyntheticCameraRig::alignedRotationErrorsDegrees(cameras, exact));
    // Prints the measured errors on success too, so a slow drift towards the limits shows before a
    // case fails.
    qDebug("max rotation error %.4f deg (start %.4f), focal %.2f of %.2f", error, startError, cameras[0].focal,
           truth->focal);
    // A 36-degree lens shows little perspective, so the focal is found to about 1 %, and the 31
    // degrees of the chain spread that into a few tenths of a degree.
    QVERIFY(error < 0.3);
    // The start is 6 % long, so staying within 2 % requires a real correction of the focal.
    QVERIFY(std::abs(cameras[0].focal / truth->focal - 1.0) < 0.02);
}

void TestBundleAdjusterCeres::falsePairIsRejectedByRotationCheck()
{
    // cameras 0 and 6 of the ring look 180 degrees apart; their random matches rate high
    SyntheticCameraRig::Options options = rigOptions(SyntheticCameraRig::ring(12));
    // Plants 50 random matches between two cameras that share no view, a pair that no consistent
    // set of rotations can explain.
    options.falsePairs = {{0, 6}};
    options.falsePairMatches = 50;
    Rig rig = SyntheticCameraRig::make(options);
    // A precondition of the case: if the false pair rated 0.5 or less, the threshold would drop it
    // and the rotation check would not be tested.
    QVERIFY(rig.pairwise[0 * 12 + 6].confidence > 0.5);
    std::vector<cv::detail::CameraParams> cameras = SyntheticCameraRig::perturbed(rig.truth, 2.0, 0.95, 4);

    auto adjuster = pipelineAdjuster();
    QVERIFY((*adjuster)(rig.features, rig.pairwise, cameras));
    // Both directions of a rejected pair must be cleared, 0 to 6 at index 6 and 6 to 0 at index
    // 72. Later steps that read either record would otherwise still see the false link.
    QVERIFY(isCleared(rig.pairwise[0 * 12 + 6]));
    QVERIFY(isCleared(rig.pairwise[6 * 12 + 0]));
    // The true neighbours must survive the same check, and the record for the opposite direction
    // has to carry the identical inlier mask.
    QVERIFY(rig.pairwise[0 * 12 + 1].num_inliers > 20);
    QCOMPARE(rig.pairwise[1 * 12 + 0].inliers_mask, rig.pairwise[0 * 12 + 1].inliers_mask);
    QVERIFY(maxOf(SyntheticCameraRig::alignedRotationErrorsDegrees(cameras, rig.truth)) < 0.1);
}

void TestBundleAdjusterCeres::priorHoldsCameraWithoutMatches()
{
    // camera 4 looks straight up and overlaps nothing
    std::vector<cv::Matx33d> rotations = SyntheticCameraRig::row(4, 30);
    // This becomes camera 4 of 5. The loop below confirms that column 4 of the match table is
    // empty, so nothing but the prior can act on this camera.
    rotations.push_back(SyntheticCameraRig::yawPitchRoll(200, 80));
    Rig rig = SyntheticCameraRig::make(rigOptions(rotations));
    for (int other = 0; other < 4; ++other)
        QVERIFY(rig.pairwise[size_t(other * 5 + 4)].matches.empty());
    const auto start = SyntheticCameraRig::perturbed(rig.truth, 3.0, 1.05, 8);
    std::vector<cv::detail::CameraParams> cameras = start;

    auto adjuster = pipelineAdjuster();
    QVERIFY((*adjuster)(rig.features, rig.pairwise, cameras));
    // The comparison is with the start, not the truth: without matches the camera cannot be
    // improved, and the prior should leave it where it began.
    const double moved = SyntheticCameraRig::angleBetweenDegrees(SyntheticCameraRig::toMatx(start[4].R),
                                                                 SyntheticCameraRig::toMatx(cameras[4].R));
    QVERIFY2(moved < 1e-3, qPrintable(QString::number(moved)));
    // Camera 4 is left out because it keeps its disturbed rotation, and including it would spoil
    // the aligned errors of the four matched cameras.
    std::vector<cv::detail::CameraParams> matched(cameras.begin(), cameras.begin() + 4);
    std::vector<cv::detail::CameraParams> truth(rig.truth.begin(), rig.truth.begin() + 4);
    QVERIFY(maxOf(SyntheticCameraRig::alignedRotationErrorsDegrees(matched, truth)) < 0.05);
}

// The start is 1.3 x 700 = 910, so the lower bound is 0.85 x 910 = 773.5. The true 700 is about
// 0.77 of the start and lies outside, so every camera must end on the bound itself.
void TestBundleAdjusterCeres::focalStaysWithinItsBounds()
{
    // a start 30 % too long: the focal may shrink to 0.85 of its start, not to the truth
    Rig rig = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::row(4, 25)));
    std::vector<cv::detail::CameraParams> cameras = SyntheticCameraRig::perturbed(rig.truth, 1.0, 1.3, 2);
    auto adjuster = pipelineAdjuster();
    QVERIFY((*adjuster)(rig.features, rig.pairwise, cameras));
    for (const auto &camera : cameras)
        QVERIFY2(std::abs(camera.focal - 0.85 * 1.3 * kTrueFocal) < 1e-6 * kTrueFocal,
                 qPrintable(QString::number(camera.focal)));
}

void TestBundleAdjusterCeres::wildStartingFocalDoesNotMoveSharedFocal()
{
    // the shared start is the median: one camera starting at three times the focal changes nothing
    Rig rig = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::ring(8)));
    // Rotations are disturbed but the focals start exact, so camera 5, tripled to 2100, is the
    // only wrong one. The median of the eight stays 700. A mean would be 875, and its lower bound
    // of 743.75 would put the truth out of reach.
    std::vector<cv::detail::CameraParams> cameras = SyntheticCameraRig::perturbed(rig.truth, 1.0, 1.0, 12);
    cameras[5].focal *= 3.0;
    auto adjuster = pipelineAdjuster();
    QVERIFY((*adjuster)(rig.features, rig.pairwise, cameras));
    for (const auto &camera : cameras)
        QVERIFY2(std::abs(camera.focal / kTrueFocal - 1.0) < 0.002, qPrintable(QString::number(camera.focal)));
}

void TestBundleAdjusterCeres::focalsFollowImageSizes()
{
    SyntheticCameraRig::Options options = rigOptions(SyntheticCameraRig::row(3, 20));
    // The second image has half the size of the first, and the third is the first one turned
    // upright. The expected focal ratios are therefore 0.5 and 1: orientation must not matter, as
    // it would if focals were scaled by width.
    options.imageSizes = {cv::Size(1000, 750), cv::Size(500, 375), cv::Size(750, 1000)};
    options.focal = 875;
    options.pointsPerImage = 200;
    Rig rig = SyntheticCameraRig::make(options);
    std::vector<cv::detail::CameraParams> cameras = SyntheticCameraRig::perturbed(rig.truth, 2.0, 1.06, 9);
    // one shared focal, so the starting focals need not keep the ratio
    cameras[1].focal *= 1.1;

    auto adjuster = pipelineAdjuster();
    QVERIFY((*adjuster)(rig.features, rig.pairwise, cameras));
    // The ratios hold to 1e-12 because every focal is derived from one shared value. Separately
    // estimated focals would agree only to about the noise.
    QVERIFY(std::abs(cameras[1].focal / cameras[0].focal - 0.5) < 1e-12);
    QVERIFY(std::abs(cameras[2].focal / cameras[0].focal - 1.0) < 1e-12);
    QVERIFY(std::abs(cameras[0].focal / 875.0 - 1.0) < 0.01);
    QVERIFY(maxOf(SyntheticCameraRig::alignedRotationErrorsDegrees(cameras, rig.truth)) < 0.05);
}

// Runs the same problem with CV_32F and CV_64F rotations. Reading the double matrix through a
// float pointer would give meaningless rotations, so matching results show that the element type
// is respected.
void TestBundleAdjusterCeres::doubleRotationsAreReadByValue()
{
    Rig rig = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::row(3, 30)));
    std::vector<cv::detail::CameraParams> floats = SyntheticCameraRig::perturbed(rig.truth, 2.0, 1.03, 6);
    std::vector<cv::detail::CameraParams> doubles = floats;
    for (auto &camera : doubles) {
        // Declared inside the loop so that each camera gets its own buffer. A single matrix
        // outside would be reused by convertTo, and all cameras would end up sharing the last
        // rotation.
        cv::Mat wide;
        camera.R.convertTo(wide, CV_64F);
        camera.R = wide;
    }
    // The adjuster rewrites the match records, so the second run needs a copy taken before the
    // first one starts.
    Rig copy = rig;
    QVERIFY((*pipelineAdjuster())(rig.features, rig.pairwise, floats));
    QVERIFY((*pipelineAdjuster())(copy.features, copy.pairwise, doubles));
    for (size_t i = 0; i < floats.size(); ++i) {
        QCOMPARE(doubles[i].R.type(), CV_32F);
        QVERIFY(cv::norm(floats[i].R, doubles[i].R, cv::NORM_INF) < 1e-6);
        QVERIFY(std::abs(floats[i].focal - doubles[i].focal) < 1e-6);
    }
}

// The cameras are 120 degrees apart and each of the three pairs is planted as false. All are
// admitted by confidence and then rejected by the rotation check, which has to be reported as
// NoVerifiedPair and not as a result.
void TestBundleAdjusterCeres::everyPairRejectedIsNoRegistration()
{
    SyntheticCameraRig::Options options = rigOptions({SyntheticCameraRig::yawPitchRoll(0),
                                                      SyntheticCameraRig::yawPitchRoll(120),
                                                      SyntheticCameraRig::yawPitchRoll(240)});
    options.falsePairs = {{0, 1}, {0, 2}, {1, 2}};
    Rig rig = SyntheticCameraRig::make(options);
    const auto start = SyntheticCameraRig::perturbed(rig.truth, 2.0, 1.0, 3);
    std::vector<cv::detail::CameraParams> cameras = start;

    auto adjuster = pipelineAdjuster();
    QVERIFY(!(*adjuster)(rig.features, rig.pairwise, cameras));
    QCOMPARE(adjuster->lastOutcome(), Outcome::NoVerifiedPair);
    // A failed registration must not leave half-refined cameras behind, although the match records
    // are still cleared.
    QVERIFY(sameCameras(cameras, start));
    // In this 3 x 3 table the diagonal records are at 0, 4 and 8, the multiples of 4.
    for (size_t r = 0; r < rig.pairwise.size(); ++r) {
        if (r % 4 != 0) // off the diagonal
            QVERIFY(isCleared(rig.pairwise[r]));
    }
}

void TestBundleAdjusterCeres::pairAtThresholdIsNotAdmitted()
{
    Rig rig = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::row(2, 20)));
    // In the 2 x 2 table, indices 1 and 2 are the two directions of the one pair. Both are set to
    // exactly the threshold, which must not be enough.
    for (size_t r : {size_t(1), size_t(2)})
        rig.pairwise[r].confidence = 0.5;
    const std::vector<cv::detail::MatchesInfo> before = rig.pairwise;
    const auto start = SyntheticCameraRig::perturbed(rig.truth, 2.0, 1.0, 3);
    std::vector<cv::detail::CameraParams> cameras = start;

    // Finding no admitted pair is an ordinary outcome and has to stay silent. This must come
    // before the call, as it affects only messages that follow it.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    auto adjuster = pipelineAdjuster();
    QVERIFY(!(*adjuster)(rig.features, rig.pairwise, cameras));
    QCOMPARE(adjuster->lastOutcome(), Outcome::NoAdmittedPair);
    QVERIFY(sameCameras(cameras, start));
    // Unlike a pair that fails the rotation check, one that was not admitted keeps its inliers and
    // mask.
    QCOMPARE(rig.pairwise[1].inliers_mask, before[1].inliers_mask);
    QCOMPARE(rig.pairwise[1].num_inliers, before[1].num_inliers);

    // a single image has no pair at all
    std::vector<cv::detail::ImageFeatures> one(rig.features.begin(), rig.features.begin() + 1);
    // One image has a 1 x 1 table with just the diagonal record. cameras still holds two entries
    // here, yet the outcome is NoAdmittedPair and not InvalidInput.
    std::vector<cv::detail::MatchesInfo> oneRecord(1);
    QVERIFY(!(*adjuster)(one, oneRecord, cameras));
    QCOMPARE(adjuster->lastOutcome(), Outcome::NoAdmittedPair);
}

// NaN focals make the first pass fail while the table and sizes are in order, so the input check
// is passed and the solver itself has to report the problem.
void TestBundleAdjusterCeres::failedFirstPassWarnsAndWritesNothing()
{
    Rig rig = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::row(3, 20)));
    const std::vector<cv::detail::MatchesInfo> before = rig.pairwise;
    std::vector<cv::detail::CameraParams> start = SyntheticCameraRig::perturbed(rig.truth, 2.0, 1.0, 3);
    for (cv::detail::CameraParams &camera : start)
        camera.focal = std::numeric_limits<double>::quiet_NaN();
    std::vector<cv::detail::CameraParams> cameras = start;

    // Must be set before the call. The case also fails if the warning does not appear, and the \S
    // at the end requires a reason after the colon.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^BA first pass failed: \\S")));
    auto adjuster = pipelineAdjuster();
    QVERIFY(!(*adjuster)(rig.features, rig.pairwise, cameras));
    QCOMPARE(adjuster->lastOutcome(), Outcome::FirstPassFailed);
    for (size_t i = 0; i < cameras.size(); ++i) {
        // Tested with isnan because NaN does not equal itself, which also rules out sameCameras
        // here.
        QVERIFY(std::isnan(cameras[i].focal));
        QCOMPARE(cv::norm(cameras[i].R, start[i].R, cv::NORM_INF), 0.0);
    }
    // Inliers, masks and confidences must be as they were, so a caller can go on with the original
    // matches after the failure.
    for (size_t r = 0; r < before.size(); ++r) {
        QCOMPARE(rig.pairwise[r].inliers_mask, before[r].inliers_mask);
        QCOMPARE(rig.pairwise[r].num_inliers, before[r].num_inliers);
        QCOMPARE(rig.pairwise[r].confidence, before[r].confidence);
    }
}

void TestBundleAdjusterCeres::inconsistentInputIsRefused()
{
    Rig rig = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::row(2, 20)));
    auto adjuster = pipelineAdjuster();

    // One camera for two images. The three refused inputs each break a single rule, so an
    // InvalidInput answer can be traced to it.
    std::vector<cv::detail::CameraParams> tooFew(rig.truth.begin(), rig.truth.begin() + 1);
    QVERIFY(!(*adjuster)(rig.features, rig.pairwise, tooFew));
    QCOMPARE(adjuster->lastOutcome(), Outcome::InvalidInput);

    std::vector<cv::detail::CameraParams> cameras = rig.truth;
    // Two images need a full table of 2 x 2 = 4 records; three would make the last index run past
    // the end.
    std::vector<cv::detail::MatchesInfo> shortTable(rig.pairwise.begin(), rig.pairwise.begin() + 3);
    QVERIFY(!(*adjuster)(rig.features, shortTable, cameras));
    QCOMPARE(adjuster->lastOutcome(), Outcome::InvalidInput);

    // A rotation that is not 3 x 3 must be caught before its elements are read.
    cameras[1].R = cv::Mat::eye(2, 2, CV_32F);
    QVERIFY(!(*adjuster)(rig.features, rig.pairwise, cameras));
    QCOMPARE(adjuster->lastOutcome(), Outcome::InvalidInput);
}

// The reused adjuster first solves an unrelated ring of eight, then the same problem as a new one.
// Any state kept from the larger run, such as its size or focal, would show up as a difference.
void TestBundleAdjusterCeres::reusedInstanceGivesSameResult()
{
    const Rig original = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::row(3, 25)));
    const auto start = SyntheticCameraRig::perturbed(original.truth, 2.0, 1.04, 5);
    auto adjuster = pipelineAdjuster();

    Rig other = SyntheticCameraRig::make(rigOptions(SyntheticCameraRig::ring(8)));
    std::vector<cv::detail::CameraParams> otherCameras = other.truth;
    QVERIFY((*adjuster)(other.features, other.pairwise, otherCameras));

    // Each run gets its own copy of the untouched rig, because the adjuster edits the match
    // records and a second run on used ones would start from different inliers.
    Rig first = original;
    Rig second = original;
    std::vector<cv::detail::CameraParams> firstCameras = start;
    std::vector<cv::detail::CameraParams> secondCameras = start;
    QVERIFY((*adjuster)(first.features, first.pairwise, firstCameras));
    QVERIFY((*pipelineAdjuster())(second.features, second.pairwise, secondCameras));
    // Equality is exact here, so the solve has to be repeatable to the last bit and not merely
    // close.
    QVERIFY(sameCameras(firstCameras, secondCameras));
}

// Runs the slots without creating an application object, so code added here must not depend on
// one, for example on an event loop.
QTEST_APPLESS_MAIN(TestBundleAdjusterCeres)
#include "tst_bundleadjusterceres.moc"
