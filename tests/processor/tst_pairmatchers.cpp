/*
 * Tests the pair matchers at two levels. Tests of the real matching put sample, warped or
 * synthetic images through setFeatures or syntheticPair and compare the resulting homography,
 * inliers and confidence with a known truth. Tests of the set handling put bare key points from
 * keyPointSets through a RecordingMatch and look at which pairs were matched, on which thread and
 * with which random state. Both go through matchSet, except the fisheye test, which calls its
 * matcher on a single pair. For n images the records form an n x n table by rows, so record i * n
 * + j belongs to the pair (i, j).
 */
#include "featureutils.h"
#include "pairmatchers.h"
#include "sampletruth.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

using Features = std::vector<cv::detail::ImageFeatures>;

namespace {

// Built on the first call and then shared by every test in the process, so all features come from
// the same ORB settings.
const cv::Ptr<cv::Feature2D> &pipelineDetector()
{
    static const cv::Ptr<cv::Feature2D> detector =
        cv::ORB::create(50000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8);
    return detector;
}

/// The pipeline's road for a set: detect each image, then thin the set's key points.
Features setFeatures(const std::vector<cv::Mat> &images)
{
    FeatureUtils::FeatureExtractor::Options options;
    options.claheTileGrid = cv::Size(16, 16);
    Features features(images.size());
    for (size_t i = 0; i < images.size(); ++i)
        FeatureUtils::FeatureExtractor::detectAndDescribe(images[i], pipelineDetector(), cv::noArray(), int(i),
                                                          options, features[i]);
    FeatureUtils::filterKeyPoints(features, 20, 20, 2, 25, 2, nullptr, 0.05f);
    return features;
}

// cv::imread gives an empty image rather than an error when the file can't be read, so a missing
// sample shows up only later in the calling test.
cv::Mat sample(const QString &path)
{
    return cv::imread(TestSupport::samplePath(path).toStdString());
}

cv::Matx33d translation(double dx, double dy)
{
    return {1, 0, dx, 0, 1, dy, 0, 0, 1};
}

/// The pixel homography of a record's H, which maps image-centred points.
cv::Matx33d pixelHomography(const cv::Mat &centred, cv::Size size1, cv::Size size2)
{
    // Read from right to left: move the origin of image 1 from its corner to its centre, apply H,
    // then move from the centre of image 2 back to its corner. With two 640 x 480 images and H =
    // identity, (0, 0) goes to (-320, -240) and back to (0, 0).
    return translation(size2.width / 2.0, size2.height / 2.0) * cv::Matx33d(centred)
           * translation(-size1.width / 2.0, -size1.height / 2.0);
}

cv::Point2d apply(const cv::Matx33d &H, cv::Point2d p)
{
    const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
    // Dividing by the third coordinate turns the homogeneous result back into pixels; it matters
    // as soon as the bottom row of H isn't (0, 0, 1).
    return {q[0] / q[2], q[1] / q[2]};
}

/// Largest distance between where the two homographies take the corners of an image.
double cornerError(const cv::Matx33d &estimated, const cv::Matx33d &truth, cv::Size size)
{
    const cv::Point2d corners[] = {{0, 0}, {double(size.width), 0}, {0, double(size.height)},
                                   {double(size.width), double(size.height)}};
    double worst = 0.0;
    for (const cv::Point2d &c : corners)
        worst = std::max(worst, cv::norm(apply(estimated, c) - apply(truth, c)));
    return worst;
}

// Leaving out the mask passes an empty one, which forbids no pair. With two images, record 1 is
// the forward pair (0, 1) and record 2 its reverse (1, 0).
std::vector<cv::detail::MatchesInfo> matchSet(const Features &features, const FeaturesMatch &matcher,
                                              const cv::UMat &pairMask = cv::UMat())
{
    std::vector<cv::detail::MatchesInfo> records;
    matcher.match(features, records, pairMask, cv::Mat_<bool>(), {});
    return records;
}

// Compares exactly, without tolerance, since a repeated run must give the same numbers. Match
// distances are not compared. The sizes and the emptiness of H are checked first, so that the loop
// stays within both match lists and the norm gets two filled matrices.
bool sameRecords(const cv::detail::MatchesInfo &a, const cv::detail::MatchesInfo &b)
{
    if (a.src_img_idx != b.src_img_idx || a.dst_img_idx != b.dst_img_idx || a.num_inliers != b.num_inliers
        || a.confidence != b.confidence || a.inliers_mask != b.inliers_mask || a.matches.size() != b.matches.size()
        || a.H.empty() != b.H.empty())
        return false;
    for (size_t k = 0; k < a.matches.size(); ++k)
        if (a.matches[k].queryIdx != b.matches[k].queryIdx || a.matches[k].trainIdx != b.matches[k].trainIdx)
            return false;
    return a.H.empty() || cv::norm(a.H, b.H, cv::NORM_INF) == 0.0;
}

// Recognises a record still in the state its constructor left it in, with both image indices at
// -1, which is how the tests tell that a pair was not matched.
bool isDefault(const cv::detail::MatchesInfo &record)
{
    return record.src_img_idx == -1 && record.dst_img_idx == -1 && record.matches.empty() && record.H.empty()
           && record.num_inliers == 0 && record.confidence == 0.0;
}

/// A matcher that writes a recognisable record per pair and notes which threads ran it.
class RecordingMatch : public FeaturesMatch
{
public:
    explicit RecordingMatch(bool threadSafe) { isThreadSafe = threadSafe; }

