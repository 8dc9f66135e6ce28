/*
 * Checks block-wise exposure compensation on views cut from one synthetic scene. Views of the same
 * scene are identical where they overlap, so after a known exposure has been applied to each, the
 * difference left in the overlap measures how well compensation worked. feed() solves gain maps
 * and changes the images in place, which is why tests copy images before feeding when they need
 * the originals. Other tests set maps directly and check how they are bounded, copied, scaled and
 * applied, without solving anything.
 */
#include "exposurecompensate.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

namespace {

// Exposure applied to one view: a gain per pixel and channel, from the view's own
// column (0 .. 1 across the view).
using Exposure = std::function<cv::Vec3f(float column)>;

cv::Mat sceneImage(cv::Size size)
{
    // The scaling below turns a sample of 1 into 0.65, and 0.65 x 1.35 = 0.8775 is still under
    // 0.9.
    cv::Mat scene = TestSupport::texturedImage(size, CV_32FC3, 7);
    // keep every sample below the saturation test's 0.9 even after a gain of 1.35
    scene.convertTo(scene, CV_32FC3, 0.6, 0.05);
    return scene;
}

// The area's top-left corner becomes the view's corner, so scene coordinates serve as panorama
// coordinates and two views line up without any offset.
PanoramaData viewOf(const cv::Mat &scene, const cv::Rect &area, const Exposure &exposure)
{
    PanoramaData view;
    view.corner = area.tl();
    // Cloned because the gains are written into these pixels; without the copy they would change
    // the scene from which the next view is cut.
    view.image = scene(area).clone();
    for (int y = 0; y < view.image.rows; ++y) {
        auto *row = view.image.ptr<cv::Vec3f>(y);
        for (int x = 0; x < view.image.cols; ++x) {
            // Runs from 0 in the first column to 1 in the last, so a view must be at least two
            // columns wide.
            const cv::Vec3f gain = exposure(float(x) / float(view.image.cols - 1));
            row[x] = row[x].mul(gain);
        }
    }
    view.mask = cv::Mat(view.image.size(), CV_8U, cv::Scalar(255));
    return view;
}

// Copies of the entries that own their pixels, so that a feed leaves the originals alone.
std::vector<PanoramaData> withOwnImages(const std::vector<PanoramaData> &entries)
{
    // Copying the vector copies Mat headers that still share their pixels. The loop gives the
    // images memory of their own, while the masks stay shared.
    std::vector<PanoramaData> copy = entries;
    for (PanoramaData &entry : copy)
        entry.image = entry.image.clone();
    return copy;
}

// Mean absolute difference of the two views over their overlap, relative to the mean level.
double overlapResidual(const PanoramaData &a, const PanoramaData &b)
{
    // The intersection is in panorama coordinates; subtracting a view's corner turns it into a
    // rectangle inside that view. The views must overlap, otherwise the level is 0 and the
    // quotient has no value.
    const cv::Rect overlap = cv::Rect(a.corner, a.image.size()) & cv::Rect(b.corner, b.image.size());
    const cv::Mat first = a.image(overlap - a.corner);
    const cv::Mat second = b.image(overlap - b.corner);
    cv::Mat difference;
    cv::absdiff(first, second, difference);
    const cv::Scalar meanDifference = cv::mean(difference);
    const cv::Scalar level = cv::mean(first + second);
    // The level is the mean of the sum of both views, so half of it is their average. For a scene
    // of 0.4 and a second view brightened by 1.3 to 0.52, the result is 0.12 / 0.46, about 0.26.
    return (meanDifference[0] + meanDifference[1] + meanDifference[2]) / (0.5 * (level[0] + level[1] + level[2]));
}

// Corrects the views in two stages, both in place: the channel compensator sees images whose
// brightness the gain compensator has already evened out. Swapping the stages would hand the whole
// brightness step to the one with the narrower gain bounds.
void compensate(std::vector<PanoramaData> &views, int blockSide = 64)
{
    GainExposureCompensator gain;
    ChannelExposureCompensator channels;
    gain.blockWidth = gain.blockHeight = blockSide;
    // Gives the second stage smaller blocks, so the two grids differ: a side of 64 becomes 320 / 7
    // = 45 in integer arithmetic.
    channels.blockWidth = channels.blockHeight = blockSide * 5 / 7;
    gain.gainMapBlurPasses = channels.gainMapBlurPasses = 1;
    gain.feed(views);
    channels.feed(views);
}

double maxAbsDifference(const cv::Mat &a, const cv::Mat &b)
{
    // The largest difference over all pixels and channels, so one wrong sample is enough to fail a
    // check.
    return cv::norm(a, b, cv::NORM_INF);
}

const Exposure unchanged = [](float) { return cv::Vec3f(1, 1, 1); };

// Returns the same gain for every block (or for all but the last `missing` blocks).
class FixedGainCompensator : public GainExposureCompensator
{
public:
    std::vector<cv::Mat> computeBlockGains(const std::vector<PanoramaData> &blocks,
                                           std::vector<float> *confidences) const override
    {
        // The sizes are unsigned, so subtracting more than there are blocks would wrap round to a
        // huge count; the comparison gives 0 instead.
        const size_t count = blocks.size() > size_t(missing) ? blocks.size() - size_t(missing) : 0;
        confidences->assign(count, 1.0f);
        std::vector<cv::Mat> gains;
        for (size_t k = 0; k < count; ++k)
            gains.push_back(cv::Mat(1, 1, CV_32F, cv::Scalar(gain)));
        return gains;
    }

