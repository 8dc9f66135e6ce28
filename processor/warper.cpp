/*
 * Sets up camera matrices for the projectors and gives the plane, affine, spherical, cylindrical,
 * Mercator, compressed rectilinear and Panini warpers their entry points. The camera parameters
 * must reach projector_ before anything is projected, so the public plane and affine calls store
 * them first and then run the shared routines for the current camera. That state is overwritten by
 * the next such call on the same warper. The affine warper recasts its matrix as a rotation and
 * translation and reuses the plane code. The other warpers differ here in how they find the result
 * rectangle: by border or by grid, with the poles on the Y or X axis.
 */
#include "warper.h"

namespace {

cv::Mat zeroTranslation()
{
    return cv::Mat::zeros(3, 1, CV_32F);
}

// The matrix must already be CV_32F, because at<float> does not convert. Element (1, 2) lands in
// out[5].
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
    // T may be a row or a column, as only its element count is checked.
    CV_Assert(K.size() == cv::Size(3, 3) && K.channels() == 1 && R.size() == cv::Size(3, 3) && T.total() * T.channels() == 3);

    cv::Mat kFloat;
    K.convertTo(kFloat, CV_32F);
    storeRowMajor(kFloat, k);

    cv::Mat rInverse;
    // The transpose stands in for the inverse, which is exact only for an orthonormal R. For any
    // other R, r_kinv and k_rinv are not inverses of each other.
    cv::Mat(R.t()).convertTo(rInverse, CV_32F);
    storeRowMajor(rInverse, rinv);

    // R as given: a rotation that is not CV_32F fails the product's type check
    const cv::Mat kInverse = kFloat.inv(cv::DECOMP_LU);
    storeRowMajor(cv::Mat(R * kInverse), r_kinv);
    storeRowMajor(cv::Mat(kFloat * rInverse), k_rinv);

    cv::Mat tFloat;
    // Turns a 1x3 row into a 3x1 column, so the loop below can read either layout by row index.
    T.reshape(T.channels(), 3).convertTo(tFloat, CV_32F);
    for (int i = 0; i < 3; ++i)
        t[i] = tFloat.at<float>(i, 0);
}

namespace warper_detail {

bool supportsDirectWarp(int type, int interp_mode, int border_mode)
{
    // Two combinations qualify: three-channel images with linear sampling and reflected borders,
    // and 8-bit single-channel masks with nearest sampling and a constant border.
    const bool colour = interp_mode == cv::INTER_LINEAR && border_mode == cv::BORDER_REFLECT
        && (type == CV_8UC3 || type == CV_16UC3 || type == CV_32FC3);
    const bool mask = (interp_mode == cv::INTER_NEAREST || interp_mode == cv::INTER_NEAREST_EXACT)
        && border_mode == cv::BORDER_CONSTANT && type == CV_8UC1;
    return colour || mask;
}

// Raises cv::Exception in the form of a failed assertion, reported under the caller's function
// name.
void requireDirectWarp(int type, int interp_mode, int border_mode, const char *function)
{
    if (!supportsDirectWarp(type, interp_mode, border_mode))
        cv::error(cv::Error::StsAssert, "warper_detail::supportsDirectWarp(src.type(), interp_mode, border_mode)",
                  function, __FILE__, __LINE__);
}

void roundOutward(const RoiBounds &bounds, cv::Point &tl, cv::Point &br)
{
    // Floor for the top left and ceil for the bottom right keep the fractional bounds inside the
    // rectangle: left -2.3 becomes -3 and right 5.1 becomes 6.
    tl = cv::Point(saturatingInt(std::floor(double(bounds.left))), saturatingInt(std::floor(double(bounds.top))));
    br = cv::Point(saturatingInt(std::ceil(double(bounds.right))), saturatingInt(std::ceil(double(bounds.bottom))));
}

void finishRoi(const RoiBounds &bounds, cv::Point &tl, cv::Point &br)
{
    roundOutward(bounds, tl, br);
    // Reversed bounds collapse to zero extent instead of a negative one: left 7.5 and right 2.0
    // give 7 and 2, and br.x is raised to 7.
    br.x = std::max(br.x, tl.x);
    br.y = std::max(br.y, tl.y);
}

// Applies k to the ray d and divides by the third component. With focal length 100 and centre (50,
// 40), d = (1, 2, 4) gives w = 4 and pixel (75, 90). The sign of w is not tested, so d and -d give
// the same pixel. On false, px and py may be untouched or hold non-finite values.
bool pixelOfCameraRay(const float k[9], const float d[3], float &px, float &py)
{
    const float w = (k[6] * d[0] + k[7] * d[1]) + k[8] * d[2];
    // Rays almost parallel to the image plane have no usable pixel, and the division below would
    // blow up.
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
        // Sets the same camera again, so projector_ keeps its values. The lambda captures by
        // reference and must not outlive this call.
        return buildMaps(src.size(), K, R, T, xmap, ymap);
    });
}

void PlaneWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    // The corners are enough for a plane, since a projective mapping keeps straight image edges
    // straight.
    warper_detail::finishRoi(warper_detail::walkCorners(projector_, src_size), tl, br);
}

