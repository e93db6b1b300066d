#include "core/failure_text.h"

#include <algorithm>

namespace vellumia {

namespace {

constexpr std::string_view MASK = "***";

bool is_utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A gateway that echoes a part of the Authorization header gives away that part: any stretch of
// the key this long is as good as the key to someone guessing the rest.
constexpr std::size_t MASKED_RUN = 12;

std::size_t run_to_mask(std::string_view secret)
{
    return std::min(MASKED_RUN, secret.size());
}

// The length of the longest start of `text` that occurs somewhere in `secret`.
std::size_t longest_run(std::string_view text, std::string_view secret)
{
    std::size_t best = 0;
    for (std::size_t s = 0; s + best < secret.size(); ++s) {
        std::size_t n = 0;
        while (n < text.size() && s + n < secret.size() && text[n] == secret[s + n])
            ++n;
        best = std::max(best, n);
    }
    return best;
}

// Hands `text` to `keep` with every run of run_to_mask() or more characters of `secret` replaced
// by the mask. Unless `final`, stops where a run reaches the end of the text, since the next piece
// may lengthen it; returns how much of the text was handed on.
template <class Keep>
std::size_t mask_runs(std::string_view text, std::string_view secret, bool final, const Keep& keep)
{
    const std::size_t shortest = run_to_mask(secret);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t run = longest_run(text.substr(at), secret);
        if (!final && at + run == text.size())
            break;
        if (run >= shortest) {
            keep(MASK);
            at += run;
        } else {
            keep(text.substr(at, 1));
            ++at;
        }
    }
    return at;
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret)
{
    if (secret.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    mask_runs(text, secret, true, [&](std::string_view piece) { out.append(piece); });
    return out;
}

BoundedQuote::BoundedQuote(std::string_view secret, std::size_t max_characters)
    : secret_(secret), max_characters_(max_characters)
{
}

void BoundedQuote::add(std::string_view piece)
{
    if (overflow_)
        return;
    if (secret_.empty()) {
        keep(piece);
        return;
    }
    pending_.append(piece);
    // Whatever could still grow into a longer run of the key with the next piece waits for it.
    const std::size_t done = mask_runs(pending_, secret_, false, [&](std::string_view text) { keep(text); });
    pending_.erase(0, done);
}

void BoundedQuote::keep(std::string_view text)
{
    for (const char c : text) {
        if (overflow_)
            return;
        if (!is_utf8_continuation(c) && ++characters_ > max_characters_) {
            overflow_ = true;
            return;
        }
        kept_ += c;
    }
}

std::string BoundedQuote::finish(std::size_t total_bytes)
{
    mask_runs(pending_, secret_, true, [&](std::string_view text) { keep(text); });
    pending_.clear();
    if (!overflow_)
        return kept_;
    return kept_ + "…（共 " + std::to_string(total_bytes) + " 字节）";
}

std::string bounded_quote(std::string_view text, std::string_view secret, std::size_t total_bytes)
{
    BoundedQuote quote(secret);
    // In pieces, so that a long text costs no more than the part that is kept.
    constexpr std::size_t PIECE = 4096;
    for (std::size_t at = 0; at < text.size() && !quote.full(); at += PIECE)
        quote.add(text.substr(at, PIECE));
    return quote.finish(total_bytes);
}

}  // namespace vellumia