    float gain = 2.0f;
    // Number of blocks at the end of the list that get no gain, which imitates a solver that
    // returns too few.
    int missing = 0;
};

} // namespace

class TestExposureCompensate : public QObject
{
    Q_OBJECT

private slots:
    void overlapsAgreeAfterCompensation_data();
    void overlapsAgreeAfterCompensation();
    void threeViewChainAgrees();
    void uniformSetIsLeftUnchanged();
    void unusableEntriesAreSkipped_data();
    void unusableEntriesAreSkipped();
    void eightBitEntriesAreCompensatedLikeFloat();
    void blockGridFollowsTheImageSize_data();
    void blockGridFollowsTheImageSize();
    void wrappedBlocksMeetTheRightEnd();
    void passesAndRecomputeControlFeed();
    void passGainsMultiplyWithinBounds();
    void setMatGainsSanitises_data();
    void setMatGainsSanitises();
    void getMatGainsReturnsCopies();
    void applyScalesTheMapAndKeepsItsBounds();
    void restoredMapsOfAnotherDepthAreNotApplied_data();
    void restoredMapsOfAnotherDepthAreNotApplied();
    void gainMapsStayWithinBounds();
};

void TestExposureCompensate::overlapsAgreeAfterCompensation_data()
{
    QTest::addColumn<Exposure>("leftExposure");
    QTest::addColumn<Exposure>("rightExposure");
    // Largest overlap residual allowed after compensation; the residual must also fall to less
    // than half of its starting value.
    QTest::addColumn<double>("tolerance");
    const Exposure step = [](float) { return cv::Vec3f(1.3f, 1.3f, 1.3f); };
    // brightest in the middle of a view, 30 % darker at its edges
    const Exposure vignetting = [](float u) {
        // At either edge u - 0.5 is 0.5 in size, so the gain is 1 - 1.2 x 0.25 = 0.7; in the
        // middle it is 1.
        const float g = 1.0f - 1.2f * (u - 0.5f) * (u - 0.5f);
        return cv::Vec3f(g, g, g);
    };
    QTest::newRow("global step") << unchanged << step << 0.02;
    // The lambda is wrapped because a row's value must have exactly the column's type; a bare
    // lambda has a type of its own.
    QTest::newRow("darker view") << unchanged << Exposure([](float) { return cv::Vec3f(0.75f, 0.75f, 0.75f); }) << 0.02;
    QTest::newRow("white balance per channel")
        << unchanged << Exposure([](float) { return cv::Vec3f(1.15f, 0.95f, 1.25f); }) << 0.02;
    // Gradients inside the overlap are followed only in part: a block's own gain counts
    // little against its neighbours' (confidence is a tenth of its overlap fraction).
    QTest::newRow("vignetting in both views") << vignetting << vignetting << 0.08;
    // The capture is by value, since the table keeps the function after this one has returned and
    // its local variables are gone.
    QTest::newRow("vignetting and a step") << vignetting << Exposure([vignetting](float u) { return 1.25f * vignetting(u); })
                                           << 0.08;
    QTest::newRow("vignetting in one view") << unchanged << vignetting << 0.05;
}

