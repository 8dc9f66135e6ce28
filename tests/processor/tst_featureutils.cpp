/*
 * Tests two stages of feature handling: detection with description, and the thinning of key points
 * over a grid of cells. The detection tests run a small ORB detector on a sample photo or a
 * generated texture and compare the result with a reference run that differs in one respect, such
 * as bit depth or CLAHE. The thinning tests mostly build records by hand, in which each descriptor
 * row carries the index of its key point, so that the surviving rows show what was kept and in
 * which order. The records are filtered in place, so a value from before the filtering has to be
 * saved first.
 */
#include "featureutils.h"
#include "imagefactory.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

using Options = FeatureUtils::FeatureExtractor::Options;
using KeyPoints = std::vector<cv::KeyPoint>;
// Qt Test stores table cells as QVariant, so a type used in addColumn and QFETCH has to be known
// to the meta-type system.
Q_DECLARE_METATYPE(KeyPoints)
Q_DECLARE_METATYPE(cv::Mat)

namespace {

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinite = std::numeric_limits<float>::infinity();

// imread returns three 8-bit channels in BGR order here, and an empty image rather than an
// exception when the file cannot be read.
cv::Mat river()
{
    return cv::imread(TestSupport::samplePath(QStringLiteral("river/river1.jpg")).toStdString());
}

// Asks for at most 3000 key points, far fewer than the detector in limitsARealImage, which keeps
// the repeated runs short.
cv::Ptr<cv::Feature2D> smallDetector()
{
    return cv::ORB::create(3000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8);
}

// The CLAHE grid is set but the clip limit stays at its default, so a test that wants equalisation
// only has to add claheClipLimit.
Options plainOptions(int descriptorBits = 512)
{
    Options options;
    options.claheTileGrid = cv::Size(16, 16);
    options.descriptorBits = descriptorBits;
    return options;
}

// Runs detection with the fixed image index 3. A failure only gives a warning, because QVERIFY
// returns without a value and cannot be used in a function that returns one. Callers therefore
// check the number of key points where two empty results would otherwise pass as equal.
cv::detail::ImageFeatures describe(const cv::Mat &image, const Options &options, cv::InputArray mask = cv::noArray())
{
    cv::detail::ImageFeatures features;
    const bool described =
        FeatureUtils::FeatureExtractor::detectAndDescribe(image, smallDetector(), mask, 3, options, features);
    if (!described)
        qWarning("detectAndDescribe failed");
    return features;
}

// The comparison depends on order: key point k of one record must lie exactly where key point k of
// the other does. The sizes are compared first because cv::norm requires matrices of equal size. A
// Hamming norm of 0 means that no descriptor bit differs. Response, angle and key-point size are
// not compared.
bool sameFeatures(const cv::detail::ImageFeatures &a, const cv::detail::ImageFeatures &b)
{
    if (a.keypoints.size() != b.keypoints.size() || a.descriptors.size() != b.descriptors.size())
        return false;
    for (size_t k = 0; k < a.keypoints.size(); ++k)
        if (a.keypoints[k].pt != b.keypoints[k].pt)
            return false;
    return cv::norm(a.descriptors, b.descriptors, cv::NORM_HAMMING) == 0.0;
}

/// A record whose descriptor row k holds k in its first four bytes, so that a test can see
/// which key point a row came from.
cv::detail::ImageFeatures taggedFeatures(int imageIndex, cv::Size size, const KeyPoints &keypoints,
                                         int descriptorRows = -1)
{
    cv::detail::ImageFeatures features;
    features.img_idx = imageIndex;
    features.img_size = size;
    features.keypoints = keypoints;
    // A negative count stands for one row per key point; a smaller explicit count leaves the last
    // key points without a row.
    const int rows = descriptorRows < 0 ? int(keypoints.size()) : descriptorRows;
    cv::Mat descriptors(rows, 32, CV_8U, cv::Scalar(0));
    for (int r = 0; r < rows; ++r)
        *reinterpret_cast<int32_t *>(descriptors.ptr(r)) = r;
    // The record holds a UMat, so the rows are copied into it and do not depend on the local
    // matrix.
    descriptors.copyTo(features.descriptors);
    return features;
}

/// The original key-point indices of the filtered record, read from its descriptor tags.
QList<int> tags(const cv::detail::ImageFeatures &features)
{
    // The UMat has to be mapped to a Mat before single rows can be read. An empty record has no
    // rows and gives an empty list.
    const cv::Mat descriptors = features.descriptors.getMat(cv::ACCESS_READ);
    QList<int> result;
    for (int r = 0; r < descriptors.rows; ++r)
        result << *reinterpret_cast<const int32_t *>(descriptors.ptr(r));
    return result;
}

// The response comes before the size here, unlike in the cv::KeyPoint constructor, because nearly
// all tests vary the response and leave the size alone. The angle -1 means that none was computed.
cv::KeyPoint point(float x, float y, float response, float size = 31.f)
{
    return cv::KeyPoint(x, y, size, -1.f, response);
}

} // namespace

