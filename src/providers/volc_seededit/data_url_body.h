#pragma once

#include "core/picture_check.h"
#include "providers/volc_seededit/volc_seededit.h"


#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QFile;

namespace vellumia {

struct DataUrlBodyError : std::runtime_error {
    using std::runtime_error::runtime_error;  // what() is UTF-8
};

// A local picture to send in place of a URL.
struct StreamedPicture {
    StreamedPicture(std::string path, PictureFormat format, std::optional<std::uint64_t> size = std::nullopt)
        : path(std::move(path)), format(format), size(size)
    {
    }

    std::string path;  // UTF-8
    PictureFormat format = PictureFormat::Jpeg;
    // The size its check found. A file of another size when the body opens it is no longer
    // the picture that was checked, and is not sent.
    std::optional<std::uint64_t> size;
};

// The edit call's request body with `image` (and `mask`, when given) holding
// "data:image/{png|jpeg};base64,{data}", produced piece by piece as it is sent: the JSON text
// around the data URLs is build_generate_body's, and the base64 is encoded from the file in
// 48 KiB reads, so memory stays small whatever the picture's size. The length is known up front
// for Content-Length, from the sizes the files have when the constructor opens them (and which
// must be those their checks found); no more bytes than that are ever read. A file that changes
// size before the body is sent fails the read instead of sending a wrong body.
// One thread uses one body.
class DataUrlBody {
public:
    static constexpr std::size_t FILE_CHUNK = 48 * 1024;  // a multiple of 3: no padding mid-stream

    // Throws ClientError as build_generate_body does, or DataUrlBodyError when a file cannot be
    // opened or its format is Unknown. When `extra` replaces "image" or "mask", that picture is not sent, as with a URL.
    DataUrlBody(DoubaoSeedEditClient::GenerateParams params, std::optional<StreamedPicture> image,
                std::optional<StreamedPicture> mask = std::nullopt);
    ~DataUrlBody();
    DataUrlBody(const DataUrlBody&) = delete;
    DataUrlBody& operator=(const DataUrlBody&) = delete;

    std::uint64_t size() const { return total_; }

    // Copies up to `max` further bytes into `buffer`; 0 at the end and after a failure, which
    // failed() then tells apart.
    std::size_t read(char* buffer, std::size_t max);
    // Goes back (or forward) to `offset`, as a resend after a redirect or an authentication
    // round needs. False past the end.
    bool seek(std::uint64_t offset);

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    struct Piece {
        std::string text;             // a JSON text piece, or empty for a file piece
        std::unique_ptr<QFile> file;  // set for a file piece
        std::string path;
        std::uint64_t file_size = 0;
        std::uint64_t length = 0;  // bytes this piece contributes to the body
    };

    void fail(const std::string& error);
    bool load_chunk(std::uint64_t chunk);

    std::vector<Piece> pieces_;
    std::uint64_t total_ = 0;
    std::size_t piece_ = 0;       // the piece being read
    std::uint64_t in_piece_ = 0;  // offset in it
    std::vector<char> raw_;       // one chunk of file bytes
    std::string encoded_;         // the base64 of one chunk of one file piece
    std::size_t loaded_piece_ = SIZE_MAX;
    std::uint64_t loaded_chunk_ = 0;  // its index in that piece
    std::string error_;
};

// Base64 (RFC 4648, with padding) of `n` bytes, appended to `out`.
void append_base64(std::string& out, const unsigned char* bytes, std::size_t n);

}  // namespace vellumia
