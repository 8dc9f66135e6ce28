#pragma once

#include <opencv2/core.hpp>

/// Raises a cv::Exception (StsAssert) naming the failed condition, the calling function and
/// sourceName, as CV_Assert does with the file's path.
#define KESTRUNE_CHECK(condition, sourceName)                                                          \
    do {                                                                                               \
        if (!(condition))                                                                              \
            cv::error(cv::Error::StsAssert, #condition, __func__, sourceName, __LINE__);               \
    } while (false)
