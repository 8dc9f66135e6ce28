/*
 * Checks that blending the left and right ends of a panorama removes the step where they meet, and
 * that the pyramid helpers keep their contracts. The blending tests paint a synthetic image, keep
 * a clone, run blendHorizontalWrap() on the image in place and compare it with the clone, by exact
 * difference or by the step between the end columns. The remaining tests call the pyramid, column
 * and level functions directly, covering round trips, released inputs and the exceptions raised on
 * wrong types or shapes.
 */
#include "blender.h"
#include "seamblender.h"
#include "testsupport.h"

#include <QTest>

#include <cmath>

namespace {

// A horizontally periodic texture whose exposure rises by 30 % from left to right, so
// that the last column meets the first with a step.
cv::Mat wrappingPanorama(cv::Size size)
{
    cv::Mat image(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // Whole numbers of waves, 3 and 40, fit into the width, so the texture itself
            // continues from the last column to the first and the step at the seam comes from the
            // exposure.
            const double phase = 2.0 * CV_PI * x / size.width;
            const float texture = float(0.4 + 0.1 * std::sin(3 * phase) * std::cos(0.2 * y) + 0.04 * std::sin(40 * phase));
            // Runs from 1.0 in the first column to 1.3 in the last. The divisor needs a width of
            // at least 2.
            const float exposure = 1.0f + 0.3f * float(x) / float(size.width - 1);
            image.at<cv::Vec3f>(y, x) = cv::Vec3f(0.9f, 1.0f, 1.1f) * (texture * exposure);
        }
    }
    return image;
}

int pipelineBandCount(cv::Size size)
{
    // For 1200 x 300 the root of the area is 600 and a tenth of it 60. Its base-2 logarithm is
    // 5.9, which rounds up to 6 and gives 5 bands.
    const float level = std::log(std::sqrt(float(size.width * size.height)) * 10.0f / 100.0f);
    return int(std::ceil(double(level) / 0.6931471805599453)) - 1;
}

// Columns that differ between two images.
std::vector<int> changedColumns(const cv::Mat &before, const cv::Mat &after)
{
    std::vector<int> columns;
    for (int x = 0; x < before.cols; ++x) {
        // The largest absolute difference is compared with exactly zero, so a single altered
        // channel of one pixel marks the column.
        if (cv::norm(before.col(x), after.col(x), cv::NORM_INF) > 0.0)
            columns.push_back(x);
    }
    return columns;
}

double seamStep(const cv::Mat &image)
{
    // Column means average out the variation from row to row. Channel 1 carries the factor 1.0 in
    // wrappingPanorama(), so the step is about 0.4 * 0.3 for that image, less a little from the
    // texture.
    return std::abs(cv::mean(image.col(image.cols - 1))[1] - cv::mean(image.col(0))[1]);
}

} // namespace

class TestSeamBlender : public QObject
{
    Q_OBJECT

private slots:
    void bandWidth_data();
    void bandWidth();
    void wrapSeamDisappears_data();
    void wrapSeamDisappears();
    void zeroBandsChangeNothing();
    void fullMaskEqualsNoMask();
    void uncoveredEndPixelsKeepTheirValues();
    void nonFloatPanoramaIsRefused();
    void laplacePyramidRoundTrip();
    void maskedPyramidIgnoresUncoveredPixels();
    void repeatColumnChecksShapes();
    void levelBlendChecksShapes_data();
    void levelBlendChecksShapes();
};

void TestSeamBlender::bandWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("fromRight");
    QTest::addColumn<int>("fromLeft");
    QTest::newRow("width 4: the band is the whole image") << 4 << 2 << 2;
    QTest::newRow("width 3: too narrow") << 3 << 0 << 0;
    // The band is a tenth of the width, and rint() takes halves to the even neighbour: 4.5 becomes
    // 4 here, while 5.5 becomes 6 two rows below.
    QTest::newRow("width 45: rint(4.5) is 4") << 45 << 2 << 2;
    // An odd band cannot be split evenly. The extra column falls at the left end of the image, so
    // columns 0, 1, 2, 48 and 49 change.
    QTest::newRow("width 50: band 5") << 50 << 2 << 3;
    QTest::newRow("width 55: rint(5.5) is 6") << 55 << 3 << 3;
    QTest::newRow("width 800") << 800 << 40 << 40;
}

