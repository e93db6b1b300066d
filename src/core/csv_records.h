#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumia {

// Splits CSV records as the manifest writes them (RFC 4180, CR LF) and as a spreadsheet program
// may save them again (LF alone). A record with a stray quotation mark or a bare CR is marked bad
// and the reader goes on at the next line end; the last record counts only when its line end came.
class CsvRecords {
public:
    explicit CsvRecords(std::string_view text) : text_(text) {}

    // False at the end of the text, and for a last record cut short (then cut() is true).
    // `bad` is set for a record that did not parse.
    bool next(std::vector<std::string>& fields, bool& bad);

    // Whether the text ended inside a record: a row cut while it was written.
    bool cut() const { return cut_; }

private:
    bool read_quoted(std::string& field);
    void skip_line();

    std::string_view text_;
    std::size_t pos_ = 0;
    bool ended_line_ = false;
    bool cut_ = false;
};

// `bytes` without a leading UTF-8 byte-order mark.
std::string_view without_bom(std::string_view bytes);

}  // namespace vellumia
