/*
 * Blurs 8-bit random noise into a picture and, for CV_16UC3, scales it by 257, which maps 255 to
 * 65535.
 */
#include "benchphoto.h"

#include <opencv2/imgproc.hpp>

namespace BenchPhoto {

cv::Mat syntheticPhoto(int type)
{
    cv::Mat image(frameSize, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(image, image, cv::Size(0, 0), 3.0);
    if (type == CV_16UC3)
        image.convertTo(image, CV_16U, 257.0);
    return image;
}

} // namespace BenchPhoto
