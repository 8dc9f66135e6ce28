#include "warper.h"

namespace {

cv::Mat zeroTranslation()
{
    return cv::Mat::zeros(3, 1, CV_32F);
}

void storeRowMajor(const cv::Mat &matrix, float out[9])
{
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            out[3 * row + column] = matrix.at<float>(row, column);
}

} // namespace

void ProjectorBase::setCameraParams(cv::InputArray _K, cv::InputArray _R, cv::InputArray _T)
{
    const cv::Mat K = _K.getMat();
    const cv::Mat R = _R.getMat();
    const cv::Mat T = _T.getMat();
    CV_Assert(K.size() == cv::Size(3, 3) && K.channels() == 1 && R.size() == cv::Size(3, 3) && T.total() * T.channels() == 3);

    cv::Mat kFloat;
    K.convertTo(kFloat, CV_32F);
    storeRowMajor(kFloat, k);

    cv::Mat rInverse;
    cv::Mat(R.t()).convertTo(rInverse, CV_32F);
    storeRowMajor(rInverse, rinv);

    // R as given: a rotation that is not CV_32F fails the product's type check
    const cv::Mat kInverse = kFloat.inv(cv::DECOMP_LU);
    storeRowMajor(cv::Mat(R * kInverse), r_kinv);
    storeRowMajor(cv::Mat(kFloat * rInverse), k_rinv);

    cv::Mat tFloat;
    T.reshape(T.channels(), 3).convertTo(tFloat, CV_32F);
    for (int i = 0; i < 3; ++i)
        t[i] = tFloat.at<float>(i, 0);
}

namespace warper_detail {

bool supportsDirectWarp(int type, int interp_mode, int border_mode)
{
    const bool colour = interp_mode == cv::INTER_LINEAR && border_mode == cv::BORDER_REFLECT
        && (type == CV_8UC3 || type == CV_16UC3 || type == CV_32FC3);
    const bool mask = (interp_mode == cv::INTER_NEAREST || interp_mode == cv::INTER_NEAREST_EXACT)
        && border_mode == cv::BORDER_CONSTANT && type == CV_8UC1;
    return colour || mask;
}

void requireDirectWarp(int type, int interp_mode, int border_mode, const char *function)
{
    if (!supportsDirectWarp(type, interp_mode, border_mode))
        cv::error(cv::Error::StsAssert, "warper_detail::supportsDirectWarp(src.type(), interp_mode, border_mode)",
                  function, __FILE__, __LINE__);
}

void roundOutward(const RoiBounds &bounds, cv::Point &tl, cv::Point &br)
{
    tl = cv::Point(saturatingInt(std::floor(double(bounds.left))), saturatingInt(std::floor(double(bounds.top))));
    br = cv::Point(saturatingInt(std::ceil(double(bounds.right))), saturatingInt(std::ceil(double(bounds.bottom))));
}

void finishRoi(const RoiBounds &bounds, cv::Point &tl, cv::Point &br)
{
    roundOutward(bounds, tl, br);
    br.x = std::max(br.x, tl.x);
    br.y = std::max(br.y, tl.y);
}

bool pixelOfCameraRay(const float k[9], const float d[3], float &px, float &py)
{
    const float w = (k[6] * d[0] + k[7] * d[1]) + k[8] * d[2];
    if (!std::isfinite(w) || std::fabs(w) <= 1e-6f)
        return false;
    px = ((k[0] * d[0] + k[1] * d[1]) + k[2] * d[2]) / w;
    py = ((k[3] * d[0] + k[4] * d[1]) + k[5] * d[2]) / w;
    return std::isfinite(px) && std::isfinite(py);
}

} // namespace warper_detail

PlaneWarper::PlaneWarper(float scale)
    : RotationWarperCore(scale, 1.f, 1.f)
{
}

cv::Rect PlaneWarper::buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray R, cv::OutputArray xmap,
                                cv::OutputArray ymap)
{
    return buildMaps(src_size, K, R, zeroTranslation(), xmap, ymap);
}

cv::Point PlaneWarper::warp(cv::InputArray src, cv::InputArray K, cv::InputArray R, int interp_mode, int border_mode,
                            cv::OutputArray dst)
{
    return warp(src, K, R, zeroTranslation(), interp_mode, border_mode, dst);
}

cv::Rect PlaneWarper::buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray R, cv::InputArray T,
                                cv::OutputArray xmap, cv::OutputArray ymap)
{
    projector_.setCameraParams(K, R, T);
    return buildMapsForCurrentCamera(src_size, xmap, ymap);
}

cv::Point PlaneWarper::warp(cv::InputArray src, cv::InputArray K, cv::InputArray R, cv::InputArray T, int interp_mode,
                            int border_mode, cv::OutputArray dst)
{
    projector_.setCameraParams(K, R, T);
    return warpForCurrentCamera(src, interp_mode, border_mode, dst, [&](cv::OutputArray xmap, cv::OutputArray ymap) {
        return buildMaps(src.size(), K, R, T, xmap, ymap);
    });
}

void PlaneWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    warper_detail::finishRoi(warper_detail::walkCorners(projector_, src_size), tl, br);
}

SphericalWarper::SphericalWarper(float scale, float extentX, float extentY)
    : RotationWarperCore(scale, extentX, extentY)
{
}

void SphericalWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    using namespace warper_detail;
    finishRoiWithPoles(projector_, src_size, PoleAxis::Y, maxExtentX(), maxExtentY(),
                       walkBorder(projector_, src_size, acceptsNoNaN), tl, br);
}
