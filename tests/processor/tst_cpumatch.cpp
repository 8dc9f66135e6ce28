/*
 * Checks a feature matcher in two layers. The first group of tests calls its steps alone on small
 * hand-made inputs: ratio selection, distance filter, one-to-one filter and reprojection filter.
 * The second group runs the whole match() on features extracted from sample photographs, with and
 * without a pair mask and initial cameras. Helpers build descriptors, matches, cameras and
 * keypoints whose correct result can be worked out by hand, and the river features are computed
 * once and shared. Test functions with a _data partner run once per row of that table.
 */
#include "cpumatch.h"
#include "featureutils.h"
#include "sampletruth.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <set>

using Matches = std::vector<cv::DMatch>;
// Makes the vector usable as a table column, because addColumn and QFETCH pass their values
// through Qt's meta-type system.
Q_DECLARE_METATYPE(Matches)

namespace {

/// 32-byte rows: row k has its first bits[k] bits set, so its Hamming distance to a zero row
/// is bits[k].
cv::Mat rowsWithBits(const QList<int> &bits)
{
    // A row holds 32 x 8 = 256 bits, so no entry of bits may exceed 256. Bits are set from the
    // high end of each byte: a count of 10 gives 0xFF, 0xC0 and then zeros.
    cv::Mat rows(int(bits.size()), 32, CV_8U, cv::Scalar(0));
    for (int r = 0; r < rows.rows; ++r)
        for (int b = 0; b < bits[r]; ++b)
            rows.at<uchar>(r, b / 8) |= uchar(0x80 >> (b % 8));
    return rows;
}

// Match i joins query i to train 100 + i, so no point is shared and the two index ranges cannot be
// mixed up.
Matches withDistances(const QList<float> &distances)
{
    Matches matches;
    for (int i = 0; i < distances.size(); ++i)
        matches.emplace_back(i, 100 + i, -1, distances[i]);
    return matches;
}

// Keeps the order of the matches, so comparing the result with a list also checks that a filter
// did not reorder them.
QList<float> distancesOf(const Matches &matches)
{
    QList<float> result;
    for (const cv::DMatch &m : matches)
        result << m.distance;
    return result;
}

// The index is the image's position in its pair; masks and camera lists are addressed in the same
// numbering, so the callers pass 0 and 1.
cv::detail::ImageFeatures sampleFeatures(const QString &path, int index)
{
    const cv::Mat image = cv::imread(TestSupport::samplePath(path).toStdString());
    // With WTA_K at 2 the ORB descriptors are compared by plain Hamming distance, the norm that
    // the real-pair test uses to recompute the distances.
    const cv::Ptr<cv::Feature2D> detector = cv::ORB::create(50000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8);
    FeatureUtils::FeatureExtractor::Options options;
    options.claheTileGrid = cv::Size(16, 16);
    cv::detail::ImageFeatures features;
    FeatureUtils::FeatureExtractor::detectAndDescribe(image, detector, cv::noArray(), index, options, features);
    return features;
}

// Extraction is slow, so the pair is built on first use and kept in a function-local static.
// Callers get a const reference; a test that needs other sizes must work on copies.
const std::vector<cv::detail::ImageFeatures> &riverPair()
{
    static const std::vector<cv::detail::ImageFeatures> pair = [] {
        std::vector<cv::detail::ImageFeatures> features = {sampleFeatures(QStringLiteral("river/river1.jpg"), 0),
                                                             sampleFeatures(QStringLiteral("river/river2.jpg"), 1)};
        FeatureUtils::filterKeyPoints(features, 20, 20, 2, 25, 2, nullptr, 0.05f);
        return features;
    }();
    return pair;
}

// Puts the principal point at the image centre. The rotation is copied into the Mat, because a
// header over the argument's memory would dangle once the caller's matrix is gone.
cv::detail::CameraParams camera(double focal, cv::Size size, const cv::Matx33f &rotation)
{
    cv::detail::CameraParams params;
    params.focal = focal;
    params.aspect = 1.0;
    params.ppx = size.width / 2.0;
    params.ppy = size.height / 2.0;
    params.R = cv::Mat(rotation, true);
    return params;
}

/// Two records whose matches join p to p + (offset, 0): under equal cameras the transfer
/// errors are exactly the offsets, in both directions.
struct OffsetPair
{
    cv::detail::ImageFeatures features1;
    cv::detail::ImageFeatures features2;
    // Match i joins keypoint i of both records, so a surviving queryIdx tells which offset was
    // kept.
    cv::detail::MatchesInfo info;
};

// Lays the points out on a grid of 20 columns, 30 pixels apart, with rows 25 pixels apart. Point
// 21 therefore lies at (50, 65), and 60 points stay inside the 640 x 480 image.
OffsetPair offsetPair(const QList<double> &offsets)
{
    OffsetPair pair;
    pair.features1.img_idx = 0;
    pair.features2.img_idx = 1;
    pair.features1.img_size = pair.features2.img_size = cv::Size(640, 480);
    for (int i = 0; i < offsets.size(); ++i) {
        const cv::Point2f p(20.f + 30.f * float(i % 20), 40.f + 25.f * float(i / 20));
        pair.features1.keypoints.emplace_back(p, 31.f);
        pair.features2.keypoints.emplace_back(p + cv::Point2f(float(offsets[i]), 0.f), 31.f);
        pair.info.matches.emplace_back(i, i, -1, float(i));
    }
    // A value other than 0, so that a test can tell an untouched confidence from one that the
    // filter has reset.
    pair.info.confidence = 2.5;
    return pair;
}

// With the same intrinsics and rotation on both sides, a point is predicted at its own position,
// which turns the offsets into the errors.
std::vector<cv::detail::CameraParams> equalCameras()
{
    return {camera(500, {640, 480}, cv::Matx33f::eye()), camera(500, {640, 480}, cv::Matx33f::eye())};
}

} // namespace