    // Leaves src_img_idx and dst_img_idx alone, so the indices the tests find there were set by
    // the set-level match. H carries the two img_idx values in its last column, which makes it
    // different for each pair, and it is invertible, so a reverse homography can be derived.
    void match(const cv::detail::ImageFeatures &features1, const cv::detail::ImageFeatures &features2,
               cv::detail::MatchesInfo &matchesInfo, const cv::Mat_<bool> &,
               const std::vector<cv::detail::CameraParams> &) const override
    {
        {
            // The pairs may run on several threads at once, so the notes are taken under the lock;
            // the record belongs to this call and needs none.
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++calls;
        }
        matchesInfo.matches = {cv::DMatch(0, 1, 5.f), cv::DMatch(2, 0, 7.f)};
        matchesInfo.inliers_mask = {1, 0};
        matchesInfo.num_inliers = 1;
        matchesInfo.H = (cv::Mat_<double>(3, 3) << 2, 0, features1.img_idx, 0, 2, features2.img_idx, 0, 0, 1);
        // cv::theRNG() is per thread, so this draw reveals the random state that was in place when
        // the pair was matched.
        matchesInfo.confidence = double(cv::theRNG().next());
    }

    // The notes are mutable because match() is const. The tests read them without the lock, after
    // the set-level match has returned.
    mutable std::mutex mutex;
    mutable std::set<std::thread::id> threads;
    mutable int calls = 0;
};

/// A descriptor matcher that hands over fixed matches, so that the pair verification sees
/// exactly the correspondences a test builds.
class FixedMatches : public CpuMatch
{
public:
    // Inside the parentheses, fixed is the parameter, which hides the member of the same name.
    explicit FixedMatches(std::vector<cv::DMatch> fixed) : CpuMatch(0.2f), fixed(std::move(fixed)) {}

    void match(const cv::detail::ImageFeatures &, const cv::detail::ImageFeatures &,
               cv::detail::MatchesInfo &matchesInfo, const cv::Mat_<bool> &,
               const std::vector<cv::detail::CameraParams> &) const override
    {
        // Sets nothing but the matches; homography, mask and confidence are left to the matcher
        // that uses this one as its impl.
        matchesInfo.matches = fixed;
    }

