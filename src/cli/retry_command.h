#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace vellumia::cli {

// The command that runs again what a run left unsaved, for the shell it was started from: its own
// arguments (argv[0] first), with --skip-done added where skipping was off. Where one of them cannot
// be written safely, the manifest's folder with --retry-failed; nullopt when neither can, and for
// any command that would show the key.
std::optional<QString> retry_command(const QStringList& arguments, bool skipping, const QString& outdir,
                                     const std::string& key);

}  // namespace vellumia::cli
