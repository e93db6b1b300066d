#include "core/failure_text.h"

#include <algorithm>

namespace vellumia {

namespace {

constexpr std::string_view MASK = "***";

bool is_utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret)
{
    if (secret.empty())
        return text;
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), MASK);
        at += MASK.size();
    }
    return text;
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
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = pending_.find(secret_, from);
        if (at == std::string::npos)
            break;
        keep(std::string_view(pending_).substr(from, at - from));
        keep(MASK);
        from = at + secret_.size();
        if (overflow_)
            return;
    }
    // Whatever could still grow into the secret with the next piece waits for it.
    const std::size_t rest = pending_.size() - from;
    const std::size_t hold = std::min(rest, secret_.size() - 1);
    keep(std::string_view(pending_).substr(from, rest - hold));
    pending_.erase(0, pending_.size() - hold);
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
    // The tail is shorter than the secret, so it holds no occurrence of it.
    keep(pending_);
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
