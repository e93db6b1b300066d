#include "core/part_files.h"

#include "core/fs_text.h"

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vellumia {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows locks are mandatory: the byte locked lies far past any result, so the writes into the
// file never meet it.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
constexpr DWORD LOCK_OFFSET_LOW = 0;

bool try_lock(HANDLE handle)
{
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    at.Offset = LOCK_OFFSET_LOW;
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}
#else
bool try_lock(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}
#endif

bool is_tag_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Removes the part file at `path` when this process can lock it, that is when no writer holds it.
bool remove_if_unheld(const fs::path& path)
{
#ifdef _WIN32
    // Without delete sharing the writer's own handle keeps this open from succeeding as well.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool removed = false;
    if (try_lock(handle)) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        removed = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    }
    CloseHandle(handle);
    return removed;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool removed = false;
    // Under the lock: a writer that comes now finds no file of that name and makes its own.
    if (try_lock(fd))
        removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
#endif
}

}  // namespace

PartFileLock::PartFileLock(const std::string& path)
{
    const fs::path where = path_from_utf8(path);
#ifdef _WIN32
    // Delete sharing, so that the finished file can be renamed while this handle holds its lock.
    const HANDLE handle = CreateFileW(where.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    handle_ = handle;
    held_ = try_lock(handle);
#else
    fd_ = ::open(where.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0)
        held_ = try_lock(fd_);
#endif
}

PartFileLock::~PartFileLock()
{
#ifdef _WIN32
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
#else
    if (fd_ >= 0)
        ::close(fd_);
#endif
}

bool is_part_file_name(std::string_view name)
{
    constexpr std::string_view SUFFIX = ".part";
    constexpr std::size_t TAG = 6;
    if (name.size() < 1 + 1 + TAG + SUFFIX.size() || !name.ends_with(SUFFIX))
        return false;
    const std::size_t dot = name.size() - SUFFIX.size() - TAG - 1;
    if (name[dot] != '.')
        return false;
    for (std::size_t i = dot + 1; i < dot + 1 + TAG; ++i)
        if (!is_tag_character(name[i]))
            return false;
    return true;
}

std::size_t remove_stale_part_files(const std::string& dir)
{
    std::size_t removed = 0;
    std::error_code error;
    fs::directory_iterator it(path_from_utf8(dir), error);
    if (error)
        return 0;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        std::error_code ignored;
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored))
            continue;
        if (!is_part_file_name(path_to_utf8(entry.path().filename())))
            continue;
        removed += remove_if_unheld(entry.path()) ? 1 : 0;
    }
    return removed;
}

}  // namespace vellumia
