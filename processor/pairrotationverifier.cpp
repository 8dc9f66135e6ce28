/*
 * Decides which image pairs agree with a pure camera rotation and rewrites their records to match.
 * verifyPairs sends each listed pair through verifyPair, which turns the marked matches into pairs
 * of rays, searches for the best rotation with PairRansac, and then tightens the inlier limit to
 * suit that rotation's own errors. A second pass over the table mirrors accepted records to the
 * opposite direction and clears the rest. The focals must be known beforehand, because both the
 * rays and the pixel errors depend on them.
 */
#include "pairrotationverifier.h"

#include "medianvalue.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <limits>

namespace PairRotationVerifier {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Serves three times: as the fewest candidates worth searching, the fewest inliers of a model, and
// the fewest that must survive the final threshold.
constexpr size_t kMinimumInliers = 6;
// The limit while models are compared, and also the cap of the final threshold.
constexpr double kInlierErrorPx = 20.0;
constexpr int kMaxRefits = 3;
constexpr int kMaxSamples = 1024;
constexpr int kMinSamples = 32;
// 4.4478 MAD above the median is about three standard deviations of a half-normal error.
constexpr double kMadFactor = 4.4478;
constexpr double kThresholdFloorPx = 1.0;

// A rotation with the candidates that agree with it. The default has no inliers and an infinite
// error, so the first model with enough inliers beats it.
struct RotationModel
{
    cv::Matx33d rotation = cv::Matx33d::eye();
    std::vector<int> inliers;
    double squaredErrorSum = kInfinity;

    // More inliers win and the smaller error sum breaks a tie. The comparison is strict, so an
    // equal model never replaces the one already held.
    bool isBetterThan(const RotationModel &other) const
    {
        return inliers.size() > other.inliers.size()
               || (inliers.size() == other.inliers.size() && squaredErrorSum < other.squaredErrorSum);
    }
};

// Holds the best model found so far for one pair. It keeps a reference to the candidates, so that
// vector must outlive it and stay unchanged, since inliers are stored as indices into it.
class PairRansac
{
public:
    PairRansac(const std::vector<RayCandidate> &candidates, double focalI, double focalJ)
        : m_candidates(candidates), m_focalI(focalI), m_focalJ(focalJ)
    {
    }

    const RotationModel &best() const { return m_best; }
    bool hasModel() const { return !m_best.inliers.empty(); }

    double errorOf(const cv::Matx33d &rotation, int candidate) const
    {
        const RayCandidate &c = m_candidates[size_t(candidate)];
        return pairRotationError(rotation, c.rayI, c.rayJ, m_focalI, m_focalJ);
    }

    /// Keeps the model as the best one when it beats it, after up to three refits on its inliers.
    void scoreRelativeRotation(const cv::Matx33d &rotation)
    {
        RotationModel current = modelOf(rotation);
        // Because smaller models are turned away here, hasModel() also means that the best model
        // has at least six inliers.
        if (current.inliers.size() < kMinimumInliers || !current.isBetterThan(m_best))
            return;
        for (int refit = 0; refit < kMaxRefits; ++refit) {
            const std::optional<cv::Matx33d> refined = fitRelativeRotation(m_candidates, current.inliers);
            if (!refined)
                break;
            RotationModel next = modelOf(*refined);
            // A refit may lose inliers; the loop then stops and keeps the model before it, so
            // refitting never makes the result worse.
            if (!next.isBetterThan(current))
                break;
            current = std::move(next);
        }
        m_best = std::move(current);
    }

private:
    RotationModel modelOf(const cv::Matx33d &rotation) const
    {
        RotationModel model;
        model.rotation = rotation;
        model.squaredErrorSum = 0.0;
        for (int c = 0; c < int(m_candidates.size()); ++c) {
            const double error = errorOf(rotation, c);
            // The error is +infinity for rays turned too far off the axis, and such candidates
            // stay out of both the inliers and the sum.
            if (std::isfinite(error) && error <= kInlierErrorPx) {
                model.inliers.push_back(c);
                model.squaredErrorSum += error * error;
            }
        }
        return model;
    }

