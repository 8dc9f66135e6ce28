/*
 * Checks how matched image pairs are filtered by one relative rotation: verifyPairs returns the
 * pairs it accepts and edits the match records in place, clearing what does not fit. The small
 * tests feed rays straight to the rotation fit and the error function, while the others build a
 * synthetic rig, run the verifier and then read the changed records. For n images the record of
 * pair (i, j) sits at index i * n + j, so with two images index 1 is (0, 1) and index 2 is its
 * mirror (1, 0).
 */
#include "pairrotationverifier.h"

#include "syntheticcamerarig.h"

#include <QtTest>

#include <cmath>

using namespace PairRotationVerifier;
using SyntheticCameraRig::isCleared;

namespace {

// Used both to build the rigs and as the focal handed to the verifier. The two must agree, or
// exact matches would no longer fit a pure rotation.
constexpr double kFocal = 700.0;

/// Two images of a camera turned by 20 degrees of yaw, sharing many directions.
SyntheticCameraRig::Options pairOptions(double noisePx, double outlierFraction)
{
    SyntheticCameraRig::Options options;
    options.rotations = SyntheticCameraRig::row(2, 20);
    options.focal = kFocal;
    options.noisePx = noisePx;
    options.outlierFraction = outlierFraction;
    options.pointsPerImage = 120;
    return options;
}

// Gives all images the same focal and lets verifyPairs change the rig's records, so a test that
// needs values from before the call must copy them first.
std::vector<std::pair<int, int>> verifyAll(SyntheticCameraRig::Rig &rig, const std::vector<std::pair<int, int>> &pairs)
{
    const int n = int(rig.features.size());
    return verifyPairs(n, pairs, rig.features.data(), rig.pairwise.data(), std::vector<double>(size_t(n), kFocal));
}

/// A pair of one camera whose matched points in image j are offset by the given pixel distances,
/// in directions that turn from match to match.
SyntheticCameraRig::Rig offsetPair(const std::vector<double> &offsetsPx)
{
    SyntheticCameraRig::Rig rig;
    rig.features.resize(2);
    rig.pairwise.resize(4);
    // The fixed seed makes the points and directions the same on each run.
    cv::RNG rng(3);
    for (auto &features : rig.features)
        features.img_size = cv::Size(800, 600);
    cv::detail::MatchesInfo &record = rig.pairwise[1];
    for (size_t m = 0; m < offsetsPx.size(); ++m) {
        // Points stay in the middle of the 800 x 600 image, so an offset of up to 30 px cannot
        // push the shifted point over an edge.
        const cv::Point2f point(float(rng.uniform(250.0, 550.0)), float(rng.uniform(150.0, 450.0)));
        // A common offset direction could be absorbed by a small extra rotation; random directions
        // leave the offsets as real errors.
        const double angle = rng.uniform(0.0, 2 * CV_PI);
        const cv::Point2f shifted = point + cv::Point2f(float(offsetsPx[m] * std::cos(angle)),
                                                         float(offsetsPx[m] * std::sin(angle)));
        rig.features[0].keypoints.emplace_back(point, 3.0f);
        rig.features[1].keypoints.emplace_back(shifted, 3.0f);
        record.matches.emplace_back(int(m), int(m), 0.0f);
    }
    record.inliers_mask.assign(offsetsPx.size(), 1);
    record.num_inliers = int(offsetsPx.size());
    record.confidence = 1.0;
    // The mirrored record holds the same matches seen from image 1, so query and train indices
    // change places.
    rig.pairwise[2] = record;
    for (auto &match : rig.pairwise[2].matches)
        std::swap(match.queryIdx, match.trainIdx);
    return rig;
}

} // namespace

class TestPairRotationVerifier : public QObject
{
    Q_OBJECT

private slots:
    void fitRecoversKnownRotation();
    void fitRefusesDegenerateSamples();
    void errorOfRayTurnedBehindIsInfinite();
    void noiseFreePairKeepsEveryMatch();
    void outliersAreDroppedAndInliersKept();
    void randomMatchesAreRejected();
    void fewCandidatesRejectPairInBothRecords();
    void pairsNotListedLoseTheirInliers();
    void unusableFocalRejectsPair();
    void thresholdNeverExceedsTwentyPixels();
    void sameInputGivesSameResult();
};

