/*
 * Decodes an image on request and derives from it a starting camera for the stitcher and a
 * thumbnail. loadImage drives this under imageMutex: it shows the embedded thumbnail first,
 * decodes, then replaces that thumbnail with a rendered one and announces the new size after
 * unlocking. The thumbnail has its own mutex, so it can be read while a decode is running. Records
 * shared between threads are destroyed through a deleter that respects their owning thread.
 */
#include "camerameta.h"

#include "imagefactory.h"
#include "libraryguard.h"
#include "postprocessor.h"

#include <QDebug>
#include <QMutexLocker>
#include <QThread>

#include <opencv2/core/quaternion.hpp>

#include <cmath>

namespace {

constexpr int thumbnailWidth = 320;
// diagonal of the 36 x 24 mm frame, as the float the focal rule is defined with
constexpr double fullFrameDiagonalMm = 43.26661682128906;
constexpr double degreesPerRadian = 57.29577951308232;
constexpr double radiansPerDegree = 0.017453292519943295;

bool isDngPath(const QString &path)
{
    return path.endsWith(QLatin1String(".dng"), Qt::CaseInsensitive);
}

/// The gimbal attitude as the stitcher's camera rotation (3x3 CV_32F). A quaternion that
/// cannot be normalised gives the identity instead of an error for the whole set.
cv::Mat rotationForGimbal(const QQuaternion &gimbal)
{
    // Arguments are w, x, y, z, so the gimbal's axes are remapped: a turn about its z becomes one
    // about negative x here. The default QQuaternion is the identity and stays so, which gives
    // records without an attitude no rotation.
    const cv::Quatd quaternion(gimbal.scalar(), -gimbal.z(), gimbal.y(), -gimbal.x());
    const double norm = quaternion.norm();
    if (!std::isfinite(norm) || norm < 1e-6) {
        qWarning() << "Degenerate gimbal orientation" << gimbal << "- using no rotation";
        return cv::Mat::eye(3, 3, CV_32F);
    }
    cv::Mat rotation;
    cv::Mat(quaternion.toRotMat3x3(cv::QUAT_ASSUME_NOT_UNIT)).convertTo(rotation, CV_32F);
    return rotation;
}

// Turns the 35 mm equivalent into a diagonal field of view and that into a focal length in pixels.
// For 24 mm and 6000 x 4000 pixels the diagonal is about 7211, and 7211 * 24 / 43.27 gives about
// 4000. Returns 0 when the focal length or the size is unknown.
double focalInPixels(double focalLengthIn35mmFilm, int cols, int rows)
{
    if (focalLengthIn35mmFilm <= 0)
        return 0.0;
    const float fov =
        float(2.0 * std::atan(fullFrameDiagonalMm / (2.0 * focalLengthIn35mmFilm)) * degreesPerRadian);
    // Written as a negation so that a NaN is rejected too.
    if (!(fov > 0) || cols <= 0 || rows <= 0)
        return 0.0;
    const double halfDiagonal = double(float(std::sqrt(double(cols) * cols + double(rows) * rows))) / 2.0;
    return float(halfDiagonal / std::tan(fov * 0.5 * radiansPerDegree));
}

} // namespace

CameraMeta::CameraMeta(QObject *parent)
    : QObject(parent)
{
}

CameraMeta::CameraMeta(const QString &path, QObject *parent)
    : QObject(parent)
    , imagePath(path)
{
    readMetadata();
}

CameraMeta::~CameraMeta() = default;

bool CameraMeta::operator==(const CameraMeta &other) const
{
    // |a - b| * 1e12 <= min(|a|, |b|): 0 equals only 0
    const auto fuzzy = [](double a, double b) { return qFuzzyCompare(a, b); };
    // Pixels, thumbnail, alignment status, XMP packet, capture time and the kind-of-image flags
    // take no part, so loading an image does not change equality.
    return imagePath == other.imagePath
        && fuzzy(absoluteAltitude, other.absoluteAltitude) && fuzzy(relativeAltitude, other.relativeAltitude)
        && fuzzy(camReverse, other.camReverse) && fuzzy(gimbalReverse, other.gimbalReverse)
        && make == other.make && model == other.model
        && fuzzy(focalLength, other.focalLength)
        && fuzzy(focalLengthIn35mmFilm, other.focalLengthIn35mmFilm)
        && fuzzy(subjectDistance, other.subjectDistance) && fuzzy(digitalZoomRatio, other.digitalZoomRatio)
        && fuzzy(GPSAltitude, other.GPSAltitude) && fuzzy(shutterSpeed, other.shutterSpeed)
        && fuzzy(aperture, other.aperture) && fuzzy(exposureBias, other.exposureBias)
        && fuzzy(maxAperture, other.maxAperture)
        && isoSpeed == other.isoSpeed
        && gimbalVector == other.gimbalVector && aircraftVector == other.aircraftVector
        && location == other.location
        && hasLocation == other.hasLocation && hasOrientation == other.hasOrientation
        && hasFocal == other.hasFocal && hasExposure == other.hasExposure;
}

