/*
 * Checks how overlapping image blocks are measured, how brightness gains are solved from those
 * measurements, and how a finished gain map is repaired. Small synthetic blocks go through
 * measureBlockPairs into a BlockPairTable; the solver cases mostly start from a hand-written table
 * or ratio list, so a failure points at one stage. The last cases act on gain maps directly: cells
 * whose gain would saturate their block are reset first, and fillMissingGainMap then fills and
 * smooths what is left. Expected values are small enough to work out by hand.
 */
#include "blockgainsolve.h"
#include "exposurecompensate.h"

#include <QTest>

#include <cmath>

namespace {

// Gives every pixel the same colour and a mask of 255, so any overlap has a mean known in advance.
// The channels are stored in the order given; the luminance weights used in pairMeansAndFractions
// make that blue, green, red.
PanoramaData uniformBlock(cv::Point corner, cv::Size size, cv::Vec3f colour)
{
    PanoramaData block;
    block.corner = corner;
    block.image = cv::Mat(size, CV_32FC3, cv::Scalar(colour[0], colour[1], colour[2]));
    block.mask = cv::Mat(size, CV_8U, cv::Scalar(255));
    return block;
}

// logRatio is the natural log of second over first: ln 2 means that the second block is twice as
// bright, and the solve answers with a first gain twice the second.
PairLogRatio ratio(int first, int second, int count, float logRatio)
{
    return {first, second, count, logRatio};
}

// Samples at 0.5 with `clipping` of them at 0.85, the rest at 0.5; 1000 samples in one channel.
cv::Mat blockWithSamples(int clipping)
{
    // One row of 1000 samples makes each sample 0.1 % of the block, fine enough to test both sides
    // of a 1 % limit. Only channel 1 is varied; channels 0 and 2 stay at 0.5.
    cv::Mat image(1, 1000, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    for (int x = 0; x < clipping; ++x)
        image.at<cv::Vec3f>(0, x)[1] = 0.85f;
    return image;
}

} // namespace

// Qt Test runs each private slot as a test case and calls the slot with the suffix _data first to
// supply its rows, so the two names must stay in step.
class TestBlockGainSolve : public QObject
{
    Q_OBJECT

private slots:
    void pairAcceptance_data();
    void pairAcceptance();
    void pairMeansAndFractions();
    void logRatioMedian_data();
    void logRatioMedian();
    void confidenceGrowsWithOverlaps();
    void logGainsFollowTheRatios();
    void logGainStrength_data();
    void logGainStrength();
    void intensityGainsMakePairsAgree();
    void zeroPivotFailsTheSolve();
    void gainCompensatorHalfNormalises();
    void channelLogRatiosAreBounded();
    void gainSaturation_data();
    void gainSaturation();
    void saturatingChannelResetsTheCell();
    void fillMissingGainMap_data();
    void fillMissingGainMap();
    void lowConfidenceTakesNeighbourMean();
};

// The overlap holds overlapWidth x 32 pixels, so 32 columns give exactly 1024 and 31 give 992. The
// rows sit on both sides of the minimum to show that reaching it is enough.
void TestBlockGainSolve::pairAcceptance_data()
{
    QTest::addColumn<int>("overlapWidth");
    QTest::addColumn<int>("saturatedColumns");
    QTest::addColumn<int>("minValid");
    QTest::addColumn<bool>("accepted");
    // blocks 32 rows high; overlapWidth columns in common
    QTest::newRow("touching only") << 0 << 0 << 1 << false;
    QTest::newRow("1024 valid, gain minimum") << 32 << 0 << 1024 << true;
    QTest::newRow("992 valid, gain minimum") << 31 << 0 << 1024 << false;
    QTest::newRow("512 valid, channel minimum") << 16 << 0 << 512 << true;
    // The overlap has 64 x 32 = 2048 pixels. With 32 columns saturated 1024 usable ones are left,
    // exactly the minimum; with 33 only 31 x 32 = 992 are left and the pair is dropped.
    QTest::newRow("half saturated is enough") << 64 << 32 << 1024 << true;
    QTest::newRow("mostly saturated sky") << 64 << 33 << 1024 << false;
}

void TestBlockGainSolve::pairAcceptance()
{
    QFETCH(int, overlapWidth);
    QFETCH(int, saturatedColumns);
    QFETCH(int, minValid);
    QFETCH(bool, accepted);
    std::vector<PanoramaData> blocks = {uniformBlock({0, 0}, {64, 32}, {0.4f, 0.4f, 0.4f}),
                                        uniformBlock({64 - overlapWidth, 0}, {64, 32}, {0.5f, 0.5f, 0.5f})};
    // Block 1 starts at x = 64 - overlapWidth, so its first columns lie inside the overlap and the
    // bright samples count against the pair. colRange shares the image's memory, so setTo changes
    // the block itself; with 0 columns it does nothing.
    blocks[1].image.colRange(0, saturatedColumns).setTo(cv::Scalar::all(0.9961));
    // Acceptance must not depend on the measure, so both run against the same expectation.
    for (BlockMeasure measure : {BlockMeasure::Luminance, BlockMeasure::Channels}) {
        const BlockPairTable table = measureBlockPairs(blocks, measure, minValid);
        QCOMPARE(table.blockCount, 2);
        // A rejected pair is left out of the table instead of being stored with a zero count,
        // while blockCount still covers both blocks.
        QCOMPARE(int(table.pairs.size()), accepted ? 1 : 0);
    }
}

void TestBlockGainSolve::pairMeansAndFractions()
{
    // Block 1 starts at x = 32 and is twice as high, so 32 x 32 pixels are shared. The different
    // block areas show which one each fraction is divided by.
    std::vector<PanoramaData> blocks = {uniformBlock({0, 0}, {64, 32}, {0.2f, 0.4f, 0.6f}),
                                        uniformBlock({32, 0}, {64, 64}, {0.3f, 0.5f, 0.7f})};
    // a masked-out pixel in the overlap is not counted
    blocks[1].mask.at<uchar>(0, 0) = 0;
    const BlockPairTable channels = measureBlockPairs(blocks, BlockMeasure::Channels, 1);
    QCOMPARE(int(channels.pairs.size()), 1);
    const BlockPair &pair = channels.pairs[0];
    QCOMPARE(pair.count, 32 * 32 - 1);
    // Each fraction relates the shared count to the block's own area: 1023 of 2048 pixels for the
    // first block and 1023 of 4096 for the second.
    QCOMPARE(pair.firstFraction, float(1023.0 / (64 * 32)));
    QCOMPARE(pair.secondFraction, float(1023.0 / (64 * 64)));
    // Means are reported on a scale of 0 to 100, so 0.6 in the first block's channel 2 reads as 60
    // and 0.3 in the second block's channel 0 as 30.
    QVERIFY(std::abs(pair.firstValues[2] - 60.0f) < 1e-3f && std::abs(pair.secondValues[0] - 30.0f) < 1e-3f);

    const BlockPairTable luminance = measureBlockPairs(blocks, BlockMeasure::Luminance, 1);
    // With the channels in blue, green, red order this is 100 x (0.0228 + 0.2348 + 0.1794) = 43.7.
    // Swapped red and blue weights would give a different value, because the two channels differ.
    const float expected = 100.0f * (0.114f * 0.2f + 0.587f * 0.4f + 0.299f * 0.6f);
    QVERIFY(std::abs(luminance.pairs[0].firstValues[0] - expected) < 1e-3f);
}

// Sorted, the even row is 1, 2, 3, 10 and its median is the mean of 2 and 3. The arithmetic mean
// would be 4, so the row tells a median from an average that the outlier 10 drags along.
void TestBlockGainSolve::logRatioMedian_data()
{
    QTest::addColumn<std::vector<float>>("ratios");
    QTest::addColumn<float>("median");
    QTest::newRow("even count") << std::vector<float>{1, 3, 2, 10} << 2.5f;
    QTest::newRow("odd count") << std::vector<float>{1, 3, 2} << 2.0f;
}

void TestBlockGainSolve::logRatioMedian()
{
    QFETCH(std::vector<float>, ratios);
    QFETCH(float, median);
    // one overlap pixel per wanted ratio Y_second / Y_first (in linear luminance)
    const int n = int(ratios.size());
    // Both blocks are n x 1 at the same corner, so they overlap completely and each column
    // supplies one log ratio.
    std::vector<PanoramaData> blocks = {uniformBlock({0, 0}, {n, 1}, {0.1f, 0.1f, 0.1f}),
                                        uniformBlock({0, 0}, {n, 1}, {0.1f, 0.1f, 0.1f})};
    // The factor 0.1 keeps the samples low: the largest ratio, 10, gives 0.1 x e = 0.27, far from
    // saturation. The expected median is scaled by the same 0.1.
    for (int x = 0; x < n; ++x)
        blocks[1].image.at<cv::Vec3f>(0, x) *= std::exp(ratios[size_t(x)] * 0.1f);
    const BlockPairTable table = measureBlockPairs(blocks, BlockMeasure::LinearLogLuminance, 1);
    QCOMPARE(int(table.pairs.size()), 1);
    QVERIFY(std::abs(table.pairs[0].firstValues[0] - 0.1f * median) < 1e-5f);
    // In this measure the two sides hold one number with opposite signs, not two separate means.
    QCOMPARE(table.pairs[0].secondValues[0], -table.pairs[0].firstValues[0]);
}

// Each overlap multiplies a block's remaining doubt by 1 - 0.1 x its fraction, and the confidence
// is 1 minus the product. Block 2, covered by half, gets 1 - 0.95 = 0.05; block 3 appears in no
// pair and stays at 0.
void TestBlockGainSolve::confidenceGrowsWithOverlaps()
{
    BlockPairTable table;
    table.blockCount = 4;
    table.pairs = {{0, 1, 10, 1.0f, 1.0f, {}, {}}, {0, 2, 10, 1.0f, 0.5f, {}, {}}};
    const std::vector<float> confidences = blockConfidences(table);
    QVERIFY(std::abs(confidences[0] - 0.19f) < 1e-6f); // 1 - 0.9^2
    QVERIFY(std::abs(confidences[1] - 0.1f) < 1e-6f);
    QVERIFY(std::abs(confidences[2] - 0.05f) < 1e-6f);
    QCOMPARE(confidences[3], 0.0f);
}

// A ratio of ln 2 is shared between the two blocks, giving gains near 1.414 and 0.707. The second
// pair has a large ratio but a count of 0, so it must carry no weight and leave block 2 at exactly
// 1.
void TestBlockGainSolve::logGainsFollowTheRatios()
{
    // block 1 is twice as bright as block 0; block 2 overlaps nothing
    const std::vector<float> gains =
        solveLogGains(3, {ratio(0, 1, 100000, std::log(2.0f)), ratio(1, 2, 0, 5.0f)}, 0.2f, 5.0f, 1.0f);
    QCOMPARE(int(gains.size()), 3);
    QVERIFY(std::abs(gains[0] / gains[1] - 2.0f) < 1e-3f);
    // the solve is symmetric (single precision costs a little of it)
    QVERIFY2(std::abs(std::log(gains[0]) + std::log(gains[1])) < 1e-2f, qPrintable(QStringLiteral("%1 %2").arg(gains[0]).arg(gains[1])));
    QCOMPARE(gains[2], 1.0f);

    // Without pairs the result still has one entry per block, each 1, so callers can index it by
    // block.
    const std::vector<float> none = solveLogGains(2, {}, 0.2f, 5.0f, 1.0f);
    QCOMPARE(none, std::vector<float>(2, 1.0f));
}

// Strength scales the log ratio that the gains correct and is held to the range 0 to 1: a negative
// value acts as 0 and 2 acts as 1.
void TestBlockGainSolve::logGainStrength_data()
{
    QTest::addColumn<float>("strength");
    QTest::addColumn<float>("expectedLogRatio");
    QTest::newRow("zero") << 0.0f << 0.0f;
    QTest::newRow("negative") << -1.0f << 0.0f;
    QTest::newRow("half") << 0.5f << 0.5f;
    QTest::newRow("two behaves as one") << 2.0f << 1.0f;
}

void TestBlockGainSolve::logGainStrength()
{
    QFETCH(float, strength);
    QFETCH(float, expectedLogRatio);
    // The measured ratio is 1 in log terms, so the log of gains[0] / gains[1] reads directly as
    // the effective strength. At 0.5 the gains differ by a factor of e^0.5 = 1.65.
    const std::vector<float> gains = solveLogGains(2, {ratio(0, 1, 1000000, 1.0f)}, 0.1f, 10.0f, strength);
    QVERIFY2(std::abs(std::log(gains[0] / gains[1]) - expectedLogRatio) < 1e-3f,
             qPrintable(QString::number(gains[0] / gains[1])));
}

// The solve is not expected to make the pairs agree completely. Readings that were 10 apart must
// end less than 3 apart, and the darkest block must receive the largest gain.
void TestBlockGainSolve::intensityGainsMakePairsAgree()
{
    BlockPairTable table;
    table.blockCount = 3;
    // block 0 reads 40 where block 1 reads 50, and block 1 reads 50 where block 2 reads 60
    table.pairs = {{0, 1, 5000, 1.0f, 1.0f, {40, 0, 0}, {50, 0, 0}}, {1, 2, 5000, 1.0f, 1.0f, {50, 0, 0}, {60, 0, 0}}};
    const std::vector<float> gains = solveIntensityGains(table, 0, 0.2f, 5.0f);
    QVERIFY(gains[0] > gains[1] && gains[1] > gains[2]);
    QVERIFY(std::abs(gains[0] * 40 - gains[1] * 50) < 0.3f * std::abs(40.0f - 50.0f));
    QVERIFY(std::abs(gains[1] * 50 - gains[2] * 60) < 0.3f * std::abs(50.0f - 60.0f));
}

void TestBlockGainSolve::zeroPivotFailsTheSolve()
{
    // Row and column 0 hold no entry, so the first pivot is zero and the system has no unique
    // solution. The solver must report that by returning false; an empty system is refused in the
    // same way.
    Eigen::SparseMatrix<float> singular(2, 2);
    singular.insert(1, 1) = 1.0f;
    cv::Mat x;
    QVERIFY(!solveSparseSymmetric(singular, Eigen::VectorXf::Ones(2), x));
    QVERIFY(!solveSparseSymmetric(Eigen::SparseMatrix<float>(), Eigen::VectorXf(), x));

    Eigen::SparseMatrix<float> diagonal(2, 2);
    diagonal.insert(0, 0) = 2.0f;
    diagonal.insert(1, 1) = 4.0f;
    // With ones on the right-hand side a diagonal system gives the reciprocals, 1/2 and 1/4, which
    // also fixes the CV_32F layout that callers read x with.
    QVERIFY(solveSparseSymmetric(diagonal, Eigen::VectorXf::Ones(2), x));
    QCOMPARE(x.type(), CV_32F);
    QCOMPARE(x.at<float>(1), 0.25f);

    // identical readings on both sides: nothing to solve, so every gain stays 1
    BlockPairTable table;
    table.blockCount = 2;
    table.pairs = {{0, 1, 5000, 1.0f, 1.0f, {40, 0, 0}, {40, 0, 0}}};
    QCOMPARE(solveIntensityGains(table, 0, 0.2f, 5.0f), std::vector<float>(2, 1.0f));
}

// The common level of the two solved gains is 4, and dividing by its square root, 2, removes half
// of it in log terms. Index -1 marks a block outside the solve, whose gain must stay 1 and not
// become 0.5.
void TestBlockGainSolve::gainCompensatorHalfNormalises()
{
    std::vector<float> gains = {4.0f, 4.0f, 1.0f};
    VariableNumbering numbering;
    numbering.index = {0, 1, -1};
    numbering.count = 2;
    halfNormaliseGains(gains, numbering, {10.0, 10.0, 0.0}, 0.2f, 5.0f);
    QVERIFY(std::abs(gains[0] - 2.0f) < 1e-5f && std::abs(gains[1] - 2.0f) < 1e-5f);
    QCOMPARE(gains[2], 1.0f);
}

void TestBlockGainSolve::channelLogRatiosAreBounded()
{
    ChannelExposureCompensator compensator;
    // Both settings have to be in place before solveCompensation, which reads the configured
    // compensator; the expected bounds below belong to linear input at full strength.
    compensator.linearInput = true;
    compensator.linearGainStrength = 1.0f;
    BlockPairTable table;
    table.blockCount = 2;
    // a ratio of e^5 in every channel, and a dark side in the red channel
    table.pairs = {{0, 1, 100000, 1.0f, 1.0f, {1.0f, 1.0f, 0.0f}, {148.41f, 148.41f, 50.0f}}};
    std::vector<float> confidences;
    const std::vector<cv::Mat> gains = compensator.solveCompensation(table, &confidences);
    QCOMPARE(int(gains.size()), 2);
    QCOMPARE(int(confidences.size()), 2);
    const cv::Vec3f first = gains[0].at<cv::Vec3f>(0, 0), second = gains[1].at<cv::Vec3f>(0, 0);
    for (int c = 0; c < 2; ++c) {
        // The allowed ratio of 2.25 is split evenly between the blocks: sqrt(2.25) = 1.5 for the
        // darker one and its reciprocal 2/3 for the brighter one. Channel 2 is left out because
        // its zero reading has no logarithm.
        QVERIFY(first[c] <= 1.5f + 1e-6f && second[c] >= 2.0f / 3.0f - 1e-6f);
        // clamped to ln 2.25 before the solve, so the solved ratio stays at most 2.25
        QVERIFY(first[c] / second[c] <= 2.25f + 1e-3f);
    }
    QCOMPARE(first[2], 1.0f); // the dropped pair leaves the channel unsolved
}

// A sample counts when the gain lifts it from below 0.9 to above it, and the block saturates when
// more than 1 % of its samples do. For example 0.85 x 1.06 = 0.901 counts, while 0.95 was above
// the limit already. A gain of 1 or less, or NaN, does not saturate anything.
void TestBlockGainSolve::gainSaturation_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("clipping");
    QTest::addColumn<int>("channel");
    QTest::addColumn<float>("gain");
    QTest::addColumn<bool>("saturates");
    QTest::newRow("gain 1 never") << 0.85f << 1000 << 1 << 1.0f << false;
    QTest::newRow("0.5 times 2 reaches 1") << 0.5f << 0 << 1 << 2.0f << true;
    QTest::newRow("0.5 times 1.7 stays below") << 0.5f << 0 << 1 << 1.7f << false;
    QTest::newRow("exactly 1 % clips") << 0.5f << 10 << 1 << 1.06f << false;
    QTest::newRow("11 of 1000 clip") << 0.5f << 11 << 1 << 1.06f << true;
    QTest::newRow("already above 0.9") << 0.95f << 0 << 1 << 1.06f << false;
    QTest::newRow("darkening gain") << 0.5f << 1000 << 1 << 0.5f << false;
    QTest::newRow("invalid gain") << 0.5f << 0 << 1 << std::nanf("") << false;
}