void TestPairRotationVerifier::fitRecoversKnownRotation()
{
    const cv::Matx33d truth = SyntheticCameraRig::yawPitchRoll(12, -4, 3);
    std::vector<RayCandidate> candidates;
    cv::RNG rng(5);
    for (int k = 0; k < 10; ++k) {
        cv::Vec3d ray(rng.uniform(-0.5, 0.5), rng.uniform(-0.4, 0.4), 1.0);
        ray = cv::normalize(ray);
        candidates.push_back({ray, truth * ray, k});
    }
    // Fits on four of the ten candidates. The rays are exact, so this sample alone must give the
    // true rotation up to rounding.
    const auto fitted = fitRelativeRotation(candidates, {0, 3, 7, 9});
    QVERIFY(fitted.has_value());
    QVERIFY(cv::norm(*fitted - truth, cv::NORM_INF) < 1e-12);
    // A determinant of +1 tells a rotation from a reflection, which would have -1.
    QVERIFY(std::abs(cv::determinant(cv::Mat(*fitted)) - 1.0) < 1e-12);
}

void TestPairRotationVerifier::fitRefusesDegenerateSamples()
{
    const cv::Vec3d ray = cv::normalize(cv::Vec3d(0.1, 0.2, 1.0));
    // Three copies of one ray leave the turn about that ray open, so no unique rotation exists.
    const std::vector<RayCandidate> sameRay(3, RayCandidate{ray, ray, 0});
    QVERIFY(!fitRelativeRotation(sameRay, {0, 1, 2}).has_value());
    QVERIFY(!fitRelativeRotation(sameRay, {0, 1}).has_value());
}

void TestPairRotationVerifier::errorOfRayTurnedBehindIsInfinite()
{
    const cv::Vec3d ray(0, 0, 1);
    QCOMPARE(pairRotationError(cv::Matx33d::eye(), ray, ray, kFocal, kFocal), 0.0);
    // A yaw of 100 degrees takes the forward ray to z = cos(100) = -0.17, behind the image plane.
    // The target ray matches the rotation exactly, so only this position can make the error
    // infinite.
    const cv::Matx33d turnedAway = SyntheticCameraRig::yawPitchRoll(100);
    QVERIFY(std::isinf(pairRotationError(turnedAway, ray, turnedAway * ray, kFocal, kFocal)));
}

void TestPairRotationVerifier::noiseFreePairKeepsEveryMatch()
{
    SyntheticCameraRig::Rig rig = SyntheticCameraRig::make(pairOptions(0.0, 0.0));
    const size_t matchCount = rig.pairwise[1].matches.size();
    QVERIFY(matchCount > 50);
    // Copied before the call, because the verifier edits the record this is later compared with.
    const double confidence = rig.pairwise[1].confidence;
    QCOMPARE(verifyAll(rig, {{0, 1}}), (std::vector<std::pair<int, int>>{{0, 1}}));
    for (const auto &record : {rig.pairwise[1], rig.pairwise[2]}) {
        QCOMPARE(record.num_inliers, int(matchCount));
        QCOMPARE(record.inliers_mask, std::vector<uchar>(matchCount, 1));
        QCOMPARE(record.confidence, confidence);
    }
}

void TestPairRotationVerifier::outliersAreDroppedAndInliersKept()
{
    SyntheticCameraRig::Rig rig = SyntheticCameraRig::make(pairOptions(0.7, 0.3));
    QCOMPARE(verifyAll(rig, {{0, 1}}).size(), size_t(1));
    const std::vector<bool> &outliers = rig.isOutlier[1];
    int keptInliers = 0, trueInliers = 0;
    for (size_t m = 0; m < outliers.size(); ++m) {
        // The flags run parallel to the matches of record (0, 1). One surviving outlier fails the
        // test, while a few true matches may be lost to the noise.
        if (outliers[m]) {
            QVERIFY2(!rig.pairwise[1].inliers_mask[m], "an outlier survived");
        } else {
            ++trueInliers;
            keptInliers += rig.pairwise[1].inliers_mask[m];
        }
    }
    QVERIFY2(keptInliers >= 0.97 * trueInliers, qPrintable(QStringLiteral("%1 of %2").arg(keptInliers).arg(trueInliers)));
    QCOMPARE(rig.pairwise[1].num_inliers, keptInliers);
    QCOMPARE(rig.pairwise[2].inliers_mask, rig.pairwise[1].inliers_mask);
    QCOMPARE(rig.pairwise[2].num_inliers, keptInliers);
}

void TestPairRotationVerifier::randomMatchesAreRejected()
{
    SyntheticCameraRig::Options options = pairOptions(0.5, 0.0);
    options.falsePairs = {{0, 1}};
    options.falsePairMatches = 60;
    SyntheticCameraRig::Rig rig = SyntheticCameraRig::make(options);
    // The false pair starts with a confidence above 1, so its rejection below has to come from the
    // geometry.
    QVERIFY(rig.pairwise[1].confidence > 1.0);
    QVERIFY(verifyAll(rig, {{0, 1}}).empty());
    QVERIFY(isCleared(rig.pairwise[1]));
    QVERIFY(isCleared(rig.pairwise[2]));
    // Clearing a pair empties the mask's values, not the lists: 60 matches and 60 mask entries
    // remain.
    QCOMPARE(rig.pairwise[1].inliers_mask.size(), size_t(60));
    QCOMPARE(rig.pairwise[1].matches.size(), size_t(60));
}

