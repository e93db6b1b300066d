#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumia {

struct BatchJob;

// One input of a batch: a URL, or a picture on the operator's own disk.
struct InputItem {
    QString listed;  // as listed: the URL, the path or file:// URL as typed, a folder's entry as folder + name
    QString path;    // a local picture's absolute path ('/' separators); empty for a URL
    // A folder's picture that cannot be named in the program's texts (its name is not valid
    // UTF-8): why it fails. It has no path, and still counts, so that it fails where it is seen.
    QString unreadable;

    bool is_local() const { return !path.isEmpty() || !unreadable.isEmpty(); }
    friend bool operator==(const InputItem&, const InputItem&) = default;
};

// Adds the items to the job's inputs: their texts as listed, the local paths and the reasons
// that a local input cannot be read.
void append_inputs(BatchJob& job, const std::vector<InputItem>& items);

// What identifies a local file: its absolute path with every symbolic link resolved. For a file
// that is gone, its folder's resolved path joined with its name; failing that, the path cleaned.
QString canonical_path(const QString& path);

// Percent-decoded text when every '%' starts two hex digits and the bytes are UTF-8 without NUL.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// The local path that a file:// URL names, percent-decoded as UTF-8: "file:///C:/x.jpg" gives
// "C:/x.jpg", "file://server/share/x" gives "//server/share/x". nullopt for anything else,
// including a URL whose decoded bytes are not UTF-8 or hold a NUL.
std::optional<QString> path_from_file_url(const QString& text);

// The existing local entry that `item` names: an absolute path, a file:// URL, or (only when
// `base_dir` is non-empty, as for a list file's lines) a path relative to `base_dir`. Items that
// begin with http:// or https:// are never looked up. Returns the absolute path, or nullopt.
std::optional<QString> local_entry_of(const QString& item, const QString& base_dir = QString());

// Natural name order: runs of ASCII digits compare by value, the rest without regard to case, so
// "2.jpg" < "10.jpg" and "a.png" < "B.png". Names that differ only in case or leading zeros still
// compare unequal, so sorting is stable across runs.
int natural_compare(const QString& a, const QString& b);
inline bool natural_less(const QString& a, const QString& b)
{
    return natural_compare(a, b) < 0;
}

// The .jpg, .jpeg and .png files (any case) directly inside `dir`, hidden ones left out, as
// absolute paths in natural name order.
QStringList pictures_in_folder(const QString& dir);

// The names of such files in `dir` that are not valid UTF-8 (Windows: UTF-16 with an unpaired
// surrogate), which the listing above cannot see or name, with each invalid byte (or unit)
// shown as \xE9 (\uD800), in natural order of those texts.
QStringList undecodable_pictures_in_folder(const QString& dir);

// Whether the bytes begin with a JPEG or PNG signature.
bool has_picture_signature(QByteArrayView leading);
// Reads the first bytes of a regular file; false when it cannot be read.
bool file_has_picture_signature(const QString& path);

// The pieces of the URL field: today's split at runs of white space, ASCII commas and semicolons,
// except that a piece opening with '"' runs to the next '"' and keeps its blanks, so paths that a
// picker or a drop wrote as "a b/x.jpg" "c/y.png" come out whole. A '"' that is never closed is an
// ordinary character. No piece is dropped here.
QStringList split_input_field(const QString& field);

// The field text a picker or a drop writes for `paths`: each in double quotes, separated by a blank.
QString quote_paths(const QStringList& paths);

// The items of a URL list file: a line naming an existing file is one local input, a folder its
// pictures; every other line stays a URL item as it stands. Relative lines are taken against
// `list_dir`.
std::vector<InputItem> resolve_list_items(const QStringList& lines, const QString& list_dir);

// The items of the URL field's pieces: local entries as in resolve_list_items (absolute paths and
// file:// URLs only), then the pieces that begin with http:// or https:// (any case); the rest is
// dropped, as before local inputs existed.
std::vector<InputItem> resolve_field_items(const QStringList& pieces);

// What the trimmed URL field names as a whole. A relative name is taken against the working folder.
enum class UrlFieldKind {
    Text,      // no existing entry: split into pieces
    ListFile,  // an existing file that is no picture: a URL list
    Picture,   // an existing file whose content is a JPEG or PNG: one local input
    Folder,    // an existing folder: its pictures
};
UrlFieldKind classify_url_field(const QString& field);

// The batch's inputs from the trimmed URL field, by its kind. Throws TextListError when it names
// a list file that read_lines cannot read.
std::vector<InputItem> resolve_url_field(const QString& field);

// The local picture that a mask field names (an absolute path or a file:// URL, also in the
// double quotes that "copy as path" adds), or nothing: then it goes to the service as typed.
std::optional<QString> local_mask_of(const QString& mask);

}  // namespace vellumia
