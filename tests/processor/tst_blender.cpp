/*
 * Drives the multi-band blender and the plain copying one through prepare, feed and blend on small
 * synthetic images, and calls the pyramid helpers directly. Results are compared with values
 * worked out by hand, with the input image, with a serial run or with OpenCV's own pyrUp.
 * Placements are in panorama coordinates, while blended images and masks start at the top-left
 * corner of the prepared rectangle. Limits on float results leave room for rounding, but coverage
 * masks have to match exactly.
 */
#include "blender.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/imgproc.hpp>

#include <thread>

namespace {

PanoramaData item(cv::Point corner, const cv::Mat &image, const cv::Mat &mask)
{
    PanoramaData data;
    data.corner = corner;
    // Assigning a cv::Mat shares its pixels, so items built from one image all read the same
    // buffer.
    data.image = image;
    data.mask = mask;
    return data;
}

cv::Mat fullMask(cv::Size size, uchar value = 255)
{
    return cv::Mat(size, CV_8U, cv::Scalar(value));
}

// Fine texture of +-0.05 at a period of 2 and 3 pixels, on a level.
cv::Mat detailedImage(cv::Size size, float level)
{
    cv::Mat image(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // The two checker patterns add up to at most 0.07 either side of the level: pixel (0,
            // 0) gets -0.05 - 0.02 and its right neighbour 0.05 - 0.02 = 0.03.
            const float detail = ((x + y) % 2 ? 0.05f : -0.05f) + ((x / 3 + y / 3) % 2 ? 0.02f : -0.02f);
            image.at<cv::Vec3f>(y, x) = cv::Vec3f::all(level + detail);
        }
    }
    return image;
}

cv::Mat highPass(const cv::Mat &image)
{
    cv::Mat smooth;
    // With a size of (0, 0) OpenCV derives the kernel from sigma 3. The blur keeps levels and slow
    // ramps, so the difference holds only the fine texture.
    cv::GaussianBlur(image, smooth, cv::Size(0, 0), 3.0);
    return image - smooth;
}

struct BlendResult
{
    cv::Mat image;
    cv::Mat mask;
};

BlendResult blendItems(int bands, const cv::Rect &roi, const std::vector<PanoramaData> &items)
{
    MultiBandBlender blender;
    // The count has to be set before prepare(), which settles the number of bands and the padded
    // canvas; bandCount() reads both straight after it.
    blender.numBands = bands;
    blender.prepare(roi);
    for (const PanoramaData &data : items)
        blender.feed(data);
    BlendResult result;
    blender.blend(result.image, result.mask);
    return result;
}

} // namespace

class TestBlender : public QObject
{
    Q_OBJECT

private slots:
    void bandCount_data();
    void bandCount();
    void exposureStepBecomesSmoothAndKeepsDetail();
    void zeroBandsAverageByMaskWeight();
    void singleImageIsReproduced_data();
    void singleImageIsReproduced();
    void imagesOutsideAreClipped();
    void blendTwiceAndLateFeedsChangeNothing();
    void concurrentFeedsMatchSerialFeeds();
    void prepareFromItemsEnclosesThem();
    void copyBlenderCopiesMaskedPixels();
    void layerChecksRaise();
    void layerChecksNameTheirCondition_data();
    void layerChecksNameTheirCondition();
    void expandedLevelMatchesPyrUp_data();
    void expandedLevelMatchesPyrUp();
};

void TestBlender::bandCount_data()
{
    QTest::addColumn<int>("configured");
    QTest::addColumn<cv::Rect>("roi");
    QTest::addColumn<int>("bands");
    QTest::addColumn<cv::Size>("padded");
    // Each padded side is the next multiple of 2 to the power of the band count, so that every
    // level halves evenly. With 2 bands 50 grows to 52, with 6 bands 10 grows to 64, and with 8
    // bands 300 x 200 grows to 512 x 256.
    QTest::newRow("configured count below the canvas limit") << 2 << cv::Rect(0, 0, 100, 50) << 2 << cv::Size(100, 52);
    QTest::newRow("power-of-two side: log2 64 is 6, not 7") << 7 << cv::Rect(-5, 3, 64, 10) << 6 << cv::Size(64, 64);
    QTest::newRow("capped at 8") << 12 << cv::Rect(0, 0, 300, 200) << 8 << cv::Size(512, 256);
    // A negative count ends as 0 bands, and with 0 bands the sides only need to be multiples of 1,
    // so the canvas keeps its size.
    QTest::newRow("negative count of a tiny canvas") << -1 << cv::Rect(0, 0, 10, 10) << 0 << cv::Size(10, 10);
    QTest::newRow("one pixel") << 5 << cv::Rect(7, 7, 1, 1) << 0 << cv::Size(1, 1);
    QTest::newRow("empty rectangle") << 5 << cv::Rect(0, 0, 0, 0) << 0 << cv::Size(0, 0);
}

