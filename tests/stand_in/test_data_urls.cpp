// The stand-in takes the picture itself as a data URL in "image" (and "mask"), the way the
// service does, and refuses data URLs that the service would refuse.
#include "stand_in/image_fetch.h"
#include "stand_in/pictures.h"
#include "stand_in_client.h"

#include <QByteArray>

using namespace vellumia::test;
using vellumia::stand_in::StandIn;
using nlohmann::json;

namespace {

const vellumia::stand_in::SamplePicture& sample(const char* suffix)
{
    // The static copy is built on the first call and kept until the program ends, so the reference
    // returned below stays valid and later calls reuse the same bytes.
    static const auto samples = vellumia::stand_in::make_samples();
    for (const auto& s : samples) {
        // Only the last four characters are compared, so the suffix has to be four long, dot
        // included: "a.png" has five characters and compares from position 1. Names of four
        // characters or fewer are passed over, which also keeps the subtraction from wrapping.
        if (s.name.size() > 4 && s.name.compare(s.name.size() - 4, 4, suffix) == 0)
            return s;
    }
    throw std::runtime_error("no sample");
}

}  // namespace

TEST(StandInDataUrls, AnInlinePictureIsDecodedAndEditedAndNothingIsFetched)
{
    StandIn stand_in;
    // The media subtype and the file suffix are separate values because they differ for JPEG:
    // "jpeg" in the URL, ".jpg" in the sample's name.
    for (const auto& [subtype, picture] : {std::pair<std::string, const char*>{"png", ".png"}, {"jpeg", ".jpg"}}) {
        SCOPED_TRACE(subtype);
        const std::string bytes = sample(picture).bytes;
        json body = edit_body(data_url(subtype, bytes));
        // The mask stays a PNG in both turns, so the second one mixes a JPEG picture with a PNG
        // mask.
        body["mask"] = data_url("png", sample(".png").bytes);
        const auto answer = post_edit(stand_in, body.dump());
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        const std::string url = json::parse(answer->body)["data"][0]["url"];
        const QImage edited = decode(fetch(url)->body);
        const QImage input = decode(bytes);
        ASSERT_FALSE(edited.isNull());
        EXPECT_EQ(edited.size(), input.size());
    }
    EXPECT_TRUE(stand_in.sample_requests().empty());
}

TEST(StandInDataUrls, RefusesWhatTheServiceWouldRefuse)
{
    StandIn stand_in;
    const std::string png = sample(".png").bytes;
    std::string big = png;
    // One byte over the limit. The zeros go after the PNG data, so the signature at the front is
    // still that of a PNG and the size is what sets this case apart.
    big.resize(vellumia::stand_in::MAX_DATA_URL_IMAGE_BYTES + 1, '\0');
    const struct {
        const char* name;
        std::string image;
        std::string mask;  // empty: none
        // The field the error must blame. The mask case sends a good image, so there the answer
        // has to say "mask".
        const char* param;
    } cases[] = {
        {"media type not lower case", "data:image/PNG;base64," + data_url("png", png).substr(22), "", "image"},
        {"a type the service does not take", data_url("webp", png), "", "image"},
        {"not base64", "data:image/png;base64,iVBOR*w0KGgo=", "", "image"},
        {"base64 not padded", data_url("png", png + "x").substr(0, data_url("png", png + "x").size() - 2), "", "image"},
        {"bytes of another format", data_url("jpeg", png), "", "image"},
        {"over 10 MB", data_url("png", big), "", "image"},
        {"a mask that is no picture", data_url("png", png), data_url("png", "not a picture at all"), "mask"},
        {"no base64 at all", "data:image/png,raw", "", "image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = edit_body(c.image);
        if (!c.mask.empty())
            body["mask"] = c.mask;
        const auto answer = post_edit(stand_in, body.dump());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << answer->body.substr(0, 300);
        // With exceptions turned off, a body that is not JSON gives a discarded value, which the
        // next check reports instead of throwing out of the loop.
        const json error = json::parse(answer->body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << answer->body.substr(0, 300);
        EXPECT_EQ(error["error"].value("param", ""), c.param);
    }
    // Checked after all the cases: none of the refused calls may leave a result behind.
    EXPECT_TRUE(stand_in.result_urls().empty());
}

TEST(StandInDataUrls, SamplesAreWrittenToAFolder)
{
    // The path has a space and non-ASCII characters, and goes through UTF-8 both on the way in and
    // on the way back.
    const QString dir = make_temp_dir("samples") + "/样例 图片";
    const auto paths = vellumia::stand_in::write_samples(dir.toStdString());
    const auto samples = vellumia::stand_in::make_samples();
    // Fatal on a mismatch, because the loop indexes both lists with the same i. Comparing bytes
    // also requires that two runs of make_samples give the same pictures in the same order.
    ASSERT_EQ(paths.size(), samples.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(read_file(QString::fromStdString(paths[i])), samples[i].bytes);
}
