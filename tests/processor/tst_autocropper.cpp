/*
 * Checks the cropper on synthetic 8-bit masks. Where the geometry is simple the expected rectangle
 * is exact. For ragged or pierced masks the crop must hold valid pixels only and reach a set share
 * of the best area, which a separate histogram search computes from the same mask.
 */
#include "autocropper.h"

#include <QTest>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

bool holdsOnlyValidPixels(const cv::Mat &mask, const cv::Rect &rect)
{
    // The bounds test has to come before mask(rect), because OpenCV raises an error for a region
    // that leaves the matrix.
    return !rect.empty() && (rect & cv::Rect(0, 0, mask.cols, mask.rows)) == rect
           && cv::countNonZero(mask(rect)) == rect.area();
}

// Largest all-valid rectangle by the histogram method: an independent measure of how
// good a crop is.
int largestValidArea(const cv::Mat &mask)
{
    // For each column, the number of valid pixels in an unbroken run that ends at the current row.
    std::vector<int> heights(size_t(mask.cols), 0);
    int best = 0;
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x)
            heights[size_t(x)] = mask.at<uchar>(y, x) ? heights[size_t(x)] + 1 : 0;
        std::vector<int> stack;
        // The extra step at x == mask.cols has height 0, which empties the stack and so measures
        // the rectangles that reach the right border.
        for (int x = 0; x <= mask.cols; ++x) {
            const int height = x < mask.cols ? heights[size_t(x)] : 0;
            // The stack holds columns of rising height. A popped column's rectangle ends before x
            // and starts after the new stack top. Heights 2, 3, 1: at x = 2 the 3 gives 3 x 1,
            // then the 2 gives 2 x 2 = 4, the best.
            while (!stack.empty() && heights[size_t(stack.back())] >= height) {
                const int top = heights[size_t(stack.back())];
                stack.pop_back();
                const int left = stack.empty() ? 0 : stack.back() + 1;
                best = std::max(best, top * (x - left));
            }
            stack.push_back(x);
        }
    }
    return best;
}

// The coverage of a warped panorama: wavy top and bottom edges, slanted sides.
cv::Mat raggedCoverage()
{
    cv::Mat mask = cv::Mat::zeros(400, 900, CV_8U);
    std::vector<cv::Point> outline;
    for (int x = 40; x <= 860; x += 10)
        outline.emplace_back(x, 50 + int(25 * std::sin(x * 0.01)));
    // The lower edge runs back from right to left so that the points form one ring. Its ends move
    // inwards by 15, to 845 and 55, which slants the sides.
    for (int x = 860; x >= 40; x -= 10)
        outline.emplace_back(x + (x > 450 ? -15 : 15), 350 + int(20 * std::cos(x * 0.013)));
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
    return mask;
}

} // namespace

class TestAutoCropper : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs the two slots by the _data suffix and runs verticalRect() once for each row
    // added there.
    void verticalRect_data();
    void verticalRect();
    void emptyOrInvalidMaskGivesNoRect();
    void fullyValidMaskKeepsItsWholeArea();
    void rectangleRegionIsFoundOnTheCandidateGrid();
    void raggedPanoramaGivesALargeValidRect();
    void holeInsideTheOutlineIsNotCropped();
};

void TestAutoCropper::verticalRect_data()
{
    QTest::addColumn<cv::Mat>("mask");
    QTest::addColumn<cv::Rect>("expected");
    cv::Mat twoRuns = cv::Mat::zeros(200, 80, CV_8U);
    twoRuns.rowRange(10, 60).setTo(255);
    twoRuns.rowRange(100, 160).setTo(255);
    // one invalid pixel splits the 60 lower rows into runs of 20 and 39
    twoRuns.at<uchar>(120, 79) = 0;
    QTest::newRow("a broken run loses to a complete one") << twoRuns << cv::Rect(0, 10, 80, 50);
    cv::Mat equalRuns = cv::Mat::zeros(200, 80, CV_8U);
    equalRuns.rowRange(10, 60).setTo(255);
    equalRuns.rowRange(100, 150).setTo(255);
    QTest::newRow("equal runs: the topmost wins") << equalRuns << cv::Rect(0, 10, 80, 50);
    cv::Mat noFullRow(50, 80, CV_8U, cv::Scalar(255));
    noFullRow.col(3).setTo(0);
    QTest::newRow("no complete row: the whole mask") << noFullRow << cv::Rect(0, 0, 80, 50);
    QTest::newRow("empty mask") << cv::Mat() << cv::Rect();
}