    std::vector<cv::DMatch> fixed;
};

/// A 640 x 480 pair whose first `inliers` matches follow `motion` (pixel coordinates) and whose
/// other matches land at least 50 pixels away from where the motion takes them.
struct SyntheticPair
{
    Features features;
    std::vector<cv::DMatch> matches;
};

// Puts the inliers first and the outliers after them, an order on which the expected inlier mask
// relies. Match k joins key point k of both images. There are no descriptors, so the result suits
// a matcher that doesn't read them, such as FixedMatches.
SyntheticPair syntheticPair(const cv::Matx33d &motion, int inliers, int outliers)
{
    SyntheticPair pair;
    pair.features.resize(2);
    for (int i = 0; i < 2; ++i) {
        pair.features[i].img_idx = i;
        pair.features[i].img_size = cv::Size(640, 480);
    }
    // A fixed seed gives the same points on every run.
    cv::RNG rng(7);
    for (int k = 0; k < inliers + outliers; ++k) {
        const cv::Point2d p(rng.uniform(40.0, 600.0), rng.uniform(40.0, 440.0));
        cv::Point2d q = apply(motion, p);
        // The shift varies with k so that the outliers don't agree on one motion of their own: k =
        // 40 is moved by (65, -50), k = 41 by (68, -55).
        if (k >= inliers)
            q += cv::Point2d(50.0 + 3.0 * (k % 7), -50.0 - 5.0 * (k % 5));
        pair.features[0].keypoints.emplace_back(cv::Point2f(p), 31.f);
        pair.features[1].keypoints.emplace_back(cv::Point2f(q), 31.f);
        pair.matches.emplace_back(k, k, 0.f);
    }
    return pair;
}

// Makes one image per count, with key points but no descriptors, which is enough for
// RecordingMatch. The img_idx values start at 10 so that a mix-up of an image's index and its
// position in the set is noticed.
Features keyPointSets(const QList<int> &counts)
{
    Features features(counts.size());
    for (int i = 0; i < counts.size(); ++i) {
        features[i].img_idx = 10 + i;
        features[i].img_size = cv::Size(100, 100);
        for (int k = 0; k < counts[i]; ++k)
            features[i].keypoints.emplace_back(float(k), float(k), 31.f);
    }
    return features;
}

} // namespace

// Qt Test calls a slot ending in _data before the slot of the same name and then runs that slot
// once per row. The first group of slots checks the estimation itself, the second the handling of
// a set of images.
class TestPairMatchers : public QObject
{
    Q_OBJECT

private slots:
    void recoversAKnownHomography_data();
    void recoversAKnownHomography();
    void recoversTheRotationsOfRenderedViews_data();
    void recoversTheRotationsOfRenderedViews();
    void rejectsAPairWithoutOverlap();
    void thresholdsStopTheEstimation();
    void resultDoesNotDependOnTheThreadCount();
    void fisheyeOverlapTrustsEnoughMatches();
    void confidenceCountsInliersOfAllMatches_data();
    void confidenceCountsInliersOfAllMatches();
    void collapsedPairIsUnrated();

    void matchesOnlyPairsWithEnoughKeyPoints_data();
    void matchesOnlyPairsWithEnoughKeyPoints();
    void pairMaskReadsTheUpperTriangle();
    void reverseRecordSwapsTheMatches();
    void runsOnTheCallingThreadUnlessThreadSafe();
    void eachPairDrawsFromItsPositionInTheList();
};

void TestPairMatchers::recoversAKnownHomography_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<cv::Matx33d>("motion");
    // Nearly a pure rotation, by about 9.8 degrees, followed by a shift of (120, -60).
    QTest::newRow("river, shifted and turned")
        << QStringLiteral("river/river1.jpg") << cv::Matx33d(0.985, -0.17, 120, 0.17, 0.985, -60, 0, 0, 1);
    // The bottom row makes the scale vary over the image: at (1000, 0) the divisor is 1 + 2e-4 *
    // 1000 = 1.2.
    QTest::newRow("river, perspective") << QStringLiteral("river/river1.jpg")
                                        << cv::Matx33d(1.1, 0.05, -80, -0.02, 1.05, 20, 2e-4, -1e-4, 1);
    QTest::newRow("flower, reduced") << QStringLiteral("flower/flower_01.jpg")
                                     << cv::Matx33d(0.8, 0, 60, 0, 0.8, 40, 0, 0, 1);
}