void TestBlender::bandCount()
{
    QFETCH(int, configured);
    QFETCH(cv::Rect, roi);
    QFETCH(int, bands);
    QFETCH(cv::Size, padded);
    MultiBandBlender blender;
    blender.numBands = configured;
    blender.prepare(roi);
    QCOMPARE(blender.bandCount(), bands);
    QCOMPARE(blender.paddedRoi().size(), padded);
    // The empty rectangle is checked for its count and size only, as there are no pixels to feed.
    if (roi.empty())
        return;
    blender.feed(item(roi.tl(), cv::Mat(roi.size(), CV_32FC3, cv::Scalar::all(0.5)), fullMask(roi.size())));
    cv::Mat image, mask;
    blender.blend(image, mask);
    // The padding must not show in the output: a 100 x 50 request padded to 100 x 52 still returns
    // 100 x 50.
    QCOMPARE(image.size(), roi.size());
    QCOMPARE(cv::countNonZero(mask), roi.area());
}

void TestBlender::exposureStepBecomesSmoothAndKeepsDetail()
{
    // two views of one texture, the right one 0.3 brighter; the seam at column 200
    const cv::Size size(400, 120);
    const cv::Mat dark = detailedImage(size, 0.3f), bright = detailedImage(size, 0.6f);
    cv::Mat leftMask = cv::Mat::zeros(size, CV_8U), rightMask = cv::Mat::zeros(size, CV_8U);
    // Both images cover the whole canvas but their masks meet without overlap, so any gradual
    // change between them comes from the bands and not from the masks.
    leftMask.colRange(0, 200).setTo(255);
    rightMask.colRange(200, 400).setTo(255);
    const BlendResult result =
        blendItems(6, cv::Rect(0, 0, 400, 120), {item({0, 0}, dark, leftMask), item({0, 0}, bright, rightMask)});

    // the step is spread over many columns: no column-to-column jump of the local mean
    cv::Mat smooth;
    cv::GaussianBlur(result.image, smooth, cv::Size(0, 0), 3.0);
    double largestJump = 0.0;
    // The loop stays about 20 columns away from both ends. A hard step of 0.3 blurred with sigma 3
    // would still jump by about 0.3 / (3 * 2.507) = 0.04 at the seam, twice the limit below.
    for (int x = 20; x + 21 < size.width; ++x) {
        const double jump = std::abs(cv::mean(smooth.col(x + 1))[0] - cv::mean(smooth.col(x))[0]);
        largestJump = std::max(largestJump, jump);
    }
    QVERIFY2(largestJump < 0.02, qPrintable(QString::number(largestJump)));
    // Halfway between the levels 0.3 and 0.6 is 0.45, and the ten columns around the seam should
    // average close to it.
    const double middle = cv::mean(smooth.colRange(195, 205))[0];
    QVERIFY(middle > 0.4 && middle < 0.5);

    // the fine texture survives everywhere, also across the seam
    const cv::Mat detail = highPass(result.image), expected = highPass(dark);
    const cv::Rect inner(20, 20, 360, 80);
    QVERIFY2(cv::norm(detail(inner), expected(inner), cv::NORM_INF) < 0.02,
             qPrintable(QString::number(cv::norm(detail(inner), expected(inner), cv::NORM_INF))));
}

void TestBlender::zeroBandsAverageByMaskWeight()
{
    const cv::Size size(8, 4);
    const BlendResult result = blendItems(0, cv::Rect(0, 0, 8, 4),
                                          {item({0, 0}, cv::Mat(size, CV_32FC3, cv::Scalar::all(0.2)), fullMask(size)),
                                           item({4, 0}, cv::Mat(size, CV_32FC3, cv::Scalar::all(0.8)), fullMask(size, 1))});
    QCOMPARE(result.image.size(), size);
    QVERIFY(std::abs(result.image.at<cv::Vec3f>(0, 0)[0] - 0.2f) < 1e-5f);
    // weights 1 and 1/255
    const float expected = (0.2f + 0.8f / 255.0f) / (1.0f + 1.0f / 255.0f);
    // The second item starts at column 4, so column 6 mixes both: 0.20314 / 1.00392 is about
    // 0.2023.
    QVERIFY(std::abs(result.image.at<cv::Vec3f>(2, 6)[1] - expected) < 1e-5f);
    // a mask value of 1 alone still covers
    QCOMPARE(int(result.mask.at<uchar>(2, 6)), 255);
}

