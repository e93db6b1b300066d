#include "providers/volc_seededit/data_url_body.h"

#include "core/random_source.h"
#include "core/text_util.h"

#include <QFile>
#include <algorithm>
#include <cstring>

namespace vellumia {
namespace {

// 49152 file bytes become 65536 characters, so an offset in a file piece divides straight into a
// chunk index.
constexpr std::uint64_t ENCODED_CHUNK = DataUrlBody::FILE_CHUNK / 3 * 4;
static_assert(DataUrlBody::FILE_CHUNK % 3 == 0);

std::uint64_t base64_length(std::uint64_t n)
{
    // Rounds up to whole groups: 0 bytes give 0, 1 to 3 give 4, 4 give 8. It has to match what
    // append_base64 writes, because the announced size is summed from it.
    return (n + 2) / 3 * 4;
}

// A slot value nobody types: the body is built around it and cut where it stands.
std::string make_token()
{
    // None of these characters needs a JSON escape, so the token is found in the body exactly as
    // drawn.
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string token = "vellumia-slot-";
    for (int i = 0; i < 24; ++i)
        token += ALPHABET[random_int(0, 35)];
    return token;
}

// Hits do not overlap. `needle` must not be empty, or the search would stay at one place forever.
std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace

void append_base64(std::string& out, const unsigned char* bytes, std::size_t n)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + base64_length(n));
    std::size_t i = 0;
    // Three bytes make one 24-bit number, read off as four 6-bit indices: "Man" is 0x4D616E,
    // indices 19, 22, 5, 46, hence "TWFu".
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | unsigned{bytes[i + 2]};
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // A lone byte fills two characters, its missing low bits zero: 0xFF gives "/w==".
    if (n - i == 1) {
        const unsigned v = unsigned{bytes[i]} << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
}

DataUrlBody::DataUrlBody(DoubaoSeedEditClient::GenerateParams params, std::optional<StreamedPicture> image,
                         std::optional<StreamedPicture> mask)
{
    struct Slot {
        const StreamedPicture* picture;
        std::string quoted;  // "token" as the body writes it
        std::size_t at = std::string::npos;
    };
    std::vector<Slot> places;
    std::string body;
    // A prompt that happens to hold a token as a whole string would make two places; draw anew.
    for (int attempt = 0;; ++attempt) {
        places.clear();
        if (image) {
            params.image_url = make_token();
            places.push_back({&*image, "\"" + params.image_url + "\""});
        }
        if (mask) {
            params.mask_url = make_token();
            places.push_back({&*mask, "\"" + *params.mask_url + "\""});
        }
        body = build_generate_body(params);
        const bool unique = std::all_of(places.begin(), places.end(),
                                        [&](const Slot& slot) { return count_of(body, slot.quoted) <= 1; });
        if (unique)
            break;
        if (attempt == 8)
            throw DataUrlBodyError("无法生成请求体：占位值重复");
    }
    for (Slot& slot : places)
        slot.at = body.find(slot.quoted);
    // `extra` may have replaced a slot; that picture then stays out, like a replaced URL.
    places.erase(std::remove_if(places.begin(), places.end(), [](const Slot& s) { return s.at == std::string::npos; }),
                 places.end());
    std::sort(places.begin(), places.end(), [](const Slot& a, const Slot& b) { return a.at < b.at; });

    std::size_t from = 0;
    for (const Slot& slot : places) {
        if (picture_media_subtype(slot.picture->format).empty())
            throw DataUrlBodyError("图片格式不受支持（仅 JPEG、PNG）：" + slot.picture->path);
        Piece text;
        text.text = body.substr(from, slot.at + 1 - from) + "data:image/" +
                    picture_media_subtype(slot.picture->format) + ";base64,";
        text.length = text.text.size();
        pieces_.push_back(std::move(text));

        Piece file;
        file.path = slot.picture->path;
        file.file = std::make_unique<QFile>(qs(file.path));
        if (!file.file->open(QIODevice::ReadOnly))
            throw DataUrlBodyError("无法打开文件：" + file.path + "（" + us(file.file->errorString()) + "）");
        file.file_size = static_cast<std::uint64_t>(std::max<qint64>(file.file->size(), 0));
        if (slot.picture->size && file.file_size != *slot.picture->size)
            throw DataUrlBodyError("文件在检查后已改变：" + file.path);
        file.length = base64_length(file.file_size);
        pieces_.push_back(std::move(file));
        from = slot.at + slot.quoted.size() - 1;  // the closing quote starts the next text
    }
    Piece rest;
    rest.text = body.substr(from);
    rest.length = rest.text.size();
    pieces_.push_back(std::move(rest));
    for (const Piece& piece : pieces_)
        total_ += piece.length;
}

// Defined here because QFile is only forward-declared in the header and unique_ptr needs the whole
// type to delete it.
DataUrlBody::~DataUrlBody() = default;

// `error` must not be empty, as failed() tests the text itself.
void DataUrlBody::fail(const std::string& error)
{
    if (error_.empty())
        error_ = error;
}

// Needs a file piece at piece_ and a chunk that starts inside the file, or the subtraction for
// `want` wraps. In a file of 50000 bytes, chunk 1 starts at 49152 and holds 848.
bool DataUrlBody::load_chunk(std::uint64_t chunk)
{
    Piece& piece = pieces_[piece_];
    const std::uint64_t offset = chunk * FILE_CHUNK;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK, piece.file_size - offset));
    raw_.resize(FILE_CHUNK);
    char* raw = raw_.data();
    std::size_t got = 0;
    if (piece.file->seek(static_cast<qint64>(offset))) {
        // A read may return less than asked without being at the end.
        while (got < want) {
            const qint64 n = piece.file->read(raw + got, static_cast<qint64>(want - got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    }
    if (got < want) {
        fail("读取文件失败（文件在发送中变短或无法读取）：" + piece.path);
        return false;
    }
    encoded_.clear();
    append_base64(encoded_, reinterpret_cast<const unsigned char*>(raw), got);
    // Marked only after success, so the two indices describe what encoded_ really holds.
    loaded_piece_ = piece_;
    loaded_chunk_ = chunk;
    return true;
}

std::size_t DataUrlBody::read(char* buffer, std::size_t max)
{
    std::size_t done = 0;
    while (done < max && piece_ < pieces_.size() && !failed()) {
        const Piece& piece = pieces_[piece_];
        // Also steps over a piece of length 0, such as an empty file.
        if (in_piece_ >= piece.length) {
            ++piece_;
            in_piece_ = 0;
            continue;
        }
        const char* from = nullptr;
        std::uint64_t available = 0;
        if (!piece.file) {
            from = piece.text.data() + in_piece_;
            available = piece.length - in_piece_;
        } else {
            const std::uint64_t chunk = in_piece_ / ENCODED_CHUNK;
            // Small reads within one chunk reuse encoded_ and do not touch the file again.
            if ((loaded_piece_ != piece_ || loaded_chunk_ != chunk) && !load_chunk(chunk))
                break;
            const std::uint64_t within = in_piece_ - chunk * ENCODED_CHUNK;
            from = encoded_.data() + within;
            available = encoded_.size() - within;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, max - done));
        std::memcpy(buffer + done, from, n);
        done += n;
        in_piece_ += n;
    }
    // Bytes already copied in this call are not counted after a failure, so the caller learns of
    // it at once.
    return failed() ? 0 : done;
}

bool DataUrlBody::seek(std::uint64_t offset)
{
    if (offset > total_)
        return false;
    // An offset equal to total_ runs past the last piece, and the next read() returns 0. The
    // loaded chunk stays usable, and an earlier failure is not cleared.
    piece_ = 0;
    while (piece_ < pieces_.size() && offset >= pieces_[piece_].length) {
        offset -= pieces_[piece_].length;
        ++piece_;
    }
    in_piece_ = offset;
    return true;
}

}  // namespace vellumia
