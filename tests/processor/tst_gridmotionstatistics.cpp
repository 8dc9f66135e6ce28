/*
 * Feeds the match filter with point pairs whose true motion is known and checks which of them
 * survive. syntheticMatches moves random points by a homography, adds unrelated pairs and shuffles
 * the list; the keypoints keep their order, so a query index below trueCount still marks a true
 * match. The cell vote test places a small cluster by hand instead, to hit the threshold exactly.
 * Fixed seeds keep the generated points the same from run to run.
 */
#include "gridmotionstatistics.h"

#include <QTest>

#include <opencv2/core.hpp>

#include <algorithm>
#include <random>

namespace {

// The cell numbers in these tests depend on this size: cells of 32 x 24 pixels divide it into a
// grid of 20 x 20.
const cv::Size imageSize(640, 480);

/// Matches of a synthetic pair: the first `trueCount` follow one homography, the rest join
/// random points of both images.
struct SyntheticMatches
{
    std::vector<cv::KeyPoint> keypoints1;
    std::vector<cv::KeyPoint> keypoints2;
    std::vector<cv::DMatch> matches;
    // Matches with a queryIdx below this value are true ones, whatever their place in the shuffled
    // list.
    int trueCount = 0;
};

SyntheticMatches syntheticMatches(const cv::Matx33d &motion, int trueCount, int randomCount, unsigned seed)
{
    SyntheticMatches result;
    cv::RNG rng(seed);
    // Points that leave the second image are drawn again, so the motion must keep a fair share of
    // the first image in view, or the loop would not end. With a trueCount of 0 it is skipped.
    while (int(result.matches.size()) < trueCount) {
        const cv::Point2f p1(rng.uniform(0.f, float(imageSize.width)), rng.uniform(0.f, float(imageSize.height)));
        // The division by the third coordinate makes perspective motions work. For shift(150, 40),
        // the point (500, 100) goes to (650, 140), beyond the width of 640, and is rejected.
        const cv::Vec3d q = motion * cv::Vec3d(p1.x, p1.y, 1.0);
        const cv::Point2f p2(float(q[0] / q[2]), float(q[1] / q[2]));
        if (!cv::Rect2f(0, 0, float(imageSize.width), float(imageSize.height)).contains(p2))
            continue;
        // The list sizes are read before the points are added, so they are the indices those
        // points will get. The distance is 0 for true and random matches alike and gives the
        // filter no hint.
        result.matches.emplace_back(int(result.keypoints1.size()), int(result.keypoints2.size()), 0.f);
        result.keypoints1.emplace_back(p1, 31.f);
        result.keypoints2.emplace_back(p2, 31.f);
    }
    result.trueCount = trueCount;
    for (int i = 0; i < randomCount; ++i) {
        result.matches.emplace_back(int(result.keypoints1.size()), int(result.keypoints2.size()), 0.f);
        result.keypoints1.emplace_back(rng.uniform(0.f, float(imageSize.width)), rng.uniform(0.f, float(imageSize.height)), 31.f);
        result.keypoints2.emplace_back(rng.uniform(0.f, float(imageSize.width)), rng.uniform(0.f, float(imageSize.height)), 31.f);
    }
    // the filter must not rely on true matches coming first
    std::shuffle(result.matches.begin(), result.matches.end(), std::mt19937(seed));
    return result;
}

cv::Matx33d shift(double dx, double dy)
{
    return {1, 0, dx, 0, 1, dy, 0, 0, 1};
}

} // namespace

class TestGridMotionStatistics : public QObject
{
    Q_OBJECT

private slots:
    void keepsTrueMotionAndDropsRandomMatches_data();
    void keepsTrueMotionAndDropsRandomMatches();
    void thresholdFactorSetsTheStrictness();
    void cellVoteThreshold_data();
    void cellVoteThreshold();
    void keepsTheGivenOrder();
    void dropsMatchesOutsideTheirImagesOrLists();
    void emptyInputGivesNothing();
};