void TestBlockGainSolve::gainSaturation()
{
    QFETCH(float, level);
    QFETCH(int, clipping);
    QFETCH(int, channel);
    QFETCH(float, gain);
    QFETCH(bool, saturates);
    cv::Mat image = blockWithSamples(clipping);
    // The comparison with 0.5f is exact because 0.5 has an exact binary form. It replaces the
    // background samples and leaves those already raised to 0.85 alone.
    image.forEach<cv::Vec3f>([&](cv::Vec3f &pixel, const int *) {
        if (pixel[1] == 0.5f)
            pixel[1] = level;
    });
    // The empty mask lets all 1000 samples take part, which the 10 and 11 sample rows rely on.
    QCOMPARE(gainSaturatesBlock(image, cv::Mat(), channel, gain), saturates);
}

void TestBlockGainSolve::saturatingChannelResetsTheCell()
{
    GainExposureCompensator gain;
    ChannelExposureCompensator channels;
    std::vector<PanoramaData> blocks = {uniformBlock({0, 0}, {10, 10}, {0.5f, 0.5f, 0.5f})};
    // Only the middle gain saturates: 0.5 x 2.0 = 1.0, against 0.55 for the other two. The whole
    // cell is reset all the same, since keeping two corrected channels beside a neutral one would
    // shift the colour.
    cv::Mat map(1, 2, CV_32FC3, cv::Scalar(1.1, 2.0, 1.1));
    cv::Mat confidence(1, 2, CV_32F, cv::Scalar(0.9));
    channels.invalidateSaturatedGainMapBlocks(map, confidence, blocks, 0);
    QCOMPARE(map.at<cv::Vec3f>(0, 0), cv::Vec3f(1, 1, 1));
    QCOMPARE(confidence.at<float>(0, 0), 0.2f);
    // the second cell's block index lies beyond the list: untouched
    QCOMPARE(map.at<cv::Vec3f>(0, 1), cv::Vec3f(1.1f, 2.0f, 1.1f));
    QCOMPARE(confidence.at<float>(0, 1), 0.9f);

    // 0.5 x 1.5 = 0.75 does not saturate, so the gain stays, and an empty confidence map must be
    // accepted.
    cv::Mat single(1, 1, CV_32F, cv::Scalar(1.5));
    cv::Mat noConfidence;
    gain.invalidateSaturatedGainMapBlocks(single, noConfidence, blocks, 0);
    QCOMPARE(single.at<float>(0, 0), 1.5f);

    // maps of another layout are left alone rather than written as floats
    for (const int type : {CV_8UC3, CV_64FC3, CV_32FC2}) {
        // A gain of 2 would saturate the 0.5 block if it were read, so an unchanged map shows that
        // the type was checked before any cell was touched.
        cv::Mat other(1, 1, type, cv::Scalar::all(2));
        const cv::Mat before = other.clone();
        cv::Mat otherConfidence(1, 1, CV_32F, cv::Scalar(0.9));
        channels.invalidateSaturatedGainMapBlocks(other, otherConfidence, blocks, 0);
        QCOMPARE(cv::norm(other, before, cv::NORM_INF), 0.0);
        QCOMPARE(otherConfidence.at<float>(0, 0), 0.9f);
    }
}