class TestCpuMatch : public QObject
{
    Q_OBJECT

private slots:
    // These tests call one step at a time with made-up input and need no image files.
    void ratioSelection_data();
    void ratioSelection();
    void distanceFilter_data();
    void distanceFilter();
    void oneToOneFilter_data();
    void oneToOneFilter();
    void reprojectionFilterKeepsTheCommonError_data();
    void reprojectionFilterKeepsTheCommonError();
    void reprojectionFilterUsesTheNearestRotation();

    // From here on the complete match() runs on features taken from sample images.
    void forbiddenPairLeavesTheRecord();
    void masksAndCamerasMustCoverTheImages_data();
    void masksAndCamerasMustCoverTheImages();
    void tinyDescriptorSetsGiveNoMatches_data();
    void tinyDescriptorSetsGiveNoMatches();
    void realPairGivesSortedOneToOneMatches();
    void initialCamerasFilterARealPair_data();
    void initialCamerasFilterARealPair();
};

void TestCpuMatch::ratioSelection_data()
{
    // one zero query row; train rows at the given Hamming distances; the neighbour list names
    // train rows in index order (its own distances are ignored)
    QTest::addColumn<QList<int>>("trainBits");
    QTest::addColumn<QList<int>>("listed");
    QTest::addColumn<int>("acceptedTrain"); // -1: no match

    QTest::newRow("30 against 40: accepted (40 x 0.8 = 32 > 30)") << QList<int>{40, 30} << QList<int>{0, 1} << 1;
    // The limit is 40 x 0.8 = 32, and 33 is above it. The factor 0.8 belongs to the 0.2 passed to
    // the constructor.
    QTest::newRow("33 against 40: rejected") << QList<int>{40, 33} << QList<int>{0, 1} << -1;
    QTest::newRow("32 against 40: rejected, not strictly greater") << QList<int>{40, 32} << QList<int>{0, 1} << -1;
    QTest::newRow("a repeated index counts once, leaving one candidate")
        << QList<int>{10, 40} << QList<int>{0, 0} << -1;
    // If the second entry for row 0 counted as the runner-up, 10 would be compared with 10 x 0.8 =
    // 8 and rejected. With the repeat ignored, the runner-up is 40 and 10 is below 32.
    QTest::newRow("a repeated index does not hide the second best")
        << QList<int>{10, 40} << QList<int>{0, 0, 1} << 0;
    // Only rows 0 and 1 exist. After -1 and 7 are dropped, 10 is compared with 40 and train row 0
    // is accepted.
    QTest::newRow("negative and out-of-range indices are skipped")
        << QList<int>{10, 40} << QList<int>{-1, 0, 7, 1} << 0;
    QTest::newRow("a one-entry list is skipped") << QList<int>{10} << QList<int>{0} << -1;
    // The best row comes last in the list: 5 is compared with the runner-up 50, whose limit is 40,
    // so row 2 wins.
    QTest::newRow("exact distances re-rank the list") << QList<int>{50, 60, 5} << QList<int>{0, 1, 2} << 2;
}