void TestBlender::singleImageIsReproduced_data()
{
    QTest::addColumn<cv::Rect>("roi");
    QTest::addColumn<cv::Rect>("placed");
    QTest::newRow("one tile") << cv::Rect(-30, 10, 700, 300) << cv::Rect(-20, 15, 650, 280);
    // wider than 4096: the window is added in tiles, whose borders must not show
    QTest::newRow("tiled canvas of 4300 x 4300") << cv::Rect(0, 0, 4300, 4300) << cv::Rect(3, 5, 4290, 4280);
}

void TestBlender::singleImageIsReproduced()
{
    QFETCH(cv::Rect, roi);
    QFETCH(cv::Rect, placed);
    // coarse structure from a small textured image, fine detail on top
    cv::Mat image;
    // Enlarging an image of an eighth of the size gives slow variation for the coarse bands; the
    // detail added next exercises the fine ones.
    cv::resize(TestSupport::texturedImage(placed.size() / 8, CV_32FC3, 3), image, placed.size(), 0, 0, cv::INTER_CUBIC);
    image += detailedImage(placed.size(), 0.0f);
    const BlendResult result = blendItems(8, roi, {item(placed.tl(), image, fullMask(placed.size()))});
    QCOMPARE(result.image.size(), roi.size());
    // Moves the placement into result coordinates: (-20, 15) less (-30, 10) is (10, 5).
    const cv::Rect inResult = placed - roi.tl();
    // The whole mask and the part inside the placement must both count the full area, which proves
    // that nothing outside is marked as covered.
    QCOMPARE(cv::countNonZero(result.mask), placed.area());
    QCOMPARE(cv::countNonZero(result.mask(inResult)), placed.area());
    // one image: every level is normalised by its own weight, so the collapse gives the
    // image back wherever the weights are well above the 1e-6 guard
    const cv::Rect interior(inResult.x + 20, inResult.y + 20, inResult.width - 40, inResult.height - 40);
    // The interior is shifted back by the placement's corner, so the comparison starts at pixel
    // (20, 20) of the source image.
    const double error = cv::norm(result.image(interior), image(interior - inResult.tl()), cv::NORM_INF);
    QVERIFY2(error < 1e-3, qPrintable(QString::number(error)));
    // everywhere covered it stays close to the image
    const double edgeError = cv::norm(result.image(inResult), image, cv::NORM_INF);
    QVERIFY2(edgeError < 0.02, qPrintable(QString::number(edgeError)));
    // The inverted mask selects the uncovered pixels, and these must be exactly zero.
    QCOMPARE(cv::norm(result.image, cv::NORM_INF, 255 - result.mask), 0.0);
}

void TestBlender::imagesOutsideAreClipped()
{
    const cv::Size size(60, 40);
    const cv::Mat image(size, CV_32FC3, cv::Scalar::all(0.5));
    // one image wholly outside, one reaching over the left border
    const BlendResult result = blendItems(3, cv::Rect(0, 0, 100, 50),
                                          {item({200, 0}, image, fullMask(size)), item({-30, 5}, image, fullMask(size))});
    // The second image spans columns -30 to 29, of which 0 to 29 remain, in rows 5 to 44. The
    // first one starts at column 200 and adds nothing.
    QCOMPARE(cv::countNonZero(result.mask), 30 * 40);
    QCOMPARE(cv::countNonZero(result.mask(cv::Rect(0, 5, 30, 40))), 30 * 40);
    QVERIFY(std::abs(result.image.at<cv::Vec3f>(20, 10)[2] - 0.5f) < 1e-4f);

    // When no image touches the canvas, blend() still has to deliver an image and a mask, both all
    // zero.
    const BlendResult nothing = blendItems(3, cv::Rect(0, 0, 100, 50), {item({200, 0}, image, fullMask(size))});
    QCOMPARE(cv::countNonZero(nothing.mask), 0);
    QCOMPARE(cv::norm(nothing.image, cv::NORM_INF), 0.0);
}