// Qt Test calls the slot with the suffix _data first and then runs the slot of the same name once
// for each row of that table.
class TestFeatureUtils : public QObject
{
    Q_OBJECT

private slots:
    void refusesUnusableInput_data();
    void refusesUnusableInput();
    void bringsDeepImagesToEightBit_data();
    void bringsDeepImagesToEightBit();
    void descriptorBitsChooseTheRowWidth_data();
    void descriptorBitsChooseTheRowWidth();
    void claheRunsOnlyWithLimitAndGrid_data();
    void claheRunsOnlyWithLimitAndGrid();
    void leavesTheCallersImageAlone_data();
    void leavesTheCallersImageAlone();
    void rendersLinearInputFirst();
    void detectsInsideTheMask();

    // The slots from here on cover the thinning and its threshold. All but the last use hand-made
    // key points, so their expected results can be worked out on paper.
    void keepsTheStrongestOfEachCell_data();
    void keepsTheStrongestOfEachCell();
    void responseThreshold_data();
    void responseThreshold();
    void thresholdIsSharedByTheSet();
    void thinsPointListsInStep();
    void dropsKeyPointsWithoutDescriptorRow();
    void limitsARealImage();
};

void TestFeatureUtils::refusesUnusableInput_data()
{
    QTest::addColumn<cv::Mat>("image");
    QTest::addColumn<bool>("withDetector");
    QTest::addColumn<int>("inputEncoding");
    // The size expected in the record after the refusal. QSize takes the width first while cv::Mat
    // takes the rows first, so Mat(80, 120) belongs to QSize(120, 80).
    QTest::addColumn<QSize>("size");
    QTest::newRow("empty image") << cv::Mat() << true << 0 << QSize(0, 0);
    QTest::newRow("no detector") << TestSupport::texturedImage({120, 80}) << false << 0 << QSize(120, 80);
    // the linear rendering refuses a single-channel image
    QTest::newRow("linear grey") << cv::Mat(80, 120, CV_16UC1, cv::Scalar(1000)) << true << 1 << QSize(120, 80);
}

void TestFeatureUtils::refusesUnusableInput()
{
    QFETCH(cv::Mat, image);
    QFETCH(bool, withDetector);
    QFETCH(int, inputEncoding);
    QFETCH(QSize, size);
    Options options = plainOptions();
    options.inputEncoding = uint8_t(inputEncoding);
    // The record starts with index 9, size 50 x 50, one key point and one descriptor row. This
    // shows that a refused call still writes the new index and size and clears the old features,
    // instead of leaving stale ones.
    cv::detail::ImageFeatures features = taggedFeatures(9, {50, 50}, {point(1, 1, 1)});
    const cv::Ptr<cv::Feature2D> detector = withDetector ? smallDetector() : nullptr;
    QVERIFY(!FeatureUtils::FeatureExtractor::detectAndDescribe(image, detector, cv::noArray(), 7, options, features));
    QCOMPARE(features.img_idx, 7);
    QCOMPARE(features.img_size, cv::Size(size.width(), size.height()));
    QVERIFY(features.keypoints.empty());
    QVERIFY(features.descriptors.empty());
}

