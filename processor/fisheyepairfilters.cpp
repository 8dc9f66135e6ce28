// Match filters of the fisheye pair optimiser: the provisional-rotation filter that runs before
// any solve, and the residual outlier trim that runs on a solved candidate.
#include "fisheyepairoptimizer_p.h"
#include "medianvalue.h"

#include <QDebug>

#include <algorithm>
#include <cfloat>
#include <cstdint>

namespace fisheye_pair_detail {

namespace {

// Bounds the redraws for a triple of distinct indices. With very few matches repeats are common,
// so an iteration may end without a sample and is then skipped.
constexpr int kRansacSampleAttempts = 100;
// An orthogonal 3x3 matrix has determinant +1 or -1, so any cut between the two separates
// rotations from reflections with ample room for rounding.
constexpr double kMinFitDeterminant = 0.5;
// Share of the input that must agree with the provisional rotation before it may be used to judge
// single matches.
constexpr double kRequiredConsensusFraction = 0.75;
// Multiplies the settings' correctionMaxComponentDeg to give the largest angle the provisional
// rotation may lie away from the profile rotation.
constexpr double kProvisionalDeltaFactor = 1.5;
// Lower bounds for the adaptive limits. On a very tight match set the MAD nears zero, and without
// these floors ordinary noise would count as an outlier.
constexpr double kFilterMinAngularThresholdDeg = 0.75;
constexpr double kFilterMinPixelThresholdPx = 48;
// Serves twice: as the ceiling of the adaptive pixel limit and as the level beyond which a pixel
// error alone makes a match a hard candidate.
constexpr double kFilterHardPixelPx = 96;
constexpr double kFilterMadMultiplier = 8.8956;
// Added to the score of hard candidates in both filters, which moves them up the removal order.
constexpr double kHardOutlierBonus = 2.0;
// The removal cap is the smallest of this fraction of the input, the fixed count below and what
// the minimum match count leaves over.
constexpr double kFilterRemovalFraction = 0.01;
constexpr int kFilterMaxRemovals = 5;
constexpr int kMatchesKeptPerLongitudeBin = 2;

// Half the filter's multiplier: the trim works on solved candidates, whose spread is smaller.
constexpr double kTrimMadMultiplier = 4.4478;
// The trim may take a larger share than the pre-filter, again bounded by a fixed count and by the
// minimum match count.
constexpr double kTrimRemovalFraction = 0.03;
constexpr int kTrimMaxRemovals = 20;
// Lower bounds for the soft limits of the trim, so a well solved candidate with tiny residuals
// does not lose matches for being slightly worse than the rest.
constexpr double kTrimAngularFloorDeg = 1.25;
constexpr double kTrimPixelFloorPx = 64;
constexpr double kTrimEquirectFloorDeg = 1.25;
// Beyond this multiple of a hard limit a pixel or equirect residual is enough on its own; below it
// a second measure has to agree.
constexpr double kUnconditionalHardFactor = 1.5;

// median + multiplier x MAD of the finite values; below lower gives lower, above upper (or
// not finite) gives upper.
double madThreshold(const std::vector<double> &values, double multiplier, double lower, double upper)
{
    // Non-finite values go first: a NaN has no place in an ordering, so it would make the median
    // meaningless.
    std::vector<double> finite;
    finite.reserve(values.size());
    for (double value : values) {
        if (isFinite(value))
            finite.push_back(value);
    }
    // Without any usable value there is no spread to measure, so the most permissive limit
    // applies.
    if (finite.empty())
        return upper;
    // The values are still needed for the deviations below, so they are not moved into this call,
    // unlike the deviations in the next one.
    const double centre = medianValue(finite);
    std::vector<double> deviations;
    deviations.reserve(finite.size());
    // The median of the deviations barely reacts to a few extreme values. For 0.2, 0.3, 0.4, 0.5
    // and 5.0 the centre is 0.4 and the deviations are 0.2, 0.1, 0, 0.1 and 4.6 with median 0.1;
    // multiplier 8.8956 then gives about 1.29, and the 5.0 stands out clearly.
    for (double value : finite)
        deviations.push_back(std::abs(value - centre));
    const double threshold = centre + multiplier * medianValue(std::move(deviations));
    // Has to come before the range checks: a NaN fails both comparisons and would be returned as
    // the limit.
    if (!isFinite(threshold))
        return upper;
    if (threshold < lower)
        return lower;
    if (threshold > upper)
        return upper;
    return threshold;
}

// RANSAC over three-match rotation fits; the best consensus under its refitted rotation.
std::vector<int> ransacConsensus(const MatchList &matches, const FisheyePairOptimizer &settings)
{
    // The fixed seed makes the result repeatable: the same matches and settings give the same
    // samples and the same consensus on each run.
    std::mt19937 generator(5489u);
    const int n = int(matches.size());
    // The setting is in degrees, while the inlier test is handed radians.
    const double limit = settings.inlierAngleDeg / kDegreesPerRadian;
    std::vector<int> bestConsensus;
    double bestCost = DBL_MAX;
    for (int iteration = 0; iteration < settings.ransacIterations; ++iteration) {
        std::vector<int> sample;
        // All three indices are drawn anew on each attempt, so the accepted triples stay uniform.
        // The loop ends as soon as the sample is filled.
        for (int attempt = 0; attempt < kRansacSampleAttempts && sample.empty(); ++attempt) {
            const int i0 = drawUniformIndex(generator, n);
            const int i1 = drawUniformIndex(generator, n);
            const int i2 = drawUniformIndex(generator, n);
            if (i0 != i1 && i0 != i2 && i1 != i2)
                sample = {i0, i1, i2};
        }
        cv::Matx33d rotation;
        // A failed sample or fit only costs this iteration; the best consensus so far is kept.
        if (sample.empty() || !fitRotationFromMatches(matches, sample, rotation))
            continue;
        double cost = 0;
        const std::vector<int> consensus = angularInlierIndices(matches, rotation, limit, &cost);
        // A larger consensus wins, and the cost decides only between sets of equal size. The
        // initial DBL_MAX matters only while the best set is still empty.
        const bool improves = consensus.size() > bestConsensus.size()
                              || (consensus.size() == bestConsensus.size() && cost < bestCost);
        // The fit overwrites the three-match rotation with one from the whole consensus, which
        // averages out the noise of the sample. A consensus of fewer than three matches fails here
        // and is dropped.
        if (!improves || !fitRotationFromMatches(matches, consensus, rotation))
            continue;
        // Indices and cost are both taken under the refitted rotation, so they belong together
        // when later iterations compare against them.
        bestConsensus = angularInlierIndices(matches, rotation, limit, &bestCost);
    }
    return bestConsensus;
}

// Checks the diagnostics switch itself, so callers need no guard. The other log helpers here leave
// that check to the caller.
void logFilterSkippedRansac(const PreOptimizationFilterResult &result)
{
    if (diagnosticsEnabled())
        qDebug().noquote() << QStringLiteral("Fisheye calibration pre-optimization filter status=skipped-ransac "
                                             "input=%1")
                                  .arg(result.input);
}

void logFilterOutlier(int rank, const PrefilterCandidate &candidate, const FisheyePairMatch &match)
{
    // Each arg() call fills the lowest numbered placeholders still left, so the order of the chain
    // must follow the numbering in the text. The multi-string calls stay at nine strings or fewer,
    // which is why the last value has a call of its own.
    qDebug().noquote() << QStringLiteral("Fisheye calibration pre-optimization outlier rank=%1 matchIndex=%2 "
                                         "sourceMatchIndex=%3 longitudeBin=%4 hard=%5 score=%6 p0=[%7,%8] "
                                         "p1=[%9,%10] provisionalAngularDeg=%11 provisionalPixelPx=%12 "
                                         "profileAngularDeg=%13 profilePixelPx=%14")
                              .arg(rank)
                              .arg(candidate.matchIndex)
                              .arg(match.sourceMatchIndex)
                              .arg(candidate.longitudeBin)
                              .arg(yesNo(candidate.hard), formatNumber(candidate.score), formatNumber(match.p0.x),
                                   formatNumber(match.p0.y), formatNumber(match.p1.x), formatNumber(match.p1.y),
                                   formatNumber(candidate.provisionalAngularDeg),
                                   formatNumber(candidate.provisionalPixelPx),
                                   formatNumber(candidate.profileAngularDeg))
                              .arg(formatNumber(candidate.profilePixelPx));
}

void logFilterStatus(const QString &status, const PreOptimizationFilterResult &result, int maxIsolated,
                     const FisheyePairOptimizer &settings)
{
    // The two hard limits are printed from the setting and the constant, as the result carries
    // only the adaptive ones. The values must stay in the order of the placeholders.
    qDebug().noquote()
        << QStringLiteral("Fisheye calibration pre-optimization filter status=%1 input=%2 ransacInliers=%3 "
                          "provisionalRotationDeltaDeg=%4 profileAngularDeg{%5} profilePixelPx{%6} "
                          "provisionalAngularDeg{%7} provisionalPixelPx{%8} thresholds{angularDeg=%9 pixelPx=%10 "
                          "hardAngularDeg=%11 hardPixelPx=%12} candidates=%13 maxIsolatedCandidates=%14 removed=%15 "
                          "protectedByLongitudeBin=%16 removalCaps{fraction=%17 maxMatches=%18} "
                          "longitudeCountsBefore=[%19] longitudeCountsAfter=[%20]")
               .arg(status)
               .arg(result.input)
               .arg(result.ransacInliers)
               .arg(formatNumber(result.provisionalRotationDeltaDeg), formatResidualStats(result.profileAngularDeg),
                    formatResidualStats(result.profilePixelPx), formatResidualStats(result.provisionalAngularDeg),
                    formatResidualStats(result.provisionalPixelPx), formatNumber(result.angularThresholdDeg),
                    formatNumber(result.pixelThresholdPx), formatNumber(settings.inlierAngleDeg),
                    formatNumber(kFilterHardPixelPx))
               .arg(result.candidates)
               .arg(maxIsolated)
               .arg(result.removed)
               .arg(result.protectedByLongitudeBin)
               .arg(formatNumber(kFilterRemovalFraction), formatNumber(kFilterMaxRemovals),
                    formatLongitudeCounts(result.longitudeCountsBefore),
                    formatLongitudeCounts(result.longitudeCountsAfter));
}

int maxIsolatedCandidates(int input)
{
    // More candidates than this count as broad disagreement rather than isolated outliers. For 200
    // matches 3 % is 6, so the minimum of 10 applies; for 450 it is 13.5, rounded up to 14.
    return std::max(10, int(std::ceil(0.03 * input)));
}

/// Most likely outlier first.
template<typename Candidate>
void sortByScoreDescending(std::vector<Candidate> &candidates)
{
    // Scores must not be NaN, as that would break the strict ordering std::sort relies on;
    // infinite scores are fine and come first. The order among equal scores is unspecified.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &a, const Candidate &b) { return a.score > b.score; });
}

// Keeps the original order of the remaining matches. The marks are looked up by position, so they
// need one entry for each match.
MatchList withoutMarked(const MatchList &matches, const std::vector<bool> &marked)
{
    MatchList kept;
    for (size_t j = 0; j < matches.size(); ++j) {
        if (!marked[j])
            kept.push_back(matches[j]);
    }
    return kept;
}

} // namespace

// Draws an index from 0 to n - 1 by rejection: the generator's output is cut to the fewest bits
// that can hold n - 1, and values of n or more are drawn again. This avoids the bias of a modulo
// and, unlike std::uniform_int_distribution, gives the same sequence with every standard library.
// n must be at least 1, since with 0 no value would ever be accepted.
int drawUniformIndex(std::mt19937 &generator, int n)
{
    int bits = 0;
    // Counts the bits of the largest index. For n = 10 that is 9, so 4 bits and a mask of 15;
    // draws of 10 to 15 are rejected. For n = 1 the mask is 0 and the first draw gives 0.
    for (unsigned largest = unsigned(n - 1); largest != 0; largest >>= 1)
        ++bits;
    // Shifting a 32-bit value by 32 is undefined, so the full mask is spelled out.
    const std::uint32_t mask = bits >= 32 ? 0xffffffffu : ((std::uint32_t(1) << bits) - 1);
    for (;;) {
        // The mask is at most about twice the range, so on average fewer than two draws are
        // needed.
        const std::uint32_t value = std::uint32_t(generator()) & mask;
        if (value < std::uint32_t(n))
            return int(value);
    }
}

// Finds the rotation that best turns the ray0 directions onto the ray1 directions in the
// least-squares sense, from the SVD of their correlation matrix. Returns false for fewer than
// three indices or an unusable fit, and leaves the output rotation untouched in that case.
bool fitRotationFromMatches(const MatchList &matches, const std::vector<int> &indices, cv::Matx33d &rotation)
{
    if (indices.size() < 3)
        return false;
    cv::Matx33d correlation = cv::Matx33d::zeros();
    for (int index : indices) {
        const FisheyePairMatch &match = matches[size_t(index)];
        // The order of the product sets the direction of the result: ray1 times ray0 transposed
        // gives a rotation from lens 0 to lens 1. Swapping them would give the inverse.
        correlation += match.ray1 * match.ray0.t();
    }
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(correlation), w, u, vt, cv::SVD::FULL_UV);
    cv::Mat fitted = u * vt;
    // The product of the two orthogonal factors may be a reflection. Negating the last column of
    // u, which belongs to the smallest singular value, turns it into a proper rotation at the
    // least cost to the fit.
    if (cv::determinant(fitted) < 0) {
        // Works on a copy because a cv::Mat shares its data; col() returns a view, so the scaling
        // writes into the clone.
        cv::Mat flipped = u.clone();
        flipped.col(2) *= -1;
        fitted = flipped * vt;
    }
    if (cv::determinant(fitted) < kMinFitDeterminant)
        return false;
    // Removes the small rounding errors of the SVD product, so callers get a properly orthonormal
    // matrix.
    rotation = nearestRotation(fitted);
    return true;
}

