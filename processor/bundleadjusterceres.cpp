/*
 * Refines the rotations and one shared focal length of a set of cameras with two Ceres solves.
 * estimate checks the input, writes focal and rotation vector of each camera into cam_params_, and
 * solves over the pairs of sufficient confidence. The result is used to verify those pairs, and a
 * second solve with a tighter loss and a fixed focal runs on the survivors. Ceres works directly
 * on focal_ and the memory of cam_params_, so that buffer must stay in place while a problem
 * exists. The caller's cameras are written only when a refined result is available.
 */
#include "bundleadjusterceres.h"

#include "bundleresiduals.h"
#include "medianvalue.h"
#include "nearestrotation.h"
#include "pairrotationverifier.h"

#include <ceres/ceres.h>

#include <opencv2/calib3d.hpp>

#include <QDebug>
#include <QString>

#include <algorithm>
#include <cmath>

namespace {

// Scale of the Cauchy loss, which weakens large residuals. A residual norm of 40 keeps half its
// weight at scale 40 but only a fifth at scale 20, so the second pass relies more on close
// matches.
constexpr double kFirstPassLossScalePx = 40.0;
constexpr double kSecondPassLossScalePx = 20.0;
// Limits of the shared focal relative to its starting value: 1000 may move between 850 and 1150.
constexpr double kFocalLowerBoundFactor = 0.85;
constexpr double kFocalUpperBoundFactor = 1.15;

/// The rotation vector of the nearest proper rotation to R. R is read as 32-bit floats; a matrix
/// of another depth is converted by value first, never reinterpreted.
cv::Vec3f startingRotationVector(const cv::Mat &rotation)
{
    cv::Mat rotationVector;
    // Rodrigues returns the depth of its input, so the CV_32F request is what makes the float
    // reads below valid.
    cv::Rodrigues(nearestRotation(rotation, CV_32F), rotationVector);
    return cv::Vec3f(rotationVector.at<float>(0), rotationVector.at<float>(1), rotationVector.at<float>(2));
}

bool isRotationMatrix(const cv::Mat &rotation)
{
    return rotation.rows == 3 && rotation.cols == 3 && rotation.channels() == 1;
}

// More cameras than images are accepted; the extra ones are neither checked nor changed. The
// matches must form a full n x n table in row order, because pair (i, j) is looked up at i * n +
// j.
bool hasValidShape(const std::vector<cv::detail::ImageFeatures> &features,
                   const std::vector<cv::detail::MatchesInfo> &pairwiseMatches,
                   const std::vector<cv::detail::CameraParams> &cameras)
{
    const size_t n = features.size();
    if (n == 0 || cameras.size() < n || pairwiseMatches.size() != n * n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (!isRotationMatrix(cameras[i].R))
            return false;
    }
    return true;
}

QString briefReport(const ceres::Solver::Summary &summary)
{
    return QString::fromStdString(summary.BriefReport());
}

} // namespace

// Four parameters per camera (focal, then three rotation components) and four residuals per match.
BundleAdjusterCeres::BundleAdjusterCeres() : BundleAdjusterBase(4, 4) {}

// Records the outcome and turns it into the return value of estimate; only the two refined
// outcomes count as success.
bool BundleAdjusterCeres::finish(Outcome outcome)
{
    m_outcome = outcome;
    return outcome == Outcome::Refined || outcome == Outcome::RefinedFromFirstPass;
}

// The three rotation components follow the focal: camera 2 has its focal at index 8 and its
// rotation at 9 to 11. The pointer is also the identity of the parameter block in Ceres, so
// reallocating cam_params_ would invalidate a built problem.
double *BundleAdjusterCeres::rotationBlock(int camera)
{
    return cam_params_.ptr<double>() + 4 * camera + 1;
}

void BundleAdjusterCeres::setUpInitialCameraParams(const std::vector<cv::detail::CameraParams> &cameras)
{
    const int n = num_images_;
    cam_params_.create(1, 4 * n, CV_64F);
    double *params = cam_params_.ptr<double>();
    for (int i = 0; i < n; ++i) {
        params[4 * i] = cameras[size_t(i)].focal;
        const cv::Vec3f rotationVector = startingRotationVector(cameras[size_t(i)].R);
        for (int axis = 0; axis < 3; ++axis)
            params[4 * i + 1 + axis] = double(rotationVector[axis]);
    }

    focal_scales_.assign(size_t(n), 1.0);
    const cv::Size firstSize = features_[0].img_size;
    const double firstSide = std::max(firstSize.width, firstSize.height);
    std::vector<double> normalisedFocals(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const cv::Size size = features_[i].img_size;
        // Focals are compared in units of the first image, by the longer side. If that side is
        // 2000 and this image's is 4000, the scale is 2 and a focal of 3000 counts as 1500.
        focal_scales_[size_t(i)] = double(std::max(size.width, size.height)) / firstSide;
        normalisedFocals[size_t(i)] = cameras[size_t(i)].focal / focal_scales_[size_t(i)];
    }
    // the median, so that one badly estimated camera cannot stretch the whole set
    focal_ = focal_prior_ = medianValue(normalisedFocals);
    applySharedFocal();
}