void TestFeatureUtils::bringsDeepImagesToEightBit_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("16-bit colour, scaled by 1/257") << CV_16UC3;
    QTest::newRow("float colour, scaled by 255") << CV_32FC3;
    QTest::newRow("16-bit grey, scaled after the grey conversion") << CV_16UC1;
    QTest::newRow("float grey") << CV_32FC1;
    QTest::newRow("8-bit with alpha") << CV_8UC4;
}

void TestFeatureUtils::bringsDeepImagesToEightBit()
{
    QFETCH(int, type);
    const cv::Mat colour = river();
    // Grey types need a grey reference, since convertTo changes the depth but not the number of
    // channels.
    cv::Mat eightBit = colour;
    if (CV_MAT_CN(type) == 1)
        cv::cvtColor(colour, eightBit, cv::COLOR_BGR2GRAY);
    // The same picture is stored in the other type with the inverse of the expected scale. An
    // 8-bit value of 200 becomes 200 * 257 = 51400 in 16 bits, and 51400 / 257 gives 200 again, so
    // the features must match exactly and not just roughly.
    cv::Mat deep;
    if (type == CV_8UC4)
        cv::cvtColor(colour, deep, cv::COLOR_BGR2BGRA);
    else
        eightBit.convertTo(deep, type, CV_MAT_DEPTH(type) == CV_16U ? 257.0 : 1.0 / 255.0);

    const cv::detail::ImageFeatures reference = describe(eightBit, plainOptions());
    const cv::detail::ImageFeatures features = describe(deep, plainOptions());
    // Without this lower bound, two runs that found nothing would count as a match.
    QVERIFY(reference.keypoints.size() > 1000);
    QVERIFY(sameFeatures(features, reference));
    QCOMPARE(features.img_size, colour.size());
    QCOMPARE(features.img_idx, 3);
}

void TestFeatureUtils::descriptorBitsChooseTheRowWidth_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("bytes");
    QTest::newRow("256") << 256 << 32;
    QTest::newRow("512") << 512 << 64;
    QTest::newRow("any other value means 512") << 128 << 64;
}

void TestFeatureUtils::descriptorBitsChooseTheRowWidth()
{
    QFETCH(int, bits);
    QFETCH(int, bytes);
    const cv::detail::ImageFeatures features = describe(river(), plainOptions(bits));
    QVERIFY(!features.keypoints.empty());
    // Row k describes key point k, so the two counts must agree.
    QCOMPARE(features.descriptors.rows, int(features.keypoints.size()));
    QCOMPARE(features.descriptors.cols, bytes);
    QCOMPARE(features.descriptors.type(), CV_8UC1);
}

void TestFeatureUtils::claheRunsOnlyWithLimitAndGrid_data()
{
    // A row expects equalisation only if the limit and both grid sides are above zero; the other
    // rows set one of the three to zero.
    QTest::addColumn<double>("clipLimit");
    QTest::addColumn<QSize>("grid");
    QTest::addColumn<bool>("equalised");
    QTest::newRow("limit 4, grid 16 x 16") << 4.0 << QSize(16, 16) << true;
    QTest::newRow("limit 4, grid 16 x 0") << 4.0 << QSize(16, 0) << false;
    QTest::newRow("limit 4, grid 0 x 16") << 4.0 << QSize(0, 16) << false;
    QTest::newRow("limit 0") << 0.0 << QSize(16, 16) << false;
}

void TestFeatureUtils::claheRunsOnlyWithLimitAndGrid()
{
    QFETCH(double, clipLimit);
    QFETCH(QSize, grid);
    QFETCH(bool, equalised);
    const cv::Mat image = river();
    const cv::detail::ImageFeatures plain = describe(image, plainOptions());
    Options options = plainOptions();
    options.claheClipLimit = clipLimit;
    options.claheTileGrid = cv::Size(grid.width(), grid.height());
    // Equalisation is seen through its effect: the features must differ from the plain run exactly
    // when it is expected. For the grid 16 x 0 they are the same, so the left side is false, as is
    // the column.
    QCOMPARE(!sameFeatures(describe(image, options), plain), equalised);
}

