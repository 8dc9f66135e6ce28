/*
 * Checks binary descriptors computed by Teblid for image key points: their size and row order,
 * which points are dropped, the bit layout, and how well they survive image changes. Most tests
 * detect ORB key points in a sample photograph, call compute and compare rows by Hamming distance.
 * As compute may remove entries from the list it is given, tests note counts or copy points
 * beforehand. The change test warps the image and its key points with one matrix, so that equal
 * rows describe the same point.
 */
#include "teblid.h"
#include "teblidlearners.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// On an unreadable file imread returns an empty matrix instead of throwing, which is why
// rowsFollowKeyPoints tests for that first.
cv::Mat riverGrey()
{
    return cv::imread(TestSupport::samplePath(QStringLiteral("river/river1.jpg")).toStdString(), cv::IMREAD_GRAYSCALE);
}

/// ORB key points well inside the image, so that a moderate warp keeps their patches inside.
std::vector<cv::KeyPoint> innerKeyPoints(const cv::Mat &grey, int margin)
{
    std::vector<cv::KeyPoint> keypoints;
    cv::ORB::create(3000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8)->detect(grey, keypoints);
    // The margin is cut from all four sides; with margin 0 every point within the image passes.
    const cv::Rect inner(margin, margin, grey.cols - 2 * margin, grey.rows - 2 * margin);
    keypoints.erase(std::remove_if(keypoints.begin(), keypoints.end(),
                                   [&](const cv::KeyPoint &k) { return !inner.contains(k.pt); }),
                    keypoints.end());
    return keypoints;
}

/// The key point as it appears after the affine warp: moved, turned and scaled.
cv::KeyPoint warpedKeyPoint(const cv::KeyPoint &keypoint, const cv::Matx23d &warp)
{
    // Copying first keeps the fields that the warp does not affect, such as the response and
    // octave.
    cv::KeyPoint moved = keypoint;
    moved.pt = cv::Point2f(float(warp(0, 0) * keypoint.pt.x + warp(0, 1) * keypoint.pt.y + warp(0, 2)),
                           float(warp(1, 0) * keypoint.pt.x + warp(1, 1) * keypoint.pt.y + warp(1, 2)));
    const double radians = keypoint.angle * CV_PI / 180.0;
    // The key point's direction is taken as a unit vector and sent through the matrix without its
    // shift. The angle of the result is the new angle and its length the scale factor.
    const double dx = std::cos(radians);
    const double dy = std::sin(radians);
    const double tx = warp(0, 0) * dx + warp(0, 1) * dy;
    const double ty = warp(1, 0) * dx + warp(1, 1) * dy;
    double degrees = std::atan2(ty, tx) * 180.0 / CV_PI;
    // atan2 returns values from -180 to 180, while key point angles run from 0 to 360. A direction
    // of 10 degrees under getRotationMatrix2D with 40 degrees gives -30, stored as 330.
    if (degrees < 0)
        degrees += 360.0;
    moved.angle = float(degrees);
    moved.size = float(keypoint.size * std::hypot(tx, ty));
    return moved;
}

// Distance of each row of a to the row of b that lies offset further on, wrapping at the end.
// Offset 0 pairs equal points, another offset pairs different ones.
std::vector<double> rowDistances(const cv::Mat &a, const cv::Mat &b, int offset)
{
    std::vector<double> distances;
    for (int r = 0; r < a.rows; ++r)
        distances.push_back(cv::norm(a.row(r), b.row((r + offset) % b.rows), cv::NORM_HAMMING));
    return distances;
}

// Takes a copy because nth_element reorders it. The list must not be empty; for an even count the
// upper of the two middle values is returned, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

} // namespace

class TestTeblid : public QObject
{
    Q_OBJECT

private slots:
    void rowsFollowKeyPoints_data();
    void rowsFollowKeyPoints();
    void dropsKeyPointsItCannotDescribe();
    void uniformPatchSetsTheBitsOfNonNegativeThresholds_data();
    void uniformPatchSetsTheBitsOfNonNegativeThresholds();
    void borderPathReadsLikeTheInnerPath();
    void stableUnderSmallChanges_data();
    void stableUnderSmallChanges();
};

void TestTeblid::rowsFollowKeyPoints_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("bytes");
    QTest::newRow("256 bits") << int(Teblid::SIZE_256_BITS) << 32;
    QTest::newRow("512 bits") << int(Teblid::SIZE_512_BITS) << 64;
}