// Limit for the pre-filter. A multiplier this wide flags only matches far from the bulk: with
// median 0.2 and MAD 0.05 it yields about 0.64, which the floor of 0.75 then raises.
double robustThreshold(const std::vector<double> &values, double lo, double hi)
{
    return madThreshold(values, kFilterMadMultiplier, lo, hi);
}

QString formatLongitudeCounts(const std::array<int, 9> &counts)
{
    QStringList parts;
    for (int count : counts)
        parts << QString::number(count);
    return parts.join(QLatin1Char(','));
}

// Returns how many matches the pre-filter may remove, and 0 when too many look wrong at once,
// since then the model is in doubt rather than the matches.
int preFilterRemovalCap(int input, int candidates, const FisheyePairOptimizer &settings)
{
    if (candidates > maxIsolatedCandidates(input))
        return 0;
    // Rounded up with a minimum of one, so small sets can still lose a single bad match. For 250
    // matches 1 % is 2.5, giving 3; from 401 on it reaches the fixed maximum of 5.
    const int byFraction = std::max(1, int(std::ceil(kFilterRemovalFraction * input)));
    // Keeps the set at or above the larger of the two minimum counts. With 250 matches and a
    // minimum of 248, only 2 may go.
    const int byFloor = std::max(0, input - std::max(settings.minRequired, settings.minInliers));
    return std::min({kFilterMaxRemovals, byFraction, byFloor});
}