void TestExposureCompensate::overlapsAgreeAfterCompensation()
{
    QFETCH(Exposure, leftExposure);
    QFETCH(Exposure, rightExposure);
    QFETCH(double, tolerance);
    const cv::Mat scene = sceneImage({700, 300});
    // The views share scene columns 250 to 420. This is the right part of the first view and the
    // left part of the second, so with vignetting their gains run in opposite directions there.
    std::vector<PanoramaData> views = {viewOf(scene, {0, 0, 420, 300}, leftExposure),
                                       viewOf(scene, {250, 0, 450, 300}, rightExposure)};
    const double before = overlapResidual(views[0], views[1]);
    compensate(views);
    const double after = overlapResidual(views[0], views[1]);
    QVERIFY2(after < tolerance && after < 0.5 * before,
             qPrintable(QStringLiteral("before %1 after %2").arg(before).arg(after)));
}

// The outer views do not overlap: the first ends at column 360 and the last starts at 540. They
// can agree only through the middle view, which shares 90 columns with each of them.
void TestExposureCompensate::threeViewChainAgrees()
{
    const cv::Mat scene = sceneImage({900, 260});
    std::vector<PanoramaData> views = {
        viewOf(scene, {0, 0, 360, 260}, [](float) { return cv::Vec3f(0.8f, 0.8f, 0.8f); }),
        viewOf(scene, {270, 0, 360, 260}, unchanged),
        viewOf(scene, {540, 0, 360, 260}, [](float) { return cv::Vec3f(1.25f, 1.2f, 1.3f); })};
    const double before = overlapResidual(views[0], views[1]) + overlapResidual(views[1], views[2]);
    compensate(views);
    const double after = overlapResidual(views[0], views[1]) + overlapResidual(views[1], views[2]);
    // The limits apply to the sum of both overlaps, so one good overlap cannot make up for a
    // clearly bad one.
    QVERIFY2(after < 0.04 && after < 0.35 * before,
             qPrintable(QStringLiteral("before %1 after %2").arg(before).arg(after)));
}

void TestExposureCompensate::uniformSetIsLeftUnchanged()
{
    const cv::Mat scene = sceneImage({700, 300});
    std::vector<PanoramaData> views = {viewOf(scene, {0, 0, 420, 300}, unchanged),
                                       viewOf(scene, {250, 0, 450, 300}, unchanged)};
    // Deep copies, because compensate() writes into the views' own pixels.
    const cv::Mat first = views[0].image.clone(), second = views[1].image.clone();
    compensate(views);
    // The solved gains should be 1, and the small tolerance leaves room for rounding in the solver
    // and in the multiplication.
    QVERIFY(maxAbsDifference(views[0].image, first) < 1e-4);
    QVERIFY(maxAbsDifference(views[1].image, second) < 1e-4);
}

void TestExposureCompensate::unusableEntriesAreSkipped_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("flagged empty") << QStringLiteral("flag");
    QTest::newRow("empty mask") << QStringLiteral("no mask");
    QTest::newRow("mask of another size") << QStringLiteral("mask size");
    QTest::newRow("16-bit image") << QStringLiteral("16 bit");
}

void TestExposureCompensate::unusableEntriesAreSkipped()
{
    QFETCH(QString, fault);
    const cv::Mat scene = sceneImage({700, 300});
    // The third view overlaps both others and is much darker. If it took part in the solution, it
    // would pull on the gains of the usable pair.
    std::vector<PanoramaData> views = {viewOf(scene, {0, 0, 420, 300}, unchanged),
                                       viewOf(scene, {250, 0, 450, 300}, [](float) { return cv::Vec3f(1.3f, 1.3f, 1.3f); }),
                                       viewOf(scene, {100, 0, 450, 300}, [](float) { return cv::Vec3f(0.7f, 0.7f, 0.7f); })};
    // A reference, so the change made below reaches the list that is fed.
    PanoramaData &odd = views[2];
    if (fault == QLatin1String("flag"))
        odd.isEmpty = true;
    else if (fault == QLatin1String("no mask"))
        odd.mask = cv::Mat();
    else if (fault == QLatin1String("mask size"))
        odd.mask = cv::Mat(10, 10, CV_8U, cv::Scalar(255));
    else
        odd.image.convertTo(odd.image, CV_16UC3, 65535.0);
    const cv::Mat oddBefore = odd.image.clone();

    GainExposureCompensator gain;
    gain.blockWidth = gain.blockHeight = 64;
    gain.feed(views);
    // A skipped entry still takes a place in gainMaps, held by an empty map, so map k always
    // belongs to entry k.
    QCOMPARE(int(gain.gainMaps.size()), 3);
    QVERIFY(gain.gainMaps[2].empty());
    QVERIFY(!gain.gainMaps[0].empty());
    // With an empty map apply() leaves the image as it was, so a caller need not check for skipped
    // entries first.
    gain.apply(2, odd);
    QCOMPARE(maxAbsDifference(odd.image, oddBefore), 0.0);
    // the usable pair was still compensated
    QVERIFY(overlapResidual(views[0], views[1]) < 0.03);
}

