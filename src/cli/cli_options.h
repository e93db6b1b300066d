#pragma once

#include "core/limits.h"
#include "core/batch_start.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

namespace vellumia::cli {

// What the command line asks for. The key is not among the options: it comes from the
// environment or the credential store, never from an argument that other users can see.
struct CliRequest {
    BatchRequest batch;        // everything but the key; the inputs as given
    int client_timeout = limits::CLIENT_TIMEOUT_S;  // seconds
    bool json = false;
    bool quiet = false;  // only failures, the summary and the failed inputs on standard error
    // --retry-failed: the manifest read, and the batches that run its failed images again in
    // its folder, one after another, instead of `batch` (which then holds only the shared options).
    std::optional<QString> retry_manifest;
    std::vector<BatchJob> retry_jobs;
    std::string retry_left_out;  // the line that tells of its rows that could not be read; empty for none
};

// The outcome of parsing: a request, or the text to print and the exit code (0 after --help and
// --version, 2 after bad usage).
struct ParseOutcome {
    std::optional<CliRequest> request;
    QString text;
    int exit_code = 0;
};

// Parses the arguments of QCoreApplication (argv[0] first). Defaults are those of the window's
// first start; nothing is read from or written to its settings file.
ParseOutcome parse_command_line(const QStringList& arguments);

// A refusal of bad usage: the text and where the help is.
QString with_usage_hint(const QString& text);

}  // namespace vellumia::cli