// Compares the number and width of the rows with the key points, then describes one point alone
// and expects the same row as in the full run.
void TestTeblid::rowsFollowKeyPoints()
{
    QFETCH(int, size);
    QFETCH(int, bytes);
    const cv::Mat grey = riverGrey();
    QVERIFY(!grey.empty());
    std::vector<cv::KeyPoint> keypoints = innerKeyPoints(grey, 0);
    // Noted before compute, which could shorten the list.
    const size_t detected = keypoints.size();
    QVERIFY(detected > 1000);

    const cv::Ptr<Teblid> teblid = Teblid::create(1.0f, Teblid::DescriptorSize(size));
    QCOMPARE(teblid->descriptorSize(), bytes);
    QCOMPARE(teblid->defaultNorm(), int(cv::NORM_HAMMING));
    // A UMat here and a Mat further down exercise both kinds of output.
    cv::UMat descriptors;
    teblid->compute(grey, keypoints, descriptors);
    // border points are described from clipped boxes, not dropped
    QCOMPARE(keypoints.size(), detected);
    QCOMPARE(descriptors.rows, int(detected));
    QCOMPARE(descriptors.cols, bytes);
    QCOMPARE(descriptors.type(), CV_8UC1);

    // a key point's row does not depend on the others
    std::vector<cv::KeyPoint> single = {keypoints[detected / 2]};
    cv::Mat alone;
    teblid->compute(grey, single, alone);
    QCOMPARE(cv::norm(alone, descriptors.getMat(cv::ACCESS_READ).row(int(detected / 2)), cv::NORM_HAMMING), 0.0);
}

// Points with a NaN or infinite coordinate or with size 0 must vanish from the list, and the rest
// must keep their order. An angle of -1, the KeyPoint default, is no reason to drop a point.
void TestTeblid::dropsKeyPointsItCannotDescribe()
{
    const cv::Mat grey = riverGrey();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<cv::KeyPoint> keypoints = {
        cv::KeyPoint(100.f, 100.f, 31.f, 10.f), cv::KeyPoint(nan, 50.f, 31.f), cv::KeyPoint(200.f, 150.f, 0.f),
        cv::KeyPoint(300.f, 200.f, 31.f, -1.f), cv::KeyPoint(400.f, std::numeric_limits<float>::infinity(), 31.f)};
    // Copied first, because compute removes entries from keypoints itself.
    const std::vector<cv::KeyPoint> describable = {keypoints[0], keypoints[3]};
    cv::Mat descriptors;
    Teblid::create(1.0f, Teblid::SIZE_256_BITS)->compute(grey, keypoints, descriptors);
    QCOMPARE(keypoints.size(), size_t(2));
    QCOMPARE(keypoints[0].pt, describable[0].pt);
    QCOMPARE(keypoints[1].pt, describable[1].pt);
    QCOMPARE(descriptors.rows, 2);
}

void TestTeblid::uniformPatchSetsTheBitsOfNonNegativeThresholds_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QPointF>("position");
    QTest::newRow("256 bits, centre") << int(Teblid::SIZE_256_BITS) << QPointF(50, 50);
    QTest::newRow("512 bits, centre") << int(Teblid::SIZE_512_BITS) << QPointF(50, 50);
    // boxes reaching past the border are clipped (or, wholly outside, moved onto the edge),
    // so they still read the uniform level
    QTest::newRow("512 bits, corner") << int(Teblid::SIZE_512_BITS) << QPointF(1, 98);
}

void TestTeblid::uniformPatchSetsTheBitsOfNonNegativeThresholds()
{
    QFETCH(int, size);
    QFETCH(QPointF, position);
    // every box mean is equal, every response 0: a bit is set exactly when 0 <= its threshold
    const cv::Mat grey(100, 100, CV_8U, cv::Scalar(128));
    std::vector<cv::KeyPoint> keypoints = {cv::KeyPoint(float(position.x()), float(position.y()), 31.f, 45.f)};
    cv::Mat descriptors;
    Teblid::create(1.0f, Teblid::DescriptorSize(size))->compute(grey, keypoints, descriptors);
    QCOMPARE(descriptors.rows, 1);
    const TeblidLearners::Learner *learners =
        size == Teblid::SIZE_256_BITS ? TeblidLearners::learners256 : TeblidLearners::learners512;
    for (int bit = 0; bit < size; ++bit) {
        // Bits are counted from the top of each byte: bit 0 is 0x80 of byte 0, and bit 9 is 0x40
        // of byte 1.
        const bool set = descriptors.at<uchar>(0, bit / 8) & (0x80 >> (bit % 8));
        QVERIFY2(set == (learners[bit].threshold >= 0.0f), qPrintable(QStringLiteral("bit %1").arg(bit)));
    }
}

