/*
 * Draws panoramas with known content, blackens the pixels a coverage mask leaves out, and checks
 * what the gap filler puts in their place. In a coverage mask 0 is a hole and any other value is
 * covered, while gradientInpaint takes a hole mask with the opposite meaning. The filler writes
 * into the image it is given, so the tests clone the image first and compare against the copy.
 * Levels are compared in float with 1.0 as full scale, whatever the depth under test. Band-shaped
 * holes at the top and bottom go through inpaintImage, and a hole around the pole goes through
 * inpaintFisheyeImage.
 */
#include "gapfiller.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// A full-sphere panorama: sky gradient at the top, textured ground below, 600 x 300.
cv::Mat sphericalPanorama(int type = CV_32FC3)
{
    cv::Mat panorama(300, 600, CV_32FC3);
    const cv::Mat ground = TestSupport::texturedImage({600, 300}, CV_32FC3, 11);
    for (int y = 0; y < panorama.rows; ++y) {
        for (int x = 0; x < panorama.cols; ++x) {
            const float t = float(y) / float(panorama.rows);
            const cv::Vec3f sky(0.9f - 0.3f * t, 0.7f - 0.2f * t, 0.5f);
            // The sky runs from (0.9, 0.7, 0.5) at row 0 to about (0.75, 0.6, 0.5) at row 149. The
            // ground is lifted by 0.1, so a texture value of 0 still stays above the 0.05 that the
            // fill test takes for black.
            panorama.at<cv::Vec3f>(y, x) = y < 150 ? sky : ground.at<cv::Vec3f>(y, x) * 0.8f + cv::Vec3f::all(0.1f);
        }
    }
    // CV_MAT_DEPTH drops the channel count, so CV_8UC3 is recognized as 8-bit. The scale maps 1.0
    // to the largest value of the integer type, and asFloat undoes it.
    const double scale = CV_MAT_DEPTH(type) == CV_8U ? 255.0 : CV_MAT_DEPTH(type) == CV_16U ? 65535.0 : 1.0;
    cv::Mat converted;
    panorama.convertTo(converted, type, scale);
    return converted;
}

// Uncovered sky above a wavy line near row 60, uncovered ground below one near row 250.
cv::Mat sphereCoverage(bool sky, bool ground)
{
    cv::Mat mask(300, 600, CV_8U, cv::Scalar(255));
    for (int x = 0; x < mask.cols; ++x) {
        // The sine keeps this edge between rows 45 and 75, and the cosine keeps the ground edge
        // between 238 and 262. The row ranges in skyAndGroundAreFilled depend on these limits and
        // must move with them.
        const int skyEdge = 60 + int(15 * std::sin(x * 0.03));
        const int groundEdge = 250 + int(12 * std::cos(x * 0.02));
        if (sky)
            mask.col(x).rowRange(0, skyEdge).setTo(0);
        if (ground)
            mask.col(x).rowRange(groundEdge, mask.rows).setTo(0);
    }
    return mask;
}

cv::Mat asFloat(const cv::Mat &image)
{
    const double scale = image.depth() == CV_8U ? 1.0 / 255.0 : image.depth() == CV_16U ? 1.0 / 65535.0 : 1.0;
    cv::Mat converted;
    image.convertTo(converted, CV_32FC3, scale);
    return converted;
}

// Largest difference between a filled pixel and its right neighbour, over the rows.
double roughness(const cv::Mat &image, const cv::Range &rows)
{
    cv::Mat part = image.rowRange(rows);
    cv::Mat difference;
    // The two views are shifted by one column, so column x + 1 is compared with column x. The last
    // column is not compared with the first.
    cv::absdiff(part.colRange(1, part.cols), part.colRange(0, part.cols - 1), difference);
    // The result is the mean step over the rows, taken from channel 1 alone.
    return cv::mean(difference)[1];
}

// The smallest brightest channel over the pixels of region (all pixels when empty).
double darkestPixel(const cv::Mat &image, const cv::Mat &region = cv::Mat())
{
    // A region that selects no pixel returns this start value, which passes a lower-limit check.
    double darkest = 1e9;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            if (!region.empty() && !region.at<uchar>(y, x))
                continue;
            const cv::Vec3f pixel = image.at<cv::Vec3f>(y, x);
            // The brightest channel decides, so a strongly coloured pixel such as (0.9, 0, 0) does
            // not count as dark, while a black one gives 0.
            darkest = std::min(darkest, double(std::max({pixel[0], pixel[1], pixel[2]})));
        }
    }
    return darkest;
}

void blackenUncovered(cv::Mat &image, const cv::Mat &mask)
{
    // Removes the true colours from the holes. Otherwise a filler that did nothing would pass the
    // comparison with the original.
    image.setTo(cv::Scalar::all(0), mask == 0);
}

} // namespace