// Fits a provisional rotation by RANSAC, measures each match against it and drops the few worst.
// The model must first prove itself by consensus size and closeness to the profile rotation;
// otherwise the input is returned as it came. Residuals under the profile rotation are gathered
// for the statistics and the log only and decide nothing.
PreOptimizationFilterResult preOptimizationFilter(const MatchList &matches, const LensPair &lenses,
                                                  const cv::Matx33d &profileRotation,
                                                  const FisheyePairOptimizer &settings)
{
    PreOptimizationFilterResult result;
    // Set before the checks so that each early return hands back the full, unfiltered set.
    result.matches = matches;
    const int n = int(matches.size());
    result.input = n;
    if (n < settings.minInliers)
        return result;
    // A rotation sample needs three distinct matches. This matters when minInliers is set below 3
    // and the check above lets such a set through.
    if (n < 3) {
        logFilterSkippedRansac(result);
        return result;
    }

    const std::vector<int> consensus = ransacConsensus(matches, settings);
    cv::Matx33d provisional;
    // The final fit runs on the whole consensus again, because the RANSAC step returns indices and
    // not its rotation.
    if (int(consensus.size()) < settings.minInliers || !fitRotationFromMatches(matches, consensus, provisional)) {
        logFilterSkippedRansac(result);
        return result;
    }
    result.ransacInliers = int(consensus.size());
    // The transposed profile rotation is its inverse, so the product is the turn that leads from
    // one rotation to the other, and its angle is their distance.
    result.provisionalRotationDeltaDeg = rotationAngleDeg(profileRotation.t() * provisional);

    // With 50 matches 75 % is 37.5, so 38 must agree, or minInliers if that is larger.
    const int requiredConsensus = std::max(settings.minInliers, int(std::ceil(kRequiredConsensusFraction * n)));
    const double maxDeltaDeg = kProvisionalDeltaFactor * settings.correctionMaxComponentDeg;
    // A weak consensus or a rotation far from the profile may have locked onto wrong matches.
    // Filtering by it could remove the good ones, so nothing is removed.
    if (result.ransacInliers < requiredConsensus || result.provisionalRotationDeltaDeg > maxDeltaDeg) {
        if (diagnosticsEnabled())
            qDebug().noquote() << QStringLiteral("Fisheye calibration pre-optimization filter status=skipped-weak-model "
                                                 "input=%1 ransacInliers=%2 requiredConsensus=%3 "
                                                 "provisionalRotationDeltaDeg=%4 maxProvisionalRotationDeltaDeg=%5")
                                      .arg(result.input)
                                      .arg(result.ransacInliers)
                                      .arg(requiredConsensus)
                                      .arg(formatNumber(result.provisionalRotationDeltaDeg), formatNumber(maxDeltaDeg));
        return result;
    }

    const std::vector<double> profileAngular = angularErrorsDeg(matches, profileRotation);
    const std::vector<double> provisionalAngular = angularErrorsDeg(matches, provisional);
    std::vector<PrefilterCandidate> records;
    records.reserve(matches.size());
    // Holds the finite residuals in the order of the values array below: profile angle, profile
    // pixels, provisional angle, provisional pixels. The statistics and thresholds index it by
    // that order.
    std::vector<double> lists[4];
    for (int j = 0; j < n; ++j) {
        PrefilterCandidate record;
        record.matchIndex = j;
        record.profileAngularDeg = profileAngular[size_t(j)];
        record.profilePixelPx = symmetricPixelError(matches[size_t(j)], lenses, profileRotation);
        record.provisionalAngularDeg = provisionalAngular[size_t(j)];
        record.provisionalPixelPx = symmetricPixelError(matches[size_t(j)], lenses, provisional);
        const double values[4] = {record.profileAngularDeg, record.profilePixelPx, record.provisionalAngularDeg,
                                  record.provisionalPixelPx};
        for (int kind = 0; kind < 4; ++kind) {
            if (isFinite(values[kind]))
                lists[kind].push_back(values[kind]);
        }
        record.longitudeBin = longitudeBin(matches[size_t(j)], lenses);
        // A negative bin means the match has no longitude sector. It is left out of the counts and
        // gets no sector protection later.
        if (record.longitudeBin >= 0)
            ++result.longitudeCountsBefore[size_t(record.longitudeBin)];
        records.push_back(record);
    }
    result.profileAngularDeg = computeResidualStats(lists[0]);
    result.profilePixelPx = computeResidualStats(lists[1]);
    result.provisionalAngularDeg = computeResidualStats(lists[2]);
    result.provisionalPixelPx = computeResidualStats(lists[3]);
    // The provisional lists are read a second time here, so they must not be moved into the
    // statistics calls above. The upper bounds equal the hard limits used below.
    result.angularThresholdDeg = robustThreshold(lists[2], kFilterMinAngularThresholdDeg, settings.inlierAngleDeg);
    result.pixelThresholdPx = robustThreshold(lists[3], kFilterMinPixelThresholdPx, kFilterHardPixelPx);

    std::vector<PrefilterCandidate> candidates;
    for (PrefilterCandidate &record : records) {
        const double angular = record.provisionalAngularDeg;
        const double pixel = record.provisionalPixelPx;
        // A match that cannot be measured under the provisional rotation is treated as the worst
        // kind. It leaves the loop here, which also keeps NaN out of the score and so out of the
        // sort.
        if (!isFinite(angular) || !isFinite(pixel)) {
            record.hard = true;
            record.score = std::numeric_limits<double>::infinity();
            candidates.push_back(record);
            continue;
        }
        // One error beyond its hard limit is enough, while a soft candidate has to exceed both
        // adaptive limits. With limits of 1.0 degree and 50 px, a match at 1.5 degrees and 40 px
        // stays unless 1.5 is over inlierAngleDeg.
        record.hard = angular > settings.inlierAngleDeg || pixel > kFilterHardPixelPx;
        if (!record.hard && !(angular > result.angularThresholdDeg && pixel > result.pixelThresholdPx))
            continue;
        // Dividing by the limits makes degrees and pixels comparable. With the same limits, 1.5
        // degrees and 60 px give ratios of 1.5 and 1.2, so the score is 1.5, or 3.5 if the match
        // is hard.
        record.score = std::max(angular / result.angularThresholdDeg, pixel / result.pixelThresholdPx)
                       + (record.hard ? kHardOutlierBonus : 0.0);
        candidates.push_back(record);
    }
    result.candidates = int(candidates.size());
    sortByScoreDescending(candidates);

    // Starts as a copy and is lowered with each removal, so the sector check in the loop sees the
    // current state.
    result.longitudeCountsAfter = result.longitudeCountsBefore;
    const int maxIsolated = maxIsolatedCandidates(n);
    const int cap = preFilterRemovalCap(n, result.candidates, settings);
    std::vector<bool> removed(matches.size(), false);
    // Goes from worst to least bad. A protected candidate does not use up the cap, so the next one
    // gets its turn. A sector with four matches can lose two; one that started with one or two
    // loses none.
    for (const PrefilterCandidate &candidate : candidates) {
        if (result.removed >= cap)
            break;
        const int bin = candidate.longitudeBin;
        // Never strip a longitude sector of its last matches: they anchor that side of the seam.
        if (bin >= 0
            && result.longitudeCountsAfter[size_t(bin)]
                   <= std::min(result.longitudeCountsBefore[size_t(bin)], kMatchesKeptPerLongitudeBin)) {
            ++result.protectedByLongitudeBin;
            continue;
        }
        // Only marked here, because erasing at once would shift the positions that the remaining
        // candidates refer to.
        removed[size_t(candidate.matchIndex)] = true;
        ++result.removed;
        if (bin >= 0)
            --result.longitudeCountsAfter[size_t(bin)];
        if (diagnosticsEnabled())
            logFilterOutlier(result.removed, candidate, matches[size_t(candidate.matchIndex)]);
    }
    if (result.removed > 0)
        result.matches = withoutMarked(matches, removed);

    // The status is derived from the counts afterwards. Broad disagreement is tested first, since
    // its cap of 0 also leaves nothing removed and would otherwise read as protected or capped.
    if (diagnosticsEnabled()) {
        QString status = QStringLiteral("no-outliers");
        if (result.candidates > maxIsolated)
            status = QStringLiteral("skipped-broad-disagreement");
        else if (result.removed > 0)
            status = QStringLiteral("used");
        else if (result.candidates > 0)
            status = QStringLiteral("protected-or-capped");
        logFilterStatus(status, result, maxIsolated, settings);
    }
    return result;
}

