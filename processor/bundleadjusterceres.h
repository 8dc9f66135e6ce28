#pragma once

#include <opencv2/stitching/detail/motion_estimators.hpp>

#include <array>
#include <memory>
#include <vector>

namespace ceres {
class Problem;
}

/// Refines one rotation per camera and one focal shared by the set (each camera's focal is the
/// shared focal times the ratio of its image's larger side to the first image's) with two ceres
/// passes over robust symmetric reprojection residuals, a focal prior and a prior towards each
/// camera's starting rotation. Between the passes every admitted pair is checked again by a
/// relative-rotation RANSAC, which rewrites the caller's pair records in place (the vector
/// passed to the call operator must therefore be writable). Runs on the calling thread; one
/// instance must not run two estimates at once.
class BundleAdjusterCeres : public cv::detail::BundleAdjusterBase
{
public:
    /// How the last estimate ended.
    enum class Outcome {
        NotRun,
        Refined,               ///< both passes usable: refined cameras written
        RefinedFromFirstPass,  ///< second pass unusable: the first pass's cameras written
        InvalidInput,          ///< inconsistent sizes or a rotation that is not 3 x 3
        NoAdmittedPair,        ///< no pair above the confidence threshold
        FirstPassFailed,       ///< the solver gave no usable first-pass solution
        FirstPassInvalid,      ///< the first pass left non-finite or non-positive values
        NoVerifiedPair,        ///< the rotation check rejected every admitted pair
    };

    BundleAdjusterCeres();

    /// Set by every estimate; true results are Refined and RefinedFromFirstPass. After
    /// NoVerifiedPair the cameras are untouched but the pair records are already rewritten.
    Outcome lastOutcome() const { return m_outcome; }

protected:
    bool estimate(const std::vector<cv::detail::ImageFeatures> &features,
                  const std::vector<cv::detail::MatchesInfo> &pairwise_matches,
                  std::vector<cv::detail::CameraParams> &cameras) override;
    void setUpInitialCameraParams(const std::vector<cv::detail::CameraParams> &cameras) override;
    void obtainRefinedCameraParams(std::vector<cv::detail::CameraParams> &cameras) const override;
    void calcError(cv::Mat &) override {}
    void calcJacobian(cv::Mat &) override {}

private:
    std::unique_ptr<ceres::Problem> buildProblem(double lossScale);
    void verifyPairs();
    void admitPairs(const std::vector<cv::detail::MatchesInfo> &pairwiseMatches);
    /// The starting rotations, once setUpInitialCameraParams has run.
    void fillRotationPriors();
    void applySharedFocal();
    bool hasValidParameters() const;
    double *rotationBlock(int camera);
    bool finish(Outcome outcome);

    cv::detail::MatchesInfo *matches_ = nullptr;
    double focal_ = 0.0;
    double focal_prior_ = 0.0;
    std::vector<double> focal_scales_;
    std::vector<std::array<double, 3>> prior_rvecs_;
    Outcome m_outcome = Outcome::NotRun;
};
