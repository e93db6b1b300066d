#pragma once

// A manifest as a long batch leaves it: rows / 2 URLs with two variants each, every tenth image
// failed. The manifest benchmarks share it, so that they measure the same bytes.
#include "core/manifest.h"

#include <QDateTime>
#include <functional>
#include <string>

namespace vellumia::bench {

// The manifest's bytes; `each` may change a row's report before it is written (its result file).
inline std::string sample_manifest(int rows, const std::function<void(int row, ImageReport& image)>& each = {})
{
    const QDateTime start = QDateTime::fromString("2026-12-18T17:40:01.997+08:00", Qt::ISODateWithMs);
    BatchJob job;
    job.count = 2;
    job.neg = "模糊, 低清晰度, 水印";
    job.strength = 0.6;
    std::string bytes = "\xEF\xBB\xBF" + csv_record(manifest_header());
    for (int i = 0; i < rows; ++i) {
        ImageReport image;
        image.outcome = i % 10 == 0 ? ImageReport::Outcome::Failure : ImageReport::Outcome::Success;
        image.time = start.addMSecs(i * 2500);
        image.index = i / 2 + 1;
        image.url = "https://shop.example.com/products/" + std::to_string(i / 2) + ".jpg";
        image.variant = i % 2 + 1;
        image.seed = 1820496112 + i;
        image.prompt = "写实写真风，替换人物为亚洲女性，保持手里的产品不变";
        image.path = "/out/seededit_1797586802_k3q9za.jpeg";
        image.error = "HTTP 500: 服务繁忙";
        if (each)
            each(i, image);
        bytes += csv_record(manifest_fields(job, start, image));
    }
    return bytes;
}

}  // namespace vellumia::bench
