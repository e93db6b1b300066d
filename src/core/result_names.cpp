#include "core/result_names.h"

#include "core/local_inputs.h"

#include "core/fs_text.h"
#include "core/image_format.h"
#include "core/text_util.h"

#include <QList>
#include <QString>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace vellumia {
namespace {

bool forbidden_in_name(char32_t c)
{
    // The range test guards the narrowing cast: without it U+012F would shrink to 0x2F and be
    // mistaken for a slash.
    return c < 0x20 || c == 0x7F ||
           (c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos);
}

bool is_blank_or_dot(char32_t c)
{
    return c == U'.' || QChar::isSpace(c);
}

std::u32string trimmed(std::u32string text)
{
    std::size_t start = 0;
    while (start < text.size() && is_blank_or_dot(text[start]))
        ++start;
    std::size_t end = text.size();
    while (end > start && is_blank_or_dot(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

char32_t ascii_upper(char32_t c)
{
    return (c >= U'a' && c <= U'z') ? c - (U'a' - U'A') : c;
}

// Windows opens a device for these names, with or without an extension, whatever the case.
bool is_device_name(const std::u32string& stem)
{
    // The device name ends at the first dot, and blanks before that dot do not count: "nul .tar"
    // is tested as "NUL".
    std::u32string base = stem.substr(0, stem.find(U'.'));
    while (!base.empty() && QChar::isSpace(base.back()))
        base.pop_back();
    for (char32_t& c : base)
        c = ascii_upper(c);
    if (base == U"CON" || base == U"PRN" || base == U"AUX" || base == U"NUL" || base == U"CONIN$" || base == U"CONOUT$")
        return true;
    if (base.size() == 4 && (base.starts_with(U"COM") || base.starts_with(U"LPT"))) {
        const char32_t d = base[3];
        return (d >= U'0' && d <= U'9') || d == U'\u00B9' || d == U'\u00B2' || d == U'\u00B3';
    }
    return false;
}

std::size_t utf8_length(char32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::string to_utf8(const std::u32string& text)
{
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

}  // namespace

std::string input_name_of_url(const std::string& url)
{
    std::string cut = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = cut.find("://");
    if (scheme != std::string::npos) {
        // Searching past "://" finds the slash that starts the path. With none there is no name,
        // and the host is not used as one.
        const std::size_t path = cut.find('/', scheme + 3);
        cut = path == std::string::npos ? std::string() : cut.substr(path);
    }
    const std::size_t slash = cut.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? cut : cut.substr(slash + 1);
    // Decoding follows the split, so an encoded slash (%2F) stays inside the name; safe_input_stem
    // later makes it "_".
    return percent_decode_utf8(last).value_or(last);
}

std::string input_name_of_path(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string safe_input_stem(const std::string& input_name, const std::string& fallback)
{
    // Without its extension: from the last dot on, when something other than dots stands before it.
    std::string name = input_name;
    // "a.tar.gz" becomes "a.tar". ".png" has nothing before its dot, so it is kept and trimmed to
    // "png" below.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find_first_not_of('.') < dot)
        name.resize(dot);

    // Working on whole code points keeps the cut below from splitting a character.
    const QList<uint> ucs4 = qs(name).toUcs4();
    std::u32string text;
    text.reserve(static_cast<std::size_t>(ucs4.size()));
    for (const uint c : ucs4)
        text += forbidden_in_name(c) ? U'_' : static_cast<char32_t>(c);
    // Trimming comes before the device test, which would miss a name with blanks or dots in front.
    text = trimmed(std::move(text));
    if (text.empty())
        return fallback;
    // Added before the cut, so the underscore counts towards both limits.
    if (is_device_name(text))
        text.insert(text.begin(), U'_');

    std::size_t chars = 0;
    std::size_t bytes = 0;
    // Whichever limit is met first ends the stem: of 100 three-byte characters 66 fit (198 bytes),
    // as the next would make 201.
    while (chars < text.size() && chars < static_cast<std::size_t>(MAX_STEM_CHARS) &&
           bytes + utf8_length(text[chars]) <= static_cast<std::size_t>(MAX_STEM_BYTES)) {
        bytes += utf8_length(text[chars]);
        ++chars;
    }
    text.resize(chars);
    // The cut may have left a blank or dot at the end.
    text = trimmed(std::move(text));
    return text.empty() ? fallback : to_utf8(text);
}

bool is_result_file_name(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || !is_image_extension(std::string_view(name).substr(dot)))
        return false;
    const std::string stem = name.substr(0, dot);
    const QString text = qs(stem);
    if (text.toStdString() != stem)  // not UTF-8
        return false;
    const QList<uint> ucs4 = text.toUcs4();
    const std::u32string chars(ucs4.begin(), ucs4.end());
    for (const char32_t c : chars) {
        if (forbidden_in_name(c))
            return false;
    }
    return trimmed(chars) == chars && !is_device_name(chars);
}

std::string result_name_by_input(const std::string& input_name, std::int64_t n, const std::string& ext)
{
    return safe_input_stem(input_name) + "_" + std::to_string(n) + ext;
}

std::string first_free_name(const std::string& stem, const std::string& ext,
                            const std::function<bool(const std::string& name)>& exists)
{
    for (int k = 1; k <= MAX_NAME_TRIES; ++k) {
        const std::string name = k == 1 ? stem + ext : stem + "_" + std::to_string(k) + ext;
        if (!exists(name))
            return name;
    }
    throw std::runtime_error("没有可用的文件名：" + stem + ext);
}

std::string first_free_name_in(const std::string& dir, const std::string& stem, const std::string& ext)
{
    const fs::path folder = path_from_utf8(dir);
    return first_free_name(stem, ext, [&](const std::string& name) {
        // With an error code the call does not throw. Failures other than "not found" leave a
        // different type, so the name counts as taken.
        std::error_code error;
        // A link that points nowhere still takes the name.
        return fs::symlink_status(folder / path_from_utf8(name), error).type() != fs::file_type::not_found;
    });
}

bool rename_no_replace(const std::string& from, const std::string& to, bool& exists, std::string& error)
{
    exists = false;
    error.clear();
    const fs::path source = path_from_utf8(from);
    const fs::path target = path_from_utf8(to);
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target is there, atomically.
    if (MoveFileExW(source.c_str(), target.c_str(), 0))
        return true;
    // Read at once, before another system call can overwrite it.
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        exists = true;
        return false;
    }
    error = file_error_text("cannot rename", source, target,
                            std::error_code(static_cast<int>(code), std::system_category()));
    return false;
#else
    // 0 once moved, else the errno of the last attempt.
    const auto attempt = [&]() -> int {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        // Older kernels and some file systems lack the flag; a hard link is the other atomic test.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return errno;
#endif
        // link fails with EEXIST when the target is there. On success the file briefly has both
        // names, until the old one is removed.
        if (::link(source.c_str(), target.c_str()) == 0) {
            ::unlink(source.c_str());
            return 0;
        }
        if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS)
            return errno;
        // No hard links either (FAT, some network shares): a test and a rename, with a small window.
        struct stat seen {};
        // lstat, not stat, so that a dangling link counts as existing; the plain rename below
        // would replace it.
        if (::lstat(target.c_str(), &seen) == 0)
            return EEXIST;
        return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
    };
    const int code = attempt();
    if (code == 0)
        return true;
    // Each of the ways to move reports a taken target as EEXIST, so one test serves them.
    if (code == EEXIST) {
        exists = true;
        return false;
    }
    error = file_error_text("cannot rename", source, target, std::error_code(code, std::generic_category()));
    return false;
#endif
}

std::string move_into_free_name(const std::string& part, const std::string& dir, const std::string& stem,
                                const std::string& ext)
{
    const fs::path folder = path_from_utf8(dir);
    for (int k = 1; k <= MAX_NAME_TRIES; ++k) {
        const std::string name = k == 1 ? stem + ext : stem + "_" + std::to_string(k) + ext;
        const std::string target = path_to_utf8(folder / path_from_utf8(name));
        bool exists = false;
        std::string error;
        // `part` should be on the same file system as `dir`, because a rename or link does not
        // cross file systems.
        if (rename_no_replace(part, target, exists, error))
            return target;
        // Another number helps only against a taken name; other errors would repeat for every try,
        // so they end the loop.
        if (!exists)
            throw std::runtime_error(error);
    }
    throw std::runtime_error("没有可用的文件名：" + stem + ext);
}

}  // namespace vellumia