void TestPairRotationVerifier::fewCandidatesRejectPairInBothRecords()
{
    SyntheticCameraRig::Rig rig = SyntheticCameraRig::make(pairOptions(0.0, 0.0));
    // five exact matches left as inliers, plus one whose key point index is out of range
    std::vector<uchar> &mask = rig.pairwise[1].inliers_mask;
    // Entries 0 to 4 stay set; entry 6 is set again below to carry the bad index.
    std::fill(mask.begin() + 5, mask.end(), uchar(0));
    mask[6] = 1;
    // Valid indices end at size - 1, so this one must be skipped rather than read. Only record (0,
    // 1) is altered, yet both records have to end up cleared.
    rig.pairwise[1].matches[6].trainIdx = int(rig.features[1].keypoints.size()) + 3;
    QVERIFY(verifyAll(rig, {{0, 1}}).empty());
    QVERIFY(isCleared(rig.pairwise[1]));
    QVERIFY(isCleared(rig.pairwise[2]));
    QCOMPARE(rig.pairwise[2].inliers_mask.size(), rig.pairwise[2].matches.size());
}

void TestPairRotationVerifier::pairsNotListedLoseTheirInliers()
{
    SyntheticCameraRig::Options options = pairOptions(0.3, 0.0);
    options.rotations = SyntheticCameraRig::row(3, 15);
    SyntheticCameraRig::Rig rig = SyntheticCameraRig::make(options);
    // Images 0 and 2 are 30 degrees apart and still share matches. Without this check the cleared
    // record below would prove nothing.
    QVERIFY(rig.pairwise[0 * 3 + 2].num_inliers > 20);
    // (0, 2) is left out as if below the confidence threshold
    QCOMPARE(verifyAll(rig, {{0, 1}, {1, 2}}), (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
    QVERIFY(isCleared(rig.pairwise[0 * 3 + 2]));
    QVERIFY(isCleared(rig.pairwise[2 * 3 + 0]));
    QVERIFY(rig.pairwise[1 * 3 + 2].num_inliers > 20);
}

void TestPairRotationVerifier::unusableFocalRejectsPair()
{
    SyntheticCameraRig::Rig rig = SyntheticCameraRig::make(pairOptions(0.0, 0.0));
    // Only image 1 has an unusable focal, which is enough to reject the pair.
    const std::vector<double> focals{kFocal, std::nan("")};
    QVERIFY(verifyPairs(2, {{0, 1}}, rig.features.data(), rig.pairwise.data(), focals).empty());
    QVERIFY(isCleared(rig.pairwise[1]));
}

void TestPairRotationVerifier::thresholdNeverExceedsTwentyPixels()
{
    // errors spread evenly up to 19 px put median + 4.4478 MAD far above 20 px
    std::vector<double> offsets;
    for (int m = 0; m < 60; ++m)
        offsets.push_back(19.0 * m / 59.0);
    const size_t firstFar = offsets.size();
    for (double far : {24.0, 27.0, 30.0})
        offsets.push_back(far);
    // The median error is about 10 px and the MAD about 5.15 px, so the limit without the cap
    // would be near 10 + 4.4478 * 5.15 = 33 px and would let the 24, 27 and 30 px offsets through.
    SyntheticCameraRig::Rig rig = offsetPair(offsets);
    QCOMPARE(verifyAll(rig, {{0, 1}}).size(), size_t(1));
    const std::vector<uchar> &mask = rig.pairwise[1].inliers_mask;
    for (size_t m = firstFar; m < offsets.size(); ++m)
        QVERIFY2(!mask[m], qPrintable(QStringLiteral("offset %1 px kept").arg(offsets[m])));
    // Guards the other side: the cap must not throw away the bulk of the 60 matches below 20 px.
    QVERIFY(rig.pairwise[1].num_inliers >= 50);
}

void TestPairRotationVerifier::sameInputGivesSameResult()
{
    // Strong noise and 35 percent outliers make the result sensitive to which samples are drawn.
    // Each run gets its own copy, since the verifier changes its input.
    const SyntheticCameraRig::Rig original = SyntheticCameraRig::make(pairOptions(1.5, 0.35));
    SyntheticCameraRig::Rig first = original;
    SyntheticCameraRig::Rig second = original;
    verifyAll(first, {{0, 1}});
    verifyAll(second, {{0, 1}});
    QCOMPARE(first.pairwise[1].inliers_mask, second.pairwise[1].inliers_mask);
    QCOMPARE(first.pairwise[1].num_inliers, second.pairwise[1].num_inliers);
}

QTEST_APPLESS_MAIN(TestPairRotationVerifier)
#include "tst_pairrotationverifier.moc"