void TestSeamBlender::bandWidth()
{
    QFETCH(int, width);
    QFETCH(int, fromRight);
    QFETCH(int, fromLeft);
    // left half dark, right half bright: every band column changes when blended
    cv::Mat image(16, width, CV_32FC3, cv::Scalar::all(0.2));
    image.colRange(width / 2, width).setTo(cv::Scalar::all(0.8));
    const cv::Mat before = image.clone();
    SeamBlender blender;
    blender.numBands = 8;
    blender.blendHorizontalWrap(image, cv::noArray());
    std::vector<int> expected;
    // Left columns go first because changedColumns() reports in ascending order. For width 3 both
    // loops add nothing, which demands an untouched image.
    for (int x = 0; x < fromLeft; ++x)
        expected.push_back(x);
    for (int x = width - fromRight; x < width; ++x)
        expected.push_back(x);
    QCOMPARE(changedColumns(before, image), expected);
}

void TestSeamBlender::wrapSeamDisappears_data()
{
    QTest::addColumn<bool>("withMask");
    QTest::newRow("no mask") << false;
    QTest::newRow("full mask") << true;
}

void TestSeamBlender::wrapSeamDisappears()
{
    QFETCH(bool, withMask);
    // By the tenth-of-the-width rule the band is 120 columns, 60 at each end, which is the range
    // the loop at the end walks through.
    const cv::Size size(1200, 300);
    cv::Mat panorama = wrappingPanorama(size);
    const double before = seamStep(panorama);
    // the step between neighbouring columns elsewhere: what "no seam" means here
    const double neighbourStep = std::abs(cv::mean(panorama.col(601))[1] - cv::mean(panorama.col(600))[1]);
    SeamBlender blender;
    blender.numBands = pipelineBandCount(size);
    const cv::Mat mask(size, CV_8U, cv::Scalar(255));
    // An empty matrix stands for no mask, so both rows must meet the same limits.
    blender.blendHorizontalWrap(panorama, withMask ? mask : cv::Mat());
    const double after = seamStep(panorama);
    QVERIFY2(before > 0.1, qPrintable(QString::number(before)));
    QVERIFY2(after < 3 * neighbourStep + 0.002, qPrintable(QStringLiteral("%1 -> %2 (neighbours %3)")
                                                               .arg(before).arg(after).arg(neighbourStep)));
    // the transition is gradual: no column jump inside the band larger than at the seam before
    for (int x = 1; x < 60; ++x)
        QVERIFY(std::abs(cv::mean(panorama.col(x))[1] - cv::mean(panorama.col(x - 1))[1]) < 0.25 * before);
}

void TestSeamBlender::zeroBandsChangeNothing()
{
    cv::Mat panorama = wrappingPanorama({400, 100});
    const cv::Mat before = panorama.clone();
    // Zero and negative counts both have to leave the image identical to the last bit.
    for (int bands : {0, -3}) {
        SeamBlender blender;
        blender.numBands = bands;
        blender.blendHorizontalWrap(panorama, cv::noArray());
        QCOMPARE(cv::norm(panorama, before, cv::NORM_INF), 0.0);
    }
}

void TestSeamBlender::fullMaskEqualsNoMask()
{
    cv::Mat unmasked = wrappingPanorama({500, 120});
    cv::Mat masked = unmasked.clone(), wrongSize = unmasked.clone();
    SeamBlender blender;
    blender.numBands = 5;
    blender.blendHorizontalWrap(unmasked, cv::noArray());
    blender.blendHorizontalWrap(masked, cv::Mat(masked.size(), CV_8U, cv::Scalar(255)));
    // A mask whose size differs from the panorama must be ignored. It is filled with zeros so that
    // honouring it would show up as a difference from the unmasked result.
    blender.blendHorizontalWrap(wrongSize, cv::Mat(10, 10, CV_8U, cv::Scalar(0)));
    QCOMPARE(cv::norm(masked, unmasked, cv::NORM_INF), 0.0);
    QCOMPARE(cv::norm(wrongSize, unmasked, cv::NORM_INF), 0.0);
}

