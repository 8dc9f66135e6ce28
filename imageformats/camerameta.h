#pragma once

#include "dngdisplayprofile.h"
#include "xmppacket.h"

#include <QDateTime>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QPointF>
#include <QQuaternion>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>

#include <memory>

/// The metadata record of one source image: camera, exposure, position, attitude, kind of
/// image and XMP packet, read once from the file, and on request the decoded pixels with
/// their display profile, an initial camera for the stitcher and a 320-pixel-wide thumbnail.
///
/// Only the alignment status, the thumbnail and what `loadImage` derives change after
/// reading. The thumbnail is guarded by `thumbnailMutex`; the decoded image and what derives
/// from it by `imageMutex`, which `loadImage` holds for its whole run.
class CameraMeta : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString imagePath MEMBER imagePath CONSTANT)
    Q_PROPERTY(bool isPanorama MEMBER isPanorama CONSTANT)
    Q_PROPERTY(bool isDrone MEMBER isDrone CONSTANT)
    Q_PROPERTY(bool isFisheye MEMBER isFisheye CONSTANT)
    Q_PROPERTY(int width READ width NOTIFY imageChanged)
    Q_PROPERTY(int height READ height NOTIFY imageChanged)
    Q_PROPERTY(QImage thumbnail READ thumbnail NOTIFY thumbnailChanged)
    Q_PROPERTY(double absoluteAltitude MEMBER absoluteAltitude CONSTANT)
    Q_PROPERTY(double relativeAltitude MEMBER relativeAltitude CONSTANT)
    Q_PROPERTY(double camReverse MEMBER camReverse CONSTANT)
    Q_PROPERTY(double gimbalReverse MEMBER gimbalReverse CONSTANT)
    Q_PROPERTY(QString make MEMBER make CONSTANT)
    Q_PROPERTY(QString model MEMBER model CONSTANT)
    Q_PROPERTY(double focalLength MEMBER focalLength CONSTANT)
    Q_PROPERTY(double focalLengthIn35mmFilm MEMBER focalLengthIn35mmFilm CONSTANT)
    Q_PROPERTY(double subjectDistance MEMBER subjectDistance CONSTANT)
    Q_PROPERTY(double digitalZoomRatio MEMBER digitalZoomRatio CONSTANT)
    Q_PROPERTY(double GPSAltitude MEMBER GPSAltitude CONSTANT)
    Q_PROPERTY(double shutterSpeed MEMBER shutterSpeed CONSTANT)
    Q_PROPERTY(double aperture MEMBER aperture CONSTANT)
    Q_PROPERTY(double exposureBias MEMBER exposureBias CONSTANT)
    Q_PROPERTY(double maxAperture MEMBER maxAperture CONSTANT)
    Q_PROPERTY(int isoSpeed MEMBER isoSpeed CONSTANT)
    Q_PROPERTY(double exposureValue READ exposureValue CONSTANT)
    Q_PROPERTY(QQuaternion aircraftVector MEMBER aircraftVector CONSTANT)
    Q_PROPERTY(QQuaternion gimbalVector MEMBER gimbalVector CONSTANT)
    Q_PROPERTY(QPointF location MEMBER location CONSTANT)
    Q_PROPERTY(CameraAlignment status READ alignmentStatus WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool hasLocation MEMBER hasLocation CONSTANT)
    Q_PROPERTY(bool hasOrientation MEMBER hasOrientation CONSTANT)
    Q_PROPERTY(bool hasFocal MEMBER hasFocal CONSTANT)
    Q_PROPERTY(bool hasExposure MEMBER hasExposure CONSTANT)

public:
    enum AlignmentStatus {
        OK = 1,
        UNSTABLE_POSITION = 2,
        UNSTABLE_ALTITUDE = 4,
        WRONG_ORIENTATION = 8,
        UNSTABLE_YAW = 16,
        WRONG_FOCAL = 32,
        WRONG_TIME = 64,
        OTHER_PANORAMA_SET = 128,
    };
    Q_DECLARE_FLAGS(CameraAlignment, AlignmentStatus)
    Q_FLAG(CameraAlignment)

    /// An empty record with every default.
    explicit CameraMeta(QObject *parent = nullptr);
    /// Reads the metadata of the file at path (never its pixels). Needs the XMP toolkit
    /// started with the vendor namespaces registered. A file that cannot be read gives a
    /// record with its defaults and imagePath.
    explicit CameraMeta(const QString &path, QObject *parent = nullptr);
    ~CameraMeta() override;

    /// Metadata equality: path, camera, exposure, attitude, position and the has-flags.
    bool operator==(const CameraMeta &other) const;
    bool operator!=(const CameraMeta &other) const { return !(*this == other); }

    /// Decodes the pixels once (again only when a DNG is asked for the other linear mode),
    /// then derives the display profile, the initial camera and the thumbnail. keepLinear
    /// counts only for DNG files. True when the record holds a decoded image afterwards.
    bool loadImage(bool keepLinear);

    QImage thumbnail() const;
    void setThumbnail(const QImage &image);

    CameraAlignment alignmentStatus() const { return status; }
    void setStatus(CameraAlignment newStatus);

    int width() const { return image.cols; }
    int height() const { return image.rows; }
    /// log2(aperture² / shutterSpeed) when every exposure value was read and it is finite, else 0.
    double exposureValue() const;

    /// Deletes a shared record on the thread it belongs to.
    struct Deleter
    {
        void operator()(CameraMeta *meta) const;
    };
    /// Takes ownership of meta for sharing between threads.
    static std::shared_ptr<CameraMeta> share(CameraMeta *meta);

    QString imagePath;
    XmpPacket xmp;
    bool isPanorama = false;
    bool isDrone = false;
    bool isFisheye = false;
    cv::Mat image;
    QImage thumbnailImage;
    mutable QMutex thumbnailMutex;
    bool imageLinear = false;
    DngDisplayProfile displayProfile;
    double absoluteAltitude = 0.0;
    double relativeAltitude = 0.0; ///< metres, never negative
    double camReverse = 0.0;
    double gimbalReverse = 0.0;
    QString make;
    QString model;
    double focalLength = 0.0;           ///< millimetres
    double focalLengthIn35mmFilm = 0.0; ///< millimetres
    double subjectDistance = 0.0;       ///< metres
    double digitalZoomRatio = 0.0;
    double GPSAltitude = 0.0;  ///< metres; its sea-level reference is not read
    double shutterSpeed = 0.0; ///< seconds
    double aperture = 0.0;     ///< f-number
    double exposureBias = 0.0; ///< EV
    double maxAperture = 0.0;  ///< APEX
    int isoSpeed = 0;
    int orientation = -1; ///< EXIF orientation 1..8; -1 when the file has none
    QQuaternion gimbalVector;
    QQuaternion aircraftVector;
    QPointF location; ///< x latitude, y longitude, degrees, north and east positive
    float relativeYaw = 0.0f; ///< degrees, gimbal yaw relative to the aircraft, in [-180, 180]
    QDateTime captureTime;
    CameraAlignment status = OK;
    bool hasLocation = false;
    bool hasOrientation = false;
    bool hasFocal = false;
    bool hasExposure = false;
    cv::detail::CameraParams initialCamera;
    /// Held by loadImage; readers of image and its derived fields outside the loading task
    /// take it too.
    mutable QMutex imageMutex;

Q_SIGNALS:
    void statusChanged();
    void imageChanged();
    void thumbnailChanged();

private:
    void readMetadata();
    void deriveInitialCamera();
    void renderThumbnail(bool linear);
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CameraMeta::CameraAlignment)