    const std::vector<RayCandidate> &m_candidates;
    double m_focalI;
    double m_focalJ;
    RotationModel m_best;
};

bool isUsableFocal(double focal)
{
    return std::isfinite(focal) && focal > 0.0;
}

// Starts from the inliers already marked in the record, so a match rejected earlier cannot come
// back. Skipped matches make candidate and match numbers differ: if match 1 is unmarked, candidate
// 1 may be match 2, which is why k is stored.
std::vector<RayCandidate> candidatesOf(const cv::detail::ImageFeatures &featuresI,
                                       const cv::detail::ImageFeatures &featuresJ,
                                       const cv::detail::MatchesInfo &record, double focalI, double focalJ)
{
    std::vector<RayCandidate> candidates;
    forEachInlierMatch(record, featuresI, featuresJ, [&](size_t k, const cv::Point2f &pointI, const cv::Point2f &pointJ) {
        const auto rayI = keyPointRay(pointI, featuresI.img_size, focalI);
        const auto rayJ = keyPointRay(pointJ, featuresJ.img_size, focalJ);
        if (rayI && rayJ)
            candidates.push_back({*rayI, *rayJ, int(k)});
    });
    return candidates;
}

/// 64-bit seed from the pair's indices, so that the result does not depend on the order or the
/// thread in which pairs are verified.
uint64 seedOf(int i, int j)
{
    // The first index fills the upper half and the second is mixed into the lower, so different
    // pairs get different seeds and (1, 2) differs from (2, 1).
    const uint64 high = uint64(uint32_t(i + 1)) << 32;
    return (high | 0x5BD1E995u) ^ uint64(uint32_t(j + 1));
}

// Draws three different candidate indices by redrawing duplicates. It needs a count of at least
// three, or the loops would not end; verifyPair calls it with six or more.
void drawSample(cv::RNG &rng, int count, std::vector<int> &sample)
{
    sample[0] = int(rng.next() % unsigned(count));
    do
        sample[1] = int(rng.next() % unsigned(count));
    while (sample[1] == sample[0]);
    do
        sample[2] = int(rng.next() % unsigned(count));
    while (sample[2] == sample[0] || sample[2] == sample[1]);
}

// Number of samples after which the chance of never having drawn three inliers together falls to
// 0.001, kept between 32 and 1024. With half the candidates as inliers a sample fails with chance
// 1 - 0.125 = 0.875, and log(0.001) / log(0.875) rounds up to 52.
int adaptiveSampleLimit(size_t inliers, size_t candidates)
{
    const double inlierRatio = double(inliers) / double(candidates);
    const double allOutlierChance = 1.0 - inlierRatio * inlierRatio * inlierRatio;
    double needed = kMinSamples;
    // When every candidate is an inlier the chance is 0 and its logarithm is not finite, so the
    // minimum stands.
    if (allOutlierChance > 0.0)
        needed = std::min(double(kMaxSamples), std::ceil(std::log(0.001) / std::log(allOutlierChance)));
    return int(std::max(needed, double(kMinSamples)));
}

/// Median plus a multiple of the median absolute deviation of the best model's errors, at most
/// the inlier limit and at least one pixel.
double robustThreshold(const PairRansac &ransac)
{
    const RotationModel &best = ransac.best();
    std::vector<double> errors;
    for (int c : best.inliers) {
        const double error = ransac.errorOf(best.rotation, c);
        if (std::isfinite(error))
            errors.push_back(error);
    }
    double threshold = DBL_MAX;
    if (!errors.empty()) {
        const double median = medianValue(errors);
        std::vector<double> deviations;
        deviations.reserve(errors.size());
        for (double error : errors)
            deviations.push_back(std::abs(error - median));
        // Errors of 1, 2, 3, 4 and 10 pixels have median 3 and median deviation 1, giving a
        // threshold of about 7.45 that drops the last one.
        threshold = std::min(kInlierErrorPx, median + kMadFactor * medianValue(deviations));
    }
    return std::max(threshold, kThresholdFloorPx);
}

void clearInliers(cv::detail::MatchesInfo &record)
{
    // The mask keeps its length, so it still lines up with the matches.
    std::fill(record.inliers_mask.begin(), record.inliers_mask.end(), uchar(0));
    record.num_inliers = 0;
    record.confidence = 0.0;
}

} // namespace