void TestSeamBlender::uncoveredEndPixelsKeepTheirValues()
{
    cv::Mat panorama = wrappingPanorama({500, 120});
    cv::Mat mask(panorama.size(), CV_8U, cv::Scalar(255));
    // a hole at both ends, as the uncovered sky of a panorama
    mask.rowRange(0, 30).setTo(0);
    panorama.rowRange(0, 30).setTo(cv::Scalar::all(0));
    // Cloned after the hole is zeroed, so that the comparison below expects zeros in the uncovered
    // rows.
    const cv::Mat before = panorama.clone();
    SeamBlender blender;
    blender.numBands = 5;
    blender.blendHorizontalWrap(panorama, mask);
    QCOMPARE(cv::norm(panorama.rowRange(0, 30), before.rowRange(0, 30), cv::NORM_INF), 0.0);
    // Only covered rows are measured, because the zeroed rows agree at both ends and would dilute
    // the step. At least 70 % of it has to go.
    QVERIFY(seamStep(panorama.rowRange(30, 120)) < 0.3 * seamStep(before.rowRange(30, 120)));
    // the zeroed hole does not darken the covered rows next to it
    const double nearHole = cv::mean(panorama.row(30).colRange(0, 10))[1];
    const double below = cv::mean(before.row(31).colRange(0, 10))[1];
    QVERIFY2(std::abs(nearHole - below) < 0.05, qPrintable(QStringLiteral("%1 vs %2").arg(nearHole).arg(below)));
}

void TestSeamBlender::nonFloatPanoramaIsRefused()
{
    cv::Mat bytes(20, 40, CV_8UC3, cv::Scalar::all(100));
    SeamBlender blender;
    blender.numBands = 2;
    QVERIFY_THROWS_EXCEPTION(cv::Exception, blender.blendHorizontalWrap(bytes, cv::noArray()));
    // The pixel lies in the first column, inside the band, so a write before the refusal could
    // show here.
    QCOMPARE(bytes.at<cv::Vec3b>(0, 0), cv::Vec3b(100, 100, 100));
}

void TestSeamBlender::laplacePyramidRoundTrip()
{
    const cv::Mat original = TestSupport::texturedImage({131, 77}, CV_32FC3, 5);
    cv::Mat owned = original.clone();
    std::vector<cv::Mat> pyramid;
    createLaplacePyrFromOwned(owned, 4, pyramid);
    // The function takes over the caller's pixels and leaves the matrix empty, which is why the
    // original is kept as a separate clone.
    QVERIFY(owned.empty());
    QCOMPARE(int(pyramid.size()), 5);
    // Each level halves the size and rounds up: 131 goes to 66, 33, 17 and 9, and 77 to 39, 20, 10
    // and 5. Four reductions plus the full size make five entries.
    QCOMPARE(pyramid[4].size(), cv::Size(9, 5));
    restoreImageFromLaplacePyr(pyramid);
    // Restoring collapses the levels into entry 0 and releases this one, so the pyramid cannot be
    // restored a second time.
    QVERIFY(pyramid[1].empty());
    QVERIFY(cv::norm(pyramid[0], original, cv::NORM_INF) < 1e-5);

    cv::Mat nothing;
    QVERIFY_THROWS_EXCEPTION(cv::Exception, createLaplacePyrFromOwned(nothing, 2, pyramid));
}

