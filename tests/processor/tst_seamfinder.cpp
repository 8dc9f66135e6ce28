/*
 * Checks how a seam finder shares out overlapping panorama images by clearing parts of their
 * masks. Layouts of views become PanoramaData entries, two per view, cut from one textured scene;
 * find rewrites the masks in place, and the tests compare pixel counts and ownership afterwards.
 * Other tests drive the steps beneath find directly: the ordering and batching of pairs, and a
 * DpSeamPairProcessor, where placeMasks comes first, then labelComponents, then the step under
 * test. Values in the label image are one higher than the component indices that the processor's
 * methods take.
 */
#include "seamfinder.h"
#include "seamfinder_p.h"
#include "testsupport.h"

#include <QTest>

#include <opencv2/imgproc.hpp>

#include <vector>

using seam_finder_detail::EntryPair;

namespace {

enum class MaskShape { Full, Ellipse, HorizontalGap };

// One rectangular view of the scene, given as its place in the panorama and the part of that
// rectangle its mask covers.
struct View
{
    cv::Rect rect; ///< in panorama pixels; for a wrapping layout it may run past wrapWidth / 2
    MaskShape shape = MaskShape::Full;
};

/// Views of one textured scene; with wrapWidth > 0 the scene is periodic in x and a view that
/// crosses x = wrapWidth / 2 is handed over as two parts, as the pipeline does.
struct Layout
{
    std::vector<View> views;
    // Zero means the layout does not wrap; otherwise the panorama runs from -wrapWidth / 2 up to,
    // but not including, wrapWidth / 2.
    int wrapWidth = 0;
};

// Starts from a full mask and takes pixels away, so Full needs no branch of its own.
cv::Mat maskOf(cv::Size size, MaskShape shape)
{
    cv::Mat mask(size, CV_8U, cv::Scalar(255));
    if (shape == MaskShape::Ellipse) {
        mask.setTo(0);
        // The ellipse is turned by 20 degrees, so its border runs slanted and curved, and the
        // corners of the view's rectangle stay uncovered.
        cv::ellipse(mask, cv::Point(size.width / 2, size.height / 2), cv::Size(size.width / 2 - 1, size.height / 2 - 1),
                    20, 0, 360, cv::Scalar(255), cv::FILLED);
    } else if (shape == MaskShape::HorizontalGap) {
        // Clears the middle fifth: with 100 rows, rows 40 to 59 become 0. An overlap crossing
        // these rows falls into an upper and a lower part.
        mask.rowRange(size.height * 2 / 5, size.height * 3 / 5).setTo(0);
    }
    return mask;
}

/// The scene seen through rect: column x of the panorama is column x mod period of the scene.
cv::Mat cropScene(const cv::Mat &scene, cv::Point sceneOrigin, cv::Rect rect, int period)
{
    cv::Mat crop(rect.size(), scene.type());
    for (int x = 0; x < rect.width; ++x) {
        // The scene's own column 0 lies at sceneOrigin.x. With origin -150 and period 300,
        // panorama column 179 gives 329, which wraps to scene column 29.
        int column = rect.x + x - sceneOrigin.x;
        // The remainder of a negative number is negative in C++, so the period is added before the
        // second remainder to bring the column into 0 to period - 1.
        if (period > 0)
            column = ((column % period) + period) % period;
        // Only columns wrap, so the rows of rect must lie inside the scene, and without a period
        // its columns must too. The target column already has the right size and type, so copyTo
        // writes into crop instead of allocating.
        scene.col(column).rowRange(rect.y - sceneOrigin.y, rect.y - sceneOrigin.y + rect.height).copyTo(crop.col(x));
    }
    return crop;
}

// Smallest rectangle holding all views. There must be at least one view, because the first one
// starts the union.
cv::Rect boundingRect(const std::vector<View> &views)
{
    cv::Rect box = views.front().rect;
    for (const View &view : views)
        box |= view.rect;
    return box;
}

// Builds two entries per view, so view i is at index 2 * i and the entry after it holds the
// wrapped part or nothing. The tests use this numbering to find a view's entry again.
std::vector<PanoramaData> entriesOf(const Layout &layout, unsigned seed = 7)
{
    const cv::Rect box = boundingRect(layout.views);
    // A wrapping scene covers exactly one period and starts at the panorama's left end, whatever
    // columns the views use. Otherwise the scene is just the box around the views.
    const cv::Point origin = layout.wrapWidth > 0 ? cv::Point(-layout.wrapWidth / 2, box.y) : box.tl();
    const cv::Size sceneSize = layout.wrapWidth > 0 ? cv::Size(layout.wrapWidth, box.height) : box.size();
    const cv::Mat scene = TestSupport::texturedImage(sceneSize, CV_32FC3, seed);
    // The generator is seeded afresh on each call, so two calls with the same layout and seed add
    // the same noise.
    cv::RNG rng(seed);

    std::vector<PanoramaData> entries;
    for (const View &view : layout.views) {
        PanoramaData whole;
        whole.corner = view.rect.tl();
        whole.image = cropScene(scene, origin, view.rect, layout.wrapWidth);
        cv::Mat noise(whole.image.size(), CV_32FC3);
        // A standard deviation of 0.01 makes overlapping views differ slightly, so their colour
        // differences are not all zero.
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.01);
        whole.image += noise; // each view sees the scene with its own noise
        whole.mask = maskOf(view.rect.size(), view.shape);
        const int wrapAt = layout.wrapWidth / 2;
        // Both comparisons are strict, so a view that ends exactly at the wrap column stays whole.
        if (layout.wrapWidth > 0 && view.rect.x < wrapAt && view.rect.br().x > wrapAt) {
            // For a view at x = 50 of width 130 and a wrap at 150, split is 100: the left part
            // keeps 100 columns at x = 50, the right part gets the other 30.
            const int split = wrapAt - view.rect.x;
            // Copying the matrices copies only their headers, and colRange makes views. Both parts
            // therefore share the buffers of the whole image and mask, and their rows are not
            // contiguous in memory.
            PanoramaData left = whole;
            left.image = whole.image.colRange(0, split);
            left.mask = whole.mask.colRange(0, split);
            PanoramaData right = whole;
            // What lies past the right end of the panorama reappears at its left end.
            right.corner = cv::Point(-wrapAt, view.rect.y);
            right.image = whole.image.colRange(split, view.rect.width);
            right.mask = whole.mask.colRange(split, view.rect.width);
            entries.push_back(left);
            entries.push_back(right);
        } else {
            entries.push_back(whole);
            // An empty entry fills the second place, so the index of a view stays twice its
            // number.
            entries.emplace_back();
        }
    }
    return entries;
}

