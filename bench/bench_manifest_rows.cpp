// Reading the rows of a 10,000-row manifest for display and retry, beside the skip list's read of
// the same bytes (which keeps only what it needs) and a bare count of its line ends.
#include "bench_util.h"
#include "core/done_set.h"
#include "core/manifest.h"
#include "core/manifest_rows.h"
#include "sample_manifest.h"

#include <QDateTime>
#include <algorithm>
#include <string>

using namespace vellumia;
using namespace vellumia::bench;

// Times the row reader, the retry choice, the skip list's parse and a plain line-end count over
// the same in-memory bytes in each run, then judges the first two together against the skip list.
int main()
{
    constexpr int ROWS = 10000;
    constexpr int RUNS = 15;
    const std::string bytes = sample_manifest(ROWS);
    figure("manifest_rows", "manifest", static_cast<double>(bytes.size()) / 1024.0, "KiB");

    std::vector<double> rows_ms, retry_ms, done_ms, lines_ms;
    std::size_t kept = 0, retry = 0, lines = 0;
    for (int run = 0; run < RUNS; ++run) {
        auto t = Clock::now();
        const ManifestRows read = parse_manifest_rows(bytes, "bench.csv");
        rows_ms.push_back(ms_since(t));
        // The clock restarts for each step, so the retry choice is timed on rows already parsed
        // and does not include the parse.
        t = Clock::now();
        retry = rows_to_retry(read.rows).size();
        retry_ms.push_back(ms_since(t));
        // Overwritten in each run, as are retry and lines, so the counts reported and judged come
        // from the last run.
        kept = read.rows.size();

        t = Clock::now();
        DoneSet done("/nonexistent");
        done.parse(bytes);
        done_ms.push_back(ms_since(t));

        t = Clock::now();
        lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        lines_ms.push_back(ms_since(t));
    }
    figure("manifest_rows", "rows read / to retry", std::to_string(kept) + " / " + std::to_string(retry));
    figure("manifest_rows", "rows, median", median(rows_ms), "ms");
    figure("manifest_rows", "retry choice, median", median(retry_ms), "ms");
    figure("manifest_rows", "baseline: skip list's parse, median", median(done_ms), "ms");
    figure("manifest_rows", "baseline: counting line ends, median", median(lines_ms), "ms");
    // The sample must hold one line end more than it has rows, 10,001 for 10,000. The time limit
    // follows the baseline measured here: a skip list median of 4 ms would allow 3 x 4 + 5 = 17 ms
    // for reading and retry choice together.
    const bool met = kept == ROWS && lines == ROWS + 1 && median(rows_ms) + median(retry_ms) <= 3.0 * median(done_ms) + 5.0;
    return verdict("manifest_rows", met, "every row read, within 3 x the skip list's parse + 5 ms");
}
