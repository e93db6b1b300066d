/*
 * Connects the batch's service interface to the Ark client and the HEAD probe. A batch calls the
 * factories in the returned BatchServices; an opened session keeps one client for its edits and
 * downloads. An edit turns the job and image into request parameters, checks a local mask, then
 * sends either plain JSON or a streamed body. Client errors from the edit call or the download
 * leave as CallFailure, with their attempt details and retry delay.
 */
#include "providers/volc_seededit/seededit_services.h"

#include "core/constants.h"
#include "providers/volc_seededit/data_url_body.h"
#include "net/head_probe.h"
#include "providers/volc_seededit/volc_seededit.h"

#include <memory>

namespace vellumia {
namespace {

class SeedEditSession : public EditSession {
public:
    // An absent or empty key falls back to ARK_API_KEY; if that is blank too, the client's
    // constructor throws ClientError and no session is opened.
    explicit SeedEditSession(const SessionOptions& options) : client_(options.key, options.client_timeout)
    {
        client_.set_abort_flag(options.abort);
    }

    std::string generate(const BatchJob& job, const EditImage& image, const std::string& prompt,
                         std::int64_t seed) override
    {
        DoubaoSeedEditClient::GenerateParams params;
        params.image_url = image.url;
        params.prompt = prompt;
        params.strength = job.strength;
        params.watermark = job.wm;
        params.negative_prompt = job.neg;
        params.mask_url = job.mask;
        params.seed = seed;
        std::optional<StreamedPicture> picture;
        if (image.is_local())
            picture = StreamedPicture{image.path, image.format, image.size};
        std::optional<StreamedPicture> mask;
        // This runs outside the try below, so a bad mask leaves as ClientError, not as
        // CallFailure. The header is read again for each image.
        if (job.mask_path)
            mask = checked_mask(*job.mask_path);
        try {
            // One local file is enough to need the streamed body: a remote image with a local mask
            // goes this way too, and its URL must still be http or https.
            if (picture || mask)
                return client_.generate_streamed(params, std::move(picture), std::move(mask));
            return client_.generate(params);
        } catch (const ClientError& e) {
            throw CallFailure(e.what(), e.attempt, e.retry_after);
        }
    }

    std::string download(const std::string& result_url, const std::string& outdir,
                         const std::optional<std::string>& stem) override
    {
        try {
            // A given stem can meet an earlier result, so the file then moves to a free name;
            // without one, the client builds a name from the time and random characters.
            return client_.download(result_url, outdir, stem, stem.has_value());
        } catch (const ClientError& e) {
            throw CallFailure(e.what(), e.attempt, e.retry_after);
        }
    }

private:
    // A mask goes as its content says; one that is no JPEG or PNG, or exceeds the service's
    // limit, fails every image before a call.
    static StreamedPicture checked_mask(const std::string& path)
    {
        const PictureProbe probe = read_picture_header(path);
        if (const auto* failure = std::get_if<PictureReadFailure>(&probe))
            throw ClientError("蒙版文件无法读取：" + failure->error);
        const auto& header = std::get<PictureHeader>(probe);
        if (header.format == PictureFormat::Unknown)
            throw ClientError("蒙版图片格式不受支持（仅 JPEG、PNG）：" + path);
        // The limit applies to the file's own bytes, before base64 adds a third; a file of exactly
        // the limit passes.
        if (header.size > MAX_PICTURE_BYTES)
            throw ClientError("蒙版图片超过 10 MB：" + path);
        return StreamedPicture{path, header.format, header.size};
    }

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
    services.open_probe_session = [](const SessionOptions& options) -> std::unique_ptr<ProbeSession> {
        return std::make_unique<HeadProbeSession>(APP_USER_AGENT, options.head_timeout,
                                                  std::vector<std::shared_ptr<const std::atomic<bool>>>{
                                                      options.abort, options.probe_abort});
    };
    return services;
}

} // namespace vellumia