void TestFeatureUtils::leavesTheCallersImageAlone_data()
{
    QTest::addColumn<int>("type");
    // an 8-bit grey image is the working image itself until something replaces it
    QTest::newRow("8-bit grey") << CV_8UC1;
    QTest::newRow("8-bit colour") << CV_8UC3;
}

void TestFeatureUtils::leavesTheCallersImageAlone()
{
    QFETCH(int, type);
    cv::Mat image = river();
    if (type == CV_8UC1)
        cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    // A plain copy of a cv::Mat shares its pixels, so a change to the image would show up in both
    // and go unnoticed. The clone has its own pixels.
    const cv::Mat original = image.clone();
    Options options = plainOptions();
    // With CLAHE on, the run includes a step that produces new pixel values and could write them
    // into the caller's buffer.
    options.claheClipLimit = 4.0;
    describe(image, options);
    // NORM_INF is the largest single difference, so 0 means that every channel of every pixel is
    // unchanged.
    QCOMPARE(cv::norm(image, original, cv::NORM_INF), 0.0);
}

void TestFeatureUtils::rendersLinearInputFirst()
{
    // The factor 0.4 keeps the 16-bit values at or below 65535 * 0.4 = 26214.
    cv::Mat linear;
    TestSupport::texturedImage({320, 240}, CV_16UC3, 4).convertTo(linear, CV_16UC3, 0.4);
    DngDisplayProfile profile;
    profile.baselineExposure = 0.5;
    // Called after the exposure is set, so that the profile is judged with its final value.
    profile.updateValidity();
    Options options = plainOptions();
    options.inputEncoding = 1;
    // The options hold only a pointer, so the profile must outlive each call that uses them.
    options.displayProfile = &profile;

    const cv::detail::ImageFeatures features = describe(linear, options);
    // The expected features come from rendering the image here and passing the 8-bit result on
    // with plain options. The last check below confirms that the linear pixels give other features
    // without the rendering, so the match is not a coincidence.
    const cv::Mat rendered = ImageFactory::linearToSrgb(linear, CV_8UC3, &profile, cv::Vec3f(1, 1, 1));
    const cv::detail::ImageFeatures expected = describe(rendered, plainOptions());
    QVERIFY(expected.keypoints.size() > 50);
    QVERIFY(sameFeatures(features, expected));
    QVERIFY(!sameFeatures(describe(linear, plainOptions()), expected));
}

void TestFeatureUtils::detectsInsideTheMask()
{
    const cv::Mat image = river();
    cv::Mat mask(image.size(), CV_8U, cv::Scalar(0));
    // Non-zero mask pixels allow detection, so only the left half is open.
    mask(cv::Rect(0, 0, image.cols / 2, image.rows)).setTo(255);
    const cv::detail::ImageFeatures features = describe(image, plainOptions(), mask);
    // An empty result would make the loop below pass without checking a single point.
    QVERIFY(features.keypoints.size() > 500);
    for (const cv::KeyPoint &k : features.keypoints)
        QVERIFY(k.pt.x < image.cols / 2);
}