void TestCpuMatch::ratioSelection()
{
    QFETCH(QList<int>, trainBits);
    QFETCH(QList<int>, listed);
    QFETCH(int, acceptedTrain);
    const cv::Mat query = rowsWithBits({0});
    const cv::Mat train = rowsWithBits(trainBits);
    // The outer vector has one neighbour list per query row, here a single one. All listed
    // distances are the same 1.0, so the ranking can come only from the descriptors.
    std::vector<std::vector<cv::DMatch>> nearest(1);
    for (int t : listed)
        nearest[0].emplace_back(0, t, 0, 1.0f);

    const Matches accepted = CpuMatch(0.2f).selectByRatio(query, train, nearest);
    if (acceptedTrain < 0) {
        QVERIFY(accepted.empty());
        return;
    }
    QCOMPARE(accepted.size(), size_t(1));
    QCOMPARE(accepted[0].queryIdx, 0);
    QCOMPARE(accepted[0].trainIdx, acceptedTrain);
    // The listed neighbours carry image index 0, while an accepted match carries -1.
    QCOMPARE(accepted[0].imgIdx, -1);
    // The query row is all zeros, so the exact distance equals the number of bits set in the
    // accepted train row.
    QCOMPARE(accepted[0].distance, float(trainBits[acceptedTrain]));
}

void TestCpuMatch::distanceFilter_data()
{
    QTest::addColumn<QList<float>>("distances");
    QTest::addColumn<QList<float>>("kept");
    // A single value is its own mean and has no spread to add. The comparison is strict and 5 is
    // not below 5, so a lone match never survives; the test with tiny descriptor sets relies on
    // this.
    QTest::newRow("a single match is removed") << QList<float>{5} << QList<float>{};
    QTest::newRow("all equal: deviation 0, threshold equals every distance") << QList<float>{7, 7, 7}
                                                                            << QList<float>{};
    // mean 40 is below the deviation 43.6, so the threshold is the mean
    QTest::newRow("10, 20, 90: threshold is the mean") << QList<float>{10, 90, 20} << QList<float>{10, 20};
    // mean 16.5, sample deviation 9.15: threshold 25.65, order kept
    QTest::newRow("mean plus deviation") << QList<float>{14, 30, 10, 12} << QList<float>{14, 10, 12};
}

void TestCpuMatch::distanceFilter()
{
    QFETCH(QList<float>, distances);
    QFETCH(QList<float>, kept);
    QCOMPARE(distancesOf(CpuMatch::filterByDistance(withDistances(distances))), kept);
}