// QtTest pairs a slot ending in _data with the test of the same name and runs that test once for
// each row of its table.
class TestGapFiller : public QObject
{
    Q_OBJECT

private slots:
    void skyAndGroundAreFilled_data();
    void skyAndGroundAreFilled();
    void fullMaskIsLeftUnchanged();
    void weaklyCoveredPixelsAreNoHoles();
    void onlyPixelsNextToTheHoleAreRepainted();
    void samplesWrapAroundHorizontally();
    void fillIsDeterministicForAnyThreadCount();
    void badInputRaises_data();
    void badInputRaises();
    void rowFillIgnoresOtherLayouts_data();
    void rowFillIgnoresOtherLayouts();
    void fisheyePoleIsFilled();
    void fisheyeHoleTouchingTheBorderIsLeftAlone();
};

void TestGapFiller::skyAndGroundAreFilled_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("sky");
    QTest::addColumn<bool>("ground");
    // Float input tries each hole alone and both together, while the integer depths run with both,
    // which exercises the two fills and the conversion at once.
    QTest::newRow("sky, float") << CV_32FC3 << true << false;
    QTest::newRow("ground, float") << CV_32FC3 << false << true;
    QTest::newRow("sky and ground, float") << CV_32FC3 << true << true;
    QTest::newRow("sky and ground, 8-bit") << CV_8UC3 << true << true;
    QTest::newRow("sky and ground, 16-bit") << CV_16UC3 << true << true;
}

void TestGapFiller::skyAndGroundAreFilled()
{
    QFETCH(int, type);
    QFETCH(bool, sky);
    QFETCH(bool, ground);
    const cv::Mat mask = sphereCoverage(sky, ground);
    cv::Mat image = sphericalPanorama(type);
    const cv::Mat truth = asFloat(image);
    blackenUncovered(image, mask);
    const cv::Mat result = GapFiller::inpaintImage(image, mask);
    // The returned matrix must refer to the same pixels as the argument. A fill into a new buffer
    // would fail here even with correct colours.
    QCOMPARE(result.data, image.data);
    const cv::Mat filled = asFloat(image);

    // no black left, and the fill continues the image next to the hole's edge
    const double lowest = darkestPixel(filled);
    QVERIFY2(lowest > 0.05, qPrintable(QString::number(lowest)));
    if (sky) {
        // rows 0..40 are holes everywhere: smooth, and near the sky colour above the edge
        QVERIFY2(roughness(filled, cv::Range(0, 40)) < 0.01, qPrintable(QString::number(roughness(filled, {0, 40}))));
        const cv::Scalar fill = cv::mean(filled.rowRange(0, 40));
        // Rows 76 to 79 lie below the lowest sky edge of 75, so they are covered in every column.
        // Their true mean is about 0.648 in channel 1 and 0.5 in channel 2, and the fill has to
        // land within 0.06 of both.
        const cv::Scalar edge = cv::mean(truth.rowRange(76, 80));
        QVERIFY(std::abs(fill[2] - edge[2]) < 0.06 && std::abs(fill[1] - edge[1]) < 0.06);
    }
    if (ground) {
        // rows 263..299 are holes everywhere: the level of the covered ground above, not black
        const cv::Scalar fill = cv::mean(filled.rowRange(263, 300));
        // The truth still shows ground below the edge, so the mask limits the mean to covered
        // pixels, the ones the filler could see.
        const cv::Scalar edge = cv::mean(truth.rowRange(220, 300), mask.rowRange(220, 300));
        QVERIFY2(std::abs(fill[1] - edge[1]) < 0.1, qPrintable(QStringLiteral("%1 vs %2").arg(fill[1]).arg(edge[1])));
        // Starts at row 280, at least 18 rows below the ground edge, where the texture of the
        // covered rows should no longer show.
        QVERIFY(roughness(filled, cv::Range(280, 300)) < 0.02);
    }
}

void TestGapFiller::fullMaskIsLeftUnchanged()
{
    cv::Mat image = sphericalPanorama();
    const cv::Mat before = image.clone();
    GapFiller::inpaintImage(image, cv::Mat(image.size(), CV_8U, cv::Scalar(255)));
    QCOMPARE(cv::norm(image, before, cv::NORM_INF), 0.0);
    // An empty image with an empty mask has to pass through without an exception and stay empty.
    cv::Mat empty;
    GapFiller::inpaintImage(empty, cv::Mat());
    QVERIFY(empty.empty());
}