// ---- Residual outlier trim -------------------------------------------------------------------

MatchResidual measureMatchResidual(const FisheyePairMatch &match, int matchIndex, const LensPair &candidate,
                                   const cv::Matx33d &rotation, double axisSeparationDeg, double equirectFailure)
{
    // Collects the errors of one match under a solved candidate. The equirect measure takes no
    // rotation, so the caller must have put the relative orientation into the candidate lenses
    // beforehand.
    MatchResidual residual;
    residual.matchIndex = matchIndex;
    residual.p0 = match.p0;
    residual.p1 = match.p1;
    residual.angularDeg = angleBetween(rotation, match) * kDegreesPerRadian;
    residual.pixelPx = symmetricPixelError(match, candidate, rotation);
    double dLon = 0, dLat = 0, distance = 0;
    // On failure the caller's substitute value is stored and the two delta components keep their
    // defaults. The trim passes NaN, which its finite checks then leave out.
    if (equirectDelta(match, candidate, dLon, dLat, distance)) {
        residual.equirectDeg = distance;
        residual.equirectDeltaDeg = cv::Vec2d(dLon, dLat);
    } else {
        residual.equirectDeg = equirectFailure;
    }
    residual.thetaDeg = cv::Vec2d(rayThetaDeg(match.ray0), rayThetaDeg(match.ray1));
    // The theta values only describe the match and play no part in the classification. Thetas of
    // 92 and 89 with axes 180 degrees apart give a difference of 3 and a sum residual of 1.
    residual.thetaDeltaDeg = residual.thetaDeg[0] - residual.thetaDeg[1];
    residual.thetaSumResidualDeg = residual.thetaDeg[0] + residual.thetaDeg[1] - axisSeparationDeg;
    return residual;
}