void TestPairMatchers::recoversAKnownHomography()
{
    QFETCH(QString, path);
    QFETCH(cv::Matx33d, motion);
    const cv::Mat image = sample(path);
    cv::Mat warped;
    // Without WARP_INVERSE_MAP, the matrix is taken as the map from source to result. So motion is
    // the truth for the forward record, from image to warped. The result keeps the image's size,
    // and whatever moves beyond it is cut off.
    cv::warpPerspective(image, warped, motion, image.size());
    const Features features = setFeatures({image, warped});

    const BestOf2NearestMatch matcher(0.2f, 6, 6, 3.0);
    const std::vector<cv::detail::MatchesInfo> records = matchSet(features, matcher);
    // Two images give 2 x 2 records; this must hold before records 1 and 2 are read.
    QCOMPARE(records.size(), size_t(4));
    const cv::detail::MatchesInfo &forward = records[1];
    QVERIFY(!forward.H.empty());
    const double error = cornerError(pixelHomography(forward.H, image.size(), warped.size()), motion, image.size());
    qDebug("inliers %d of %zu, confidence %.2f, corner error %.2f px", forward.num_inliers, forward.matches.size(),
           forward.confidence, error);
    QVERIFY(error < 1.5);
    QVERIFY(forward.num_inliers > 200);
    // the stitch keeps pairs above 0.5; a true pair lies far above it
    QVERIFY(forward.confidence > 2.0);
    // For example, 300 inliers among 400 matches give 300 / (8 + 120) = 2.34. A confidence above 2
    // thus needs more than 16 + 0.6 * matches inliers.
    QCOMPARE(forward.confidence, forward.num_inliers / (8.0 + 0.3 * double(forward.matches.size())));
    QCOMPARE(forward.inliers_mask.size(), forward.matches.size());

    const cv::detail::MatchesInfo &reverse = records[2];
    // For the way back, the truth is the inverse motion and the two image sizes change places.
    const double reverseError =
        cornerError(pixelHomography(reverse.H, warped.size(), image.size()), motion.inv(), warped.size());
    QVERIFY(reverseError < 1.5);
}

void TestPairMatchers::recoversTheRotationsOfRenderedViews_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("views 0 and 1") << 0 << 1;
    QTest::newRow("views 1 and 2") << 1 << 2;
    QTest::newRow("views 2 and 3") << 2 << 3;
}

void TestPairMatchers::recoversTheRotationsOfRenderedViews()
{
    QFETCH(int, first);
    QFETCH(int, second);
    const std::optional<SampleTruth> truth = SampleTruth::read(QStringLiteral("flower"));
    // Checking second is enough, because first is the smaller number in each row.
    QVERIFY(truth && int(truth->views.size()) > second);
    const Features features = setFeatures(
        {sample("flower/" + truth->views[first].file), sample("flower/" + truth->views[second].file)});
    const std::vector<cv::detail::MatchesInfo> records = matchSet(features, BestOf2NearestMatch(0.2f, 6, 6, 3.0));
    const cv::detail::MatchesInfo &forward = records[1];
    QVERIFY(!forward.H.empty());

    // a pure rotation between pinhole views: H = K R2^T R1 K^-1 around the image centres
    const cv::Matx33d K(truth->focal, 0, 0, 0, truth->focal, 0, 0, 0, 1);
    // From right to left: centred pixel to ray in view 1, ray to the common frame, into view 2,
    // back to a centred pixel. The transpose serves as the inverse, which holds for rotations. K
    // has no principal point because record homographies work on centred points.
    const cv::Matx33d rotationHomography =
        K * truth->views[second].rotation.t() * truth->views[first].rotation * K.inv();
    const cv::Size size = truth->imageSize;
    // Both homographies are centred, so both are converted before their corners are compared in
    // pixels.
    const double error = cornerError(pixelHomography(forward.H, size, size),
                                     pixelHomography(cv::Mat(rotationHomography), size, size), size);
    qDebug("inliers %d of %zu, confidence %.2f, corner error %.2f px", forward.num_inliers, forward.matches.size(),
           forward.confidence, error);
    // the rendered views put the principal point within a pixel of the centre
    QVERIFY(error < 3.0);
    QVERIFY(forward.confidence > 2.0);
}