void TestGapFiller::weaklyCoveredPixelsAreNoHoles()
{
    cv::Mat image = sphericalPanorama();
    const cv::Mat before = image.clone();
    // coverage from a blend edge: small but non-zero
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(255));
    // 1 is the smallest non-zero coverage. A filler that treated low values as holes would repaint
    // these rows and break the exact comparison, as they still hold their sky colours.
    mask.rowRange(0, 50).setTo(1);
    GapFiller::inpaintImage(image, mask);
    QCOMPARE(cv::norm(image, before, cv::NORM_INF), 0.0);
}

void TestGapFiller::onlyPixelsNextToTheHoleAreRepainted()
{
    cv::Mat image = sphericalPanorama();
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(255));
    mask.rowRange(0, 40).setTo(0);
    blackenUncovered(image, mask);
    // Cloned after the blackening, so a difference from this copy can come only from the fill.
    const cv::Mat before = image.clone();
    GapFiller::inpaintImage(image, mask);
    // row 40 touches the hole: repainted; row 41 and below: untouched
    QVERIFY(cv::norm(image.row(40), before.row(40), cv::NORM_INF) > 0.0);
    QCOMPARE(cv::norm(image.rowRange(41, 300), before.rowRange(41, 300), cv::NORM_INF), 0.0);
}

void TestGapFiller::samplesWrapAroundHorizontally()
{
    // the row below the hole is black except for its last ten columns
    cv::Mat image(40, 200, CV_32FC3, cv::Scalar::all(0));
    // The bright block touches the right border. Column 0 is its direct neighbour when the
    // panorama closes on itself, while column 100 is 90 columns away and must stay exactly 0,
    // which shows that the reach of a sample is limited near the edge.
    image.rowRange(20, 40).colRange(190, 200).setTo(cv::Scalar::all(1.0));
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(255));
    mask.rowRange(0, 20).setTo(0);
    GapFiller::inpaintImage(image, mask);
    // column 0 just above the hole's edge reaches the right end through the wrap
    QVERIFY(image.at<cv::Vec3f>(18, 0)[0] > 0.0f);
    QCOMPARE(image.at<cv::Vec3f>(18, 100)[0], 0.0f);
}

void TestGapFiller::fillIsDeterministicForAnyThreadCount()
{
    const cv::Mat mask = sphereCoverage(true, true);
    cv::Mat first = sphericalPanorama(), second = first.clone();
    blackenUncovered(first, mask);
    blackenUncovered(second, mask);
    const int threads = cv::getNumThreads();
    // several workers even where the default pool has one
    cv::setNumThreads(4);
    GapFiller::inpaintImage(first, mask);
    cv::setNumThreads(1);
    GapFiller::inpaintImage(second, mask);
    // The thread count is shared by the whole process, so it is restored before the check, which
    // returns early when it fails.
    cv::setNumThreads(threads);
    QCOMPARE(cv::norm(first, second, cv::NORM_INF), 0.0);
}

void TestGapFiller::badInputRaises_data()
{
    QTest::addColumn<cv::Mat>("image");
    QTest::addColumn<cv::Mat>("holeMask");
    QTest::addColumn<int>("code");
    // Each row breaks a single requirement and keeps the others valid, so the error code shows
    // which check raised it. Some images are left uninitialized, since the call has to raise
    // before their pixels matter.
    QTest::newRow("mask of another size") << cv::Mat(10, 10, CV_32FC3) << cv::Mat(10, 11, CV_8U, cv::Scalar(0))
                                          << int(cv::Error::StsUnmatchedSizes);
    QTest::newRow("three-channel mask") << cv::Mat(10, 10, CV_32FC3) << cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(0))
                                        << int(cv::Error::StsUnsupportedFormat);
    QTest::newRow("one-channel image") << cv::Mat(10, 10, CV_32F, cv::Scalar(0)) << cv::Mat(10, 10, CV_8U, cv::Scalar(0))
                                       << int(cv::Error::StsBadArg);
}

void TestGapFiller::badInputRaises()
{
    QFETCH(cv::Mat, image);
    QFETCH(cv::Mat, holeMask);
    QFETCH(int, code);
    try {
        GapFiller::inpaint(image, holeMask);
        QFAIL("no exception");
    } catch (const cv::Exception &error) {
        QCOMPARE(error.code, code);
        // The exception's file field carries a fixed module label instead of a source path, and
        // callers can tell the origin by it.
        QCOMPARE(QString::fromStdString(error.file), QStringLiteral("processor/gapfiller"));
    }
}

