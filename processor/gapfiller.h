#pragma once

#include <opencv2/core.hpp>

/// Paints the holes of a panorama with a continuation of the surrounding image that
/// turns into a smooth gradient the deeper the hole goes.
class GapFiller
{
public:
    /// Fills every pixel whose mask value is 0; returns a header sharing image's data.
    static cv::Mat inpaintImage(cv::Mat &image, const cv::Mat &mask);
    /// Fills the non-zero pixels of holeMask (CV_8U, image's size; dilated by one pixel
    /// and cleared as rows are filled). Holes are grown upwards from the row below; the
    /// part of a hole below the lowest covered pixel of its column (the ground) is grown
    /// downwards from the row above. Image CV_8UC3, CV_16UC3 or CV_32FC3.
    static void inpaint(cv::Mat &image, cv::Mat &holeMask);
    /// Fills the hole around pole (a fisheye projection's centre) in polar coordinates,
    /// growing inwards; nothing happens when the pole is covered or its hole reaches the
    /// image border.
    static void inpaintFisheyeImage(cv::Mat &image, const cv::Mat &mask, const cv::Point &pole);
};

enum class FillDirection {
    Upwards,  ///< each row from the row below, starting at the lowest hole row
    Downwards ///< each row from the row above, starting at the highest hole row
};

/// The row-by-row fill: every hole pixel becomes the mean of 11 jittered samples of the
/// neighbouring row, spread by weight (0..1, the depth in the hole) and the distance from
/// the reference row. Pixels non-zero in `blocked` are never sampled. Instantiated for
/// unsigned char, unsigned short and float. Does nothing unless image has three channels
/// of T, holeMask is CV_8U and weight CV_32F, all of one size.
template <typename T>
void gradientInpaint(cv::Mat &image, cv::Mat &holeMask, const cv::Mat &weight, int startRow,
                     FillDirection direction = FillDirection::Upwards, const cv::Mat &blocked = cv::Mat());