void TestExposureCompensate::eightBitEntriesAreCompensatedLikeFloat()
{
    const cv::Mat scene = sceneImage({700, 300});
    std::vector<PanoramaData> floats = {viewOf(scene, {0, 0, 420, 300}, unchanged),
                                        viewOf(scene, {250, 0, 450, 300}, [](float) { return cv::Vec3f(1.3f, 1.3f, 1.3f); })};
    // Both lists share pixels at first. The loop gives each byte view a newly converted image and
    // does not write to the shared one.
    std::vector<PanoramaData> bytes = floats;
    for (PanoramaData &view : bytes) {
        cv::Mat converted;
        view.image.convertTo(converted, CV_8UC3, 255.0);
        view.image = converted;
    }
    // The float views are rebuilt from the rounded bytes, so both compensators start from the same
    // samples and a difference can come only from the way they work.
    for (size_t k = 0; k < floats.size(); ++k)
        bytes[k].image.convertTo(floats[k].image, CV_32FC3, 1.0 / 255.0);

    GainExposureCompensator floatGain, byteGain;
    floatGain.blockWidth = floatGain.blockHeight = byteGain.blockWidth = byteGain.blockHeight = 64;
    floatGain.feed(floats);
    byteGain.feed(bytes);
    // The images are changed in place but keep their 8-bit type.
    QCOMPARE(bytes[0].image.type(), CV_8UC3);
    for (size_t k = 0; k < floats.size(); ++k) {
        QVERIFY(!byteGain.gainMaps[k].empty());
        QVERIFY(maxAbsDifference(byteGain.gainMaps[k], floatGain.gainMaps[k]) < 0.02);
        cv::Mat compensated;
        bytes[k].image.convertTo(compensated, CV_32FC3, 1.0 / 255.0);
        // Wider than the tolerance for the maps, because the byte result is also rounded to steps
        // of 1/255, about 0.004.
        QVERIFY(maxAbsDifference(compensated, floats[k].image) < 0.03);
    }
}

void TestExposureCompensate::blockGridFollowsTheImageSize_data()
{
    QTest::addColumn<cv::Size>("imageSize");
    QTest::addColumn<int>("blockSide");
    QTest::addColumn<cv::Size>("grid");
    // Sizes are given as width x height. Blocks of 64 would need two columns for 100 pixels and
    // one row for 60, and both are raised to 3.
    QTest::newRow("at least 3 blocks per axis") << cv::Size(100, 60) << 64 << cv::Size(3, 3);
    // The minimum of 3 cannot exceed the number of pixels, so a width of 2 gives two columns; the
    // height gives 60 / 4 = 15 rows.
    QTest::newRow("2 pixels wide: 2 columns of 1") << cv::Size(2, 60) << 4 << cv::Size(2, 15);
    // Three columns of 4 / 3 pixels, rounded up to 2, use up the width after two of them. The
    // third is empty but must still have its place in the map.
    QTest::newRow("4 pixels wide: columns of 2, 2 and 0") << cv::Size(4, 60) << 2 << cv::Size(3, 30);
    // A remainder counts as a block of its own: 250 / 100 gives 3 rows, not 2.
    QTest::newRow("1000 pixels, blocks of 100") << cv::Size(1000, 250) << 100 << cv::Size(10, 3);
    QTest::newRow("non-positive block size counts as 1") << cv::Size(5, 5) << 0 << cv::Size(5, 5);
}

