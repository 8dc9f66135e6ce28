/*
 * Keeps a process-wide list of tag tables and merges them into TIFF handles through libtiff's tag
 * extender hook, which libtiff calls while it sets up a handle. The first registration installs
 * the hook, and later ones only extend the list. One mutex guards the list and the saved previous
 * hook.
 */
#include "tifffields.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct FieldTables
{
    std::mutex mutex;
    // Only the pointer is kept, so a registered array must outlive every later open.
    std::vector<std::pair<const TIFFFieldInfo *, std::size_t>> tables;
    TIFFExtendProc previousExtender = nullptr;
};

FieldTables &fieldTables()
{
    static FieldTables registry;
    return registry;
}

void mergeRegisteredFields(TIFF *tiff)
{
    FieldTables &registry = fieldTables();
    TIFFExtendProc previous = nullptr;
    {
        const std::lock_guard<std::mutex> lock(registry.mutex);
        for (const auto &[fields, count] : registry.tables)
            TIFFMergeFieldInfo(tiff, fields, uint32_t(count));
        previous = registry.previousExtender;
    }
    // Called after the lock is released: the mutex is not recursive, so an extender that registers
    // fields itself would deadlock.
    if (previous)
        previous(tiff);
}

} // namespace

void registerTiffFields(const TIFFFieldInfo *fields, std::size_t count)
{
    FieldTables &registry = fieldTables();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.tables.empty())
        registry.previousExtender = TIFFSetTagExtender(mergeRegisteredFields);
    const auto known = std::find_if(registry.tables.begin(), registry.tables.end(),
                                    [&](const auto &table) { return table.first == fields; });
    // Tables are compared by address, not by content.
    if (known == registry.tables.end())
        registry.tables.emplace_back(fields, count);
}