std::optional<cv::Vec3d> keyPointRay(const cv::Point2f &point, cv::Size imageSize, double focal)
{
    // In an image 1000 wide with focal 500, a point on the right border at mid-height gives x = 1,
    // y = 0 and the ray (0.71, 0, 0.71). The z component is positive, which pairRotationError
    // relies on when dividing by it.
    const double x = (double(point.x) - 0.5 * imageSize.width) / focal;
    const double y = (double(point.y) - 0.5 * imageSize.height) / focal;
    const double length = std::sqrt(x * x + y * y + 1.0);
    if (!std::isfinite(length))
        return std::nullopt;
    return cv::Vec3d(x / length, y / length, 1.0 / length);
}

std::optional<cv::Matx33d> fitRelativeRotation(const std::vector<RayCandidate> &candidates,
                                               const std::vector<int> &indices)
{
    if (indices.size() < 3)
        return std::nullopt;
    cv::Matx33d correlation = cv::Matx33d::zeros();
    for (int index : indices) {
        const RayCandidate &c = candidates[size_t(index)];
        correlation += c.rayJ * c.rayI.t();
    }
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(correlation), w, u, vt, cv::SVD::FULL_UV);
    if (!cv::checkRange(w, true, nullptr, -DBL_MAX, DBL_MAX))
        return std::nullopt;
    const double w0 = w.at<double>(0);
    // Two independent directions are enough to fix a rotation, so the third singular value is not
    // tested. If the second vanishes, the rays share one direction and the turn about it is open.
    // The negated comparisons also reject NaN.
    if (!(w0 > 0.0) || !(w.at<double>(1) > 1e-8 * w0))
        return std::nullopt;
    cv::Mat rotation = u * vt;
    if (cv::determinant(rotation) < 0.0) {
        // A negative determinant means a reflection. Flipping the column of the smallest singular
        // value makes it a proper rotation at the least cost to the fit.
        u.col(2) *= -1.0;
        rotation = u * vt;
    }
    if (!cv::checkRange(rotation, true, nullptr, -DBL_MAX, DBL_MAX))
        return std::nullopt;
    return cv::Matx33d(rotation);
}

double pairRotationError(const cv::Matx33d &rotation, const cv::Vec3d &rayI, const cv::Vec3d &rayJ, double focalI,
                         double focalJ)
{
    const cv::Vec3d carriedToJ = rotation * rayI;
    // The transpose of a rotation is its inverse, so this carries the ray of image j back to image
    // i.
    const cv::Vec3d carriedToI = rotation.t() * rayJ;
    // A ray at or behind the image plane has no usable projection, and dividing by its z would
    // give a meaningless offset. Written negated so that NaN ends here too.
    if (!(carriedToJ[2] > 1e-9) || !(carriedToI[2] > 1e-9))
        return kInfinity;
    const double jx = focalJ * (carriedToJ[0] / carriedToJ[2] - rayJ[0] / rayJ[2]);
    const double jy = focalJ * (carriedToJ[1] / carriedToJ[2] - rayJ[1] / rayJ[2]);
    const double ix = focalI * (carriedToI[0] / carriedToI[2] - rayI[0] / rayI[2]);
    const double iy = focalI * (carriedToI[1] / carriedToI[2] - rayI[1] / rayI[2]);
    // Halved because two images contribute: an offset of (3, 4) in image j and none in image i
    // gives sqrt(25 / 2), about 3.54 pixels.
    const double error = std::sqrt((jx * jx + jy * jy + ix * ix + iy * iy) / 2.0);
    return std::isfinite(error) ? error : kInfinity;
}

