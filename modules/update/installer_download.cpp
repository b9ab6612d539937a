/*
 * Downloads an installer into a file and opens it once it has arrived whole. Start picks the
 * target path and launches two threads: a worker that transfers, checks and opens the file, and a
 * watchdog that cancels a transfer which stalls. They share m_run (keep going), m_progressed
 * (bytes came since the last check) and m_timedOut (the watchdog, not the user, stopped it), while
 * m_workerDone under m_mutex lets the watchdog leave early. The worker calls the callbacks itself,
 * except for a failure found in Start, so a callback on the worker must not call Start or Stop: a
 * thread cannot join itself.
 */
#include "installer_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "dbgout/dbgout.h"
#include "http/http.h"
#include "launcher/launcher.h"
#include "net/net.h"

namespace zelnor::pc {

namespace {

namespace http = zelnor::platform::http;

// Folds ASCII letters only, whatever the locale, which is enough for HTTP header names.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A carriage return is dropped at the end as well, because ParseLength refuses anything but
// digits.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Digits only, and it fits; -1 otherwise.
int64_t ParseLength(std::string_view s) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// What the headers of the final answer said.
struct HeaderState {
  int status = 0;
  int64_t length = -1;  // -1: no Content-Length

  void Line(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer (after a redirect or a 100): start over.
      status = 0;
      // A redirect's own Content-Length must not be taken for the length of the file that follows.
      length = -1;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // In "HTTP/1.1 200 OK" the space is at 8, so the code is the three characters from 9. A
        // code that is not a number becomes -1, which Acceptable refuses.
        std::string_view code = line.substr(sp + 1, 3);
        if (code.size() == 3) status = static_cast<int>(ParseLength(code));
      }
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // A length that does not parse ends up as -1, the same as none at all.
    if (EqualsNoCase(Trim(line.substr(0, colon)), "content-length")) length = ParseLength(Trim(line.substr(colon + 1)));
  }
  // A length of 0 is refused in both modes; a missing one passes only with kFailAfterFirstBlock.
  bool Acceptable(UnknownLength unknown) const {
    if (status < 200 || status > 299) return false;
    return length >= 1 || (length == -1 && unknown == UnknownLength::kFailAfterFirstBlock);
  }
};

// A file that is already absent counts as removed. quiet only lowers the log level of a failure.
bool RemoveFile(const std::string& path, bool quiet) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
    DbgOut(DBG_UI, DBG_TRACE, "DownLoad_Thread", __LINE__, 1, L"Success deleted remain file");
    return true;
  }
  DbgOut(DBG_UI, quiet ? DBG_TRACE : DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : Fail deleted remain file.");
  return false;
}

}  // namespace

// Takes the last path segment without query or fragment: "/get/setup.pkg?v=2" gives "setup.pkg". A
// location ending in a slash gives an empty string, which Start treats as a failure. Percent
// escapes are left as they are.
std::string InstallerFileName(const std::string& location) {
  std::string_view s = location;
  size_t cut = s.find_first_of("?#");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  if (s.empty() || s == "." || s == "..") return {};
  for (char c : s) {
    // char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) return {};
  }
  return std::string(s);
}

// Returns 0 and the folder with a trailing slash, so that a file name can be appended directly, or
// a negative errno with *folder untouched.
int PrepareDownloadFolder(std::string* folder) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const uid_t uid = ::getuid();
  const std::string dir = base + "/zelnor-update-" + std::to_string(uid);
  // An existing entry is accepted for now; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Saved at once, since the logging call may change errno.
    const int err = errno;
    DbgOut(DBG_UI, DBG_ERR, "PrepareDownloadFolder", __LINE__, 1, L"cannot make %hs: %hs", dir.c_str(), std::strerror(err));
    return -err;
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a folder shows up as a link and fails the S_ISDIR
  // test.
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    DbgOut(DBG_UI, DBG_ERR, "PrepareDownloadFolder", __LINE__, 1, L"cannot read %hs: %hs", dir.c_str(), std::strerror(err));
    return -err;
  }
  // Someone else's folder, or a link put there in its place, is never written into.
  if (!S_ISDIR(st.st_mode)) {
    DbgOut(DBG_UI, DBG_ERR, "PrepareDownloadFolder", __LINE__, 1, L"%hs is not a folder", dir.c_str());
    return -ENOTDIR;
  }
  if (st.st_uid != uid) {
    DbgOut(DBG_UI, DBG_ERR, "PrepareDownloadFolder", __LINE__, 1, L"%hs belongs to user %d", dir.c_str(),
           static_cast<int>(st.st_uid));
    return -EPERM;
  }
  // A folder left from earlier with mode 0755 has 055 in these bits and is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    DbgOut(DBG_UI, DBG_ERR, "PrepareDownloadFolder", __LINE__, 1, L"cannot make %hs private: %hs", dir.c_str(),
           std::strerror(err));
    return -err;
  }
  *folder = dir + "/";
  return 0;
}

