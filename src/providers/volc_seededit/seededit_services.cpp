#include "providers/volc_seededit/seededit_services.h"

#include "core/constants.h"
#include "net/head_probe.h"
#include "providers/volc_seededit/volc_seededit.h"

#include <memory>

namespace vellumia {
namespace {

class SeedEditSession : public EditSession {
public:
    explicit SeedEditSession(const SessionOptions& options) : client_(options.key, options.client_timeout)
    {
        client_.set_abort_flag(options.abort);
    }

    std::string generate(const BatchJob& job, const std::string& image_url, const std::string& prompt,
                         std::int64_t seed) override
    {
        DoubaoSeedEditClient::GenerateParams params;
        params.image_url = image_url;
        params.prompt = prompt;
        params.strength = job.strength;
        params.watermark = job.wm;
        params.negative_prompt = job.neg;
        params.mask_url = job.mask;
        params.seed = seed;
        try {
            return client_.generate(params);
        } catch (const ClientError& e) {
            throw CallFailure(e.what(), e.attempt, e.retry_after);
        }
    }

    std::string download(const std::string& result_url, const std::string& outdir) override
    {
        try {
            return client_.download(result_url, outdir);
        } catch (const ClientError& e) {
            throw CallFailure(e.what(), e.attempt, e.retry_after);
        }
    }

private:
    DoubaoSeedEditClient client_;
};

} // namespace

BatchServices seededit_services()
{
    BatchServices services;
    services.open_session = [](const SessionOptions& options) -> std::unique_ptr<EditSession> {
        return std::make_unique<SeedEditSession>(options);
    };
    services.probe = [](const std::string& url, const SessionOptions& options) {
        return head_probe(url, APP_USER_AGENT, options.head_timeout, options.abort);
    };
    return services;
}

} // namespace vellumia