void TestExposureCompensate::blockGridFollowsTheImageSize()
{
    QFETCH(cv::Size, imageSize);
    QFETCH(int, blockSide);
    QFETCH(cv::Size, grid);
    PanoramaData entry;
    entry.image = cv::Mat(imageSize, CV_32FC3, cv::Scalar::all(0.5));
    entry.mask = cv::Mat(imageSize, CV_8U, cv::Scalar(255));
    std::vector<PanoramaData> entries = {entry};
    GainExposureCompensator gain;
    gain.blockWidth = gain.blockHeight = blockSide;
    gain.feedPasses = 1;
    gain.feed(entries);
    QCOMPARE(gain.gainMaps[0].size(), grid);
    // A single view has nothing to be matched with, so its gains are exactly 1 and can be compared
    // without a tolerance.
    QCOMPARE(cv::countNonZero(gain.gainMaps[0] != 1.0f), 0);
}

void TestExposureCompensate::wrappedBlocksMeetTheRightEnd()
{
    // A 360-degree panorama of period 1000 spans -500 .. 500; panorama column p shows scene
    // column p + 500. The right view covers 200 .. 500; the left view starts at -600, so
    // its first 100 columns show panorama 400 .. 500 again and overlap the right view
    // only through the wrap.
    const cv::Mat scene = sceneImage({1000, 200});
    std::vector<PanoramaData> views(2);
    // Joins scene columns 900 to 1000 and 0 to 200 into one view of 300 columns, covering panorama
    // -600 to -300.
    cv::hconcat(scene(cv::Rect(900, 0, 100, 200)), scene(cv::Rect(0, 0, 200, 200)), views[0].image);
    views[0].corner = {-600, 0};
    // Writes the brightened copy into the view's own image and leaves the scene as it is.
    scene(cv::Rect(700, 0, 300, 200)).convertTo(views[1].image, CV_32FC3, 1.3);
    views[1].corner = {200, 0};
    for (PanoramaData &view : views)
        view.mask = cv::Mat(view.image.size(), CV_8U, cv::Scalar(255));

    for (int wrap : {0, 1000}) {
        // feed() changes the images, so both rounds need fresh copies of the same input.
        std::vector<PanoramaData> entries = withOwnImages(views);
        GainExposureCompensator gain;
        gain.blockWidth = gain.blockHeight = 50;
        gain.wrapWidth = wrap;
        gain.feed(entries);
        // The first map column covers panorama -600 to -550, which is 400 to 450 one period
        // further on. The last column of the right map covers 450 to 500. Both lie in the wrapped
        // overlap.
        const double leftGain = cv::mean(gain.gainMaps[0].col(0))[0];
        const double rightGain = cv::mean(gain.gainMaps[1].col(gain.gainMaps[1].cols - 1))[0];
        if (wrap == 0) {
            // Without the wrap the views do not touch, so the gains stay exactly 1.
            QVERIFY2(leftGain == 1.0 && rightGain == 1.0, qPrintable(QString::number(leftGain)));
        } else {
            // The right view is 1.3 times as bright, so the left end is raised and the right end
            // lowered, and the two meet in between.
            QVERIFY2(leftGain > 1.05, qPrintable(QString::number(leftGain)));
            QVERIFY2(rightGain < 0.95, qPrintable(QString::number(rightGain)));
        }
    }
}

void TestExposureCompensate::passesAndRecomputeControlFeed()
{
    const cv::Mat scene = sceneImage({700, 300});
    const std::vector<PanoramaData> original = {viewOf(scene, {0, 0, 420, 300}, unchanged),
                                                viewOf(scene, {250, 0, 450, 300}, [](float) { return cv::Vec3f(1.3f, 1.3f, 1.3f); })};

    GainExposureCompensator gain;
    gain.blockWidth = gain.blockHeight = 64;
    // With no passes feed() returns without solving or applying anything, so the same views can be
    // fed again below.
    gain.feedPasses = 0;
    std::vector<PanoramaData> views = withOwnImages(original);
    gain.feed(views);
    QVERIFY(gain.gainMaps.empty());
    QCOMPARE(maxAbsDifference(views[1].image, original[1].image), 0.0);

    gain.feedPasses = 3;
    gain.feed(views);
    QCOMPARE(int(gain.gainMaps.size()), 2);
    const cv::Mat solved = gain.gainMaps[1].clone();

    gain.recomputeGains = false;
    std::vector<PanoramaData> again = withOwnImages(original);
    gain.feed(again);
    // With recomputeGains off and the same number of entries, feed() leaves both maps and images
    // alone; it does not apply the stored maps. A caller who wants them applied has to call
    // apply().
    QCOMPARE(maxAbsDifference(again[1].image, original[1].image), 0.0);
    QCOMPARE(maxAbsDifference(gain.gainMaps[1], solved), 0.0);

    // another entry count recomputes even without recomputeGains
    std::vector<PanoramaData> three = withOwnImages(original);
    // A default entry has no image. It raises the count and takes a place in gainMaps all the
    // same.
    three.push_back(PanoramaData());
    gain.feed(three);
    QCOMPARE(int(gain.gainMaps.size()), 3);

    std::vector<PanoramaData> none;
    // Feeding an empty list keeps the maps from the call before, so it cannot be used to clear
    // them.
    gain.feed(none);
    QCOMPARE(int(gain.gainMaps.size()), 3);
}