/// Number of entries covering each pixel of the rectangle.
cv::Mat coverageCount(const std::vector<PanoramaData> &entries, cv::Rect area)
{
    // Adds up one 0-or-1 image per mask. A result of 0 means uncovered, 1 means one owner, and
    // more means that several entries still keep the pixel.
    cv::Mat count = cv::Mat::zeros(area.size(), CV_32S);
    for (const PanoramaData &entry : entries) {
        if (entry.mask.empty())
            continue;
        cv::Mat covered;
        cv::compare(entry.mask, 0, covered, cv::CMP_GT);
        // The comparison yields 0 or 255; scaling turns this into 0 or 1, so that the sum counts
        // entries.
        covered.convertTo(covered, CV_32S, 1.0 / 255.0);
        // The target is a view into count, so adding to it changes count itself. The area must
        // contain the whole entry, or taking this view fails.
        cv::Mat target = count(cv::Rect(entry.corner - area.tl(), entry.mask.size()));
        target += covered;
    }
    return count;
}

// Union of the mask rectangles. Entries without a mask are passed over, so their corner cannot
// stretch the area; with no mask at all the result is an empty rectangle.
cv::Rect entriesArea(const std::vector<PanoramaData> &entries)
{
    cv::Rect area;
    for (const PanoramaData &entry : entries) {
        if (!entry.mask.empty())
            area = area.empty() ? cv::Rect(entry.corner, entry.mask.size()) : area | cv::Rect(entry.corner, entry.mask.size());
    }
    return area;
}

// Takes deep copies, because find writes into the mask buffers and a plain matrix copy would
// change along with them. Empty masks stay in the list, so indices match those of the entries.
std::vector<cv::Mat> cloneMasks(const std::vector<PanoramaData> &entries)
{
    std::vector<cv::Mat> masks;
    for (const PanoramaData &entry : entries)
        masks.push_back(entry.mask.clone());
    return masks;
}

// Makes a fully covered textured entry of the wanted type. The texture is made as three float
// channels and then converted, so every type starts from the same picture for a given seed.
PanoramaData entry(cv::Point corner, cv::Size size, int type = CV_32FC3, unsigned seed = 3)
{
    PanoramaData data;
    data.corner = corner;
    cv::Mat image = TestSupport::texturedImage(size, CV_32FC3, seed);
    // The factor 255 spreads float values from 0 to 1 over the 8-bit range. A depth other than
    // 8-bit leaves the image in float.
    if (CV_MAT_DEPTH(type) == CV_8U)
        image.convertTo(image, CV_8UC3, 255.0);
    if (CV_MAT_CN(type) != 3) {
        std::vector<cv::Mat> channels;
        cv::split(image, channels);
        // Shrinking to two channels drops the third; growing to four repeats the first as the
        // extra one.
        channels.resize(CV_MAT_CN(type), channels.front());
        cv::merge(channels, image);
    }
    data.image = image;
    data.mask = cv::Mat(size, CV_8U, cv::Scalar(255));
    return data;
}

// Rows shared by two tests: each of the six layouts is run in both cost modes, which makes twelve
// rows.
void addLayoutRows()
{
    QTest::addColumn<Layout>("layout");
    QTest::addColumn<int>("costMode");

    // In the wrapping layout the last view spans columns 50 to 179 with the wrap at 150, so its
    // right part lands on columns -150 to -121 and overlaps the first view there.
    const std::vector<std::pair<const char *, Layout>> layouts = {
        {"two side by side", {{{{0, 0, 120, 100}}, {{70, 0, 120, 100}}}}},
        {"diagonal offset", {{{{0, 0, 120, 100}}, {{70, 10, 120, 100}}}}},
        {"three-way overlap", {{{{0, 0, 100, 100}}, {{60, 0, 100, 100}}, {{30, 50, 100, 100}}}}},
        {"overlap split by a gap", {{{{0, 0, 120, 100}}, {{60, 5, 120, 100}, MaskShape::HorizontalGap}}}},
        {"elliptic masks", {{{{0, 0, 130, 110}, MaskShape::Ellipse}, {{80, 20, 130, 110}, MaskShape::Ellipse},
                             {{40, 70, 130, 110}, MaskShape::Ellipse}}}},
        {"full 360-degree wrap", {{{{-150, 0, 130, 80}}, {{-50, 5, 130, 80}}, {{50, 0, 130, 80}}}, 300}},
    };
    for (const auto &[name, layout] : layouts) {
        for (const int mode : {int(DpSeamFinder::COST_COLOR), int(DpSeamFinder::COST_COLOR_GRADIENT)}) {
            const QByteArray row = QByteArray(name) + (mode == DpSeamFinder::COST_COLOR ? ", colour" : ", gradient");
            QTest::newRow(row.constData()) << layout << mode;
        }
    }
}

