#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Result file names taken from the input's name. Texts are UTF-8.
namespace vellumia {

// A URL's last path component, without query and fragment, percent-decoded when the decoded bytes
// are UTF-8 (else left encoded); empty when the URL has no path.
std::string input_name_of_url(const std::string& url);
// The last component of a local path ('/' or '\' separated).
std::string input_name_of_path(const std::string& path);

inline constexpr int MAX_STEM_CHARS = 100;
inline constexpr int MAX_STEM_BYTES = 200;  // UTF-8; leaves room for "_n.ext" in 255-byte names

// The input's name without its extension, safe as a Windows file name: control characters and
// <>:"/\|?* become "_", surrounding blanks and dots go, a device name (CON, NUL, COM1, LPT¹ …, also
// before a dot) gets a "_" in front, and the result is cut to MAX_STEM_CHARS characters and
// MAX_STEM_BYTES bytes. `fallback` when nothing is left.
std::string safe_input_stem(const std::string& input_name, const std::string& fallback = "image");

// Whether `name` is one that the program gives a saved result: an image extension in lower case
// (as the session writes it) after a stem that safe_input_stem, or the session's own
// "seededit_…" naming, could have made. Part files and the manifest are not.
bool is_result_file_name(const std::string& name);

// "{stem}_{n}{ext}" with the stem from safe_input_stem.
std::string result_name_by_input(const std::string& input_name, std::int64_t n, const std::string& ext);

// The first of "{stem}{ext}", "{stem}_2{ext}", "{stem}_3{ext}" … that `exists` denies. Throws
// std::runtime_error after MAX_NAME_TRIES names.
inline constexpr int MAX_NAME_TRIES = 10000;
std::string first_free_name(const std::string& stem, const std::string& ext,
                            const std::function<bool(const std::string& name)>& exists);

// first_free_name against the folder's files. Only a hint: another program may create the same
// name before the caller does; move_into_free_name closes that gap.
std::string first_free_name_in(const std::string& dir, const std::string& stem, const std::string& ext);

// Renames the finished file `from` to `to` unless `to` exists, atomically where the system
// can (renameat2 NOREPLACE, link, MoveFileEx without replacing). False with `exists` set when
// `to` was there; false with `error` set on any other failure.
bool rename_no_replace(const std::string& from, const std::string& to, bool& exists, std::string& error);

// Moves the finished file `part` into `dir` under "{stem}{ext}", or the first "_k" name that is
// free at the moment of the move, and returns the new path; an existing file is never replaced.
// Throws std::runtime_error with the file system's text.
std::string move_into_free_name(const std::string& part, const std::string& dir, const std::string& stem,
                                const std::string& ext);

}  // namespace vellumia