void TestExposureCompensate::passGainsMultiplyWithinBounds()
{
    // dark images, so that no pass's gain of 2 clips a block
    const auto darkEntries = [] {
        std::vector<PanoramaData> entries(2);
        for (PanoramaData &entry : entries) {
            // The three gains of 2 take 0.05 to 0.1, 0.2 and 0.4, all far from white.
            entry.image = cv::Mat(30, 30, CV_32FC3, cv::Scalar::all(0.05));
            entry.mask = cv::Mat(30, 30, CV_8U, cv::Scalar(255));
        }
        return entries;
    };
    FixedGainCompensator compensator;
    // Images of 30 x 30 give a grid of 3 x 3 blocks, so the two entries have 18 blocks together.
    compensator.blockWidth = compensator.blockHeight = 10;
    std::vector<PanoramaData> entries = darkEntries();
    compensator.feed(entries);
    // three passes of 2: the product 8 is bounded to 5; each pass applied its own 2
    QCOMPARE(compensator.gainMaps[0].at<float>(1, 1), 5.0f);
    // The image holds 0.05 x 2 x 2 x 2 = 0.4 and not 0.05 x 5 = 0.25. The bound applies to the
    // stored product, so applying the stored map to a fresh image would give another result than
    // the feed did.
    QVERIFY(std::abs(entries[1].image.at<cv::Vec3f>(15, 15)[0] - 0.4f) < 1e-6f);

    // fewer gains than blocks: the entries the gains do not reach get neutral maps
    compensator.missing = 1;
    entries = darkEntries();
    compensator.feed(entries);
    // This is the last block of entry 0. With 17 gains for 18 blocks, all nine blocks of this
    // entry are still covered.
    QCOMPARE(compensator.gainMaps[0].at<float>(2, 2), 5.0f);
    // Only its last block lacks a gain, yet the whole map of entry 1 is neutral: an entry is
    // corrected completely or not at all.
    QCOMPARE(cv::countNonZero(compensator.gainMaps[1] != 1.0f), 0);
    QCOMPARE(entries[1].image.at<cv::Vec3f>(15, 15)[0], 0.05f);
}

// Two rules apply. A value that cannot be a gain (zero, negative, NaN or infinite) becomes 1,
// while a usable one outside the bounds is moved to the nearest bound.
void TestExposureCompensate::setMatGainsSanitises_data()
{
    QTest::addColumn<bool>("channels");
    QTest::addColumn<float>("stored");
    QTest::addColumn<float>("expected");
    const float nan = std::nanf("");
    QTest::newRow("gain zero") << false << 0.0f << 1.0f;
    QTest::newRow("gain NaN") << false << nan << 1.0f;
    QTest::newRow("gain infinite") << false << INFINITY << 1.0f;
    QTest::newRow("gain above bound") << false << 9.0f << 5.0f;
    QTest::newRow("gain below bound") << false << 0.1f << 0.2f;
    QTest::newRow("gain kept") << false << 1.7f << 1.7f;
    QTest::newRow("channel negative") << true << -2.0f << 1.0f;
    QTest::newRow("channel above bound") << true << 2.0f << 1.5f;
    // The bounds are reciprocal: 2/3 is 1 / 1.5 here, as 0.2 is 1 / 5 for the plain gain. A
    // correction and its inverse are therefore both allowed.
    QTest::newRow("channel below bound") << true << 0.5f << 2.0f / 3.0f;
    QTest::newRow("channel kept") << true << 1.2f << 1.2f;
}