/// Where both images of a pair keep pixels side by side, the pair of neighbours straddles the seam.
bool seamTouches(const cv::Mat &owner, const cv::Mat &region)
{
    for (int y = 0; y < owner.rows; ++y) {
        for (int x = 0; x < owner.cols; ++x) {
            const int here = owner.at<int>(y, x);
            // Looking only right and down visits each pair of direct neighbours once.
            const cv::Point next[] = {{x + 1, y}, {x, y + 1}};
            for (const cv::Point &n : next) {
                if (n.x >= owner.cols || n.y >= owner.rows)
                    continue;
                // Owner 0 means that nobody keeps the pixel, so a border against uncovered ground
                // does not count as a seam. It is enough that one pixel of the pair lies in the
                // region.
                const int there = owner.at<int>(n);
                if (here > 0 && there > 0 && here != there && (region.at<uchar>(y, x) || region.at<uchar>(n)))
                    return true;
            }
        }
    }
    return false;
}

} // namespace

// Lets the test data tables store these types. The macro specialises a Qt template, so it has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Layout)
Q_DECLARE_METATYPE(cv::Rect)

class TestSeamFinder : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the function with the _data suffix first and then runs the test of the same
    // name once for each row it added.
    void partitionsTheOverlaps_data() { addLayoutRows(); }
    void partitionsTheOverlaps();
    void sameResultForAnyThreadCount_data() { addLayoutRows(); }
    void sameResultForAnyThreadCount();
    void seamAvoidsAMovingObject_data();
    void seamAvoidsAMovingObject();
    void settlesSimpleOverlapsWithoutSeam_data();
    void settlesSimpleOverlapsWithoutSeam();
    void leavesUnusableEntriesAlone();
    void reportsBrokenPreconditions_data();
    void reportsBrokenPreconditions();
    void rejectsUndefinedCostMode();
    void ordersPairsFurthestFirstAndBatchesThem();
    void ordersFarApartPairsWithoutOverflow();
    void findsSeamEndsInSeparateClusters_data();
    void findsSeamEndsInSeparateClusters();
    void seamEndsAreTheOuterOfThreeClusters();
    void searchesTheCheapestMonotonePath_data();
    void searchesTheCheapestMonotonePath();
    void relabelsAPieceNumberedPastAnyMarkValue_data();
    void relabelsAPieceNumberedPastAnyMarkValue();
    void pieceGoesOnlyPastBothShares_data();
    void pieceGoesOnlyPastBothShares();
};

// Checks three rules after find: no covered pixel is lost, no pixel keeps two owners, and no mask
// gains a pixel it did not have.
void TestSeamFinder::partitionsTheOverlaps()
{
    QFETCH(Layout, layout);
    QFETCH(int, costMode);
    std::vector<PanoramaData> entries = entriesOf(layout);
    const std::vector<cv::Mat> before = cloneMasks(entries);
    // The buffer addresses are noted before the run, to show later that find did not replace a
    // mask by a new matrix.
    std::vector<const uchar *> maskData;
    for (const PanoramaData &e : entries)
        maskData.push_back(e.mask.data);
    const cv::Rect area = entriesArea(entries);
    // Comparing a matrix with a number gives 255 where it holds and 0 elsewhere, so the result can
    // be combined bit by bit below.
    const cv::Mat coveredBefore = coverageCount(entries, area) > 0;

    DpSeamFinder(costMode).find(entries);

    const cv::Mat countAfter = coverageCount(entries, area);
    cv::Mat lost, doubled;
    // Covered before and covered by nobody now.
    cv::bitwise_and(coveredBefore, countAfter == 0, lost);
    QCOMPARE(cv::countNonZero(lost), 0);
    QCOMPARE(cv::countNonZero(countAfter > 1), 0);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        QCOMPARE(static_cast<const uchar *>(entries[k].mask.data), maskData[k]); // written in place: the wrapped parts stay views
        if (entries[k].mask.empty())
            continue;
        // Set now but 0 before: find may only clear mask pixels, even where the other image gives
        // way.
        cv::Mat gained;
        cv::bitwise_and(entries[k].mask, before[k] == 0, gained);
        QCOMPARE(cv::countNonZero(gained), 0);
    }
}

// Runs the same input once with the current thread count and once with a single thread, and
// expects equal masks pixel by pixel. The input is built twice because find changes it.
void TestSeamFinder::sameResultForAnyThreadCount()
{
    QFETCH(Layout, layout);
    QFETCH(int, costMode);
    std::vector<PanoramaData> parallel = entriesOf(layout);
    std::vector<PanoramaData> serial = entriesOf(layout);
    DpSeamFinder(costMode).find(parallel);
    // The thread count is a setting of the whole process. It is put back before the comparisons,
    // since a failing QCOMPARE leaves the function at once.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    DpSeamFinder(costMode).find(serial);
    cv::setNumThreads(threads);
    for (std::size_t k = 0; k < parallel.size(); ++k) {
        if (!parallel[k].mask.empty())
            QCOMPARE(cv::countNonZero(parallel[k].mask != serial[k].mask), 0);
    }
}