void TestCpuMatch::oneToOneFilter_data()
{
    QTest::addColumn<Matches>("matches");
    QTest::addColumn<Matches>("kept");
    // Queries 0 and 1 compete for train point 5, and 10 beats 20. The match on train point 6 has
    // no rival and stays.
    QTest::newRow("shared train point: the smaller distance wins")
        << Matches{{0, 5, -1, 20.f}, {1, 5, -1, 10.f}, {2, 6, -1, 30.f}}
        << Matches{{1, 5, -1, 10.f}, {2, 6, -1, 30.f}};
    // The larger queryIdx is listed first, so a filter that simply kept the first of two equal
    // matches would fail here.
    QTest::newRow("shared train point, equal distances: the smaller queryIdx wins")
        << Matches{{3, 5, -1, 10.f}, {1, 5, -1, 10.f}} << Matches{{1, 5, -1, 10.f}};
    // Both matches of query 0 have distance 12, and the smaller trainIdx, 4, wins. The result is
    // ordered by distance, which moves the match with distance 3 from last to first place.
    QTest::newRow("shared query point") << Matches{{0, 5, -1, 12.f}, {0, 4, -1, 12.f}, {1, 6, -1, 3.f}}
                                        << Matches{{1, 6, -1, 3.f}, {0, 4, -1, 12.f}};
}

void TestCpuMatch::oneToOneFilter()
{
    QFETCH(Matches, matches);
    QFETCH(Matches, kept);
    const Matches result = CpuMatch::oneToOne(matches);
    // A failed QCOMPARE leaves the function, so the loop below cannot index past the end of a
    // shorter result.
    QCOMPARE(result.size(), kept.size());
    for (size_t k = 0; k < kept.size(); ++k) {
        QCOMPARE(result[k].queryIdx, kept[k].queryIdx);
        QCOMPARE(result[k].trainIdx, kept[k].trainIdx);
        QCOMPARE(result[k].distance, kept[k].distance);
    }
}

void TestCpuMatch::reprojectionFilterKeepsTheCommonError_data()
{
    QTest::addColumn<QList<double>>("offsets");
    // Positions in the offsets list, which are also the queryIdx values of the surviving matches.
    QTest::addColumn<QList<int>>("kept");
    QTest::addColumn<double>("confidence");
    // floors 3, 3, 4, 4, 9, 12, 13: 3 and 4 are equally frequent, the smaller wins, so only
    // errors below 13 stay (a mode of 4 would keep 13.2 as well)
    QTest::newRow("mode is the smaller of two equally frequent floors")
        << QList<double>{3.2, 3.5, 4.1, 4.7, 9.0, 12.5, 13.2} << QList<int>{0, 1, 2, 3, 4, 5} << 2.5;
    // The floors are 0, 0, 1, 0, 40, 0, 25, 0, since a shift to the left counts by its length. The
    // mode is 0, so errors below 10 stay: 1.1 passes although its floor differs, while 40 and 25
    // go.
    QTest::newRow("errors far from the mode are dropped")
        << QList<double>{0.5, 0.2, 1.1, 0.7, 40.0, 0.9, -25.0, 0.4} << QList<int>{0, 1, 2, 3, 5, 7} << 2.5;
    // errors of 700 and more exceed the 640 x 480 image and are not plausible
    QTest::newRow("five plausible matches: all removed, confidence 0")
        << QList<double>{1, 1, 1, 1, 1, 700, 800} << QList<int>{} << 0.0;
}

void TestCpuMatch::reprojectionFilterKeepsTheCommonError()
{
    QFETCH(QList<double>, offsets);
    QFETCH(QList<int>, kept);
    QFETCH(double, confidence);
    OffsetPair pair = offsetPair(offsets);
    // Works in place: it shortens the match list and may reset the confidence, both of which are
    // compared below.
    CpuMatch::filterByReprojection(pair.features1, pair.features2, equalCameras(), pair.info);
    QList<int> keptIndices;
    for (const cv::DMatch &m : pair.info.matches)
        keptIndices << m.queryIdx;
    QCOMPARE(keptIndices, kept);
    QCOMPARE(pair.info.confidence, confidence);
}