void TestExposureCompensate::setMatGainsSanitises()
{
    QFETCH(bool, channels);
    QFETCH(float, stored);
    QFETCH(float, expected);
    GainExposureCompensator gain;
    ChannelExposureCompensator channel;
    // The cast gives both branches a common base type; without it the conditional has two
    // unrelated classes and does not compile.
    BlockExposureCompensator &compensator = channels ? static_cast<BlockExposureCompensator &>(channel) : gain;
    const cv::Mat map(2, 2, channels ? CV_32FC3 : CV_32F, cv::Scalar::all(stored));
    compensator.setMatGains({map});
    QCOMPARE(int(compensator.gainMaps.size()), 1);
    const cv::Mat &kept = compensator.gainMaps[0];
    QCOMPARE(kept.type(), map.type());
    // Looks at the pixel in row 1, column 1: the index skips the channels of the first pixel in
    // that row. A pass that cleaned just the first row or pixel would fail.
    for (int k = 0; k < kept.channels(); ++k)
        QCOMPARE(kept.ptr<float>(1)[kept.channels() + k], expected);
}

void TestExposureCompensate::getMatGainsReturnsCopies()
{
    GainExposureCompensator gain;
    gain.setMatGains({cv::Mat(2, 2, CV_32F, cv::Scalar(2.0f))});
    // Starts longer than the stored list, to show that the output is cut to the number of maps and
    // not merely overwritten.
    std::vector<cv::Mat> out = {cv::Mat(), cv::Mat()};
    gain.getMatGains(out);
    QCOMPARE(int(out.size()), 1);
    // Writes through the returned map; if it shared memory with the stored one, the value checked
    // next would become 4.
    out[0].setTo(4.0f);
    QCOMPARE(gain.gainMaps[0].at<float>(0, 0), 2.0f);
}

void TestExposureCompensate::restoredMapsOfAnotherDepthAreNotApplied_data()
{
    QTest::addColumn<int>("type");
    // A separate column because a map can pass through a blur as well as a resize, and both have
    // to cope with these depths.
    QTest::addColumn<int>("blurPasses");
    QTest::newRow("signed bytes, scaled") << CV_8SC3 << 0;
    QTest::newRow("half floats, scaled") << CV_16FC3 << 0;
    QTest::newRow("integers, scaled and blurred") << CV_32SC3 << 1;
    QTest::newRow("doubles, scaled and blurred") << CV_64FC3 << 1;
}

void TestExposureCompensate::restoredMapsOfAnotherDepthAreNotApplied()
{
    QFETCH(int, type);
    QFETCH(int, blurPasses);
    ChannelExposureCompensator channel;
    channel.gainMapBlurPasses = blurPasses;
    // The value 2 is not a neutral gain, so a map that was applied after all would change the 0.4
    // in the image.
    channel.setMatGains({cv::Mat(2, 2, type, cv::Scalar::all(2))});
    PanoramaData entry;
    entry.image = cv::Mat(4, 40, CV_32FC3, cv::Scalar::all(0.4));
    entry.mask = cv::Mat(4, 40, CV_8U, cv::Scalar(255));
    // An exception from OpenCV about an unsupported depth is caught here and reported as a failure
    // with its own message.
    try {
        channel.apply(0, entry);
    } catch (const cv::Exception &error) {
        QFAIL(error.what());
    }
    QCOMPARE(cv::norm(entry.image, cv::Mat(4, 40, CV_32FC3, cv::Scalar::all(0.4)), cv::NORM_INF), 0.0);
}