void TestSeamFinder::seamAvoidsAMovingObject_data()
{
    QTest::addColumn<int>("costMode");
    QTest::addColumn<int>("objectIn");
    QTest::newRow("colour, object in the second view") << int(DpSeamFinder::COST_COLOR) << 1;
    QTest::newRow("gradient, object in the second view") << int(DpSeamFinder::COST_COLOR_GRADIENT) << 1;
    QTest::newRow("colour, object in the first view") << int(DpSeamFinder::COST_COLOR) << 0;
    QTest::newRow("gradient, object in the first view") << int(DpSeamFinder::COST_COLOR_GRADIENT) << 0;
}

// Paints a disc into one view only, which makes the images disagree there, and then checks that
// ownership never changes between neighbours at the disc. The seam has to leave the straight line
// to achieve this.
void TestSeamFinder::seamAvoidsAMovingObject()
{
    QFETCH(int, costMode);
    QFETCH(int, objectIn);
    // The seam runs from the top right to the bottom left of the overlap; the object sits on the
    // straight line between its ends.
    Layout layout{{{{0, 0, 120, 160}}, {{70, 10, 120, 160}}}};
    std::vector<PanoramaData> entries = entriesOf(layout);
    // The overlap spans columns 70 to 119 and rows 10 to 159. The line from its top right (119,
    // 10) to its bottom left (70, 159) has its middle at (94.5, 84.5), which the disc covers.
    const cv::Point object(95, 85);
    const int radius = 8;
    // Views sit at even indices, because entriesOf adds a second entry after each.
    PanoramaData &withObject = entries[2 * objectIn];
    // The image has its own coordinates: in the second view, with corner (70, 10), the centre
    // becomes (25, 75).
    cv::circle(withObject.image, object - withObject.corner, radius, cv::Scalar(0.9, 0.1, 0.8), cv::FILLED);

    DpSeamFinder(costMode).find(entries);

    const cv::Rect area = entriesArea(entries);
    // Each pixel gets 1 for the first view, 2 for the second, or stays 0 where neither mask covers
    // it.
    cv::Mat owner = cv::Mat::zeros(area.size(), CV_32S);
    for (int k : {0, 2})
        owner(cv::Rect(entries[k].corner - area.tl(), entries[k].mask.size())).setTo(k / 2 + 1, entries[k].mask);
    cv::Mat nearObject = cv::Mat::zeros(area.size(), CV_8U);
    cv::circle(nearObject, object - area.tl(), radius, cv::Scalar(255), cv::FILLED);
    QVERIFY(!seamTouches(owner, nearObject));

    // The seam does cut through the overlap: both images keep part of it.
    const cv::Rect overlap = cv::Rect(entries[0].corner, entries[0].mask.size()) & cv::Rect(entries[2].corner, entries[2].mask.size());
    // Had the whole overlap gone to one view, the border would lie at the overlap's edge, away
    // from the disc, and the check above would pass without any seam being searched.
    QVERIFY(cv::countNonZero(owner(overlap - area.tl()) == 1) > 100);
    QVERIFY(cv::countNonZero(owner(overlap - area.tl()) == 2) > 100);
}

void TestSeamFinder::settlesSimpleOverlapsWithoutSeam_data()
{
    QTest::addColumn<cv::Rect>("second");
    QTest::addColumn<bool>("firstMaskLeftHalfOnly");
    QTest::addColumn<int>("expectedFirst");
    QTest::addColumn<int>("expectedSecond");
    // The first image ends at column 99 and the second starts at column 100, so no pixel is shared
    // and both masks stay full.
    QTest::newRow("rectangles only touch") << cv::Rect(100, 0, 60, 100) << false << 100 * 100 << 60 * 100;
    // The rectangles share columns 60 to 99, but the first mask ends at column 49, so there is
    // nothing to divide.
    QTest::newRow("rectangles overlap, masks do not") << cv::Rect(60, 0, 60, 100) << true << 50 * 100 << 60 * 100;
    // One shared component whose only neighbour is first-only: handed to the first image.
    QTest::newRow("second inside the first") << cv::Rect(30, 30, 40, 40) << false << 100 * 100 << 0;
    // One shared component without neighbours: both images keep it.
    QTest::newRow("identical rectangles") << cv::Rect(0, 0, 100, 100) << false << 100 * 100 << 100 * 100;
}

// Compares pixel counts only, which is enough because in these rows a mask is either left as it
// was or emptied.
void TestSeamFinder::settlesSimpleOverlapsWithoutSeam()
{
    QFETCH(cv::Rect, second);
    QFETCH(bool, firstMaskLeftHalfOnly);
    QFETCH(int, expectedFirst);
    QFETCH(int, expectedSecond);
    // Different seeds give the two images different textures, so the result does not come from
    // matching content.
    std::vector<PanoramaData> entries = {entry({0, 0}, {100, 100}), entry(second.tl(), second.size(), CV_32FC3, 5)};
    if (firstMaskLeftHalfOnly)
        entries[0].mask.colRange(50, 100).setTo(0);
    DpSeamFinder(DpSeamFinder::COST_COLOR_GRADIENT).find(entries);
    QCOMPARE(cv::countNonZero(entries[0].mask), expectedFirst);
    QCOMPARE(cv::countNonZero(entries[1].mask), expectedSecond);
}