double adaptiveOutlierThreshold(const std::vector<double> &values, double floor, double cap)
{
    // Raising the cap to the floor keeps the range from turning inside out. With a floor of 1.25
    // and a cap of 0.8 both ends become 1.25, and so does the limit.
    return madThreshold(values, kTrimMadMultiplier, floor, std::max(cap, floor));
}

// Works out how many of the candidates may be removed and which bounds held the number down.
// Unlike the pre-filter it does not refuse when there are many candidates, but takes the worst
// ones up to the cap.
TrimLimits computeTrimLimits(int input, int candidates, const FisheyePairOptimizer &settings)
{
    TrimLimits limits;
    limits.requiredMatchFloor = std::max(settings.minRequired, settings.minInliers);
    limits.removableByCount = std::max(0, input - limits.requiredMatchFloor);
    limits.maxRemoveByFraction = std::max(1, int(std::ceil(kTrimRemovalFraction * input)));
    // For 150 matches, 12 candidates and a minimum of 30, the fraction allows 5 (4.5 rounded up),
    // the minimum 120 and the fixed count 20, so 5 are removed.
    limits.removeCount = std::min({candidates, limits.maxRemoveByFraction, limits.removableByCount, kTrimMaxRemovals});
    // Reasons are given only when candidates were left over. Bounds that tie are all listed, so
    // the text can hold more than one.
    if (limits.removeCount < candidates) {
        if (limits.removableByCount == limits.removeCount)
            limits.limitedBy << QStringLiteral("required-match-floor");
        if (limits.maxRemoveByFraction == limits.removeCount)
            limits.limitedBy << QStringLiteral("fraction");
        if (limits.removeCount == kTrimMaxRemovals)
            limits.limitedBy << QStringLiteral("fixed-count");
    }
    if (limits.limitedBy.isEmpty())
        limits.limitedBy << QStringLiteral("none");
    return limits;
}