void TestGapFiller::rowFillIgnoresOtherLayouts_data()
{
    QTest::addColumn<int>("imageType");
    QTest::addColumn<int>("holeMaskType");
    QTest::addColumn<int>("weightType");
    QTest::addColumn<bool>("filled");
    // The one layout that must be filled. It proves that the setup can change the image, so the
    // unchanged images in the other rows mean that the layout was refused.
    QTest::newRow("float image, byte mask, float weight") << CV_32FC3 << CV_8U << CV_32F << true;
    QTest::newRow("8-bit weight") << CV_32FC3 << CV_8U << CV_8U << false;
    QTest::newRow("16-bit hole mask") << CV_32FC3 << CV_16U << CV_32F << false;
    QTest::newRow("8-bit image for a float fill") << CV_8UC3 << CV_8U << CV_32F << false;
    QTest::newRow("one-channel float image") << CV_32FC1 << CV_8U << CV_32F << false;
}

void TestGapFiller::rowFillIgnoresOtherLayouts()
{
    QFETCH(int, imageType);
    QFETCH(int, holeMaskType);
    QFETCH(int, weightType);
    QFETCH(bool, filled);
    // the top half is a hole above a bright row
    const cv::Size size(40, 20);
    cv::Mat image(size, imageType, cv::Scalar::all(0));
    image.rowRange(10, 20).setTo(cv::Scalar::all(200));
    cv::Mat holeMask(size, holeMaskType, cv::Scalar(0));
    // Here 255 marks the hole, the reverse of the coverage masks used elsewhere.
    holeMask.rowRange(0, 10).setTo(cv::Scalar(255));
    const cv::Mat weight(size, weightType, cv::Scalar(1));
    const cv::Mat before = image.clone();
    // The template argument fixes the expected depth, which makes CV_8UC3 a mismatch. Unlike
    // inpaint, which raises on bad layouts, this function has to return quietly with the image
    // untouched.
    gradientInpaint<float>(image, holeMask, weight, 9);
    QCOMPARE(cv::norm(image, before, cv::NORM_INF) > 0.0, filled);
}

void TestGapFiller::fisheyePoleIsFilled()
{
    // a fisheye panorama whose centre (the pole) was not covered: a round hole
    cv::Mat image(301, 301, CV_32FC3);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const float radius = float(std::hypot(x - 150, y - 150));
            // Colour depends on the distance from the pole alone. Inside the hole of radius 40 the
            // mean distance is about 26.7, so channel 0 averages roughly 0.3 + 26.7 / 600 = 0.344,
            // and the tolerance of 0.05 is far too small for a hole left black.
            image.at<cv::Vec3f>(y, x) = cv::Vec3f(0.3f + radius / 600.0f, 0.5f, 0.7f - radius / 600.0f);
        }
    }
    const cv::Mat truth = image.clone();
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(255));
    cv::circle(mask, {150, 150}, 40, cv::Scalar(0), cv::FILLED);
    blackenUncovered(image, mask);
    // Compared under the coverage mask further down, so even the covered pixels at the rim must
    // keep their values, whereas inpaintImage repaints the row next to its hole.
    const cv::Mat outside = image.clone();
    GapFiller::inpaintFisheyeImage(image, mask, {150, 150});

    cv::Mat hole;
    cv::compare(mask, 0, hole, cv::CMP_EQ);
    const cv::Scalar filled = cv::mean(image, hole), expected = cv::mean(truth, hole);
    QVERIFY2(std::abs(filled[0] - expected[0]) < 0.05 && std::abs(filled[1] - 0.5) < 0.02,
             qPrintable(QStringLiteral("%1 %2").arg(filled[0]).arg(filled[1])));
    QVERIFY(darkestPixel(image, hole) > 0.1);
    // only the pole's hole changes
    QCOMPARE(cv::norm(image, outside, cv::NORM_INF, mask), 0.0);

    // a covered pole changes nothing
    cv::Mat covered = truth.clone();
    GapFiller::inpaintFisheyeImage(covered, cv::Mat(covered.size(), CV_8U, cv::Scalar(255)), {150, 150});
    QCOMPARE(cv::norm(covered, truth, cv::NORM_INF), 0.0);
}

void TestGapFiller::fisheyeHoleTouchingTheBorderIsLeftAlone()
{
    cv::Mat image(101, 101, CV_32FC3, cv::Scalar::all(0.5));
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(255));
    // The hole contains the pole at (50, 50) but also reaches column 0, so covered pixels do not
    // surround it. Such a hole must stay black, with the whole image unchanged.
    mask.colRange(0, 60).rowRange(40, 60).setTo(0);
    image.setTo(cv::Scalar::all(0), mask == 0);
    const cv::Mat before = image.clone();
    GapFiller::inpaintFisheyeImage(image, mask, {50, 50});
    QCOMPARE(cv::norm(image, before, cv::NORM_INF), 0.0);
}

QTEST_GUILESS_MAIN(TestGapFiller)
#include "tst_gapfiller.moc"
