#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumia {

// How much of an answer a failure text quotes: a service's 20 MiB error page must not become a
// 20 MiB log line and manifest row.
inline constexpr std::size_t QUOTED_CHARACTERS = 2000;

// `text` with every run of 12 or more consecutive characters of `secret` (the whole of a shorter
// secret) replaced by "***", so that an answer echoing a part of the key shows none of it; an
// empty secret changes nothing.
std::string redact_secret(std::string text, std::string_view secret);

// Builds the quotation of an answer piece by piece, so that a large answer is never written out
// whole: it keeps the first QUOTED_CHARACTERS characters (UTF-8 code points) of what it is given,
// with every run of the secret already replaced as redact_secret does, also one that spans pieces.
class BoundedQuote {
public:
    explicit BoundedQuote(std::string_view secret = {}, std::size_t max_characters = QUOTED_CHARACTERS);

    void add(std::string_view piece);
    void add(char c) { add(std::string_view(&c, 1)); }
    // True once more than the kept characters have come: the rest need not be written.
    bool full() const { return overflow_; }

    // The quotation; when it was cut, followed by "…（共 {total_bytes} 字节）".
    std::string finish(std::size_t total_bytes);

private:
    void keep(std::string_view text);

    std::string secret_;
    std::size_t max_characters_;
    std::size_t characters_ = 0;
    bool overflow_ = false;
    std::string kept_;
    std::string pending_;  // the tail that may still grow into a longer run of the secret
};

// `text` redacted and cut as BoundedQuote does; `total_bytes` is the size of what it quotes.
std::string bounded_quote(std::string_view text, std::string_view secret, std::size_t total_bytes);
inline std::string bounded_quote(std::string_view text, std::string_view secret = {})
{
    return bounded_quote(text, secret, text.size());
}

}  // namespace vellumia