void TestCpuMatch::reprojectionFilterUsesTheNearestRotation()
{
    // a yaw of 10 degrees between the cameras, the second rotation stored with its axes
    // stretched unevenly (its nearest rotation is the true one): matches that follow the true
    // rotation must survive
    const cv::Vec3f yaw(0.f, float(10.0 * CV_PI / 180.0), 0.f);
    cv::Matx33f rotation;
    cv::Rodrigues(yaw, rotation);
    const cv::Size size(640, 480);
    // Multiplying by a positive diagonal from the right changes the lengths of the rotation's
    // columns but not their directions. The singular value decomposition of the product therefore
    // gives the unstretched rotation back as the nearest one.
    const std::vector<cv::detail::CameraParams> cameras = {camera(500, size, cv::Matx33f::eye()),
                                                           camera(500, size, rotation * cv::Matx33f::diag({1.2f, 1.0f, 0.9f}))};
    const cv::Matx33f K(500, 0, 320, 0, 500, 240, 0, 0, 1);
    // Takes a pixel of image 1 to a ray and projects it into camera 2. The centre (320, 240) lands
    // at x = 320 - 500 x tan(10 degrees), about 231.8. Using the transposed stretched matrix
    // instead would give about 202.4, roughly 29 pixels off.
    const cv::Matx33f H = K * rotation.t() * K.inv();

    // The zero offsets are placeholders: the loop below replaces the train points by the projected
    // positions.
    OffsetPair pair = offsetPair(QList<double>(60, 0.0));
    for (size_t k = 0; k < pair.features1.keypoints.size(); ++k) {
        const cv::Point2f p = pair.features1.keypoints[k].pt;
        const cv::Vec3f q = H * cv::Vec3f(p.x, p.y, 1.f);
        pair.features2.keypoints[k].pt = cv::Point2f(q[0] / q[2], q[1] / q[2]);
    }
    // One match is moved 60 pixels away from its prediction while the others have errors near 0,
    // so exactly this one has to go.
    pair.features2.keypoints[7].pt.x += 60.f;
    CpuMatch::filterByReprojection(pair.features1, pair.features2, cameras, pair.info);
    QCOMPARE(pair.info.matches.size(), size_t(59));
    for (const cv::DMatch &m : pair.info.matches)
        QVERIFY(m.queryIdx != 7);
}

void TestCpuMatch::forbiddenPairLeavesTheRecord()
{
    const std::vector<cv::detail::ImageFeatures> &pair = riverPair();
    cv::Mat_<bool> mask(2, 2, true);
    mask(0, 1) = false;
    cv::detail::MatchesInfo info;
    // The record starts with old contents. A forbidden pair must lose its old matches, while the
    // other fields keep the values set here.
    info.matches = {cv::DMatch(1, 2, 3.f)};
    info.num_inliers = 4;
    info.confidence = 1.5;
    info.H = cv::Mat::eye(3, 3, CV_64F);
    info.inliers_mask = {1};
    CpuMatch(0.2f).match(pair[0], pair[1], info, mask, {});
    QVERIFY(info.matches.empty());
    QCOMPARE(info.num_inliers, 4);
    QCOMPARE(info.confidence, 1.5);
    QCOMPARE(info.inliers_mask.size(), size_t(1));
    QVERIFY(!info.H.empty());

    // the other direction is allowed
    CpuMatch(0.2f).match(pair[1], pair[0], info, mask, {});
    // The mask entry is read as (first image, second image): (0, 1) is false but (1, 0) is still
    // true, so swapping the arguments gives matches.
    QVERIFY(info.matches.size() > 100);
}