CInstallerDownload::CInstallerDownload(InstallerDownloadCallbacks callbacks, std::chrono::milliseconds watchdogPeriod,
                                       UnknownLength unknownLength)
    : m_callbacks(std::move(callbacks)), m_period(watchdogPeriod), m_unknownLength(unknownLength) {}

// Both threads use this object, and destroying a std::thread that is still joinable ends the
// program.
CInstallerDownload::~CInstallerDownload() { Stop(); }

std::string CInstallerDownload::TargetPath() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_path;
}

void CInstallerDownload::Fail() {
  if (m_callbacks.failed) m_callbacks.failed();
}

// False means that the failure was already reported, on the caller's thread. True means only that
// the threads run; the outcome comes through the callbacks.
bool CInstallerDownload::Start(const std::string& location, const std::string& destination) {
  // The record is reused: the earlier download's threads are gone before the next one starts.
  Stop();
  std::string path = destination;
  if (path.empty()) {
    const std::string name = InstallerFileName(location);
    if (name.empty()) {
      DbgOut(DBG_UI, DBG_ERR, "CUpdaterDlg::StartDownloadThread", __LINE__, 1,
             L"[StartDownloadThread] no usable file name in %hs", location.c_str());
      Fail();
      return false;
    }
    std::string folder;
    if (PrepareDownloadFolder(&folder) != 0) {
      Fail();
      return false;
    }
    path = folder + name;
  }
  // The flags are set before the threads exist, because both read them from their start.
  m_run = true;
  m_progressed = false;
  m_timedOut = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workerDone = false;
    m_path = path;
  }
  m_worker = std::thread([this, location, path] { Run(location, path); });
  m_watchdog = std::thread([this] { Watchdog(); });
  return true;
}

// Blocks until the worker has left the transfer and dealt with its file. m_run has to be cleared
// before the join, or the join would last as long as the download. With nothing running it does no
// harm.
void CInstallerDownload::Stop() {
  m_run = false;
  if (m_worker.joinable()) {
    m_worker.join();
    DbgOut(DBG_UI, DBG_ERR, "CUpdaterDlg::StopDownloadThread", __LINE__, 1, L"wfso: %d", 0);
    DbgOut(DBG_UI, DBG_ERR, "CUpdaterDlg::StopDownloadThread", __LINE__, 1, L"thread closed");
  }
  EndWatchdog();
}

void CInstallerDownload::EndWatchdog() {
  {
    // Changing the flag under the mutex keeps the watchdog from missing the wake-up between its
    // test and its wait.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workerDone = true;
  }
  m_cv.notify_all();
  if (m_watchdog.joinable()) m_watchdog.join();
}

void CInstallerDownload::Watchdog() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_workerDone) {
    if (m_cv.wait_for(lock, m_period, [this] { return m_workerDone; })) break;
    // The exchange clears the mark, so each period needs progress of its own. With a period of 30
    // s and the last bytes at 1 s, the check at 30 s passes and the one at 60 s cancels. Only body
    // bytes set the mark, so time spent connecting counts as a stall too.
    if (m_progressed.exchange(false)) {
      DbgOut(DBG_UI, DBG_TRACE, "CUpdaterDlg::OnTimer", __LINE__, 1, L"still downloading, do not cancel current download");
      continue;
    }
    DbgOut(DBG_UI, DBG_ERR, "CUpdaterDlg::OnTimer", __LINE__, 1, L"cancel download, timeout: %d (ms)",
           static_cast<int>(m_period.count()));
    // The worker reports the failure once it has left the transfer and deleted the file.
    m_timedOut = true;
    // Cleared after m_timedOut is set: a worker that saw m_run false first would take the time-out
    // for a user's cancel and report no failure.
    m_run = false;
    break;
  }
}

