#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumia {

// A result is downloaded into "{stem}.{6 of a–z, 0–9}.part" and renamed when it is whole. A program
// that is killed leaves its part files behind; a lock on each while it is written tells those
// apart from the part files of a batch that is still running in the same folder.
class PartFileLock {
public:
    // Creates the file at `path` (UTF-8) if it is missing and locks it; held() is false when the
    // file system gave no lock, and the download then goes on without one.
    explicit PartFileLock(const std::string& path);
    ~PartFileLock();

    PartFileLock(const PartFileLock&) = delete;
    PartFileLock& operator=(const PartFileLock&) = delete;

    bool held() const { return held_; }

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

bool is_part_file_name(std::string_view name);

// Removes from the folder `dir` (UTF-8) the regular files of the part-file naming that nobody
// holds a lock on; a file whose lock cannot be tried is left alone. Returns how many went.
std::size_t remove_stale_part_files(const std::string& dir);

}  // namespace vellumia
