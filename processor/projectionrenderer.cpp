#include "projectionrenderer.h"

std::shared_ptr<WarperCreator> ProjectionRenderer::createWarperCreator(PanoramaProcessor::WarpType type)
{
    switch (type) {
    case PanoramaProcessor::PLANE_WARP:
        return std::make_shared<PlaneWarperCreator>();
    case PanoramaProcessor::AFFINE_WARP:
        return std::make_shared<AffineWarperCreator>();
    case PanoramaProcessor::CYLINDRICAL_WARP:
        return std::make_shared<CylindricalWarperCreator>();
    case PanoramaProcessor::CYLINDRICAL_PORTRAIT_WARP:
        return std::make_shared<CylindricalPortraitWarperCreator>();
    case PanoramaProcessor::SPHERICAL_WARP:
        return std::make_shared<SphericalWarperCreator>();
    case PanoramaProcessor::SPHERICAL_PORTRAIT_WARP:
        return std::make_shared<SphericalPortraitWarperCreator>();
    case PanoramaProcessor::FISHEYE_WARP:
        return std::make_shared<FisheyeWarperCreator>();
    case PanoramaProcessor::STEREOGRAPHIC_WARP:
        return std::make_shared<StereographicWarperCreator>();
    case PanoramaProcessor::COMPRESSED_PLANE_A1B1_WARP:
        return std::make_shared<CompressedRectilinearWarperCreator>(1.0f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_A2B1_WARP:
        return std::make_shared<CompressedRectilinearWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_A15B1_WARP:
        return std::make_shared<CompressedRectilinearWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A2B1_WARP:
        return std::make_shared<CompressedRectilinearPortraitWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::COMPRESSED_PLANE_PORTRAIT_A15B1_WARP:
        return std::make_shared<CompressedRectilinearPortraitWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::PANINI_A2B1_WARP:
        return std::make_shared<PaniniWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::PANINI_A15B1_WARP:
        return std::make_shared<PaniniWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::PANINI_PORTRAIT_A2B1_WARP:
        return std::make_shared<PaniniPortraitWarperCreator>(2.0f, 1.0f);
    case PanoramaProcessor::PANINI_PORTRAIT_A15B1_WARP:
        return std::make_shared<PaniniPortraitWarperCreator>(1.5f, 1.0f);
    case PanoramaProcessor::MERCATOR_WARP:
        return std::make_shared<MercatorWarperCreator>();
    case PanoramaProcessor::TRANSVERSE_MERCATOR_WARP:
        return std::make_shared<TransverseMercatorWarperCreator>();
    case PanoramaProcessor::AUTO_WARP:
        break;
    }
    return {};
}