void CInstallerDownload::Run(std::string location, std::string path) {
  // Every way out of Run ends with this, so that the watchdog wakes at once instead of sitting out
  // its period.
  auto finish = [this] {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_workerDone = true;
    }
    m_cv.notify_all();
  };
  if (m_callbacks.progress) m_callbacks.progress(0);

  if (!zelnor::platform::net::InternetGetConnectedState()) {
    DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : Network Disconnect.");
    Fail();
    finish();
    return;
  }
  http::Options options;
  options.userAgent = "Update";
  options.connectTimeout = kConnectTimeout;
  options.totalTimeout = std::chrono::milliseconds(0);  // a stall is the watchdog's
  std::unique_ptr<http::Client> client = http::Create(options);
  if (!client) {
    DbgOut(DBG_UI, DBG_ERR, "CUpdaterDlg::StartDownloadThread", __LINE__, 1, L"[StartDownloadThread] InternetOpenW Fail.");
    Fail();
    finish();
    return;
  }
  // Never through a link planted at the name; the file is not executable.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : cannot open %hs: %hs", path.c_str(), std::strerror(err));
    Fail();
    finish();
    return;
  }
  m_progressed = false;

  HeaderState head;
  bool headChecked = false;
  bool headRefused = false;
  bool writeFailed = false;
  bool unknownLengthEnded = false;
  uint64_t total = 0;
  // Runs once, on the first body bytes, when the header lines seen so far have left the final
  // answer's status and length in head.
  auto checkHead = [&] {
    headChecked = true;
    if (head.Acceptable(m_unknownLength)) return true;
    headRefused = true;
    DbgOut(DBG_UI, DBG_ERR, "CUpdaterDlg::StartDownloadThread", __LINE__, 1,
           L"[StartDownloadThread] HttpQueryInfoW Fail. status %d, length %lld", head.status,
           static_cast<long long>(head.length));
    return false;
  };

  http::DownloadCallbacks cb;
  cb.header = [&](std::string_view line) {
    head.Line(line);
    return true;
  };
  // Returning false aborts the transfer; the flags set on the way tell the code after Download
  // why.
  cb.write = [&](const char* data, size_t size) {
    if (!headChecked && !checkHead()) return false;
    if (!m_run) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so a full disk is assumed for the log.
        const int err = n < 0 ? errno : ENOSPC;
        DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : write failed after %llu bytes: %hs",
               static_cast<unsigned long long>(total + done), std::strerror(err));
        writeFailed = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    // Counted only once the whole block is written; 512 bytes of 2048 then show as 25 percent.
    total += size;
    // Without a length there is no share to show: 0.
    const int percent =
        head.length >= 1 ? static_cast<int>(static_cast<float>(total) / static_cast<float>(head.length) * 100.0f) : 0;
    DbgOut(DBG_UI, DBG_TRACE, "DownLoad_Thread", __LINE__, 1, L"totalReadSize: %d, percent: %d", static_cast<int>(total),
           percent);
    if (m_run && m_callbacks.progress) m_callbacks.progress(percent);
    m_progressed = true;
    if (head.length < 1) {
      // The server's loop ends once the total is no longer below the (missing) length.
      DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : no content length: the download ends after %llu bytes",
             static_cast<unsigned long long>(total));
      unknownLengthEnded = true;
      return false;
    }
    return m_run.load();
  };
  // Also called about once a second while nothing arrives: a cancel is seen there.
  cb.progress = [&](uint64_t, uint64_t) { return m_run.load(); };

  http::DownloadResult result;
  const int rc = client->Download(location, cb, &result);
  // Without a body the write callback never ran, so the status and length are judged here.
  if (rc == 0 && !headChecked) checkHead();  // an answer without a body
  DbgOut(DBG_UI, DBG_TRACE, "DownLoad_Thread", __LINE__, 1, L"exit thread loop");
  // An abort comes from the callbacks above and is not logged as a transfer error.
  if (rc != 0 && rc != http::kHttpErrAborted) {
    DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : %hs: %hs", http::ResultName(rc), result.error.c_str());
  }
  client.reset();
  // close can report a write error that was held back, so it counts as a failed write. It also has
  // to come before the file is opened as an installer.
  if (::close(fd) != 0) {
    DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : close failed: %hs", std::strerror(errno));
    writeFailed = true;
  }
  m_progressed = false;

  // A user's cancel wins even over a transfer that has just finished: the file is deleted and
  // neither complete nor failed is called.
  if (!m_run && !m_timedOut) {
    DbgOut(DBG_UI, DBG_TRACE, "DownLoad_Thread", __LINE__, 1, L"download canceled");
    RemoveFile(path, true);
    finish();
    return;
  }
  // A good result code is not enough: with 1000 bytes announced and 990 received the file is
  // refused. After a time-out m_run is false, so that case fails here too.
  const bool whole = rc == 0 && !headRefused && !writeFailed && m_run && head.length >= 1 &&
                     total == static_cast<uint64_t>(head.length);
  if (whole) {
    DbgOut(DBG_UI, DBG_TRACE, "DownLoad_Thread", __LINE__, 1, L"DownLoad Complete");
    // complete is called only when the installer could be opened, and the file then stays.
    // Otherwise control falls through to the removal and the failure below.
    const int opened = zelnor::platform::launcher::Open(path);
    if (opened == 0) {
      if (m_callbacks.complete) m_callbacks.complete();
      finish();
      return;
    }
    DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : the installer could not be opened: %d", opened);
  } else {
    DbgOut(DBG_UI, DBG_ERR, "DownLoad_Thread", __LINE__, 1, L"ERROR : DownLoad Fail.Total read file size : %d",
           static_cast<int>(total));
  }
  // The removal is tried before the failure is reported, so the callback does not run ahead of the
  // clean-up.
  RemoveFile(path, false);
  Fail();
  finish();
}

}  // namespace zelnor::pc
