// The updater's installer download, free of Qt: one worker thread streams the installer
// into a private folder and hands the whole file to the launcher; a watchdog thread cancels
// it when no data arrived during one whole period. The dialog hears of it through callbacks
// (called on the worker thread), which it turns into posted UM_DOWNLOAD_* messages.
//
// A download is started only for a 2xx answer that announces a length of at least one byte
// (the standalone server's answers without a length get one block, see UnknownLength); the
// installer is handed over only when exactly the announced bytes were written. Every other
// end deletes the partial file and reports a failure, except a cancel, which is silent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelnor::pc {

// The installer's file name from its address: the text after the last "/" once the query
// and fragment are dropped (no percent-decoding). Empty when the name cannot be a file in
// the download folder: empty, ".", "..", or holding "\" or a control character.
std::string InstallerFileName(const std::string& location);

// The private download folder, made when missing: $TMPDIR (else /tmp) +
// "zelnor-update-<uid>/", mode 0700, a real folder owned by this user. 0 with the path
// (ending with "/"), or a negative errno (logged).
int PrepareDownloadFolder(std::string* folder);

// What an answer without a Content-Length gets.
enum class UnknownLength {
  kRefuse,               // the tray program: refused before any byte is written
  kFailAfterFirstBlock,  // the standalone server: its first block is written (progress 0), then it fails
};

struct InstallerDownloadCallbacks {
  std::function<void(int percent)> progress;  // 0 at the start, then after every write
  std::function<void()> failed;               // UM_DOWNLOAD_FAILED
  std::function<void()> complete;             // UM_DOWNLOAD_COMPLETE: handed to the launcher
};

class CInstallerDownload {
 public:
  static constexpr std::chrono::milliseconds kWatchdogPeriod{10000};
  static constexpr std::chrono::milliseconds kConnectTimeout{500};

  explicit CInstallerDownload(InstallerDownloadCallbacks callbacks,
                              std::chrono::milliseconds watchdogPeriod = kWatchdogPeriod,
                              UnknownLength unknownLength = UnknownLength::kRefuse);
  ~CInstallerDownload();  // stops and joins
  CInstallerDownload(const CInstallerDownload&) = delete;
  CInstallerDownload& operator=(const CInstallerDownload&) = delete;

  // StartDownloadThread: joins an earlier download, then starts a new one of `location`.
  // `destination` empty: the file goes to the private download folder under the address's
  // file name; else it is the path the user chose (the folder must exist; an existing file is
  // replaced, a link there is not followed). False (and `failed` called) when the file name
  // is refused; everything else is reported by the worker.
  bool Start(const std::string& location, const std::string& destination = {});
  // StopDownloadThread: clears the run flag and waits for both threads (a cancel ends within
  // about a second: libcurl's next progress call). Idempotent.
  void Stop();
  bool Running() const { return m_worker.joinable(); }

  // The path of the file being (or last) written.
  std::string TargetPath() const;

 private:
  void Run(std::string location, std::string path);
  void Watchdog();
  void EndWatchdog();
  void Fail();

  InstallerDownloadCallbacks m_callbacks;
  std::chrono::milliseconds m_period;
  UnknownLength m_unknownLength;

  std::atomic<bool> m_run{false};
  std::atomic<bool> m_progressed{false};
  std::atomic<bool> m_timedOut{false};

  mutable std::mutex m_mutex;  // guards m_workerDone and m_path
  std::condition_variable m_cv;
  bool m_workerDone = true;
  std::string m_path;

  std::thread m_worker;
  std::thread m_watchdog;
};

}  // namespace zelnor::pc
