/*
 * Opens a TIFF, accepts it as a DNG by its version tag, and answers questions about it from parsed
 * directories without decoding pixels. open fills two lists: the first directory with its SubIFDs,
 * and the previews found there and along the directory chain. The metadata getters read the first
 * directory on demand, so they need an open that returned true; after a failed one that list is
 * empty. Missing tags fall back to neutral values such as no turn or 0 EV.
 */
#include "dngfile.h"

namespace {

constexpr quint64 newJpegCompression = 7;

/// The single strip or tile of a baseline JPEG IFD, as (offset, length).
std::optional<std::pair<quint64, quint64>> singleJpegTile(const TiffDirectory &dir)
{
    // A missing Compression tag compares unequal to 7 and is refused too. With shared JpegTables
    // the stream in the tile lacks its own tables and could not be decoded when cut out alone.
    if (dir.unsignedValue(TiffTag::Compression) != newJpegCompression || dir.has(TiffTag::JpegTables))
        return std::nullopt;
    for (quint64 bits : dir.unsignedValues(TiffTag::BitsPerSample))
        if (bits != 8)
            return std::nullopt;
    const bool tiled = dir.has(TiffTag::TileOffsets);
    const std::vector<quint64> offsets = dir.unsignedValues(tiled ? TiffTag::TileOffsets : TiffTag::StripOffsets);
    const std::vector<quint64> counts = dir.unsignedValues(tiled ? TiffTag::TileByteCounts : TiffTag::StripByteCounts);
    if (offsets.size() != 1 || counts.size() != 1)
        return std::nullopt;
    const quint64 width = dir.unsignedValue(TiffTag::ImageWidth).value_or(0);
    const quint64 height = dir.unsignedValue(TiffTag::ImageLength).value_or(0);
    // One stored block must cover the whole image: a 512 x 512 tile passes for a 400 x 300 image,
    // a 256 x 256 one does not. A missing RowsPerStrip counts as the full height, TIFF's default
    // of a single strip.
    const bool oneTile = tiled ? dir.unsignedValue(TiffTag::TileWidth).value_or(0) >= width
                                     && dir.unsignedValue(TiffTag::TileLength).value_or(0) >= height
                               : dir.unsignedValue(TiffTag::RowsPerStrip).value_or(height) >= height;
    if (!oneTile)
        return std::nullopt;
    return std::make_pair(offsets.front(), counts.front());
}

DngPreview previewOf(const TiffDirectory &dir)
{
    DngPreview preview;
    preview.width = dir.unsignedValue(TiffTag::ImageWidth).value_or(0);
    preview.height = dir.unsignedValue(TiffTag::ImageLength).value_or(0);
    preview.previewColorSpace = dir.unsignedValue(TiffTag::PreviewColorSpace).value_or(0);
    const quint64 interchangeOffset = dir.unsignedValue(TiffTag::JpegInterchangeFormat).value_or(0);
    const quint64 interchangeLength = dir.unsignedValue(TiffTag::JpegInterchangeFormatLength).value_or(0);
    // The interchange tags win over a strip or tile. Offset 0 cannot be a stream, since the TIFF
    // header lies there.
    if (interchangeOffset != 0 && interchangeLength != 0) {
        preview.jpegOffset = interchangeOffset;
        preview.jpegLength = interchangeLength;
    } else if (const auto tile = singleJpegTile(dir)) {
        preview.jpegOffset = tile->first;
        preview.jpegLength = tile->second;
    }
    return preview;
}

} // namespace

TiffOrientation TiffOrientation::fromCode(quint64 code)
{
    switch (code) {
    case 2: return {true, 0};
    case 3: return {false, 2};
    case 4: return {true, 2};
    // The order matters: mirroring and then turning three quarters clockwise moves pixel (x, y) to
    // (y, x), a plain transpose.
    case 5: return {true, 3};
    case 6: return {false, 1};
    case 7: return {true, 1};
    case 8: return {false, 3};
    default: return {false, 0};
    }
}

bool DngFile::open(const QString &path)
{
    main.clear();
    previewList.clear();
    if (!tiff.open(path))
        return false;
    std::vector<TiffDirectory> chain = tiff.readChain();
    if (chain.empty())
        return false;
    const TiffDirectory &first = chain.front();
    if (first.count(TiffTag::DngVersion) != 4 || first.unsignedValue(TiffTag::DngVersion, 0) != 1u)
        return false;

    main.push_back(first);
    // first refers into chain, not main, so growing main here leaves it valid.
    for (TiffDirectory &sub : tiff.readChildren(first, TiffTag::SubIFDs))
        main.push_back(std::move(sub));
    collectPreviews(main);
    // Leaves out the first directory, which main already holds, so it is not collected twice.
    const std::vector<TiffDirectory> chained(chain.begin() + 1, chain.end());
    collectPreviews(chained);
    for (const TiffDirectory &dir : chained)
        collectPreviews(tiff.readChildren(dir, TiffTag::SubIFDs));
    return true;
}

void DngFile::collectPreviews(const std::vector<TiffDirectory> &dirs)
{
    for (const TiffDirectory &dir : dirs) {
        const quint64 type = dir.unsignedValue(TiffTag::NewSubFileType).value_or(0);
        if (type == 1 || type == 65537)
            previewList.push_back(previewOf(dir));
    }
}

TiffOrientation DngFile::orientation() const
{
    return TiffOrientation::fromCode(mainDirectory().unsignedValue(TiffTag::Orientation).value_or(1));
}

double DngFile::totalBaselineExposure() const
{
    const TiffDirectory &dir = mainDirectory();
    return dir.realValue(TiffTag::BaselineExposure).value_or(0.0)
           + dir.realValue(TiffTag::BaselineExposureOffset).value_or(0.0);
}

std::vector<std::pair<float, float>> DngFile::profileToneCurve() const
{
    const std::vector<double> values = mainDirectory().realValues(TiffTag::ProfileToneCurve);
    std::vector<std::pair<float, float>> points;
    // An unpaired last value is dropped: five values give two points.
    for (size_t i = 0; i + 1 < values.size(); i += 2)
        points.emplace_back(float(values[i]), float(values[i + 1]));
    return points;
}

std::optional<DngColorCalibration> DngFile::colorCalibration() const
{
    return DngColorCalibration::fromDirectory(mainDirectory());
}