void TestCpuMatch::masksAndCamerasMustCoverTheImages_data()
{
    QTest::addColumn<int>("maskSide");
    QTest::addColumn<int>("cameraCount");
    // Each row breaks one condition and leaves the other input empty: a 1 x 1 mask has no entry
    // for image 1, and a single camera does not describe it either.
    QTest::newRow("mask of one image") << 1 << 0;
    QTest::newRow("one camera for two images") << 0 << 1;
}

void TestCpuMatch::masksAndCamerasMustCoverTheImages()
{
    QFETCH(int, maskSide);
    QFETCH(int, cameraCount);
    const std::vector<cv::detail::ImageFeatures> &pair = riverPair();
    // A side of 0 gives an empty mask, the same as passing none, so that row tests the camera
    // count alone.
    const cv::Mat_<bool> mask = maskSide ? cv::Mat_<bool>(maskSide, maskSide, true) : cv::Mat_<bool>();
    const std::vector<cv::detail::CameraParams> cameras(size_t(cameraCount), camera(800, {1024, 768}, cv::Matx33f::eye()));
    cv::detail::MatchesInfo info;
    QVERIFY_THROWS_EXCEPTION(cv::Exception, CpuMatch(0.2f).match(pair[0], pair[1], info, mask, cameras));
}

void TestCpuMatch::tinyDescriptorSetsGiveNoMatches_data()
{
    QTest::addColumn<int>("rows1");
    QTest::addColumn<int>("rows2");
    // A row of image 1 finds just one neighbour in image 2, which leaves nothing to compare it
    // with. Searching from image 2 gives its single row enough neighbours, so one match at most
    // can arise.
    QTest::newRow("image 2 with one row: backward pass only") << 50 << 1;
    QTest::newRow("image 1 with one row") << 1 << 50;
    QTest::newRow("one row each") << 1 << 1;
    QTest::newRow("no rows") << 0 << 50;
}

void TestCpuMatch::tinyDescriptorSetsGiveNoMatches()
{
    QFETCH(int, rows1);
    QFETCH(int, rows2);
    const std::vector<cv::detail::ImageFeatures> &pair = riverPair();
    cv::detail::ImageFeatures features1 = pair[0];
    cv::detail::ImageFeatures features2 = pair[1];
    features1.keypoints.resize(size_t(rows1));
    features2.keypoints.resize(size_t(rows2));
    // Row k describes keypoint k, so descriptors and keypoints are cut to the same count. The
    // cached pair must have at least 50 rows, or rowRange throws.
    features1.descriptors = pair[0].descriptors.rowRange(0, rows1).clone();
    features2.descriptors = pair[1].descriptors.rowRange(0, rows2).clone();
    cv::detail::MatchesInfo info;
    CpuMatch(0.2f).match(features1, features2, info, {}, {});
    // at most one match can pass the ratio test, and the distance filter removes a single one
    QVERIFY(info.matches.empty());
}