bool CameraMeta::loadImage(bool keepLinear)
{
    QMutexLocker imageLock(&imageMutex);
    const bool isDng = isDngPath(imagePath);
    const bool linear = isDng && keepLinear;
    // Other formats are decoded once, whatever keepLinear says; a DNG is decoded again when the
    // mode changes. After a failure the image is empty, so the next call tries again.
    if (!image.empty() && !(isDng && linear != imageLinear))
        return true;

    // Gives viewers something to show during the slow decode. setThumbnail emits while imageMutex
    // is held here, so a directly connected slot must not lock that mutex.
    if (thumbnail().isNull()) {
        const QImage embedded = ImageFactory().getEmbeddedThumbnail(imagePath, thumbnailWidth);
        if (!embedded.isNull())
            setThumbnail(embedded);
    }

    const bool hadImage = !image.empty();
    DngDisplayProfile profile;
    image = ImageFactory().getMat(imagePath, linear, &profile);
    if (image.empty()) {
        displayProfile.reset();
    } else {
        imageLinear = linear;
        // Only linear pixels keep the profile filled in by the decoder; for others it is cleared,
        // so none is left from an earlier linear load.
        displayProfile = linear ? profile : DngDisplayProfile();
        renderThumbnail(linear);
    }
    // Also runs after a failed decode, which sets focal length and principal point to 0 instead of
    // keeping values for pixels that are gone.
    deriveInitialCamera();
    const bool decoded = !image.empty();
    // Released before the signal, so that a slot in this thread can take imageMutex to read the
    // new image.
    imageLock.unlock();
    // a failed second decode of a DNG empties the image, which changes width and height too
    if (decoded || hadImage)
        Q_EMIT imageChanged();
    return decoded;
}

void CameraMeta::deriveInitialCamera()
{
    const bool hasSize = image.cols > 0 && image.rows > 0;
    cv::detail::CameraParams camera;
    camera.aspect = 1.0;
    camera.focal = focalInPixels(focalLengthIn35mmFilm, image.cols, image.rows);
    camera.ppx = hasSize ? image.cols / 2.0 : 0.0;
    camera.ppy = hasSize ? image.rows / 2.0 : 0.0;
    camera.t = cv::Mat::zeros(3, 1, CV_64F);
    camera.R = rotationForGimbal(gimbalVector);
    initialCamera = camera;
}

// Needs a decoded image, as it divides by its width: 6000 columns give a factor of about 0.053. If
// rendering yields a null image, the previous thumbnail stays.
void CameraMeta::renderThumbnail(bool linear)
{
    const QImage rendered = LibraryGuard::call(QImage(), [&] {
        const cv::Mat small = PostProcessor::scaled(image, double(thumbnailWidth) / image.cols);
        return ImageFactory::qImage(small, linear, &displayProfile, cv::Vec3f(1, 1, 1));
    });
    if (!rendered.isNull())
        setThumbnail(rendered);
}

QImage CameraMeta::thumbnail() const
{
    QMutexLocker lock(&thumbnailMutex);
    return thumbnailImage;
}

void CameraMeta::setThumbnail(const QImage &newThumbnail)
{
    QMutexLocker lock(&thumbnailMutex);
    if (newThumbnail == thumbnailImage)
        return;
    thumbnailImage = newThumbnail;
    // QMutex is not recursive here, so a directly connected slot calling thumbnail() would
    // deadlock if the signal were sent under the lock.
    lock.unlock();
    Q_EMIT thumbnailChanged();
}

void CameraMeta::setStatus(CameraAlignment newStatus)
{
    if (newStatus == status)
        return;
    status = newStatus;
    Q_EMIT statusChanged();
}

// For f/8 at 1/125 s this is log2(64 * 125), about 12.97. An aperture of 0 has no finite logarithm
// either and also gives 0.
double CameraMeta::exposureValue() const
{
    if (!hasExposure)
        return 0.0;
    // an exposure time of 0 would give an infinite value
    const double value = std::log2(aperture * aperture / shutterSpeed);
    return std::isfinite(value) ? value : 0.0;
}

void CameraMeta::Deleter::operator()(CameraMeta *meta) const
{
    if (!meta)
        return;
    // A QObject has to be destroyed in the thread it lives in. From another thread the deletion is
    // queued there with deleteLater; without an owning thread it happens at once.
    QThread *owner = meta->thread();
    if (owner && owner != QThread::currentThread())
        meta->deleteLater();
    else
        delete meta;
}

std::shared_ptr<CameraMeta> CameraMeta::share(CameraMeta *meta)
{
    // The last reference may be dropped in any thread, hence the custom deleter. meta must have no
    // QObject parent, which would delete it as well.
    return std::shared_ptr<CameraMeta>(meta, Deleter());
}