AffineWarper::AffineWarper(float scale)
    : PlaneWarper(scale)
{
}

// Splits H, a 3x3 CV_32F matrix with linear part A and translation t, into R = transpose(A) and T
// = -R * t. For a quarter turn A = [0 -1; 1 0] with t = (10, 20), T becomes (-20, 10, 0).
// setCameraParams transposes R again, so rinv holds A itself, even when A scales or shears.
void AffineWarper::decomposeAffine(cv::InputArray H, cv::Mat &R, cv::Mat &T)
{
    T = cv::Mat::zeros(3, 1, CV_32F);
    // The clone keeps the edits below out of the caller's H.
    R = H.getMat().clone();
    T.at<float>(0) = R.at<float>(0, 2);
    T.at<float>(1) = R.at<float>(1, 2);
    R.at<float>(0, 2) = 0.f;
    R.at<float>(1, 2) = 0.f;
    R = R.t();
    // R must already be transposed here, and T must still hold the plain translation.
    T = (R * T) * -1;
}

void AffineWarper::setAffineCamera(cv::InputArray K, cv::InputArray H)
{
    cv::Mat R, T;
    decomposeAffine(H, R, T);
    projector_.setCameraParams(K, R, T);
}

cv::Point2f AffineWarper::warpPoint(const cv::Point2f &pt, cv::InputArray K, cv::InputArray H)
{
    setAffineCamera(K, H);
    return warpPointForCurrentCamera(pt);
}

cv::Point2f AffineWarper::warpPointBackward(const cv::Point2f &pt, cv::InputArray K, cv::InputArray H)
{
    setAffineCamera(K, H);
    return warpPointBackwardForCurrentCamera(pt);
}

cv::Rect AffineWarper::buildMaps(cv::Size src_size, cv::InputArray K, cv::InputArray H, cv::OutputArray xmap,
                                 cv::OutputArray ymap)
{
    cv::Mat R, T;
    decomposeAffine(H, R, T);
    return PlaneWarper::buildMaps(src_size, K, R, T, xmap, ymap);
}

cv::Point AffineWarper::warp(cv::InputArray src, cv::InputArray K, cv::InputArray H, int interp_mode, int border_mode,
                             cv::OutputArray dst)
{
    cv::Mat R, T;
    decomposeAffine(H, R, T);
    // Passes on to the plane overload that takes a translation; H itself must not be handed over
    // as R, as its last column would stay in the rotation.
    return PlaneWarper::warp(src, K, R, T, interp_mode, border_mode, dst);
}

cv::Rect AffineWarper::warpRoi(cv::Size src_size, cv::InputArray K, cv::InputArray H)
{
    setAffineCamera(K, H);
    return roiForCurrentCamera(src_size);
}

void SphericalWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectBorderRoiWithPoles(src_size, warper_detail::PoleAxis::Y, tl, br);
}

void SphericalPortraitWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectBorderRoiWithPoles(src_size, warper_detail::PoleAxis::X, tl, br);
}

void CylindricalWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectBorderRoiWithPoles(src_size, warper_detail::PoleAxis::Y, tl, br);
}

void CylindricalPortraitWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectBorderRoiWithPoles(src_size, warper_detail::PoleAxis::X, tl, br);
}

void MercatorWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectBorderRoiWithPoles(src_size, warper_detail::PoleAxis::Y, tl, br);
}

void TransverseMercatorWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectBorderRoiWithPoles(src_size, warper_detail::PoleAxis::X, tl, br);
}

// The shape parameters enter the projector once, here. setCameraParams writes only the matrices
// and t, so they survive a change of camera.
CompressedRectilinearWarper::CompressedRectilinearWarper(float scale, float extentX, float extentY, float a, float b)
    : RotationWarperCore(warper_detail::parametricProjector<CompressedRectilinearProjector>(scale, extentX, extentY, a, b))
{
}

void CompressedRectilinearWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectGridRoiWithPoles(src_size, warper_detail::PoleAxis::Y, tl, br);
}

CompressedRectilinearPortraitWarper::CompressedRectilinearPortraitWarper(float scale, float extentX, float extentY,
                                                                         float a, float b)
    : RotationWarperCore(
        warper_detail::parametricProjector<CompressedRectilinearPortraitProjector>(scale, extentX, extentY, a, b))
{
}

void CompressedRectilinearPortraitWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectGridRoiWithPoles(src_size, warper_detail::PoleAxis::X, tl, br);
}

PaniniWarper::PaniniWarper(float scale, float extentX, float extentY, float a, float b)
    : RotationWarperCore(warper_detail::parametricProjector<PaniniProjector>(scale, extentX, extentY, a, b))
{
}

void PaniniWarper::detectResultRoi(cv::Size src_size, cv::Point &tl, cv::Point &br)
{
    detectGridRoiWithPoles(src_size, warper_detail::PoleAxis::Y, tl, br);
}

PaniniPortraitWarper::PaniniPortraitWarper(float scale, float extentX, float extentY, float a, float b)
    : RotationWarperCore(warper_detail::parametricProjector<PaniniPortraitProjector>(scale, extentX, extentY, a, b))
{
}