// Ceres changes focal_ but not the focal entries of cam_params_. This must therefore run after the
// first solve, before the entries are checked, used for verification or handed out.
void BundleAdjusterCeres::applySharedFocal()
{
    double *params = cam_params_.ptr<double>();
    for (int i = 0; i < num_images_; ++i)
        params[4 * i] = focal_ * focal_scales_[size_t(i)];
}

// Looks only at pairs with i < j, so each pair enters once. A confidence equal to the threshold,
// or NaN, is not admitted.
void BundleAdjusterCeres::admitPairs(const std::vector<cv::detail::MatchesInfo> &pairwiseMatches)
{
    const size_t n = size_t(num_images_);
    edges_.clear();
    for (size_t i = 0; i + 1 < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (pairwiseMatches[i * n + j].confidence > conf_thresh_)
                edges_.emplace_back(int(i), int(j));
        }
    }
}

// Must run after setUpInitialCameraParams and before the first solve, which overwrites the
// rotation blocks. Both passes thus refer to the starting rotations, not to first-pass results.
void BundleAdjusterCeres::fillRotationPriors()
{
    prior_rvecs_.assign(size_t(num_images_), {});
    for (int i = 0; i < num_images_; ++i)
        std::copy_n(rotationBlock(i), 3, prior_rvecs_[size_t(i)].begin());
}

bool BundleAdjusterCeres::hasValidParameters() const
{
    if (!std::isfinite(focal_) || !(focal_ > 0.0))
        return false;
    // Catches NaN and infinity in rotations as well as focals.
    if (!cv::checkRange(cam_params_))
        return false;
    const double *params = cam_params_.ptr<double>();
    for (int i = 0; i < num_images_; ++i) {
        if (!(params[4 * i] > 0.0))
            return false;
    }
    return true;
}

// Reads the current edges_, so the problem has to be built anew after verification. The problem
// takes ownership of the cost and loss functions created here; the focal and rotation blocks stay
// members of this object and must outlive it.
std::unique_ptr<ceres::Problem> BundleAdjusterCeres::buildProblem(double lossScale)
{
    auto problem = std::make_unique<ceres::Problem>();

    auto *focalPrior = new SharedFocalPriorError;
    focalPrior->focal0 = focal_prior_;
    // This residual block registers focal_ with the problem, which must happen before its bounds
    // can be set. The null loss leaves the term quadratic.
    problem->AddResidualBlock(new ceres::AutoDiffCostFunction<SharedFocalPriorError, 1, 1>(focalPrior), nullptr,
                              &focal_);
    problem->SetParameterLowerBound(&focal_, 0, kFocalLowerBoundFactor * focal_prior_);
    problem->SetParameterUpperBound(&focal_, 0, kFocalUpperBoundFactor * focal_prior_);

    const size_t n = size_t(num_images_);
    for (const std::pair<int, int> &edge : edges_) {
        const int i = edge.first, j = edge.second;
        const cv::detail::MatchesInfo &record = matches_[size_t(i) * n + size_t(j)];
        const cv::detail::ImageFeatures &featuresI = features_[i];
        const cv::detail::ImageFeatures &featuresJ = features_[j];
        PairRotationVerifier::forEachInlierMatch(
            record, featuresI, featuresJ, [&](size_t, const cv::Point2f &pointI, const cv::Point2f &pointJ) {
                auto *reprojection = new SharedSymmetricalReprojectionError;
                reprojection->pointI = pointI;
                reprojection->pointJ = pointJ;
                reprojection->sizeI = featuresI.img_size;
                reprojection->sizeJ = featuresJ.img_size;
                reprojection->scaleI = focal_scales_[size_t(i)];
                reprojection->scaleJ = focal_scales_[size_t(j)];
                // Each inlier match gives four residuals that depend on both rotations and on the
                // shared focal, so all pairs act on the same focal.
                problem->AddResidualBlock(
                    new ceres::AutoDiffCostFunction<SharedSymmetricalReprojectionError, 4, 3, 3, 1>(reprojection),
                    new ceres::CauchyLoss(lossScale), rotationBlock(i), rotationBlock(j), &focal_);
            });
    }

    // Every camera gets this term, even one without an admitted pair, whose rotation nothing else
    // in the problem constrains.
    for (int i = 0; i < num_images_; ++i) {
        auto *rotationPrior = new IMURotationError;
        rotationPrior->priorRotation = bundle_residual_detail::angleAxisToMatrix(prior_rvecs_[size_t(i)].data());
        problem->AddResidualBlock(new ceres::AutoDiffCostFunction<IMURotationError, 3, 3>(rotationPrior), nullptr,
                                  rotationBlock(i));
    }
    return problem;
}

