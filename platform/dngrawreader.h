#pragma once

#include "dngfile.h"

#include <QString>

#include <opencv2/core.hpp>

#include <memory>

class LibRaw;

/// Reads and renders the raw image of a DNG through LibRaw. Colour-filter-array data is
/// demosaiced and rendered by LibRaw (camera white balance, no automatic brightening);
/// LinearRaw samples are taken as stored and converted with the file's own colour tags.
/// One instance serves one file on one thread.
class DngRawReader
{
public:
    DngRawReader();
    ~DngRawReader();
    DngRawReader(const DngRawReader &) = delete;
    DngRawReader &operator=(const DngRawReader &) = delete;

    /// Opens the file and unpacks its raw data; false when LibRaw cannot read it as a DNG.
    bool open(const QString &path);
    /// True for mosaic (colour-filter-array) data, false for LinearRaw.
    bool isColorFilterArray() const;

    /// The full-resolution image as 16-bit linear ProPhoto RGB (R, G, B order), turned as the
    /// file's orientation says, with every value multiplied by 2 to the power exposure (EV)
    /// and saturated. structure supplies the LinearRaw colour tags. Empty on failure.
    cv::Mat renderLinearProPhoto(const DngFile &structure, double exposure);

private:
    cv::Mat renderMosaic();
    cv::Mat renderLinearRaw(const DngFile &structure, double exposureFactor);

    std::unique_ptr<LibRaw> raw;
    bool unpacked = false;
};