void TestFeatureUtils::keepsTheStrongestOfEachCell_data()
{
    // a 100 x 100 image and a grid of 2 x 2 cells of 50 pixels; the threshold passes all
    // finite responses (quantile 0)
    QTest::addColumn<KeyPoints>("keypoints");
    QTest::addColumn<int>("minPerCell");
    QTest::addColumn<int>("maxPerCell");
    QTest::addColumn<int>("minCells");
    // Original indices of the surviving key points, in the order in which they must appear.
    QTest::addColumn<QList<int>>("kept");

    // Points 1, 2 and 3 share the response 9. Points 2 and 3 have the smaller x of 5, and 3 comes
    // before 2 because y 30 is less than 40. Point 1 with x 20 follows, and point 0 with response
    // 5 is last.
    QTest::newRow("order in a cell: response, then x, then y")
        << KeyPoints{point(10, 10, 5), point(20, 20, 9), point(5, 40, 9), point(5, 30, 9)} << 1 << 10 << 1
        << QList<int>{3, 2, 1, 0};
    QTest::newRow("equal response and position: larger size first")
        << KeyPoints{point(10, 10, 5, 12), point(10, 10, 5, 40)} << 1 << 10 << 1 << QList<int>{1, 0};
    // Point 1 has the highest response but lies in the lower left cell, so it comes after both
    // points of the upper row. The response orders points only within a cell.
    QTest::newRow("cells row by row, then column by column")
        << KeyPoints{point(70, 10, 1), point(10, 70, 9), point(10, 10, 1), point(70, 70, 5)} << 1 << 10 << 1
        << QList<int>{2, 0, 1, 3};
    // Point 0 is the strongest of all but alone in its cell, and two are required there.
    QTest::newRow("a cell below minPerCell keeps nothing")
        << KeyPoints{point(10, 10, 9), point(70, 10, 1), point(80, 20, 2)} << 2 << 10 << 1 << QList<int>{2, 1};
    QTest::newRow("at most maxPerCell, the strongest")
        << KeyPoints{point(10, 10, 1), point(20, 10, 3), point(30, 10, 2)} << 1 << 2 << 1 << QList<int>{1, 2};
    // Both minimums are 0, so only the maximum can empty the result.
    QTest::newRow("maxPerCell 0 keeps nothing") << KeyPoints{point(10, 10, 1), point(20, 10, 3)} << 0 << 0 << 0
                                                << QList<int>{};
    // All three points lie in one cell, while two contributing cells are required.
    QTest::newRow("fewer contributing cells than minCells: the image loses all")
        << KeyPoints{point(10, 10, 1), point(20, 10, 3), point(30, 10, 2)} << 1 << 10 << 2 << QList<int>{};
    // An image side covers 0 up to but not including 100. The value -0.5 needs care, because a
    // cast to int would truncate it to 0 and put the point into the first column.
    QTest::newRow("far border and negative coordinates lie in no cell")
        << KeyPoints{point(100, 10, 9), point(10, 100, 9), point(-0.5f, 10, 9), point(99.9f, 99.9f, 1)} << 1 << 10
        << 1 << QList<int>{3};
    QTest::newRow("cell bounds: 50 belongs to the second cell")
        << KeyPoints{point(50, 10, 1), point(49.99f, 10, 2)} << 1 << 10 << 1 << QList<int>{1, 0};
    // A NaN compares false with everything, so it can neither pass a threshold nor be sorted
    // reliably. The infinite response is left out of the quantile but still passes the threshold,
    // which is 1 here.
    QTest::newRow("NaN response never kept, +infinity kept first")
        << KeyPoints{point(10, 10, notANumber), point(20, 10, 1), point(30, 10, infinite)} << 1 << 10 << 1
        << QList<int>{2, 1};
}

void TestFeatureUtils::keepsTheStrongestOfEachCell()
{
    QFETCH(KeyPoints, keypoints);
    QFETCH(int, minPerCell);
    QFETCH(int, maxPerCell);
    QFETCH(int, minCells);
    QFETCH(QList<int>, kept);
    std::vector<cv::detail::ImageFeatures> features = {taggedFeatures(0, {100, 100}, keypoints)};
    FeatureUtils::filterKeyPoints(features, 2, 2, minPerCell, maxPerCell, minCells, nullptr, 0.0f);
    QCOMPARE(tags(features[0]), kept);
    // The tags prove the order of the descriptor rows; the checks from here on prove that the key
    // points were moved in the same order.
    QCOMPARE(features[0].keypoints.size(), size_t(kept.size()));
    for (int k = 0; k < kept.size(); ++k)
        QCOMPARE(features[0].keypoints[k].pt, keypoints[kept[k]].pt);
    if (kept.isEmpty())
        QVERIFY(features[0].descriptors.empty());
}