void TestBlender::blendTwiceAndLateFeedsChangeNothing()
{
    MultiBandBlender blender;
    blender.numBands = 3;
    blender.prepare(cv::Rect(0, 0, 64, 64));
    const PanoramaData data = item({0, 0}, cv::Mat(32, 32, CV_32FC3, cv::Scalar::all(0.5)), fullMask({32, 32}));
    blender.feed(data);
    cv::Mat image, mask;
    blender.blend(image, mask);
    // A deep copy is needed because the second blend() is given the same matrices as output.
    const cv::Mat firstImage = image.clone();
    blender.feed(data); // after blend: ignored
    blender.blend(image, mask);
    QCOMPARE(cv::norm(image, firstImage, cv::NORM_INF), 0.0);

    // Without prepare(), feed() and blend() must return quietly and leave the caller's image as it
    // was, here at 7.
    MultiBandBlender unprepared;
    unprepared.feed(data);
    cv::Mat untouched(2, 2, CV_32FC3, cv::Scalar::all(7));
    unprepared.blend(untouched, mask);
    QCOMPARE(untouched.at<cv::Vec3f>(0, 0)[0], 7.0f);
}

void TestBlender::concurrentFeedsMatchSerialFeeds()
{
    std::vector<PanoramaData> items;
    for (int k = 0; k < 8; ++k) {
        const cv::Size size(300, 200);
        // The corners are 150 columns apart and the images 300 wide, so each overlaps its
        // neighbour by half. The last one ends at 1010 + 300 = 1310, the right edge of the
        // rectangle below.
        items.push_back(item({k * 150 - 40, (k % 3) * 30}, TestSupport::texturedImage(size, CV_32FC3, unsigned(k + 1)),
                             fullMask(size)));
    }
    const cv::Rect roi(-40, 0, 1350, 260);
    const BlendResult serial = blendItems(5, roi, items);

    MultiBandBlender blender;
    blender.numBands = 5;
    blender.prepare(roi);
    std::vector<std::thread> workers;
    for (const PanoramaData &data : items)
        workers.emplace_back([&blender, data] { blender.feed(data); });
    for (std::thread &worker : workers)
        worker.join();
    cv::Mat image, mask;
    blender.blend(image, mask);
    // Threads may add their images in a different order, and float sums depend on order, hence a
    // tolerance here but none for the mask.
    QVERIFY(cv::norm(image, serial.image, cv::NORM_INF) < 1e-4);
    QCOMPARE(cv::norm(mask, serial.mask, cv::NORM_INF), 0.0);
}

void TestBlender::prepareFromItemsEnclosesThem()
{
    MultiBandBlender blender;
    // Zero bands keep padding out of the result, so paddedRoi() is the bare enclosing rectangle.
    blender.numBands = 0;
    PanoramaData maskOnly;
    maskOnly.corner = {50, 40};
    maskOnly.mask = fullMask({10, 20});
    blender.prepare({item({-10, 5}, cv::Mat(30, 20, CV_32FC3), fullMask({20, 30})), maskOnly});
    // The first item spans x -10 to 10 and y 5 to 35. The second has no image, so its mask gives
    // the size: x 50 to 60, y 40 to 60. Together that makes 70 x 55.
    QCOMPARE(blender.paddedRoi(), cv::Rect(-10, 5, 70, 55));
}

void TestBlender::copyBlenderCopiesMaskedPixels()
{
    Blender blender;
    blender.prepare(cv::Rect(10, 10, 20, 10));
    cv::Mat mask = fullMask({10, 10});
    mask.at<uchar>(5, 5) = 0;
    // reaches 5 columns beyond the right border: clipped
    blender.feed(item({25, 10}, cv::Mat(10, 10, CV_32FC3, cv::Scalar::all(0.25)), mask));
    cv::Mat image, coverage;
    blender.blend(image, coverage);
    QCOMPARE(image.size(), cv::Size(20, 10));
    QCOMPARE(cv::countNonZero(coverage), 5 * 10);
    // Only panorama columns 25 to 29 remain, which are result columns 15 to 19. Column 19
    // therefore holds the fed value and column 0 stays zero.
    QCOMPARE(image.at<cv::Vec3f>(0, 19)[0], 0.25f);
    QCOMPARE(image.at<cv::Vec3f>(0, 0)[0], 0.0f);
}