namespace {

struct TrimThresholds
{
    double angular, pixel, hardPixel, equirect, hardEquirect;
};

// Hard candidates are far beyond one limit, or beyond a hard limit and a soft one; soft
// candidates exceed two soft limits.
bool classifyTrimCandidate(const MatchResidual &residual, const TrimThresholds &limits, TrimCandidate &candidate)
{
    // Fills the candidate only when it returns true. A non-finite residual counts as not exceeded,
    // so here, unlike in the pre-filter, a match is not dropped for being unmeasurable.
    const double a = residual.angularDeg;
    const double p = residual.pixelPx;
    const double e = residual.equirectDeg;
    const bool overA = isFinite(a) && a > limits.angular;
    const bool overP = isFinite(p) && p > limits.pixel;
    const bool overE = isFinite(e) && e > limits.equirect;
    // The angle has no hard limit of its own and can only support another measure. With limits of
    // 64 px soft and 96 px hard, 100 px alone is not enough, 100 px plus an exceeded angle is
    // hard, and 150 px is hard alone, being over 144.
    const bool hard = (isFinite(p) && p > kUnconditionalHardFactor * limits.hardPixel)
                      || (isFinite(e) && e > kUnconditionalHardFactor * limits.hardEquirect)
                      || (isFinite(p) && p > limits.hardPixel && (overA || overE))
                      || (isFinite(e) && e > limits.hardEquirect && (overA || overP));
    if (!hard && int(overA) + int(overP) + int(overE) < 2)
        return false;
    double score = 0;
    // The worst ratio sets the score. The check on the limit also skips a NaN limit, so the score
    // stays a number that can be sorted. At 150 px against 64 px it is about 2.34, plus 2 for
    // being hard.
    const double ratios[3][2] = {{a, limits.angular}, {p, limits.pixel}, {e, limits.equirect}};
    for (const auto &ratio : ratios) {
        if (isFinite(ratio[0]) && ratio[1] > 0)
            score = std::max(score, ratio[0] / ratio[1]);
    }
    candidate.residual = residual;
    candidate.hard = hard;
    candidate.score = score + (hard ? kHardOutlierBonus : 0.0);
    return true;
}

// Returns finished text without placeholders, so it can be passed as an argument to the longer log
// lines.
QString trimThresholdTexts(const ResidualTrimResult &result)
{
    return QStringLiteral("thresholds{angularDeg=%1 pixelPx=%2 hardPixelPx=%3 equirectDeg=%4 hardEquirectDeg=%5}")
        .arg(formatNumber(result.angularThresholdDeg), formatNumber(result.pixelThresholdPx),
             formatNumber(result.hardPixelThresholdPx), formatNumber(result.equirectThresholdDeg),
             formatNumber(result.hardEquirectThresholdDeg));
}

QString trimBaselineText(const CandidateEvaluation &evaluation)
{
    return QStringLiteral("baseline{angularDeg{%1} pixelPx{%2} equirectDeg{%3}}")
        .arg(formatResidualStats(evaluation.angularDeg), formatResidualStats(evaluation.pixelPx),
             formatResidualStats(evaluation.equirectDeg));
}

void logTrimRemoval(const QString &stage, int rank, const TrimCandidate &candidate)
{
    const MatchResidual &r = candidate.residual;
    qDebug().noquote() << QStringLiteral("Fisheye calibration residualOutlier stage=%1 rank=%2 matchIndex=%3 hard=%4 "
                                         "score=%5 p0=[%6,%7] p1=[%8,%9] angularDeg=%10 pixelPx=%11 equirectDeg=%12 "
                                         "equirectDeltaDeg=[%13,%14] thetaDeg=[%15,%16] thetaDeltaDeg=%17 "
                                         "thetaSumResidualDeg=%18")
                              .arg(stage)
                              .arg(rank)
                              .arg(r.matchIndex)
                              .arg(yesNo(candidate.hard), formatNumber(candidate.score), formatNumber(r.p0.x),
                                   formatNumber(r.p0.y), formatNumber(r.p1.x), formatNumber(r.p1.y),
                                   formatNumber(r.angularDeg), formatNumber(r.pixelPx), formatNumber(r.equirectDeg))
                              .arg(formatNumber(r.equirectDeltaDeg[0]), formatNumber(r.equirectDeltaDeg[1]),
                                   formatNumber(r.thetaDeg[0]), formatNumber(r.thetaDeg[1]),
                                   formatNumber(r.thetaDeltaDeg), formatNumber(r.thetaSumResidualDeg));
}

void logTrimUsed(const QString &stage, const ResidualTrimResult &result, int candidates, const TrimLimits &limits,
                 const CandidateEvaluation &evaluation)
{
    // The cap flags compare each bound with the number actually removed, so several can be true at
    // once, even when nothing was held back and the limitedBy list says none.
    qDebug().noquote()
        << QStringLiteral("Fisheye calibration residual outlier trim stage=%1 status=used input=%2 candidates=%3 "
                          "removed=%4 kept=%5 limits{requiredMatchFloor=%6 removableByCount=%7 maxRemoveFraction=%8 "
                          "maxRemoveByFraction=%9 maxRemoveCount=%10} trimCapReached{requiredMatchFloor=%11 "
                          "fraction=%12 fixedCount=%13 candidateCount=%14} trimLimitedBy=[%15] %16 %17 "
                          "removed{angularDeg{%18} pixelPx{%19} equirectDeg{%20}}")
               .arg(stage)
               .arg(result.input)
               .arg(candidates)
               .arg(result.removed)
               .arg(result.input - result.removed)
               .arg(limits.requiredMatchFloor)
               .arg(limits.removableByCount)
               .arg(formatNumber(kTrimRemovalFraction))
               .arg(limits.maxRemoveByFraction)
               .arg(kTrimMaxRemovals)
               .arg(yesNo(limits.removableByCount == result.removed), yesNo(limits.maxRemoveByFraction == result.removed),
                    yesNo(result.removed == kTrimMaxRemovals), yesNo(result.removed == candidates),
                    limits.limitedBy.join(QLatin1Char(',')), trimThresholdTexts(result), trimBaselineText(evaluation),
                    formatResidualStats(result.removedAngularDeg), formatResidualStats(result.removedPixelPx))
               .arg(formatResidualStats(result.removedEquirectDeg));
}

} // namespace

