// Debug log files: the folder under the local application-data folder, the choice between the two
// rotating files, and the stamped append of one line.
#include "dbgout_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dbgout {
namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The local application-data folder, looked up once; empty until a lookup succeeds. Only touched
// with the log mutex held.
std::string& AppDataFolder() {
    static NoDestructor<std::string> folder;
    return folder.Get();
}

bool IsDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p on a writable path; the path is restored before returning.
bool MakeDirectories(char* path) {
    if (IsDirectory(path)) return true;
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        const bool ok = mkdir(path, 0700) == 0 || errno == EEXIST;
        *p = '/';
        if (!ok) return false;
    }
    return (mkdir(path, 0700) == 0 || errno == EEXIST) && IsDirectory(path);
}

std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home && home[0]) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || !found->pw_dir[0])
        return std::string();
    return found->pw_dir;
}

// $XDG_DATA_HOME (absolute, as the XDG rules want), else ~/.local/share; created when missing.
bool LookUpAppDataFolder(std::string* out) {
    std::string folder;
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        folder = xdg;
    } else {
        folder = HomeFolder();
        if (folder.empty()) return false;
        folder += "/.local/share";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!MakeDirectories(folder.data())) return false;
    *out = std::move(folder);
    return true;
}

struct FileState {
    UniqueFd fd;
    struct stat st;
};

bool OpenAndStat(const char* path, FileState* file) {
    file->fd.Reset(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    return file->fd.Get() >= 0 && fstat(file->fd.Get(), &file->st) == 0;
}

bool WrittenEarlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Opens "<folder>/<log name>-<0|1>.log" for appending: file 0 unless it is over the maximum size,
// else file 1 unless it is over too, else the one written longer ago (file 1 on a tie) emptied.
int OpenLogFile(const char* subPath, const char* logName, uint64_t maxFileSize) {
    SlotGuard slot;
    if (!slot) return -1;
    std::string& appData = AppDataFolder();
    if (appData.empty() && !LookUpAppDataFolder(&appData)) return -1;

    // The slot's 8192 bytes hold any path the kernel accepts (PATH_MAX is 4096); a longer one is
    // dropped, never cut.
    char* path = slot.Bytes();
    const int folderLen = snprintf(path, kSlotBytes, "%s/%s", appData.c_str(), subPath);
    if (folderLen < 0 || static_cast<size_t>(folderLen) >= kSlotBytes) return -1;
    if (!MakeDirectories(path)) return -1;

    auto nameFile = [&](int index) {
        const size_t room = kSlotBytes - static_cast<size_t>(folderLen);
        const int n = snprintf(path + folderLen, room, "/%s-%d.log", logName, index);
        return n >= 0 && static_cast<size_t>(n) < room;
    };

    FileState first;
    if (!nameFile(0) || !OpenAndStat(path, &first)) return -1;
    if (static_cast<uint64_t>(first.st.st_size) <= maxFileSize) return first.fd.Release();
    first.fd.Reset();

    FileState second;
    if (!nameFile(1) || !OpenAndStat(path, &second)) return -1;
    if (static_cast<uint64_t>(second.st.st_size) <= maxFileSize) return second.fd.Release();
    second.fd.Reset();

    const int older = WrittenEarlier(first.st.st_mtim, second.st.st_mtim) ? 0 : 1;
    if (!nameFile(older)) return -1;
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
}

// One writev so that a line never interleaves with another process appending to the same file.
void WriteAll(int fd, struct iovec* iov, int count) {
    while (count > 0) {
        const ssize_t n = writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
}

}  // namespace

bool LogFolder(const std::string& subPath, std::string* out) {
    std::string folder;
    if (!LookUpAppDataFolder(&folder)) return false;
    folder += "/" + subPath;
    if (!MakeDirectories(folder.data())) return false;
    *out = std::move(folder);
    return true;
}

void WriteLineToFile(const char* line, size_t length, const char* subPath, const char* logName,
                     uint64_t maxFileSize) {
    SlotGuard stampSlot;
    if (!stampSlot) return;
    UniqueFd fd(OpenLogFile(subPath, logName, maxFileSize));
    if (fd.Get() < 0) return;

    struct timespec now;
    struct tm local;
    clock_gettime(CLOCK_REALTIME, &now);
    if (!localtime_r(&now.tv_sec, &local)) return;
    char* stamp = stampSlot.Bytes();
    const int stampLen = snprintf(stamp, kSlotBytes, "[%04d-%02d-%02d %02d:%02d:%02d:%03d] ",
                                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec,
                                  static_cast<int>(now.tv_nsec / 1000000));
    if (stampLen < 0) return;

    struct iovec iov[2] = {{stamp, static_cast<size_t>(stampLen)},
                           {const_cast<char*>(line), length}};
    WriteAll(fd.Get(), iov, 2);
}

void ForgetAppDataFolder() { AppDataFolder().clear(); }

}  // namespace dbgout