void TestBlender::layerChecksRaise()
{
    cv::Mat image(4, 4, CV_32FC3, cv::Scalar::all(1)), weight(4, 5, CV_32F, cv::Scalar(1));
    cv::Mat dst(4, 4, CV_32FC3), dstWeight(4, 4, CV_32F);
    try {
        addWeightedLayerToPyramid(image, weight, dst, dstWeight);
        QFAIL("no exception");
    } catch (const cv::Exception &error) {
        QCOMPARE(error.code, int(cv::Error::StsAssert));
        QVERIFY(error.err.find("image.size() == weight.size()") != std::string::npos);
        QCOMPARE(QString::fromStdString(error.file), QStringLiteral("processor/blender"));
    }

    cv::Mat laplace(4, 4, CV_32FC3, cv::Scalar::all(2.0));
    // The weights divide the level in place: 2.0 / 4.0 gives the 0.5 expected below.
    normalizeUsingWeightMap(cv::Mat(4, 4, CV_32F, cv::Scalar(4.0)), laplace);
    QVERIFY(std::abs(laplace.at<cv::Vec3f>(3, 3)[2] - 0.5f) < 1e-6f);
}

void TestBlender::layerChecksNameTheirCondition_data()
{
    QTest::addColumn<int>("narrowArgument");
    QTest::addColumn<QString>("failedCheck");
    QTest::newRow("weight") << 1 << QStringLiteral("image.size() == weight.size()");
    QTest::newRow("accumulated level") << 2 << QStringLiteral("image.size() == dst.size()");
    QTest::newRow("accumulated weight") << 3 << QStringLiteral("weight.size() == dst_weight.size()");
}

void TestBlender::layerChecksNameTheirCondition()
{
    QFETCH(int, narrowArgument);
    QFETCH(QString, failedCheck);
    // Makes the chosen argument 3 columns wide and leaves the others at 4. A narrow weight breaks
    // both the first and the third condition, so that row also pins down that the image is
    // compared with the weight first.
    const auto widthOf = [&](int argument) { return argument == narrowArgument ? 3 : 4; };
    const cv::Mat image(4, 4, CV_32FC3, cv::Scalar::all(1));
    const cv::Mat weight(4, widthOf(1), CV_32F, cv::Scalar(1));
    cv::Mat dst(4, widthOf(2), CV_32FC3, cv::Scalar::all(0)), dstWeight(4, widthOf(3), CV_32F, cv::Scalar(0));
    try {
        addWeightedLayerToPyramid(image, weight, dst, dstWeight);
        QFAIL("no exception");
    } catch (const cv::Exception &error) {
        QCOMPARE(error.code, int(cv::Error::StsAssert));
        QCOMPARE(QString::fromStdString(error.err), failedCheck);
        QCOMPARE(QString::fromStdString(error.func), QStringLiteral("addWeightedLayerToPyramid"));
        QCOMPARE(QString::fromStdString(error.file), QStringLiteral("processor/blender"));
    }
    // The sums must still be zero, so the checks have to run before any pixel is written. The
    // reshape to one channel is there because countNonZero() takes no multi-channel matrix.
    QCOMPARE(cv::countNonZero(dst.reshape(1)), 0);
    QCOMPARE(cv::countNonZero(dstWeight), 0);
}

void TestBlender::expandedLevelMatchesPyrUp_data()
{
    QTest::addColumn<cv::Size>("fineSize");
    QTest::newRow("even, several stripes") << cv::Size(50, 300);
    // pyrDown() rounds up, so 51 x 257 becomes 26 x 129, the same as for 52 x 258. The coarse
    // level alone cannot tell the fine size, which has to come from the target.
    QTest::newRow("odd rows and columns") << cv::Size(51, 257);
    QTest::newRow("one stripe") << cv::Size(8, 6);
    QTest::newRow("one row") << cv::Size(9, 1);
    QTest::newRow("stripe boundary at the last row") << cv::Size(7, 129);
}

void TestBlender::expandedLevelMatchesPyrUp()
{
    QFETCH(cv::Size, fineSize);
    const cv::Mat fine = TestSupport::texturedImage(fineSize, CV_32FC3, 9);
    cv::Mat coarse;
    cv::pyrDown(fine, coarse);
    cv::Mat up;
    cv::pyrUp(coarse, up, fine.size());
    for (bool subtract : {false, true}) {
        cv::Mat expected = subtract ? cv::Mat(fine - up) : cv::Mat(fine + up);
        // addExpandedLevel() changes its target in place, so each sign starts from a fresh copy of
        // the fine image.
        cv::Mat result = fine.clone();
        addExpandedLevel(coarse, result, subtract);
        QVERIFY2(cv::norm(result, expected, cv::NORM_INF) < 1e-6,
                 qPrintable(QString::number(cv::norm(result, expected, cv::NORM_INF))));
    }
}

// The main function made here starts no GUI application. The moc output is included after it
// because the Q_OBJECT class is declared in a .cpp and not in a header.
QTEST_GUILESS_MAIN(TestBlender)
#include "tst_blender.moc"