void TestAutoCropper::verticalRect()
{
    QFETCH(cv::Mat, mask);
    QFETCH(cv::Rect, expected);
    QCOMPARE(AutoCropper::autoCropVerticalRect(mask), expected);
}

void TestAutoCropper::emptyOrInvalidMaskGivesNoRect()
{
    QCOMPARE(AutoCropper::autoCropRect(cv::Mat::zeros(100, 200, CV_8U)), cv::Rect());
    QCOMPARE(AutoCropper::autoCropRect(cv::Mat()), cv::Rect());
}

void TestAutoCropper::fullyValidMaskKeepsItsWholeArea()
{
    const cv::Mat mask(1000, 2000, CV_8U, cv::Scalar(255));
    QCOMPARE(AutoCropper::autoCropRect(mask), cv::Rect(0, 0, 2000, 1000));
}

void TestAutoCropper::rectangleRegionIsFoundOnTheCandidateGrid()
{
    // valid region 200..1799 x 100..899: corners are sampled every 10 columns and every
    // 5 rows, so the bottom-right corner lands on row 895 (1599 x 795 beats 1590 x 799)
    cv::Mat mask = cv::Mat::zeros(1000, 2000, CV_8U);
    mask(cv::Rect(200, 100, 1600, 800)).setTo(255);
    const cv::Rect crop = AutoCropper::autoCropRect(mask);
    // 1599 x 795 is 1,271,205 pixels and 1590 x 799 is 1,270,410, so a small change of the
    // sampling steps can change the expected rectangle.
    QCOMPARE(crop, cv::Rect(200, 100, 1599, 795));
}

void TestAutoCropper::raggedPanoramaGivesALargeValidRect()
{
    const cv::Mat mask = raggedCoverage();
    const cv::Rect crop = AutoCropper::autoCropRect(mask);
    QVERIFY(holdsOnlyValidPixels(mask, crop));
    const int best = largestValidArea(mask);
    QVERIFY2(crop.area() > 0.9 * best, qPrintable(QStringLiteral("%1 of %2").arg(crop.area()).arg(best)));
}

void TestAutoCropper::holeInsideTheOutlineIsNotCropped()
{
    // a blob of missing pixels in the middle does not touch the rectangle's border lines
    cv::Mat mask = cv::Mat::zeros(400, 600, CV_8U);
    mask(cv::Rect(50, 50, 500, 300)).setTo(255);
    // The disc spans columns 280 to 320 and rows 180 to 220, so a test of the border lines alone
    // would accept the whole 500 x 300 region.
    cv::circle(mask, {300, 200}, 20, cv::Scalar(0), cv::FILLED);
    const cv::Rect crop = AutoCropper::autoCropRect(mask);
    QVERIFY2(holdsOnlyValidPixels(mask, crop), qPrintable(QStringLiteral("%1 %2 %3 %4")
                                                              .arg(crop.x).arg(crop.y).arg(crop.width).arg(crop.height)));
    // the largest hole-free part is a side of about 500 x 130 or 230 x 300
    QVERIFY2(crop.area() > 0.8 * largestValidArea(mask), qPrintable(QString::number(crop.area())));
}

QTEST_GUILESS_MAIN(TestAutoCropper)
#include "tst_autocropper.moc"