void TestFeatureUtils::responseThreshold_data()
{
    QTest::addColumn<QList<float>>("responses");
    QTest::addColumn<float>("quantile");
    QTest::addColumn<float>("threshold");
    // The values 1 to 10 are shuffled, so the function cannot rely on sorted input.
    const QList<float> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
    // k = 0.05 * 9 = 0.45, truncated to 0, which selects the smallest value.
    QTest::newRow("0.05 of ten values: the smallest") << ten << 0.05f << 1.0f;
    // k = 0.5 * 9 = 4.5, truncated to 4: the fifth smallest
    QTest::newRow("median of ten values") << ten << 0.5f << 5.0f;
    QTest::newRow("quantile above 1 is clamped") << ten << 3.0f << 10.0f;
    QTest::newRow("negative quantile is clamped") << ten << -1.0f << 1.0f;
    // Only 4 and 2 are finite, so k = 1.0 * 1 = 1 selects the larger of the two.
    QTest::newRow("NaN and infinity take no part") << QList<float>{notANumber, infinite, 4, -infinite, 2} << 1.0f << 4.0f;
    // The lowest float as a threshold shuts out no finite response.
    QTest::newRow("no finite response: lowest float") << QList<float>{notANumber, infinite} << 0.05f
                                                      << std::numeric_limits<float>::lowest();
    QTest::newRow("no key points: lowest float") << QList<float>{} << 0.05f << std::numeric_limits<float>::lowest();
}

void TestFeatureUtils::responseThreshold()
{
    QFETCH(QList<float>, responses);
    QFETCH(float, quantile);
    QFETCH(float, threshold);
    // spread over two images to show that the set is measured as a whole
    std::vector<cv::detail::ImageFeatures> features(2);
    for (int i = 0; i < responses.size(); ++i)
        features[i % 2].keypoints.push_back(point(float(i), 0, responses[i]));
    // The ten values alternate between the images, so image 0 holds 10, 9, 8, 7, 6 and image 1
    // holds 1 to 5. Their separate medians would be 8 and 3; the expected 5 appears only when both
    // are pooled.
    QCOMPARE(FeatureUtils::calculateKeyPointResponseThreshold(features, quantile), threshold);
}

void TestFeatureUtils::thresholdIsSharedByTheSet()
{
    // image 0 holds the weak points, image 1 the strong ones; over the set's twenty responses
    // the quantile 0.55 is the eleventh smallest (k = 10.45, truncated), the weakest of image 1
    KeyPoints weak;
    KeyPoints strong;
    for (int i = 0; i < 10; ++i) {
        weak.push_back(point(5.f + 9.f * i, 20, 1.f + i));
        strong.push_back(point(5.f + 9.f * i, 20, 100.f + i));
    }
    std::vector<cv::detail::ImageFeatures> features = {taggedFeatures(0, {100, 100}, weak),
                                                       taggedFeatures(1, {100, 100}, strong)};
    // A single cell with room for 100 points leaves the threshold as the only limit. It equals
    // 100, the weakest response of image 1, and since all ten points of that image stay, a
    // response equal to the threshold passes.
    FeatureUtils::filterKeyPoints(features, 1, 1, 1, 100, 1, nullptr, 0.55f);
    QVERIFY(features[0].keypoints.empty());
    QCOMPARE(features[1].keypoints.size(), size_t(10));
}

void TestFeatureUtils::thinsPointListsInStep()
{
    const KeyPoints keypoints = {point(10, 10, 1), point(20, 10, 3), point(30, 10, 2), point(40, 10, 4)};
    // The image indices 1, 0 and 5 differ from the positions in the vector, which shows that a
    // point list is found by img_idx and not by position.
    std::vector<cv::detail::ImageFeatures> features = {taggedFeatures(1, {100, 100}, keypoints),
                                                       taggedFeatures(0, {100, 100}, keypoints),
                                                       taggedFeatures(5, {100, 100}, keypoints)};
    // the list of image 1 is one entry short; image 5 has no list
    std::vector<std::vector<cv::Point2f>> points = {{{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 0}, {1, 1}, {2, 2}}};
    FeatureUtils::filterKeyPoints(features, 1, 1, 1, 3, 1, &points, 0.0f);

    // the three strongest are 3, 1, 2; key point 3 has no entry in the short list
    QCOMPARE(tags(features[0]), (QList<int>{1, 2}));
    // The choice of the strongest three comes first and the point without an entry is dropped
    // afterwards. Point 0 does have an entry but does not move up into the free place, so two
    // points remain and not three.
    QCOMPARE(points[1], (std::vector<cv::Point2f>{{1, 1}, {2, 2}}));
    QCOMPARE(tags(features[1]), (QList<int>{3, 1, 2}));
    QCOMPARE(points[0], (std::vector<cv::Point2f>{{3, 3}, {1, 1}, {2, 2}}));
    // An index beyond the lists is thinned like a call without lists, and no list is added for it.
    QCOMPARE(tags(features[2]), (QList<int>{3, 1, 2}));
    QCOMPARE(points.size(), size_t(2));
}

