#pragma once

#include <opencv2/core.hpp>

#include <new>
#include <utility>

/// Keeps library exceptions where the library is called.
namespace LibraryGuard {

/// The result of step, or `failed` when OpenCV raises inside it or an allocation fails.
template <typename Result, typename Step>
Result call(Result failed, Step &&step)
{
    try {
        return std::forward<Step>(step)();
    } catch (const cv::Exception &) {
        return failed;
    } catch (const std::bad_alloc &) {
        return failed;
    }
}

} // namespace LibraryGuard