void TestBlockGainSolve::fillMissingGainMap_data()
{
    // Zero, negative, infinite and NaN gains all count as missing in the rows below. Missing cells
    // take their value from valid neighbours, and 1 is used when the channel has no valid cell.
    const float nan = std::nanf("");
    QTest::addColumn<cv::Mat>("map");
    QTest::addColumn<cv::Mat>("expected");
    // The outer cv::Mat conversions are needed because a row value must have exactly the type
    // declared by addColumn.
    QTest::newRow("single valid cell keeps its value")
        << cv::Mat((cv::Mat_<float>(1, 1) << 3.0f)) << cv::Mat((cv::Mat_<float>(1, 1) << 3.0f));
    QTest::newRow("single invalid cell becomes 1")
        << cv::Mat((cv::Mat_<float>(1, 1) << nan)) << cv::Mat((cv::Mat_<float>(1, 1) << 1.0f));
    QTest::newRow("invalid centre, neighbours 2")
        << cv::Mat((cv::Mat_<float>(3, 3) << 2, 2, 2, 2, 0, 2, 2, 2, 2)) << cv::Mat(cv::Mat_<float>(3, 3, 2.0f));
    QTest::newRow("one valid corner fills outward")
        << cv::Mat((cv::Mat_<float>(3, 4) << 3, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, -1))
        << cv::Mat(cv::Mat_<float>(3, 4, 3.0f));
    QTest::newRow("nothing valid") << cv::Mat((cv::Mat_<float>(2, 2) << 0, -1, nan, INFINITY))
                                   << cv::Mat(cv::Mat_<float>(2, 2, 1.0f));
    // Channel 0 is complete, channel 1 takes 4 from its neighbour, and channel 2 has nothing valid
    // and becomes 1. A validity test on whole cells would lose the good 2 beside the NaN.
    QTest::newRow("channels independent")
        << cv::Mat((cv::Mat_<cv::Vec3f>(1, 2) << cv::Vec3f(2, nan, 0), cv::Vec3f(2, 4, 0)))
        << cv::Mat((cv::Mat_<cv::Vec3f>(1, 2) << cv::Vec3f(2, 4, 1), cv::Vec3f(2, 4, 1)));
}