PairVerdict verifyPair(int i, int j, const cv::detail::ImageFeatures &featuresI,
                       const cv::detail::ImageFeatures &featuresJ, const cv::detail::MatchesInfo &record,
                       double focalI, double focalJ)
{
    PairVerdict verdict;
    // Sized before any early return, so even a rejected pair hands back a mask with one byte per
    // match.
    verdict.inliersMask.assign(record.matches.size(), 0);
    const std::vector<RayCandidate> candidates = candidatesOf(featuresI, featuresJ, record, focalI, focalJ);
    // The focals need their own test, since a negative or infinite one still yields finite rays.
    if (candidates.size() < kMinimumInliers || !isUsableFocal(focalI) || !isUsableFocal(focalJ))
        return verdict;

    PairRansac ransac(candidates, focalI, focalJ);
    const int count = int(candidates.size());
    std::vector<int> all(candidates.size());
    for (int c = 0; c < count; ++c)
        all[size_t(c)] = c;
    // The fit over all candidates goes first; when few matches are wrong it already gives a strong
    // model, which lowers the sample limit after the first draw.
    if (const auto rotation = fitRelativeRotation(candidates, all))
        ransac.scoreRelativeRotation(*rotation);

    cv::RNG rng(seedOf(i, j));
    std::vector<int> sample(3);
    int limit = kMaxSamples;
    for (int t = 0; t < limit; ++t) {
        drawSample(rng, count, sample);
        if (const auto rotation = fitRelativeRotation(candidates, sample))
            ransac.scoreRelativeRotation(*rotation);
        // The limit can only shrink as better models turn up, and never below 32; without a model
        // the search runs through all 1024 samples.
        if (ransac.hasModel())
            limit = std::min(limit, adaptiveSampleLimit(ransac.best().inliers.size(), candidates.size()));
    }
    if (!ransac.hasModel())
        return verdict;

    const double threshold = robustThreshold(ransac);
    // The threshold is at most the limit used in the search, so this pass can only drop inliers of
    // the best model, not add any.
    for (int c = 0; c < count; ++c) {
        const double error = ransac.errorOf(ransac.best().rotation, c);
        if (std::isfinite(error) && error <= threshold) {
            verdict.inliersMask[size_t(candidates[size_t(c)].matchIndex)] = 1;
            ++verdict.inlierCount;
        }
    }
    // Counted again because the tighter threshold may leave fewer than six: a model with exactly
    // six inliers fails if one stands out.
    verdict.accepted = verdict.inlierCount >= int(kMinimumInliers);
    if (!verdict.accepted) {
        std::fill(verdict.inliersMask.begin(), verdict.inliersMask.end(), uchar(0));
        verdict.inlierCount = 0;
    }
    return verdict;
}

// The table must hold imageCount squared records, and features and focals one entry per image.
// Pairs must be listed with i < j, since the second pass looks up acceptance only in that order.
std::vector<std::pair<int, int>> verifyPairs(int imageCount, const std::vector<std::pair<int, int>> &pairs,
                                             const cv::detail::ImageFeatures *features,
                                             cv::detail::MatchesInfo *table, const std::vector<double> &focals)
{
    const size_t n = size_t(imageCount);
    std::vector<uchar> accepted(n * n, 0);
    std::vector<std::pair<int, int>> acceptedPairs;
    for (const auto &[i, j] : pairs) {
        // With four images, pair (1, 3) is record 7 and its opposite (3, 1) is record 13.
        cv::detail::MatchesInfo &record = table[size_t(i) * n + size_t(j)];
        PairVerdict verdict = verifyPair(i, j, features[i], features[j], record, focals[size_t(i)],
                                         focals[size_t(j)]);
        record.inliers_mask = std::move(verdict.inliersMask);
        record.num_inliers = verdict.inlierCount;
        if (!verdict.accepted) {
            record.confidence = 0.0;
            continue;
        }
        acceptedPairs.emplace_back(i, j);
        accepted[size_t(i) * n + size_t(j)] = 1;
    }

    // Runs after the verdicts and visits each unordered pair once, so pairs that were never listed
    // are cleared as well.
    for (size_t v = 0; v < n; ++v) {
        for (size_t u = v + 1; u < n; ++u) {
            cv::detail::MatchesInfo &forward = table[v * n + u];
            cv::detail::MatchesInfo &backward = table[u * n + v];
            if (accepted[v * n + u]) {
                // The mask is positional, so the backward record must hold its matches in the same
                // order as the forward one.
                backward.inliers_mask = forward.inliers_mask;
                backward.num_inliers = forward.num_inliers;
                backward.confidence = forward.confidence;
            } else {
                clearInliers(forward);
                clearInliers(backward);
            }
        }
    }
    return acceptedPairs;
}

} // namespace PairRotationVerifier