void TestPairMatchers::rejectsAPairWithoutOverlap()
{
    cv::Mat flower;
    cv::resize(sample(QStringLiteral("flower/flower_00.jpg")), flower, cv::Size(1024, 768));
    const Features features = setFeatures({sample(QStringLiteral("river/river1.jpg")), flower});
    const std::vector<cv::detail::MatchesInfo> records = matchSet(features, BestOf2NearestMatch(0.2f, 6, 6, 3.0));
    qDebug("unrelated pair: %zu matches, %d inliers, confidence %.2f", records[1].matches.size(),
           records[1].num_inliers, records[1].confidence);
    // 0.5 is the limit above which the stitch keeps a pair, so these unrelated images must stay
    // below it.
    QVERIFY(records[1].confidence < 0.5);
    QCOMPARE(records[2].confidence, records[1].confidence);
}

void TestPairMatchers::thresholdsStopTheEstimation()
{
    const Features features =
        setFeatures({sample(QStringLiteral("river/river1.jpg")), sample(QStringLiteral("river/river2.jpg"))});

    // too few matches for a homography: the matches stay, nothing else is set
    const cv::detail::MatchesInfo tooFew = matchSet(features, BestOf2NearestMatch(0.2f, 100000, 6, 3.0))[1];
    QVERIFY(tooFew.matches.size() > 100);
    QVERIFY(tooFew.H.empty());
    QVERIFY(tooFew.inliers_mask.empty());
    QCOMPARE(tooFew.num_inliers, 0);
    QCOMPARE(tooFew.confidence, 0.0);

    // too few inliers for the refit: the robust homography is kept, rated as usual
    const cv::detail::MatchesInfo unrefined = matchSet(features, BestOf2NearestMatch(0.2f, 6, 100000, 3.0))[1];
    const cv::detail::MatchesInfo refined = matchSet(features, BestOf2NearestMatch(0.2f, 6, 6, 3.0))[1];
    QVERIFY(!unrefined.H.empty() && !refined.H.empty());
    // A difference shows that the refit really ran in the second case. The equal mask, inlier
    // count and confidence below show that the rating comes from the robust fit and isn't redone
    // after the refit.
    QVERIFY(cv::norm(unrefined.H, refined.H, cv::NORM_INF) > 0.0);
    QCOMPARE(unrefined.inliers_mask, refined.inliers_mask);
    QCOMPARE(unrefined.num_inliers, refined.num_inliers);
    QCOMPARE(unrefined.confidence, refined.confidence);
}

void TestPairMatchers::resultDoesNotDependOnTheThreadCount()
{
    std::vector<cv::Mat> images;
    for (int i = 0; i < 4; ++i)
        images.push_back(sample(QStringLiteral("flower/flower_%1.jpg").arg(i, 2, 10, QLatin1Char('0'))));
    // The features are computed once, so a difference between the two runs can come only from the
    // matching.
    const Features features = setFeatures(images);
    const BestOf2NearestMatch matcher(0.2f, 6, 6, 3.0);

    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const std::vector<cv::detail::MatchesInfo> serial = matchSet(features, matcher);
    // Asks for at least four threads, even where OpenCV's default is lower, so that the second run
    // isn't set up as a serial one too.
    cv::setNumThreads(std::max(threads, 4));
    const std::vector<cv::detail::MatchesInfo> parallel = matchSet(features, matcher);
    // The thread count is global to OpenCV. It is restored before the checks, since a failing
    // check returns from the function at once and would leave the changed count to later tests.
    cv::setNumThreads(threads);

    QCOMPARE(serial.size(), size_t(16));
    for (size_t r = 0; r < serial.size(); ++r)
        QVERIFY2(sameRecords(serial[r], parallel[r]), qPrintable(QStringLiteral("record %1").arg(r)));
}

