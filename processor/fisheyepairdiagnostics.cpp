// Diagnostic dumps of the fisheye pair optimiser that no single stage owns.
#include "fisheyepairoptimizer_p.h"

namespace fisheye_pair_detail {

void logCandidateReport(const QString &, const QString &, const IntrinsicBlock &, const RotationBlock &,
                        const LensPair &, const CandidateEvaluation &, const FisheyePairOptimizer &)
{
}

void logWorstMatches(const QString &, const CandidateEvaluation &, const LensPair &, const IntrinsicBlock &,
                     const RotationBlock &, int)
{
}

void logRotationDelta(const QString &, const cv::Matx33d &, const cv::Matx33d &)
{
}

void logCalibrationState(const QString &, const LensPair &, const cv::Matx33d &)
{
}

} // namespace fisheye_pair_detail