void TestGridMotionStatistics::keepsTrueMotionAndDropsRandomMatches_data()
{
    QTest::addColumn<cv::Matx33d>("motion");
    QTest::addColumn<int>("trueCount");
    QTest::addColumn<int>("randomCount");
    QTest::newRow("shift, half random") << shift(150, 40) << 1500 << 1500;
    // the vote needs density: true matches must outnumber the random ones near them
    QTest::newRow("shift, more random") << shift(-200, 10) << 2500 << 3000;
    QTest::newRow("shift, few random") << shift(60, -90) << 2000 << 200;
    // a mild perspective change still moves neighbouring cells together
    QTest::newRow("homography") << cv::Matx33d(1.05, 0.04, -120, -0.03, 1.02, 30, 1e-4, 0, 1) << 1500 << 1500;
    // With no true matches the first limit becomes 0 >= 0 and holds trivially. What counts is the
    // second one: at most 60 of the 3000 random matches may survive.
    QTest::newRow("random only") << shift(0, 0) << 0 << 3000;
}

void TestGridMotionStatistics::keepsTrueMotionAndDropsRandomMatches()
{
    QFETCH(cv::Matx33d, motion);
    QFETCH(int, trueCount);
    QFETCH(int, randomCount);
    const SyntheticMatches pair = syntheticMatches(motion, trueCount, randomCount, 7);
    const std::vector<cv::DMatch> kept =
        GridMotionStatistics::filter(imageSize, imageSize, pair.keypoints1, pair.keypoints2, pair.matches, 6.0);

    int keptTrue = 0;
    int keptRandom = 0;
    for (const cv::DMatch &m : kept)
        (m.queryIdx < pair.trueCount ? keptTrue : keptRandom)++;
    qDebug("kept %d of %d true and %d of %d random matches", keptTrue, trueCount, keptRandom, randomCount);
    // cells at the border of the overlap lose part of their neighbourhood, and with it some votes
    QVERIFY(keptTrue >= 0.85 * trueCount);
    QVERIFY(keptRandom <= 0.02 * randomCount);
}

void TestGridMotionStatistics::thresholdFactorSetsTheStrictness()
{
    const SyntheticMatches pair = syntheticMatches(shift(80, 30), 1500, 1500, 11);
    // Starts above any possible result, so the first factor passes. After that, a larger factor
    // may keep as many matches as the one before it, but not more.
    size_t previous = pair.matches.size() + 1;
    for (double factor : {0.0, 3.0, 6.0, 12.0}) {
        const size_t kept =
            GridMotionStatistics::filter(imageSize, imageSize, pair.keypoints1, pair.keypoints2, pair.matches, factor)
                .size();
        QVERIFY2(kept <= previous, qPrintable(QStringLiteral("factor %1 keeps more than a smaller one").arg(factor)));
        previous = kept;
    }
    // about 4 true and 4 random matches per cell: a factor of 100 asks for far more neighbours than exist
    QVERIFY(GridMotionStatistics::filter(imageSize, imageSize, pair.keypoints1, pair.keypoints2, pair.matches, 100.0)
                .empty());
}

void TestGridMotionStatistics::cellVoteThreshold_data()
{
    // one cluster of unmoved matches, alone in the set, in the first half of one 32 x 24 cell
    // (so the shifted grids put it into a cell of the same index)
    QTest::addColumn<cv::Point>("cellCorner");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("kept");
    // a corner cell has 4 neighbour cells: the threshold is 6 * sqrt(count / 4)
    QTest::newRow("corner, 8 matches: below 8.49") << cv::Point(0, 0) << 8 << false;
    QTest::newRow("corner, 9 matches: equal to the threshold 9") << cv::Point(0, 0) << 9 << true;
    // an inner cell has 9: the threshold is 6 * sqrt(count / 9)
    QTest::newRow("inner, 3 matches: below 3.46") << cv::Point(320, 240) << 3 << false;
    QTest::newRow("inner, 4 matches") << cv::Point(320, 240) << 4 << true;
    // This cell ends at (640, 480), the image's last corner, so it has 4 cells again and needs the
    // same 9 votes as the first one.
    QTest::newRow("far corner, 9 matches") << cv::Point(608, 456) << 9 << true;
}