// Covers an empty list, a single entry, and entries that are flagged or have no mask. In each case
// the remaining masks must keep all their pixels.
void TestSeamFinder::leavesUnusableEntriesAlone()
{
    std::vector<PanoramaData> none;
    DpSeamFinder(DpSeamFinder::COST_COLOR_GRADIENT).find(none);

    std::vector<PanoramaData> single = {entry({0, 0}, {50, 40})};
    DpSeamFinder(DpSeamFinder::COST_COLOR_GRADIENT).find(single);
    QCOMPARE(cv::countNonZero(single[0].mask), 50 * 40);

    // A flagged entry is never read: its two-channel image would fail the gradients.
    PanoramaData flagged = entry({30, 0}, {80, 40}, CV_32FC2);
    flagged.isEmpty = true;
    PanoramaData emptyMask = entry({20, 0}, {80, 40});
    emptyMask.mask = cv::Mat();
    std::vector<PanoramaData> entries = {entry({0, 0}, {80, 40}), flagged, emptyMask};
    DpSeamFinder(DpSeamFinder::COST_COLOR_GRADIENT).find(entries);
    QCOMPARE(cv::countNonZero(entries[0].mask), 80 * 40);
    // The flagged entry shares columns 30 to 79 with the first one, yet neither mask is cut.
    QCOMPARE(cv::countNonZero(entries[1].mask), 80 * 40);
}

// Pairs each broken input with the message and function name of the exception it must raise. Rows
// without an error show which type combinations are accepted.
void TestSeamFinder::reportsBrokenPreconditions_data()
{
    QTest::addColumn<int>("costMode");
    QTest::addColumn<int>("firstType");
    QTest::addColumn<int>("secondType");
    QTest::addColumn<cv::Rect>("second");
    QTest::addColumn<QString>("error"); // empty: no error
    QTest::addColumn<QString>("function");

    // With a first image of 100 x 80, sideBySide leaves an overlap of columns 60 to 99 that a seam
    // must cut, while inside lies wholly within the first image.
    const cv::Rect sideBySide(60, 0, 100, 80);
    const cv::Rect inside(20, 20, 30, 30);
    const QString channels = QStringLiteral("image must have 1, 3 or 4 channels");
    const QString types = QStringLiteral("both images must have CV_32FC3(4) or CV_8UC3(4) type");
    // The same bad image is caught in different places: here while the gradients are made, in the
    // next row only when the costs are computed.
    QTest::newRow("gradients of a two-channel image")
        << 1 << int(CV_32FC2) << int(CV_32FC3) << sideBySide << channels << "computeDpSeamGradients";
    QTest::newRow("colour costs of a two-channel image")
        << 0 << int(CV_32FC2) << int(CV_32FC3) << sideBySide << types << "computeCosts";
    QTest::newRow("float next to 8-bit, overlap cut")
        << 1 << int(CV_32FC3) << int(CV_8UC3) << sideBySide << types << "computeCosts";
    // Handed over whole, so no costs are computed and the types are never compared.
    QTest::newRow("float next to 8-bit, overlap handed over") << 1 << int(CV_32FC3) << int(CV_8UC3) << inside << QString()
                                                              << QString();
    QTest::newRow("8-bit pair") << 1 << int(CV_8UC3) << int(CV_8UC3) << sideBySide << QString() << QString();
    QTest::newRow("four-channel float pair") << 1 << int(CV_32FC4) << int(CV_32FC4) << sideBySide << QString() << QString();
    QTest::newRow("four-channel 8-bit pair") << 0 << int(CV_8UC4) << int(CV_8UC4) << sideBySide << QString() << QString();
}

// Either find succeeds and the masks divide the covered area, or it throws and the masks must be
// untouched.
void TestSeamFinder::reportsBrokenPreconditions()
{
    QFETCH(int, costMode);
    QFETCH(int, firstType);
    QFETCH(int, secondType);
    QFETCH(cv::Rect, second);
    QFETCH(QString, error);
    QFETCH(QString, function);
    std::vector<PanoramaData> entries = {entry({0, 0}, {100, 80}, firstType), entry(second.tl(), second.size(), secondType, 9)};
    try {
        DpSeamFinder(costMode).find(entries);
        QVERIFY2(error.isEmpty(), "an error was expected");
        // The size of the union: for the side-by-side pair 8000 + 8000 - 3200 = 12800, for the
        // enclosed one 8000 + 900 - 900 = 8000. A pixel lost or kept twice would change the sum.
        QVERIFY(cv::countNonZero(entries[0].mask) + cv::countNonZero(entries[1].mask) == 100 * 80 + second.area()
                                                                                               - (second & cv::Rect(0, 0, 100, 80)).area());
    } catch (const cv::Exception &e) {
        // A row that expects no error has an empty text here, so an unexpected exception fails at
        // this comparison.
        QCOMPARE(QString::fromStdString(e.err), error);
        QCOMPARE(QString::fromStdString(e.func), function);
        QCOMPARE(QString::fromStdString(e.file), QStringLiteral("processor/seamfinder"));
        // Masks are written only when a pair is settled.
        QCOMPARE(cv::countNonZero(entries[0].mask), 100 * 80);
        QCOMPARE(cv::countNonZero(entries[1].mask), second.area());
    }
}

// The constructor itself throws, so a bad mode is found before any entries are touched. The values
// lie just outside the two modes on either side.
void TestSeamFinder::rejectsUndefinedCostMode()
{
    QVERIFY_THROWS_EXCEPTION(cv::Exception, DpSeamFinder(2));
    QVERIFY_THROWS_EXCEPTION(cv::Exception, DpSeamFinder(-1));
}