void TestCpuMatch::realPairGivesSortedOneToOneMatches()
{
    const std::vector<cv::detail::ImageFeatures> &pair = riverPair();
    cv::detail::MatchesInfo info;
    // without cameras only the matches are written
    info.src_img_idx = 7;
    info.confidence = 1.7;
    info.num_inliers = 3;
    info.inliers_mask = {1, 0, 1};
    info.H = cv::Mat::eye(3, 3, CV_64F);
    CpuMatch(0.2f).match(pair[0], pair[1], info, {}, {});
    QVERIFY(info.matches.size() > 200);
    QCOMPARE(info.src_img_idx, 7);
    QCOMPARE(info.confidence, 1.7);
    QCOMPARE(info.num_inliers, 3);
    QCOMPARE(info.inliers_mask, (std::vector<uchar>{1, 0, 1}));
    QCOMPARE(cv::norm(info.H, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);

    // The descriptors are stored in a UMat; getMat maps them for reading so that single rows can
    // be passed to cv::norm.
    const cv::Mat descriptors1 = pair[0].descriptors.getMat(cv::ACCESS_READ);
    const cv::Mat descriptors2 = pair[1].descriptors.getMat(cv::ACCESS_READ);
    std::set<int> queries;
    std::set<int> trains;
    for (size_t k = 0; k < info.matches.size(); ++k) {
        const cv::DMatch &m = info.matches[k];
        // insert() reports false for an index that is already in the set, so a query or train
        // point used twice fails here.
        QVERIFY(queries.insert(m.queryIdx).second && trains.insert(m.trainIdx).second);
        QCOMPARE(m.imgIdx, -1);
        QCOMPARE(m.distance,
                 float(cv::norm(descriptors1.row(m.queryIdx), descriptors2.row(m.trainIdx), cv::NORM_HAMMING)));
        if (k > 0) {
            const cv::DMatch &p = info.matches[k - 1];
            // Matches are ordered by distance and then by queryIdx. The strict comparison is right
            // because no queryIdx occurs twice.
            QVERIFY(p.distance < m.distance || (p.distance == m.distance && p.queryIdx < m.queryIdx));
        }
    }
}

void TestCpuMatch::initialCamerasFilterARealPair_data()
{
    QTest::addColumn<double>("yawErrorDegrees");
    QTest::addColumn<bool>("kept");
    QTest::newRow("true cameras keep the matches") << 0.0 << true;
    // the second view predicted 100 degrees away: no match is plausible
    QTest::newRow("cameras without overlap remove them") << 100.0 << false;
}

void TestCpuMatch::initialCamerasFilterARealPair()
{
    QFETCH(double, yawErrorDegrees);
    QFETCH(bool, kept);
    const std::optional<SampleTruth> truth = SampleTruth::read(QStringLiteral("flower"));
    // Must come before the first use of truth: a failed check ends the test, and the optional is
    // tested before it is dereferenced.
    QVERIFY(truth && truth->views.size() >= 2);
    std::vector<cv::detail::ImageFeatures> pair = {sampleFeatures("flower/" + truth->views[0].file, 0),
                                                   sampleFeatures("flower/" + truth->views[1].file, 1)};
    FeatureUtils::filterKeyPoints(pair, 20, 20, 2, 25, 2, nullptr, 0.05f);

    cv::Matx33d error;
    // A turn about the y axis; for 0 degrees it is the identity, which leaves the second camera at
    // its true rotation.
    cv::Rodrigues(cv::Vec3d(0, yawErrorDegrees * CV_PI / 180.0, 0), error);
    const std::vector<cv::detail::CameraParams> cameras = {
        camera(truth->focal, truth->imageSize, cv::Matx33f(truth->views[0].rotation)),
        camera(truth->focal, truth->imageSize, cv::Matx33f(error * truth->views[1].rotation))};

    // the hashing index draws from OpenCV's random generator: the same state for both calls
    cv::detail::MatchesInfo plain;
    cv::theRNG().state = 12345;
    CpuMatch(0.2f).match(pair[0], pair[1], plain, {}, {});
    cv::detail::MatchesInfo filtered;
    // Starts above 0, so that an unchanged confidence and one reset to 0 can be told apart.
    filtered.confidence = 1.0;
    // The first call has advanced the generator. Without this reset the two calls could build
    // different indexes, and the match counts would not be comparable.
    cv::theRNG().state = 12345;
    CpuMatch(0.2f).match(pair[0], pair[1], filtered, {}, cameras);
    QVERIFY(plain.matches.size() > 300);
    if (kept) {
        // The filter may drop a few matches even with true cameras: of 400 plain matches at least
        // 380 must remain.
        QVERIFY(filtered.matches.size() >= 0.95 * plain.matches.size());
        QCOMPARE(filtered.confidence, 1.0);
    } else {
        QVERIFY(filtered.matches.empty());
        QCOMPARE(filtered.confidence, 0.0);
    }
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCpuMatch)
#include "tst_cpumatch.moc"
