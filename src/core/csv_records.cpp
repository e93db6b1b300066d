#include "core/csv_records.h"

#include <utility>

namespace vellumia {

namespace {

bool is_special(char c)
{
    return c == ',' || c == '\r' || c == '\n' || c == '"';
}

}  // namespace

bool CsvRecords::next(std::vector<std::string>& fields, bool& bad)
{
    fields.clear();
    bad = false;
    std::string field;
    bool quoted_field = false;
    bool started = false;
    while (pos_ < text_.size()) {
        started = true;
        const char c = text_[pos_];
        if (field.empty() && !quoted_field && c == '"') {
            if (!read_quoted(field)) {
                pos_ = text_.size();  // an open quotation mark at the end: a half row
                cut_ = true;
                return false;
            }
            quoted_field = true;
            continue;
        }
        if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
            quoted_field = false;
            ++pos_;
        } else if (c == '\n' || (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')) {
            pos_ += c == '\r' ? 2 : 1;
            fields.push_back(std::move(field));
            return true;
        } else if (c == '\r' && pos_ + 1 == text_.size()) {
            ++pos_;  // the CR of a CR LF cut in two
            cut_ = true;
            return false;
        } else if (quoted_field || c == '"' || c == '\r') {
            bad = true;
            skip_line();
            cut_ = !ended_line_;
            return ended_line_;
        } else {
            // The plain run up to the next separator in one go: most fields have no quotes.
            std::size_t stop = pos_ + 1;
            while (stop < text_.size() && !is_special(text_[stop]))
                ++stop;
            field.append(text_.substr(pos_, stop - pos_));
            pos_ = stop;
        }
    }
    cut_ = started;  // no line end: the last row was cut short
    return false;
}

// At an opening quotation mark; false when the text ends before the field closes.
bool CsvRecords::read_quoted(std::string& field)
{
    ++pos_;
    while (pos_ < text_.size()) {
        const std::size_t quote = text_.find('"', pos_);
        if (quote == std::string_view::npos)
            break;
        field.append(text_.substr(pos_, quote - pos_));
        pos_ = quote;
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            field += '"';
            pos_ += 2;
        } else {
            ++pos_;
            return true;
        }
    }
    pos_ = text_.size();
    return false;
}

void CsvRecords::skip_line()
{
    const auto end = text_.find('\n', pos_);
    ended_line_ = end != std::string_view::npos;
    pos_ = ended_line_ ? end + 1 : text_.size();
}

std::string_view without_bom(std::string_view bytes)
{
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (bytes.substr(0, BOM.size()) == BOM)
        bytes.remove_prefix(BOM.size());
    return bytes;
}

}  // namespace vellumia
