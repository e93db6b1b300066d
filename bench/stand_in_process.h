#pragma once

// The stand-in as a process of its own, for benchmarks that must not count its work or memory.

#include "bench_util.h"

#include <QProcess>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumia::bench {

struct StandInProcess {
    std::string api_base;
    std::string key;
    std::vector<std::string> samples;
};

// Starts the stand-in and reads where it listens from its first lines.
inline StandInProcess start_stand_in(QProcess& process, const char* program, int result_padding)
{
    process.setProgram(QString::fromUtf8(program));
    process.setArguments({QStringLiteral("--result-padding"), QString::number(result_padding)});
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted(10000))
        throw std::runtime_error("the stand-in did not start");
    StandInProcess service;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The lines come in one flush; once a sample has shown, what follows comes within moments.
    while (Clock::now() < deadline) {
        const bool more = process.waitForReadyRead(service.samples.empty() ? 1000 : 200);
        while (process.canReadLine()) {
            const std::string line = process.readLine().trimmed().toStdString();
            const auto value = [&](const char* name) -> std::optional<std::string> {
                const std::string prefix = std::string(name) + "=";
                if (line.rfind(prefix, 0) == 0)
                    return line.substr(prefix.size());
                return std::nullopt;
            };
            if (auto v = value("ARK_BASE_URL"))
                service.api_base = *v;
            else if (auto k = value("DEMO_API_KEY"))
                service.key = *k;
            else if (auto s = value("SAMPLE_URL"))
                service.samples.push_back(*s);
        }
        if (!more && !service.samples.empty() && !service.api_base.empty())
            break;
    }
    if (service.api_base.empty() || service.samples.empty())
        throw std::runtime_error("the stand-in did not say where it listens");
    return service;
}

// Ends what start_stand_in started, at once if it does not end when asked.
inline void stop_stand_in(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
}

}  // namespace vellumia::bench