void TestSeamFinder::ordersPairsFurthestFirstAndBatchesThem()
{
    // Pair keys d(A,B) > d(A,C) > d(B,C); E and F overlap only each other, D nothing.
    std::vector<PanoramaData> entries = {entry({0, 0}, {100, 100}),   entry({90, 0}, {100, 100}),
                                         entry({60, 20}, {100, 100}), entry({1000, 0}, {10, 10}),
                                         entry({500, 0}, {50, 50}),   entry({540, 0}, {50, 50})};
    std::vector<unsigned char> hasOverlap;
    const std::vector<EntryPair> pairs = seam_finder_detail::orderedOverlapPairs(entries, hasOverlap);
    // Squared distances between the rectangle centres are 8100 for A and B, 4000 for A and C, 1600
    // for E and F, and 1300 for B and C, which gives this order.
    QCOMPARE(pairs, (std::vector<EntryPair>{{0, 1}, {0, 2}, {4, 5}, {1, 2}}));
    QCOMPARE(hasOverlap, (std::vector<unsigned char>{1, 1, 1, 0, 1, 1}));
    const std::vector<std::vector<EntryPair>> batches = seam_finder_detail::batchPairs(pairs, entries.size());
    // No entry occurs twice in a batch, and pairs that share an entry keep their order across
    // batches. The pair {4, 5} may move ahead of {0, 2} because they have no entry in common.
    QCOMPARE(batches, (std::vector<std::vector<EntryPair>>{{{0, 1}, {4, 5}}, {{0, 2}}, {{1, 2}}}));
}

void TestSeamFinder::ordersFarApartPairsWithoutOverflow()
{
    // Centres 69000 pixels apart: the squared distance does not fit in 32 bits.
    std::vector<PanoramaData> entries = {entry({0, 0}, {70000, 1}), entry({69000, 0}, {70000, 1}),
                                         entry({68000, 0}, {2000, 1})};
    std::vector<unsigned char> hasOverlap;
    const std::vector<EntryPair> pairs = seam_finder_detail::orderedOverlapPairs(entries, hasOverlap);
    // Distances are 69000, 35000 and 34000. The square of 69000 is 4761000000; cut to 32 bits it
    // would be 466032704, less than the other two squares, and the first pair would come last.
    QCOMPARE(pairs, (std::vector<EntryPair>{{0, 1}, {1, 2}, {0, 2}}));
}

// Pins the distance at which candidates separate: an overlap of width 10 has its side columns at
// 10 and 19, one of width 11 at 10 and 20. A single cluster gives no two ends, so the search
// reports failure.
void TestSeamFinder::findsSeamEndsInSeparateClusters_data()
{
    QTest::addColumn<int>("overlapWidth");
    QTest::addColumn<bool>("found");
    // The candidates are the overlap's left and right columns next to the top edge of the union.
    QTest::newRow("columns 9 pixels apart form one cluster") << 10 << false;
    QTest::newRow("columns 10 pixels apart form two clusters") << 11 << true;
    QTest::newRow("wide overlap") << 30 << true;
}