void TestPairMatchers::fisheyeOverlapTrustsEnoughMatches()
{
    const Features features =
        setFeatures({sample(QStringLiteral("river/river1.jpg")), sample(QStringLiteral("river/river2.jpg"))});
    FisheyeOverlapMatch matcher(0.2f);
    QVERIFY(matcher.isThreadSafe);
    QCOMPARE(matcher.minMatches, 12);

    // cameras are not passed on: wrong ones change nothing
    std::vector<cv::detail::CameraParams> wrong(2);
    // A quarter turn about the y axis, far from the default identity. The later calls pass no
    // cameras and must still find the same number of matches.
    cv::Mat(cv::Matx33f(0, 0, 1, 0, 1, 0, -1, 0, 0)).copyTo(wrong[1].R);
    // the hashing index draws from OpenCV's random generator: one state for every call here
    const auto fromOneState = [] { cv::theRNG().state = 12345; };
    cv::detail::MatchesInfo record;
    // Filled beforehand so that the check for an empty H proves that the matcher clears it.
    record.H = cv::Mat::eye(3, 3, CV_64F);
    fromOneState();
    matcher.match(features[0], features[1], record, cv::Mat_<bool>(), wrong);
    const int count = int(record.matches.size());
    QVERIFY(count > 100);
    QVERIFY(record.H.empty());
    QCOMPARE(record.num_inliers, count);
    // Every match counts as an inlier: this matcher trusts the number of matches and estimates no
    // geometry.
    QCOMPARE(record.inliers_mask, std::vector<uchar>(size_t(count), 1));
    QCOMPARE(record.confidence, 1.0);

    // trusted from exactly minMatches matches on
    matcher.minMatches = count + 1;
    fromOneState();
    matcher.match(features[0], features[1], record, cv::Mat_<bool>(), {});
    QCOMPARE(record.confidence, 0.0);
    QCOMPARE(record.num_inliers, count);
    matcher.minMatches = count;
    fromOneState();
    matcher.match(features[0], features[1], record, cv::Mat_<bool>(), {});
    QCOMPARE(record.confidence, 1.0);
}

void TestPairMatchers::confidenceCountsInliersOfAllMatches_data()
{
    QTest::addColumn<int>("inliers");
    QTest::addColumn<int>("outliers");
    QTest::newRow("5 matches: too few for a homography") << 5 << 0;
    // The divisor is 8 + 0.3 * 50 = 23, so the outliers lower the confidence through the total
    // number of matches: 40 / 23 is about 1.74.
    QTest::newRow("50 matches, 40 inliers: 40 / 23") << 40 << 10;
    QTest::newRow("200 inliers: 200 / 68") << 200 << 0;
    // 1000 / 308 is about 3.25, and this value must come through unchanged.
    QTest::newRow("1000 inliers: 1000 / 308, not capped") << 1000 << 0;
}

void TestPairMatchers::confidenceCountsInliersOfAllMatches()
{
    QFETCH(int, inliers);
    QFETCH(int, outliers);
    const cv::Matx33d motion(0.95, -0.08, 70, 0.07, 1.02, -30, 1e-4, -5e-5, 1);
    const SyntheticPair pair = syntheticPair(motion, inliers, outliers);
    BestOf2NearestMatch matcher(0.2f, 6, 6, 3.0);
    // Replaces the descriptor matching, so the estimation works on the built matches and the
    // missing descriptors don't matter.
    matcher.impl = std::make_shared<FixedMatches>(pair.matches);
    const cv::detail::MatchesInfo forward = matchSet(pair.features, matcher)[1];

    const int count = inliers + outliers;
    QCOMPARE(int(forward.matches.size()), count);
    // 6 is the second argument given to the matcher above. With 5 matches, the matches stay in the
    // record but nothing is estimated, and the checks below don't apply.
    if (count < 6) {
        QCOMPARE(forward.confidence, 0.0);
        QCOMPARE(forward.num_inliers, 0);
        QVERIFY(forward.H.empty());
        return;
    }
    QCOMPARE(forward.num_inliers, inliers);
    QCOMPARE(forward.confidence, inliers / (8.0 + 0.3 * count));
    std::vector<uchar> expectedMask(size_t(count), 0);
    std::fill(expectedMask.begin(), expectedMask.begin() + inliers, 1);
    // Sized after the record's own mask, so a mask of the wrong length fails the comparison below.
    std::vector<uchar> mask(forward.inliers_mask.size());
    // Any non-zero entry marks an inlier, so entries are brought to 0 or 1 before comparing.
    std::transform(forward.inliers_mask.begin(), forward.inliers_mask.end(), mask.begin(),
                   [](uchar m) { return uchar(m ? 1 : 0); });
    QCOMPARE(mask, expectedMask);
    // the least-median refit over the inliers recovers the motion
    const cv::Size size = pair.features[0].img_size;
    QVERIFY(cornerError(pixelHomography(forward.H, size, size), motion, size) < 0.01);
}