void TestExposureCompensate::applyScalesTheMapAndKeepsItsBounds()
{
    GainExposureCompensator gain;
    // left column 1, right column 2: after scaling to the image the gain rises smoothly
    gain.setMatGains({(cv::Mat_<float>(1, 2) << 1.0f, 2.0f)});

    PanoramaData floatEntry;
    floatEntry.image = cv::Mat(4, 40, CV_32FC3, cv::Scalar::all(0.8));
    floatEntry.mask = cv::Mat(4, 40, CV_8U, cv::Scalar(0)); // pixels outside the mask are scaled too
    gain.apply(0, floatEntry);
    const cv::Vec3f left = floatEntry.image.at<cv::Vec3f>(0, 0), right = floatEntry.image.at<cv::Vec3f>(0, 39);
    QVERIFY(std::abs(left[0] - 0.8f) < 1e-5f);
    // 0.8 x 2 = 1.6, so values above 1 are kept for later steps.
    QVERIFY(std::abs(right[2] - 1.6f) < 1e-5f); // floats are not clamped
    const float middle = floatEntry.image.at<cv::Vec3f>(0, 20)[1];
    // Without smooth scaling this pixel would be 0.8 or 1.6, from one map column or the other, and
    // both lie outside these limits.
    QVERIFY(middle > 0.9f && middle < 1.5f);

    PanoramaData byteEntry;
    // No mask is set, as apply() works without one.
    byteEntry.image = cv::Mat(4, 40, CV_8UC3, cv::Scalar::all(200));
    gain.apply(0, byteEntry);
    // 200 x 2 = 400 is cut to 255, while the left end with gain 1 keeps its 200.
    QCOMPARE(byteEntry.image.at<cv::Vec3b>(0, 39), cv::Vec3b(255, 255, 255));
    QCOMPARE(byteEntry.image.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 200, 200));

    PanoramaData untouched;
    untouched.image = cv::Mat(4, 40, CV_32FC3, cv::Scalar::all(0.5));
    // There is one map, so index 1 lies past the end and -1 before the start; both calls must
    // leave the image unchanged.
    gain.apply(1, untouched);
    gain.apply(-1, untouched);
    QCOMPARE(untouched.image.at<cv::Vec3f>(0, 39), cv::Vec3f(0.5f, 0.5f, 0.5f));

    ChannelExposureCompensator channel;
    // A map of one block scales to a constant, so each channel is simply multiplied: 0.5 x 1.5 =
    // 0.75, 0.5 x 1.0 = 0.5 and 0.5 x 0.8 = 0.4.
    channel.setMatGains({cv::Mat(1, 1, CV_32FC3, cv::Scalar(1.5, 1.0, 0.8))});
    PanoramaData colour;
    colour.image = cv::Mat(3, 3, CV_32FC3, cv::Scalar::all(0.5));
    channel.apply(0, colour);
    const cv::Vec3f balanced = colour.image.at<cv::Vec3f>(1, 1);
    QVERIFY(std::abs(balanced[0] - 0.75f) < 1e-6f && balanced[1] == 0.5f && std::abs(balanced[2] - 0.4f) < 1e-6f);
}

void TestExposureCompensate::gainMapsStayWithinBounds()
{
    // an extreme step: the solved gains must respect the compensators' bounds
    const cv::Mat scene = sceneImage({700, 300});
    // In the first and third channels the views differ by 1.3 / 0.15, about 8.7 times, and in the
    // second by about 2.7. This asks for strong brightness gains and strong colour gains at once.
    std::vector<PanoramaData> views = {viewOf(scene, {0, 0, 420, 300}, [](float) { return cv::Vec3f(0.15f, 0.15f, 0.15f); }),
                                       viewOf(scene, {250, 0, 450, 300}, [](float) { return cv::Vec3f(1.3f, 0.4f, 1.3f); })};
    GainExposureCompensator gain;
    ChannelExposureCompensator channel;
    gain.blockWidth = gain.blockHeight = 64;
    channel.blockWidth = channel.blockHeight = 45;
    gain.feed(views);
    // Sees the images as the gain compensator left them, so its gains have to deal with the colour
    // difference that remains.
    channel.feed(views);
    for (const cv::Mat &map : gain.gainMaps) {
        double low = 0, high = 0;
        cv::minMaxLoc(map, &low, &high);
        QVERIFY(low >= 0.2 - 1e-6 && high <= 5.0 + 1e-6);
    }
    for (const cv::Mat &map : channel.gainMaps) {
        double low = 0, high = 0;
        // minMaxLoc needs a single channel, so the three channels are laid side by side first. The
        // small slack covers 2/3, which a float cannot hold exactly.
        cv::minMaxLoc(map.reshape(1), &low, &high);
        QVERIFY(low >= 2.0 / 3.0 - 1e-6 && high <= 1.5 + 1e-6);
    }
}

QTEST_GUILESS_MAIN(TestExposureCompensate)
#include "tst_exposurecompensate.moc"
