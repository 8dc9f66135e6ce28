#pragma once

#include <opencv2/features2d.hpp>

/// The TEBLID binary descriptor: every bit compares the mean grey levels of two boxes in a
/// 32 x 32 patch that follows the key point's position, size and angle. Descriptors are
/// CV_8U rows compared with the Hamming distance.
class Teblid : public cv::Feature2D
{
public:
    enum DescriptorSize { SIZE_256_BITS = 256, SIZE_512_BITS = 512 };

    /// scaleFactor maps key-point sizes to patch sizes; 1.0 suits ORB key points.
    static cv::Ptr<Teblid> create(float scaleFactor, DescriptorSize size);

    Teblid(float scaleFactor, DescriptorSize size);

    /// Describes the given key points of an 8-bit grey (or BGR, converted) image. Key points
    /// without a finite position or a positive size are dropped; the others keep their order
    /// and row k of descriptors belongs to keypoints[k]. No detection: mask must be empty and
    /// useProvidedKeypoints true.
    void detectAndCompute(cv::InputArray image, cv::InputArray mask,
                          std::vector<cv::KeyPoint> &keypoints, cv::OutputArray descriptors,
                          bool useProvidedKeypoints) override;

    int descriptorSize() const override;
    int descriptorType() const override { return CV_8U; }
    int defaultNorm() const override { return cv::NORM_HAMMING; }
    cv::String getDefaultName() const override { return "Kestrune.Teblid"; }

private:
    float scaleFactor_;
    DescriptorSize size_;
};