void TestBlockGainSolve::fillMissingGainMap()
{
    QFETCH(cv::Mat, map);
    QFETCH(cv::Mat, expected);
    GainExposureCompensator compensator;
    // Copying a cv::Mat shares its pixels, so filling in place without the clone would also change
    // the fetched row data.
    cv::Mat filled = map.clone();
    // An empty confidence map limits the call to filling, without the smoothing tested in the next
    // case.
    compensator.fillMissingGainMap(filled, cv::Mat());
    QCOMPARE(filled.type(), expected.type());
    QVERIFY2(cv::norm(filled, expected, cv::NORM_INF) < 1e-5, qPrintable(QString::number(cv::norm(filled, expected, cv::NORM_INF))));
}

void TestBlockGainSolve::lowConfidenceTakesNeighbourMean()
{
    GainExposureCompensator compensator;
    // confidence 0 on a 1 x 3 map: one smoothing sweep per longer side - 1 (2 sweeps)
    const cv::Mat map = (cv::Mat_<float>(1, 3) << 1.0f, 4.0f, 1.0f);
    cv::Mat smoothed = map.clone();
    // Each sweep must read the values of the sweep before it. Updating in place would let cell 1
    // see the new value of cell 0 and break the exact swap that is traced here.
    compensator.fillMissingGainMap(smoothed, cv::Mat::zeros(1, 3, CV_32F));
    // sweep 1: (4, 1, 4); sweep 2: (1, 4, 1)
    QVERIFY(cv::norm(smoothed, map, cv::NORM_INF) < 1e-5);

    // full confidence keeps every valid cell
    cv::Mat kept = map.clone();
    compensator.fillMissingGainMap(kept, cv::Mat::ones(1, 3, CV_32F));
    QVERIFY(cv::norm(kept, map, cv::NORM_INF) < 1e-6);

    // an invalidated block (gain 1, confidence 0.2) moves to exp(0.96 * neighbour mean) first
    cv::Mat reset = (cv::Mat_<float>(1, 2) << 1.0f, 2.0f);
    // The longer side is 2, so there is one sweep. The cell's own gain adds nothing because ln 1 =
    // 0, and the result is exp(0.96 x 0.693), about 1.945.
    compensator.fillMissingGainMap(reset, (cv::Mat_<float>(1, 2) << 0.2f, 1.0f));
    QVERIFY(std::abs(reset.at<float>(0, 0) - std::exp(0.96f * std::log(2.0f))) < 1e-5f);
}

// Runs the slots under a QCoreApplication, without a display. The moc file is included at the end
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBlockGainSolve)
#include "tst_blockgainsolve.moc"