void TestFeatureUtils::dropsKeyPointsWithoutDescriptorRow()
{
    const KeyPoints keypoints = {point(10, 10, 1), point(20, 10, 3), point(30, 10, 2), point(40, 10, 4)};
    // Image 0 has rows for key points 0 and 1 only, image 1 has none at all.
    std::vector<cv::detail::ImageFeatures> features = {taggedFeatures(0, {100, 100}, keypoints, 2),
                                                       taggedFeatures(1, {100, 100}, keypoints, 0)};
    FeatureUtils::filterKeyPoints(features, 1, 1, 1, 10, 1, nullptr, 0.0f);
    // Points 3 and 2 have no row and are dropped, although 3 is the strongest. The other two stay
    // in order of response.
    QCOMPARE(tags(features[0]), (QList<int>{1, 0}));
    QCOMPARE(features[0].keypoints.size(), size_t(2));
    QCOMPARE(features[0].keypoints[0].pt, keypoints[1].pt);
    // without descriptors the key points alone are thinned
    QCOMPARE(features[1].keypoints.size(), size_t(4));
    QVERIFY(features[1].descriptors.empty());
}

void TestFeatureUtils::limitsARealImage()
{
    // the pipeline's detector and thinning: at most 25 per cell of a 20 x 20 grid
    const cv::Ptr<cv::Feature2D> detector = cv::ORB::create(50000, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 8);
    std::vector<cv::detail::ImageFeatures> features(1);
    QVERIFY(FeatureUtils::FeatureExtractor::detectAndDescribe(river(), detector, cv::noArray(), 0, plainOptions(),
                                                              features[0]));
    // Read before the filter runs, because it shortens the same record.
    const size_t detected = features[0].keypoints.size();
    FeatureUtils::filterKeyPoints(features, 20, 20, 2, 25, 2, nullptr, 0.05f);
    const cv::detail::ImageFeatures &image = features[0];
    QVERIFY(detected > 20000);
    // The upper bound is 20 * 20 cells * 25 points = 10000.
    QVERIFY(image.keypoints.size() > 5000 && image.keypoints.size() <= 10000);
    QCOMPARE(image.descriptors.rows, int(image.keypoints.size()));

    // cell c spans [side * c / 20, side * (c + 1) / 20) in integer arithmetic
    const auto cellOf = [](float coordinate, int side) {
        // Multiplying before dividing spreads the remainder over the cells. For a side of 110 the
        // first bounds are 5, 11 and 16, so the coordinate 5.5 lies in cell 1. The loop stops at
        // 19, the last cell.
        int c = 0;
        while (c < 19 && side * (c + 1) / 20 <= coordinate)
            ++c;
        return c;
    };
    std::vector<int> perCell(400, 0);
    int previousCell = -1;
    for (const cv::KeyPoint &k : image.keypoints) {
        // Numbers the cells row by row from 0 to 399. In an image 400 wide and 200 high, the point
        // (50, 50) lies in column 2 and row 5, which gives 5 * 20 + 2 = 102.
        const int cell = cellOf(k.pt.y, image.img_size.height) * 20 + cellOf(k.pt.x, image.img_size.width);
        // The numbers may repeat or skip empty cells but never fall, as the filter returns its
        // cells row by row.
        QVERIFY2(cell >= previousCell, "key points are not grouped cell by cell");
        previousCell = cell;
        ++perCell[cell];
    }
    QVERIFY(*std::max_element(perCell.begin(), perCell.end()) <= 25);
}

// Creates a QCoreApplication, so the tests run without a display. The moc include after it is
// needed because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestFeatureUtils)
#include "tst_featureutils.moc"