void TestPairMatchers::collapsedPairIsUnrated()
{
    // every match ends on one point: the robust fit finds no homography, or only a degenerate one
    SyntheticPair pair = syntheticPair(cv::Matx33d::eye(), 30, 0);
    for (cv::KeyPoint &keypoint : pair.features[1].keypoints)
        keypoint.pt = cv::Point2f(300.f, 200.f);
    BestOf2NearestMatch matcher(0.2f, 6, 6, 3.0);
    matcher.impl = std::make_shared<FixedMatches>(pair.matches);
    const std::vector<cv::detail::MatchesInfo> records = matchSet(pair.features, matcher);
    for (const cv::detail::MatchesInfo &record : {records[1], records[2]}) {
        QCOMPARE(record.matches.size(), size_t(30));
        QCOMPARE(record.confidence, 0.0);
        QCOMPARE(record.num_inliers, 0);
    }
    // Both outcomes of the fit are accepted: no homography at all, or one whose determinant is
    // practically zero and which therefore can't be inverted.
    if (!records[1].H.empty())
        QVERIFY(std::abs(cv::determinant(records[1].H)) < std::numeric_limits<double>::epsilon());
}

void TestPairMatchers::matchesOnlyPairsWithEnoughKeyPoints_data()
{
    QTest::addColumn<QList<int>>("keyPoints");
    QTest::addColumn<int>("calls");
    QTest::newRow("one image") << QList<int>{50} << 0;
    QTest::newRow("at most two key points each") << QList<int>{2, 2, 1} << 0;
    // Both images of a pair need at least three key points, so of the three pairs only (0, 1) is
    // matched.
    QTest::newRow("three key points are enough") << QList<int>{3, 3, 2} << 1;
    // Four images form 4 * 3 / 2 = 6 pairs; each is matched once, not once per direction.
    QTest::newRow("all pairs") << QList<int>{5, 5, 5, 5} << 6;
}

void TestPairMatchers::matchesOnlyPairsWithEnoughKeyPoints()
{
    QFETCH(QList<int>, keyPoints);
    QFETCH(int, calls);
    const Features features = keyPointSets(keyPoints);
    const RecordingMatch matcher(true);
    const std::vector<cv::detail::MatchesInfo> records = matchSet(features, matcher);
    QCOMPARE(matcher.calls, calls);
    QCOMPARE(records.size(), size_t(keyPoints.size() * keyPoints.size()));
    int matched = 0;
    for (const cv::detail::MatchesInfo &record : records)
        matched += isDefault(record) ? 0 : 1;
    // Each matched pair fills two records, forward and reverse; the diagonal and the skipped pairs
    // stay at their defaults.
    QCOMPARE(matched, 2 * calls);
}

