/*
 * Lets a test state a manifest row as one flat value and splits it into the two things the
 * manifest writer takes. `job` carries the settings shared by a batch, `image` the outcome of a
 * single picture, and the batch time is passed beside them. The free functions join these parts
 * and hand them to the writer's own overloads.
 */
#pragma once

#include "core/batch_job.h"
#include "core/manifest.h"

#include <QDateTime>
#include <QDir>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumia::test {

// The values of one manifest row in one place, as tests like to write them; the writer itself
// takes the batch's job and the image's report.
struct ManifestRow {
    QDateTime time;
    QDateTime batch;
    std::int64_t index = 0;
    std::string url;
    std::int64_t variant = 0;
    std::int64_t count = 0;
    std::int64_t seed = 0;
    std::string prompt;
    std::optional<std::string> negative_prompt;
    double strength = 0.0;
    bool watermark = false;
    std::optional<std::string> mask_url;
    bool success = false;
    std::string file; // the name only
    std::string error;

    BatchJob job(const std::string& outdir) const
    {
        BatchJob job;
        job.outdir = outdir;
        job.count = count;
        job.neg = negative_prompt;
        job.strength = strength;
        job.wm = watermark;
        job.mask = mask_url;
        return job;
    }

    ImageReport image(const std::string& outdir) const
    {
        ImageReport image;
        image.outcome = success ? ImageReport::Outcome::Success : ImageReport::Outcome::Failure;
        image.time = time;
        image.index = index;
        image.url = url;
        image.variant = variant;
        image.seed = seed;
        image.prompt = prompt;
        // The report wants a full path: outdir "out" and file "a.jpg" give "out/a.jpg". A failed
        // row has no path, even if `file` is set.
        image.path = success ? QDir(QString::fromStdString(outdir)).filePath(QString::fromStdString(file)).toStdString()
                             : std::string();
        image.error = error;
        return image;
    }
};

inline std::vector<std::string> manifest_fields(const ManifestRow& row)
{
    // The call with three arguments picks the overload for job and report, so this is no
    // recursion.
    return manifest_fields(row.job({}), row.batch, row.image({}));
}

inline void append_manifest_row(const std::string& outdir, const ManifestRow& row)
{
    // The same folder goes into both halves, so that the picture's path lies inside the job's
    // outdir.
    append_manifest_row(row.job(outdir), row.batch, row.image(outdir));
}

} // namespace vellumia::test