void TestTeblid::borderPathReadsLikeTheInnerPath()
{
    // a crop just larger than the patch: its boxes stay inside, but the key point is too near
    // the crop's border for the unclipped reading, so the clipping one describes it
    const cv::Mat grey = riverGrey();
    // The margin of 40 exceeds the window's half width of 24, so each window cut out below lies
    // inside the photograph.
    std::vector<cv::KeyPoint> keypoints = innerKeyPoints(grey, 40);
    keypoints.resize(std::min<size_t>(keypoints.size(), 300));
    const int margin = 24; // unturned patch of size 31: 16 * 0.97 + 7 pixels reach 22.5
    const cv::Ptr<Teblid> teblid = Teblid::create(1.0f, Teblid::SIZE_512_BITS);
    int identical = 0;
    for (cv::KeyPoint keypoint : keypoints) {
        // A fixed angle and size make the patch the same for each point, which the margin computed
        // above relies on.
        keypoint.angle = 0.f;
        keypoint.size = 31.f;
        const cv::Point centre(cvRound(keypoint.pt.x), cvRound(keypoint.pt.y));
        const cv::Rect window(centre.x - margin, centre.y - margin, 2 * margin + 1, 2 * margin + 1);
        std::vector<cv::KeyPoint> inFull = {keypoint};
        std::vector<cv::KeyPoint> inCrop = {keypoint};
        // Moves the point into the crop's coordinates and keeps its fraction: x = 100.4 with a
        // window starting at 76 becomes 24.4.
        inCrop[0].pt -= cv::Point2f(float(window.x), float(window.y));
        cv::Mat full;
        cv::Mat crop;
        teblid->compute(grey, inFull, full);
        // The clone gives the crop a buffer of its own, with none of the surrounding photograph
        // next to it in memory.
        teblid->compute(grey(window).clone(), inCrop, crop);
        const double distance = cv::norm(full, crop, cv::NORM_HAMMING);
        // the two readings round the test differently only when a response equals its threshold
        QVERIFY2(distance <= 1.0, qPrintable(QString::number(distance)));
        identical += distance == 0.0 ? 1 : 0;
    }
    // At most 5 % of the points may differ by their one permitted bit; with 300 points at least
    // 285 must match exactly.
    QVERIFY(identical >= int(0.95 * keypoints.size()));
}

void TestTeblid::stableUnderSmallChanges_data()
{
    QTest::addColumn<double>("degrees");
    QTest::addColumn<double>("scale");
    QTest::addColumn<double>("contrast");
    QTest::addColumn<double>("brightness");
    QTest::newRow("rotation 10 degrees") << 10.0 << 1.0 << 1.0 << 0.0;
    // the patch turns with the key point's angle; an unturned patch would not survive this
    QTest::newRow("rotation 40 degrees") << 40.0 << 1.0 << 1.0 << 0.0;
    QTest::newRow("scale 1.15") << 0.0 << 1.15 << 1.0 << 0.0;
    QTest::newRow("darker, less contrast") << 0.0 << 1.0 << 0.8 << -15.0;
    QTest::newRow("all together") << -8.0 << 0.9 << 1.1 << 10.0;
}

void TestTeblid::stableUnderSmallChanges()
{
    QFETCH(double, degrees);
    QFETCH(double, scale);
    QFETCH(double, contrast);
    QFETCH(double, brightness);
    const cv::Mat grey = riverGrey();
    // A wide margin keeps the points and their patches inside the image after turning and scaling
    // about its centre.
    std::vector<cv::KeyPoint> original = innerKeyPoints(grey, 120);
    QVERIFY(original.size() > 300);

    // warpAffine moves a source point to where this matrix sends it, so the same matrix also gives
    // the new key points.
    const cv::Matx23d warp = cv::getRotationMatrix2D(cv::Point2f(grey.cols / 2.f, grey.rows / 2.f), degrees, scale);
    cv::Mat changed;
    cv::warpAffine(grey, changed, warp, grey.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    // Each value becomes contrast * value + brightness, limited to 0 to 255: with 0.8 and -15, 200
    // turns into 145.
    changed.convertTo(changed, CV_8U, contrast, brightness);
    std::vector<cv::KeyPoint> moved;
    for (const cv::KeyPoint &k : original)
        moved.push_back(warpedKeyPoint(k, warp));

    const cv::Ptr<Teblid> teblid = Teblid::create(1.0f, Teblid::SIZE_512_BITS);
    cv::Mat before;
    cv::Mat after;
    teblid->compute(grey, original, before);
    teblid->compute(changed, moved, after);
    // If a point had been dropped from one list only, later rows would no longer describe the same
    // point.
    QCOMPARE(before.rows, after.rows);

    const double same = median(rowDistances(before, after, 0));
    // A shift by a third of the rows pairs descriptors of different points and shows how far apart
    // unrelated ones lie.
    const double unrelated = median(rowDistances(before, after, before.rows / 3));
    qDebug("median Hamming distance of 512: same point %.0f, unrelated points %.0f", same, unrelated);
    // The limits are 128 and 204.8 of 512 bits. Independent random bits would differ in about 256,
    // so the gap between the limits separates matching points from unrelated ones.
    QVERIFY2(same < 0.25 * 512, qPrintable(QString::number(same)));
    QVERIFY2(unrelated > 0.4 * 512, qPrintable(QString::number(unrelated)));
}

// Creates a core application without any graphical part, so the test needs no display.
QTEST_GUILESS_MAIN(TestTeblid)
#include "tst_teblid.moc"