void TestPairMatchers::pairMaskReadsTheUpperTriangle()
{
    const Features features = keyPointSets({5, 5, 5});
    cv::Mat mask = cv::Mat::ones(3, 3, CV_8U);
    mask.at<uchar>(0, 2) = 0; // forbids (0, 2) and (2, 0), although (2, 0) holds 1
    mask.at<uchar>(1, 0) = 0; // lower triangle: ignored
    const RecordingMatch matcher(true);
    const std::vector<cv::detail::MatchesInfo> records = matchSet(features, matcher, mask.getUMat(cv::ACCESS_READ));
    // Three images form three pairs, and the mask takes away one of them.
    QCOMPARE(matcher.calls, 2);
    QVERIFY(isDefault(records[0 * 3 + 2]));
    QVERIFY(isDefault(records[2 * 3 + 0]));
    QVERIFY(!isDefault(records[0 * 3 + 1]));
    QVERIFY(!isDefault(records[1 * 3 + 0]));
    QVERIFY(!isDefault(records[1 * 3 + 2]));
    // The mask holds 1 on the diagonal too, yet an image is not matched with itself.
    for (int i = 0; i < 3; ++i)
        QVERIFY(isDefault(records[i * 3 + i]));
}

void TestPairMatchers::reverseRecordSwapsTheMatches()
{
    const Features features = keyPointSets({5, 5, 5});
    const std::vector<cv::detail::MatchesInfo> records = matchSet(features, RecordingMatch(true));
    for (int from = 0; from < 3; ++from) {
        for (int to = from + 1; to < 3; ++to) {
            const cv::detail::MatchesInfo &forward = records[from * 3 + to];
            const cv::detail::MatchesInfo &reverse = records[to * 3 + from];
            // the records' own indices, not their positions in the set
            QCOMPARE(forward.src_img_idx, 10 + from);
            QCOMPARE(forward.dst_img_idx, 10 + to);
            QCOMPARE(reverse.src_img_idx, 10 + to);
            QCOMPARE(reverse.dst_img_idx, 10 + from);
            QCOMPARE(reverse.matches.size(), forward.matches.size());
            for (size_t k = 0; k < forward.matches.size(); ++k) {
                QCOMPARE(reverse.matches[k].queryIdx, forward.matches[k].trainIdx);
                QCOMPARE(reverse.matches[k].trainIdx, forward.matches[k].queryIdx);
            }
            QCOMPARE(reverse.inliers_mask, forward.inliers_mask);
            QCOMPARE(reverse.confidence, forward.confidence);
            // The reverse homography must be the inverse. For the first pair, x goes to 2x + 10
            // and back by x / 2 - 5.
            QVERIFY(cv::norm(cv::Mat(reverse.H * forward.H), cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF) < 1e-12);
            // the reverse record owns its homography
            QVERIFY(reverse.H.data != forward.H.data);
        }
    }
    // each pair draws from its own random state
    QVERIFY(records[1].confidence != records[2].confidence);
}

void TestPairMatchers::runsOnTheCallingThreadUnlessThreadSafe()
{
    const Features features = keyPointSets({5, 5, 5, 5, 5, 5});
    const RecordingMatch matcher(false);
    matchSet(features, matcher);
    // Six images form 6 * 5 / 2 = 15 pairs. The set of threads must then hold the calling thread
    // and no other.
    QCOMPARE(matcher.calls, 15);
    QVERIFY(matcher.threads == std::set<std::thread::id>{std::this_thread::get_id()});
}

void TestPairMatchers::eachPairDrawsFromItsPositionInTheList()
{
    // near pairs (0, 1), (0, 2), (1, 2) at positions 0, 1, 2; the caller's own state is reset first
    const Features features = keyPointSets({5, 5, 5});
    // The caller's state must have no influence: the expected draws below depend only on a pair's
    // position.
    cv::theRNG().state = 42;
    const std::vector<cv::detail::MatchesInfo> records = matchSet(features, RecordingMatch(true));
    const std::pair<int, int> nearPairs[] = {{0, 1}, {0, 2}, {1, 2}};
    for (int i = 0; i < 3; ++i) {
        // The pair at position i starts from the state 0xffffffff + i, and RecordingMatch stores
        // its first draw as the confidence. The records read here are 1, 2 and 5 of the 3 x 3
        // table.
        cv::RNG expected(0xffffffffULL + uint64(i));
        QCOMPARE(records[size_t(nearPairs[i].first * 3 + nearPairs[i].second)].confidence, double(expected.next()));
    }
}

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// here, after the definition.
QTEST_GUILESS_MAIN(TestPairMatchers)
#include "tst_pairmatchers.moc"