void TestGridMotionStatistics::cellVoteThreshold()
{
    QFETCH(cv::Point, cellCorner);
    QFETCH(int, count);
    QFETCH(bool, kept);
    std::vector<cv::KeyPoint> keypoints;
    std::vector<cv::DMatch> matches;
    for (int k = 0; k < count; ++k) {
        // Offsets run over 1, 4, 7, 10 in x and 1, 3, 5 in y for up to 9 points. They stay inside
        // the first half of a cell, below 16 and 12, as the shifted grids require.
        keypoints.emplace_back(float(cellCorner.x + 1 + (k % 4) * 3), float(cellCorner.y + 1 + (k / 4) * 2), 31.f);
        matches.emplace_back(k, k, 0.f);
    }
    const size_t survivors = GridMotionStatistics::filter(imageSize, imageSize, keypoints, keypoints, matches, 6.0).size();
    // The cluster shares one cell and one vote, so it survives or falls as a whole.
    QCOMPARE(survivors, kept ? size_t(count) : size_t(0));
}

void TestGridMotionStatistics::keepsTheGivenOrder()
{
    const SyntheticMatches pair = syntheticMatches(shift(100, 20), 1000, 500, 3);
    const std::vector<cv::DMatch> kept =
        GridMotionStatistics::filter(imageSize, imageSize, pair.keypoints1, pair.keypoints2, pair.matches, 6.0);
    QVERIFY(kept.size() > 800);
    // The position moves forward only, so a kept match that comes out of order runs it to the end
    // of the list. Query indices are unique in this input and identify a match.
    size_t position = 0;
    for (const cv::DMatch &m : kept) {
        while (position < pair.matches.size() && pair.matches[position].queryIdx != m.queryIdx)
            ++position;
        QVERIFY2(position < pair.matches.size(), "kept matches are not a subsequence of the input");
        QCOMPARE(pair.matches[position].trainIdx, m.trainIdx);
    }
}

void TestGridMotionStatistics::dropsMatchesOutsideTheirImagesOrLists()
{
    SyntheticMatches pair = syntheticMatches(shift(50, 50), 1500, 0, 5);
    const std::vector<cv::DMatch> plain =
        GridMotionStatistics::filter(imageSize, imageSize, pair.keypoints1, pair.keypoints2, pair.matches, 6.0);

    // true matches made unusable: a point on the far border, a negative one, bad indices
    const int keypointCount = int(pair.keypoints1.size());
    // Images are half-open ranges, so x = 640 is already outside. Keypoint 0 still belongs to the
    // match (0, 0) after the shuffle, which is how the loop below recognizes it.
    pair.keypoints1[0].pt.x = float(imageSize.width);
    pair.keypoints2[1].pt.y = -1.f;
    // One index is just past the end of the first list and the other is negative, so the filter
    // must check both before it reads a keypoint.
    pair.matches.emplace_back(keypointCount, 2, 0.f);
    pair.matches.emplace_back(3, -1, 0.f);
    const std::vector<cv::DMatch> kept =
        GridMotionStatistics::filter(imageSize, imageSize, pair.keypoints1, pair.keypoints2, pair.matches, 6.0);
    for (const cv::DMatch &m : kept) {
        QVERIFY(m.queryIdx != 0 && m.trainIdx != 1);
        QVERIFY(m.queryIdx < keypointCount && m.trainIdx >= 0);
    }
    // The two spoiled matches may be missing, but the bad entries must not cost further ones: if
    // plain held 1400, at least 1398 have to remain.
    QVERIFY(kept.size() + 2 >= plain.size());
}

void TestGridMotionStatistics::emptyInputGivesNothing()
{
    const SyntheticMatches pair = syntheticMatches(shift(10, 10), 100, 0, 1);
    QVERIFY(GridMotionStatistics::filter(imageSize, imageSize, pair.keypoints1, pair.keypoints2, {}, 6.0).empty());
    // An image of size 0 x 0 contains no point, so valid matches must be dropped as well, without
    // an error.
    QVERIFY(GridMotionStatistics::filter(cv::Size(), imageSize, pair.keypoints1, pair.keypoints2, pair.matches, 6.0)
                .empty());
}

QTEST_GUILESS_MAIN(TestGridMotionStatistics)
#include "tst_gridmotionstatistics.moc"