// Takes the focals from cam_params_, so applySharedFocal must have run. The edges are replaced by
// the pairs that pass, possibly none.
void BundleAdjusterCeres::verifyPairs()
{
    std::vector<double> focals(static_cast<size_t>(num_images_));
    for (int i = 0; i < num_images_; ++i)
        focals[size_t(i)] = cam_params_.at<double>(0, 4 * i);
    edges_ = PairRotationVerifier::verifyPairs(num_images_, edges_, features_, matches_, focals);
}

// On false the cameras are left as they were passed in, but the match records may already have
// been rewritten by verification. The object keeps raw pointers to features and matches, so both
// must stay alive while it uses them.
bool BundleAdjusterCeres::estimate(const std::vector<cv::detail::ImageFeatures> &features,
                                   const std::vector<cv::detail::MatchesInfo> &pairwise_matches,
                                   std::vector<cv::detail::CameraParams> &cameras)
{
    if (!hasValidShape(features, pairwise_matches, cameras))
        return finish(Outcome::InvalidInput);

    num_images_ = int(features.size());
    features_ = features.data();
    // The records are rewritten in place: the caller's vector is writable (see the class comment).
    matches_ = const_cast<cv::detail::MatchesInfo *>(pairwise_matches.data());
    setUpInitialCameraParams(cameras);
    admitPairs(pairwise_matches);
    fillRotationPriors();
    if (edges_.empty())
        return finish(Outcome::NoAdmittedPair);

    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_SCHUR;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    options.max_num_iterations = term_criteria_.maxCount;
    ceres::Solver::Summary summary;

    std::unique_ptr<ceres::Problem> problem = buildProblem(kFirstPassLossScalePx);
    ceres::Solve(options, problem.get(), &summary);
    // A solve stopped by the iteration limit is still usable; only a real failure ends here.
    if (!summary.IsSolutionUsable()) {
        qWarning() << "BA first pass failed:" << briefReport(summary);
        return finish(Outcome::FirstPassFailed);
    }
    applySharedFocal();
    if (!hasValidParameters()) {
        qWarning() << "BA first pass produced invalid camera parameters";
        return finish(Outcome::FirstPassInvalid);
    }
    // A deep copy is needed, because the second solve writes into the same buffer.
    const cv::Mat firstPassParams = cam_params_.clone();
    const double firstPassFocal = focal_;

    verifyPairs();
    // A set whose every pair failed the check is not registered: the second pass would only
    // pull the cameras back to where they started.
    if (edges_.empty())
        return finish(Outcome::NoVerifiedPair);

    problem = buildProblem(kSecondPassLossScalePx);
    // The focal stays at its first-pass value, so the second pass moves only rotations and the
    // focal entries in cam_params_ remain correct without another applySharedFocal.
    problem->SetParameterBlockConstant(&focal_);
    ceres::Solve(options, problem.get(), &summary);
    if (summary.IsSolutionUsable() && hasValidParameters()) {
        obtainRefinedCameraParams(cameras);
        return finish(Outcome::Refined);
    }
    qWarning() << "BA second pass unusable or invalid; keeping first-pass poses and focal:" << briefReport(summary);
    // Size and type match, so copyTo fills the existing buffer and the parameter pointers held by
    // the problem stay valid.
    firstPassParams.copyTo(cam_params_);
    focal_ = firstPassFocal;
    obtainRefinedCameraParams(cameras);
    return finish(Outcome::RefinedFromFirstPass);
}

// Writes only focal and R, the latter as CV_32F; the other camera fields keep their values.
void BundleAdjusterCeres::obtainRefinedCameraParams(std::vector<cv::detail::CameraParams> &cameras) const
{
    const double *params = cam_params_.ptr<double>();
    for (int i = 0; i < num_images_; ++i) {
        cv::detail::CameraParams &camera = cameras[size_t(i)];
        camera.focal = params[4 * i];
        const cv::Mat rotationVector = (cv::Mat_<double>(3, 1) << params[4 * i + 1], params[4 * i + 2],
                                        params[4 * i + 3]);
        cv::Mat rotation;
        cv::Rodrigues(rotationVector, rotation);
        // a new matrix: the old one may be shared with a copy of the camera
        cv::Mat single;
        rotation.convertTo(single, CV_32F);
        camera.R = single;
    }
}