// Measures the matches against a solved candidate and removes the worst, within the bounds of
// computeTrimLimits. Soft limits come from the spread of these residuals, capped by the
// percentiles in the evaluation, while hard limits come from the percentiles alone. Returns the
// matches as passed in when nothing may or need be removed or when the rays cannot be recomputed.
ResidualTrimResult trimResidualOutliers(const QString &stage, const MatchList &matches, const LensPair &lenses,
                                        const IntrinsicBlock &block, const RotationBlock &rotation,
                                        const CandidateEvaluation &evaluation, const FisheyePairOptimizer &settings)
{
    ResidualTrimResult result;
    result.matches = matches;
    const int n = int(matches.size());
    result.input = n;
    if (n == 0)
        return result;
    const int floor = std::max(settings.minRequired, settings.minInliers);
    // At or below the minimum count nothing could be removed, so the measuring is skipped.
    if (n - floor <= 0) {
        if (diagnosticsEnabled())
            qDebug().noquote() << QStringLiteral("Fisheye calibration residual outlier trim stage=%1 "
                                                 "status=skipped-too-few input=%2 minRequired=%3")
                                      .arg(stage)
                                      .arg(n)
                                      .arg(floor);
        return result;
    }

    // Works on copies: the lenses take on the candidate's intrinsics and the rays are recomputed
    // to suit, while the caller's lenses and matches stay unchanged.
    LensPair candidate = lensesForCandidate(lenses, block);
    MatchList refreshed = matches;
    int failedLens = -1;
    const int failed = refreshRays(refreshed, candidate, failedLens);
    // A non-negative value is the index of the match whose ray could not be computed. One such
    // failure ends the trim, as the set can no longer be measured as a whole.
    if (failed >= 0) {
        if (diagnosticsEnabled()) {
            const FisheyePairMatch &match = refreshed[size_t(failed)];
            const cv::Point2f point = failedLens == 0 ? match.p0 : match.p1;
            qDebug().noquote() << QStringLiteral("Fisheye calibration residual outlier trim stage=%1 "
                                                 "status=skipped-refresh-failed input=%2 failedMatchIndex=%3 "
                                                 "sourceMatchIndex=%4 lens=%5 point=[%6,%7]")
                                      .arg(stage)
                                      .arg(n)
                                      .arg(failed)
                                      .arg(match.sourceMatchIndex)
                                      .arg(failedLens)
                                      .arg(formatNumber(point.x), formatNumber(point.y));
        }
        return result;
    }
    const cv::Matx33d relative = rotationFromAngleAxis(rotation);
    // Must come before the residuals are measured, since the equirect comparison learns of the
    // solved rotation only through the lenses.
    orientSecondLens(candidate, relative);
    const double axisSeparationDeg = lensAxisSeparationDeg(relative);

    std::vector<MatchResidual> residuals;
    residuals.reserve(refreshed.size());
    std::vector<double> angular, pixel, equirect;
    for (int j = 0; j < n; ++j) {
        // The index passed on is the position in the refreshed list, which is later used to mark
        // the match for removal.
        residuals.push_back(measureMatchResidual(refreshed[size_t(j)], j, candidate, relative, axisSeparationDeg,
                                                 std::numeric_limits<double>::quiet_NaN()));
        const MatchResidual &r = residuals.back();
        if (isFinite(r.angularDeg))
            angular.push_back(r.angularDeg);
        if (isFinite(r.pixelPx))
            pixel.push_back(r.pixelPx);
        if (isFinite(r.equirectDeg))
            equirect.push_back(r.equirectDeg);
    }

    const double pixelP90 = evaluation.pixelPx.p90;
    const double equirectP90 = evaluation.equirectDeg.p90;
    // The cap ties the limit to the solve's own quality. With a 90th percentile of 1.0 degree the
    // limit lies between 1.25 and 1.5, however wide the MAD makes it.
    result.angularThresholdDeg =
        adaptiveOutlierThreshold(angular, kTrimAngularFloorDeg, evaluation.angularDeg.p90 + 0.5);
    result.pixelThresholdPx = adaptiveOutlierThreshold(pixel, kTrimPixelFloorPx, pixelP90 * 2.25);
    // std::max returns its first argument when that is NaN, so the case is caught separately and
    // gets the fixed minimum. With a finite percentile the hard limit stays above the soft one: 40
    // px gives a soft cap of 90 and a hard limit of 120.
    result.hardPixelThresholdPx = std::isnan(pixelP90 * 3) ? 96.0 : std::max(pixelP90 * 3, 96.0);
    result.equirectThresholdDeg = adaptiveOutlierThreshold(equirect, kTrimEquirectFloorDeg, equirectP90 + 0.5);
    // Same pattern as for pixels. A 90th percentile of 0.5 gives 1.4, which is raised to 1.8; one
    // of 1.5 gives 2.4.
    result.hardEquirectThresholdDeg =
        std::isnan(equirectP90 + 0.9) ? 1.8 : std::max(equirectP90 + 0.9, 1.8);
    const TrimThresholds thresholds{result.angularThresholdDeg, result.pixelThresholdPx, result.hardPixelThresholdPx,
                                    result.equirectThresholdDeg, result.hardEquirectThresholdDeg};

    std::vector<TrimCandidate> candidates;
    for (const MatchResidual &residual : residuals) {
        TrimCandidate trimCandidate;
        if (classifyTrimCandidate(residual, thresholds, trimCandidate))
            candidates.push_back(trimCandidate);
    }
    const TrimLimits limits = computeTrimLimits(n, int(candidates.size()), settings);
    // At this point the minimum count leaves room for at least one removal and the fraction allows
    // at least one, so zero means that there were no candidates.
    if (limits.removeCount == 0) {
        if (diagnosticsEnabled())
            qDebug().noquote() << QStringLiteral("Fisheye calibration residual outlier trim stage=%1 status=no-outliers "
                                                 "input=%2 %3 %4")
                                      .arg(stage)
                                      .arg(n)
                                      .arg(trimThresholdTexts(result), trimBaselineText(evaluation));
        return result;
    }

    sortByScoreDescending(candidates);
    std::vector<bool> marked(refreshed.size(), false);
    std::vector<double> removedAngular, removedPixel, removedEquirect;
    // The count never exceeds the number of candidates, so the index stays in range. Ranks start
    // at 1 for the log.
    for (int rank = 1; rank <= limits.removeCount; ++rank) {
        const TrimCandidate &removed = candidates[size_t(rank - 1)];
        const MatchResidual &r = removed.residual;
        marked[size_t(r.matchIndex)] = true;
        if (isFinite(r.angularDeg))
            removedAngular.push_back(r.angularDeg);
        if (isFinite(r.pixelPx))
            removedPixel.push_back(r.pixelPx);
        if (isFinite(r.equirectDeg))
            removedEquirect.push_back(r.equirectDeg);
        if (diagnosticsEnabled())
            logTrimRemoval(stage, rank, removed);
    }
    // The kept matches come from the refreshed copy and so carry rays computed for this
    // candidate's intrinsics, whereas the early returns above give back the rays passed in.
    result.matches = withoutMarked(refreshed, marked);
    result.removed = limits.removeCount;
    // Statistics cover only the finite residuals of the removed matches, so their counts can be
    // lower than the number removed.
    result.removedAngularDeg = computeResidualStats(std::move(removedAngular));
    result.removedPixelPx = computeResidualStats(std::move(removedPixel));
    result.removedEquirectDeg = computeResidualStats(std::move(removedEquirect));
    if (diagnosticsEnabled())
        logTrimUsed(stage, result, int(candidates.size()), limits, evaluation);
    return result;
}

} // namespace fisheye_pair_detail