void TestSeamBlender::maskedPyramidIgnoresUncoveredPixels()
{
    // a flat covered half next to an uncovered half of garbage: every Gaussian level of
    // the covered part stays flat
    cv::Mat image(64, 64, CV_32FC3, cv::Scalar::all(0.5));
    image.colRange(32, 64).setTo(cv::Scalar::all(9.0));
    cv::Mat mask = cv::Mat::zeros(64, 64, CV_8U);
    mask.colRange(0, 32).setTo(255);
    std::vector<cv::Mat> pyramid;
    createMaskedLaplacePyrFromOwned(image, mask, 3, pyramid);
    // The last entry holds the reduced image itself, not a difference, so it is compared with 0.5
    // directly. At 8 x 8 its columns 0 to 3 belong to the covered half.
    QVERIFY(std::abs(pyramid[3].at<cv::Vec3f>(2, 1)[0] - 0.5f) < 1e-5f);
    restoreImageFromLaplacePyr(pyramid);
    // The uncovered half is left out, as its restored values are not part of the contract tested
    // here.
    QVERIFY(cv::norm(pyramid[0].colRange(0, 32), cv::Mat(64, 32, CV_32FC3, cv::Scalar::all(0.5)), cv::NORM_INF) < 1e-5);

    // only float levels can be normalised by their weight
    cv::Mat bytes(64, 64, CV_8UC3, cv::Scalar::all(128));
    QVERIFY_THROWS_EXCEPTION(cv::Exception, createMaskedLaplacePyrFromOwned(bytes, mask, 3, pyramid));
}

void TestSeamBlender::repeatColumnChecksShapes()
{
    cv::Mat target(5, 3, CV_32FC3);
    repeatColumnTo(cv::Mat(5, 1, CV_32FC3, cv::Scalar(1, 2, 3)), target);
    // The bottom right pixel shows that the column reached the last row and the last repeat.
    QCOMPARE(target.at<cv::Vec3f>(4, 2), cv::Vec3f(1, 2, 3));
    try {
        // Four rows against the five of the target must raise an assertion error instead of
        // resizing the target.
        repeatColumnTo(cv::Mat(4, 1, CV_32FC3), target);
        QFAIL("no exception");
    } catch (const cv::Exception &error) {
        QCOMPARE(error.code, int(cv::Error::StsAssert));
        QCOMPARE(QString::fromStdString(error.file), QStringLiteral("processor/seamblender"));
    }
}

void TestSeamBlender::levelBlendChecksShapes_data()
{
    QTest::addColumn<int>("narrowArgument");
    QTest::addColumn<QString>("failedCheck");
    QTest::newRow("right level") << 1 << QStringLiteral("left.size() == right.size()");
    QTest::newRow("left weight") << 2 << QStringLiteral("left.size() == left_weight.size()");
    QTest::newRow("right weight") << 3 << QStringLiteral("left.size() == right_weight.size()");
}

void TestSeamBlender::levelBlendChecksShapes()
{
    QFETCH(int, narrowArgument);
    QFETCH(QString, failedCheck);
    // Positions count from 0 for left. Just one of the other three arguments is 5 columns wide
    // while the rest keep 6, so a single check can fail per row.
    const auto widthOf = [&](int argument) { return argument == narrowArgument ? 5 : 6; };
    cv::Mat left(4, 6, CV_32FC3, cv::Scalar::all(0.5));
    const cv::Mat before = left.clone();
    try {
        blendLaplaceLevelInPlace(left, cv::Mat(4, widthOf(1), CV_32FC3, cv::Scalar::all(0.1)),
                                 cv::Mat(4, widthOf(2), CV_32F, cv::Scalar(1)),
                                 cv::Mat(4, widthOf(3), CV_32F, cv::Scalar(1)));
        QFAIL("no exception");
    } catch (const cv::Exception &error) {
        QCOMPARE(error.code, int(cv::Error::StsAssert));
        // The text of the failed condition tells which of the three checks fired, so rewording a
        // condition in the blender means updating the data rows too.
        QCOMPARE(QString::fromStdString(error.err), failedCheck);
        QCOMPARE(QString::fromStdString(error.func), QStringLiteral("blendLaplaceLevelInPlace"));
        QCOMPARE(QString::fromStdString(error.file), QStringLiteral("processor/seamblender"));
    }
    // The shapes must be checked before the in-place blend writes anything, so a refused call
    // leaves left as it was.
    QCOMPARE(cv::norm(left, before, cv::NORM_INF), 0.0);
}

// Runs with a core application object and without a GUI. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSeamBlender)
#include "tst_seamblender.moc"