void TestSeamFinder::findsSeamEndsInSeparateClusters()
{
    QFETCH(int, overlapWidth);
    QFETCH(bool, found);
    const cv::Mat first(40, 60, CV_8U, cv::Scalar(255));
    cv::Mat second = cv::Mat::zeros(first.size(), CV_8U);
    second(cv::Rect(10, 0, overlapWidth, 20)).setTo(255);
    // The four matrices may stay empty for this colour-only processor, since the steps called here
    // work without them.
    DpSeamPairProcessor processor(DpSeamFinder::COST_COLOR, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
    QVERIFY(processor.placeMasks({0, 0}, first.size(), {0, 0}, second.size(), first, second));
    processor.labelComponents();
    // Row 0, column 10 is the overlap's top left pixel. Subtracting 1 turns the label into the
    // index the methods expect.
    const int shared = processor.componentLabels().at<int>(0, 10) - 1;
    const int firstOnly = processor.componentLabels().at<int>(0, 0) - 1;
    cv::Point p1, p2;
    QCOMPARE(processor.findSeamEnds(shared, firstOnly, p1, p2), found);
    if (found) {
        // Each end is the candidate nearest its cluster's centre.
        QCOMPARE(p1, cv::Point(10, 1));
        QCOMPARE(p2, cv::Point(10 + overlapWidth - 1, 1));
    }
}

void TestSeamFinder::seamEndsAreTheOuterOfThreeClusters()
{
    // The overlap is a band along the left edge of the union. Candidates lie next to both mask
    // borders and the first-only pixels: the band's two ends at the left edge, and its right
    // side beside a small hole of the first mask, which brings that mask's border close.
    cv::Mat first(40, 60, CV_8U, cv::Scalar(255));
    // The hole takes columns 11 and 12, leaving just column 10 between it and the overlap's right
    // column 9.
    first(cv::Rect(11, 18, 2, 4)).setTo(0);
    cv::Mat second = cv::Mat::zeros(first.size(), CV_8U);
    // Columns 0 to 9 and rows 5 to 34. The distance between the top and bottom cluster centres is
    // 29, while the side centre is only about 16.6 from either.
    second(cv::Rect(0, 5, 10, 30)).setTo(255);
    DpSeamPairProcessor processor(DpSeamFinder::COST_COLOR, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
    QVERIFY(processor.placeMasks({0, 0}, first.size(), {0, 0}, second.size(), first, second));
    processor.labelComponents();
    const int shared = processor.componentLabels().at<int>(5, 0) - 1;
    const int firstOnly = processor.componentLabels().at<int>(0, 59) - 1;
    cv::Point p1, p2;
    QVERIFY(processor.findSeamEnds(shared, firstOnly, p1, p2));
    // Clusters in raster order: the top end, centre (1, 5); the side, centre (9, 19.5) -> (9, 20);
    // the bottom end, centre (1, 34). The first and the last lie farthest apart, so the middle
    // one is passed over; each end is the candidate nearest its cluster's centre.
    QCOMPARE(p1, cv::Point(1, 5));
    QCOMPARE(p2, cv::Point(1, 34));
}

// The expected number of points follows from one point per row, or per column when searching
// horizontally: rows 2 to 20 make 19 points, columns 2 to 13 make 12.
void TestSeamFinder::searchesTheCheapestMonotonePath_data()
{
    QTest::addColumn<cv::Point>("p1");
    QTest::addColumn<cv::Point>("p2");
    QTest::addColumn<bool>("barrier"); // first-only row 15, columns 0..25, inside the overlap
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("horizontal");
    QTest::addColumn<int>("points");

    QTest::newRow("straight when costs tie") << cv::Point(5, 2) << cv::Point(5, 20) << false << true << false << 19;
    QTest::newRow("ends given bottom first") << cv::Point(5, 20) << cv::Point(5, 2) << false << true << false << 19;
    // Both spans are 10 here; only a strictly larger width, as in the next row with 11 against 10,
    // switches to a horizontal search.
    QTest::newRow("equal spans search vertically") << cv::Point(2, 2) << cv::Point(12, 12) << false << true << false << 11;
    QTest::newRow("wider than tall searches horizontally")
        << cv::Point(2, 2) << cv::Point(13, 12) << false << true << true << 12;
    // The path moves at most one column per row, so from column 2 at row 2 it can reach column 15
    // at row 15. The barrier is open only from column 26 on.
    QTest::newRow("end cut off by a barrier") << cv::Point(2, 2) << cv::Point(2, 25) << true << false << false << 0;
    QTest::newRow("barrier passed on the right") << cv::Point(27, 2) << cv::Point(27, 25) << true << true << false << 24;
}

void TestSeamFinder::searchesTheCheapestMonotonePath()
{
    QFETCH(cv::Point, p1);
    QFETCH(cv::Point, p2);
    QFETCH(bool, barrier);
    QFETCH(bool, found);
    QFETCH(bool, horizontal);
    QFETCH(int, points);
    // Identical images: every edge inside the overlap costs 0, so only ties decide the path.
    const cv::Mat image = TestSupport::texturedImage({40, 40}, CV_32FC3, 4);
    const cv::Mat first(image.size(), CV_8U, cv::Scalar(255));
    cv::Mat second = cv::Mat::zeros(image.size(), CV_8U);
    // The overlap is the top left 30 x 30 square; the rest of the union belongs to the first image
    // alone.
    second(cv::Rect(0, 0, 30, 30)).setTo(255);
    if (barrier)
        second(cv::Rect(0, 15, 26, 1)).setTo(0);
    DpSeamPairProcessor processor(DpSeamFinder::COST_COLOR, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
    QVERIFY(processor.placeMasks({0, 0}, image.size(), {0, 0}, image.size(), first, second));
    processor.labelComponents();
    const int shared = processor.componentLabels().at<int>(p1) - 1;
    QCOMPARE(processor.componentStates()[shared], int(DpSeamPairProcessor::COMPONENT_SHARED));

    std::vector<cv::Point> seam;
    // Starts with the wrong answer, so the test fails if searchSeam does not set it.
    bool isHorizontal = !horizontal;
    // When no path exists the outputs are not looked at; only the return value counts.
    QCOMPARE(processor.searchSeam(image, image, {0, 0}, {0, 0}, shared, p1, p2, seam, isHorizontal), found);
    if (!found)
        return;
    QCOMPARE(isHorizontal, horizontal);
    QCOMPARE(int(seam.size()), points);
    // The seam runs from p1 to p2 in the order given, even if p1 is the lower end. The step check
    // below therefore accepts -1 as well as 1.
    QCOMPARE(seam.front(), p1);
    QCOMPARE(seam.back(), p2);
    for (std::size_t k = 1; k < seam.size(); ++k) {
        const cv::Point step = seam[k] - seam[k - 1];
        const int along = horizontal ? step.x : step.y;
        const int across = horizontal ? step.y : step.x;
        QCOMPARE(std::abs(along), 1); // one point per row (column)
        QVERIFY(std::abs(across) <= 1);
        // Each point after the first must still carry the overlap's label, so a path through the
        // barrier or outside the overlap would be noticed.
        QVERIFY(processor.componentLabels().at<int>(seam[k]) == shared + 1);
        if (p1.x == p2.x && !barrier)
            QCOMPARE(across, 0); // the straight step wins ties
    }
}

// The block comes after all beads, so its number is the bead count plus one. The rows put it
// below, at and above 255, the largest value a byte can hold.
void TestSeamFinder::relabelsAPieceNumberedPastAnyMarkValue_data()
{
    QTest::addColumn<int>("beads");
    QTest::newRow("block is piece 21") << 20;
    QTest::newRow("block is piece 255") << 254;
    QTest::newRow("block is piece 301") << 300;
}

void TestSeamFinder::relabelsAPieceNumberedPastAnyMarkValue()
{
    // The overlap is a chain of beads joined by one-pixel bridges (each bead's interior a piece of
    // its own), hanging by a one-pixel neck from a wide block that lies against the first-only
    // component along most of its border. The block is the last piece in raster order and the
    // only one that goes to the first-only component.
    QFETCH(int, beads);
    // Each bead takes three columns and its bridge one; the two extra columns leave room for the
    // block's margins. With 20 beads the union is 82 columns wide.
    const int width = 4 * beads + 2;
    const int height = 40;
    cv::Mat first(height, width, CV_8U, cv::Scalar(255));
    cv::Mat second = cv::Mat::zeros(height, width, CV_8U);
    // Bead k fills columns 4k to 4k + 2 in rows 1 to 3. The bridge in row 2 joins it to the next
    // bead; the last bead has none.
    for (int k = 0; k < beads; ++k) {
        second(cv::Rect(4 * k, 1, 3, 3)).setTo(255);
        if (k + 1 < beads)
            second.at<uchar>(2, 4 * k + 3) = 255;
    }
    // The neck in column 1 links the first bead to the block at row 10, which keeps the whole
    // overlap one component.
    second(cv::Rect(1, 4, 1, 6)).setTo(255);
    // A one-pixel margin at the left, right and bottom keeps first-only pixels next to the block
    // on those sides.
    const cv::Rect block(1, 10, width - 2, height - 11);
    second(block).setTo(255);

    DpSeamPairProcessor processor(DpSeamFinder::COST_COLOR, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
    QVERIFY(processor.placeMasks({0, 0}, first.size(), {0, 0}, second.size(), first, second));
    processor.labelComponents();
    processor.collectAdjacency();
    // Pixel (0, 0) is first-only, so that component is met first and gets index 0; the chain with
    // its block gets index 1.
    QCOMPARE(processor.componentCount(), 2);
    QCOMPARE(processor.componentStates(), (std::vector<int>{DpSeamPairProcessor::COMPONENT_FIRST,
                                                             DpSeamPairProcessor::COMPONENT_SHARED}));

    // Asks for pieces of component 1 to move to component 0. The seam is empty, so no seam points
    // divide the overlap further.
    processor.relabelAlongSeam(1, 0, {}, true);

    const cv::Mat &labels = processor.componentLabels();
    // The outermost ring of the block is left out, so the check covers only pixels away from its
    // border.
    const cv::Rect blockInterior(block.x + 1, block.y + 1, block.width - 2, block.height - 2);
    QCOMPARE(cv::countNonZero(labels(blockInterior) != 1), 0);
    for (int k = 0; k < beads; ++k)
        QCOMPARE(labels.at<int>(2, 4 * k + 1), 2); // each bead holds too little of the border to move
}

void TestSeamFinder::pieceGoesOnlyPastBothShares_data()
{
    QTest::addColumn<int>("firstOnlyWidth");
    QTest::addColumn<int>("uncoveredWidth");
    QTest::addColumn<bool>("goes");
    // The overlap fills a 60 x 42 union but for two one-row notches at its edges: a first-only
    // notch of width n at the top, an uncovered one of width m at the bottom. Its border has 200
    // points; n + 2 of them touch the first-only notch and m + 2 the uncovered one.
    QTest::newRow("touching exactly 5 %: stays") << 8 << 0 << false;
    // The border of a 60 x 42 rectangle has 2 * (60 + 42) - 4 = 200 points. A notch of width 8 is
    // touched by 10 of them, exactly 5 %, and the limit must be exceeded.
    QTest::newRow("touching 5.5 %: goes") << 9 << 0 << true;
    // The first-only share of 11 points is large enough, but 18 + 2 = 20 points touch uncovered
    // ground. That is exactly 10 %, and only a smaller share lets the piece go.
    QTest::newRow("others exactly 10 %: stays") << 9 << 18 << false;
    QTest::newRow("others 9.5 %: goes") << 9 << 17 << true;
}

// Relabels a single large piece with an empty seam and checks whether its centre changes
// component, which depends only on what its border touches.
void TestSeamFinder::pieceGoesOnlyPastBothShares()
{
    QFETCH(int, firstOnlyWidth);
    QFETCH(int, uncoveredWidth);
    QFETCH(bool, goes);
    cv::Mat first(42, 60, CV_8U, cv::Scalar(255));
    cv::Mat second(42, 60, CV_8U, cv::Scalar(255));
    // Only the second mask is cleared, so the notch belongs to the first image alone. Clearing
    // both masks, as below, makes uncovered ground.
    second(cv::Rect(20, 0, firstOnlyWidth, 1)).setTo(0);
    if (uncoveredWidth > 0) {
        first(cv::Rect(30, 41, uncoveredWidth, 1)).setTo(0);
        second(cv::Rect(30, 41, uncoveredWidth, 1)).setTo(0);
    }
    DpSeamPairProcessor processor(DpSeamFinder::COST_COLOR, cv::Mat(), cv::Mat(), cv::Mat(), cv::Mat());
    QVERIFY(processor.placeMasks({0, 0}, first.size(), {0, 0}, second.size(), first, second));
    processor.labelComponents();
    const int shared = processor.componentLabels().at<int>(20, 30) - 1;
    const int firstOnly = processor.componentLabels().at<int>(0, 20) - 1;
    // A one-row notch of width n removes n border points from the edge row and exposes n in the
    // row behind it, so the total stays 200 and the percentages hold.
    QCOMPARE(processor.componentBorders()[shared].size(), std::size_t(200));

    processor.relabelAlongSeam(shared, firstOnly, {}, true);
    QCOMPARE(processor.componentLabels().at<int>(20, 30), (goes ? firstOnly : shared) + 1);
}

// Runs the tests without creating an application object. The moc output is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestSeamFinder)
#include "tst_seamfinder.moc"
