#pragma once

#include <tiffio.h>

#include <cstddef>

/// Teaches libtiff tags it has no definition of, for every file opened from then on. A table
/// given again is not added twice; a tag extender installed before stays in effect.
void registerTiffFields(const TIFFFieldInfo *fields, std::size_t count);

template <std::size_t N>
void registerTiffFields(const TIFFFieldInfo (&fields)[N])
{
    registerTiffFields(fields, N);
}
