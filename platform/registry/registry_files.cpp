// File backend of the registry: <folder>/<HKCU|HKLM>/<key components>/.values.reg.
#include <dbgout/dbgout.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/fs_util.h"
#include "registry/registry.h"
#include "registry/registry_file_format.h"
#include "registry/registry_files_internal.h"
#include "zelnor/unique_fd.h"

namespace zelnor::platform {
namespace {

using regfile::KeyValues;

// Key files are small; anything bigger is not ours.
constexpr size_t kMaxKeyFileBytes = 16u << 20;
// One path component on Linux.
constexpr size_t kMaxComponentBytes = 255;

// Zero in normal running. Another value is the exit code with which WriteAtomically ends the
// process just before its rename.
std::atomic<int> g_crashBeforeRename{0};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

const char* RootFolderName(RegRoot root) { return root == RegRoot::CurrentUser ? "HKCU" : "HKLM"; }
const char* RootTitle(RegRoot root) {
  return root == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// '/' can't be in a file name, '%' is our escape, a leading '.' would make "." and ".." and
// clash with our own dot files; control characters would only confuse people.
std::string EscapeComponent(std::string_view comp) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < comp.size(); ++i) {
    // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters.
    auto c = static_cast<uint8_t>(comp[i]);
    // A dot matters in first place only: ".." becomes "%2E." and "a/b%" becomes "a%2Fb%25".
    // Escaping '%' itself keeps the names "/" and "%2F" from sharing one folder.
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  // A path that can't be examined counts as no folder, just like a missing one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each key is a folder, its subkeys are folders inside it, and its values share one file. Calls
// map the names with KeyFolder and go to disk; no values are cached, so changes by other processes
// or by hand show in the next call. SetValue and DeleteValue go through Update, which holds the
// key's lock while it reads, changes and replaces the file. The only member is the constant
// folder_, so threads share no changing state in the object.
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::string folder) : folder_(std::move(folder)) {}

  bool KeyExists(RegRoot root, std::string_view key) override {
    std::string dir;
    // A malformed key answers false, as a missing one does.
    return KeyFolder(root, key, &dir) == RegStatus::Ok && IsDir(dir);
  }

  RegStatus CreateKey(RegRoot root, std::string_view key) override {
    std::string dir;
    RegStatus s = KeyFolder(root, key, &dir);
    if (s != RegStatus::Ok) return s;
    if (!MakeDirs(dir, 0700)) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create %S: %S", dir.c_str(), strerror(errno));
      return RegStatus::IoError;
    }
    return RegStatus::Ok;
  }

  // The values of an existing key. No lock: a writer replaces the file by rename, so we see
  // the old or the new one whole.
  RegStatus ReadKey(RegRoot root, std::string_view key, KeyValues* values) {
    std::string dir;
    RegStatus s = KeyFolder(root, key, &dir);
    if (s != RegStatus::Ok) return s;
    // Tested here because ReadValues takes a missing file for an empty key and couldn't tell that
    // from a missing folder.
    if (!IsDir(dir)) return RegStatus::NoKey;
    return ReadValues(dir, values);
  }

  RegStatus GetValue(RegRoot root, std::string_view key, std::string_view name, RegValue* out) override {
    KeyValues values;
    RegStatus s = ReadKey(root, key, &values);
    if (s != RegStatus::Ok) return s;
    const regfile::NamedValue* nv = values.Find(name);
    if (!nv) return RegStatus::NoValue;
    *out = nv->value;
    return RegStatus::Ok;
  }

  RegStatus SetValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) override {
    // Comes before Update, so a bad name doesn't create the key's folder on its way to failing.
    if (!regfile::IsValidValueName(name)) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"value name is not UTF-8");
      return RegStatus::BadName;
    }
    RegStatus s = Update(root, key, true, [&](KeyValues& values) {
      values.Set(name, value);
      return RegStatus::Ok;
    });
    // Runs only once the file is in place, so a failed write leaves the autostart entry alone.
    if (s == RegStatus::Ok) MirrorAutostartValue(root, key, name, &value);
    return s;
  }

  RegStatus DeleteValue(RegRoot root, std::string_view key, std::string_view name) override {
    RegStatus s = Update(root, key, false, [&](KeyValues& values) {
      // NoValue makes Update return before it writes, and the file stays as it was.
      return values.Erase(name) ? RegStatus::Ok : RegStatus::NoValue;
    });
    if (s == RegStatus::Ok) MirrorAutostartValue(root, key, name, nullptr);
    return s;
  }

  RegStatus DeleteKey(RegRoot root, std::string_view key) override {
    std::string dir;
    RegStatus s = KeyFolder(root, key, &dir);
    if (s != RegStatus::Ok) return s;
    // Elsewhere an empty key is valid and maps to the HKCU or HKLM folder; here it would delete
    // the whole root.
    if (key.empty()) return RegStatus::BadName;  // never the root itself
    if (!IsDir(dir)) return RegStatus::NoKey;
    std::error_code ec;
    // Takes the subkeys along, as they are folders inside this one. The error_code overload
    // reports a failed removal through ec instead of throwing.
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot remove %S: %S", dir.c_str(), ec.message().c_str());
      return RegStatus::IoError;
    }
    MirrorAutostartKeyDeleted(root, key);
    return RegStatus::Ok;
  }

  RegStatus ListValues(RegRoot root, std::string_view key,
                       std::vector<std::pair<std::string, RegValue>>* out) override {
    KeyValues values;
    RegStatus s = ReadKey(root, key, &values);
    if (s != RegStatus::Ok) return s;
    out->clear();
    // These values were read for this call alone, so their strings and bytes can be moved out.
    for (regfile::NamedValue& nv : values.values) out->emplace_back(std::move(nv.name), std::move(nv.value));
    return RegStatus::Ok;
  }

 private:
  RegStatus KeyFolder(RegRoot root, std::string_view key, std::string* out) const {
    // Without this an empty folder would turn the path into /HKCU, at the top of the file system.
    if (folder_.empty()) return RegStatus::IoError;
    std::string path = folder_ + "/" + RootFolderName(root);
    // "" is the root itself.
    for (size_t start = 0; !key.empty();) {
      size_t end = key.find('\\', start);
      // After a trailing backslash start equals the key's length; substr then gives an empty
      // component instead of throwing, and the check below refuses it.
      std::string_view comp = key.substr(start, end == std::string_view::npos ? end : end - start);
      if (comp.empty()) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"empty component in key \"%S\"", std::string(key).c_str());
        return RegStatus::BadName;
      }
      std::string escaped = EscapeComponent(comp);
      // Measured after escaping, since that is the real file name: a component of 100 slashes
      // grows to 300 bytes and is refused.
      if (escaped.size() > kMaxComponentBytes) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"key component too long in \"%S\"", std::string(key).c_str());
        return RegStatus::BadName;
      }
      path += "/" + escaped;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    *out = std::move(path);
    return RegStatus::Ok;
  }

  RegStatus ReadValues(const std::string& dir, KeyValues* out) const {
    std::string file = dir + "/" + kValuesFileName;
    std::string text;
    int rc = ReadFile(file, kMaxKeyFileBytes, &text);
    // A key that was created but never given a value has a folder and no file. That is an empty
    // key, not an error.
    if (rc == -ENOENT) {
      *out = KeyValues{};
      return RegStatus::Ok;
    }
    if (rc != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot read %S: %S", file.c_str(), strerror(-rc));
      return RegStatus::IoError;
    }
    std::vector<regfile::SkippedLine> skipped;
    *out = regfile::ParseKeyFile(text, &skipped);
    for (const regfile::SkippedLine& s : skipped) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"%S:%d: skipped (%S)", file.c_str(), static_cast<int>(s.line), s.reason);
    }
    return RegStatus::Ok;
  }

  // Read-modify-write of a key's file under the key's lock; other threads and processes
  // writing the same key wait for it.
  RegStatus Update(RegRoot root, std::string_view key, bool createKey,
                   const std::function<RegStatus(KeyValues&)>& change) {
    std::string dir;
    RegStatus s = KeyFolder(root, key, &dir);
    if (s != RegStatus::Ok) return s;
    // SetValue passes true and DeleteValue false, so deleting a value never creates its key.
    if (createKey) {
      if (!MakeDirs(dir, 0700)) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create %S: %S", dir.c_str(), strerror(errno));
        return RegStatus::IoError;
      }
    } else if (!IsDir(dir)) {
      return RegStatus::NoKey;
    }

    // A separate lock file, because the values file itself is replaced by every write.
    std::string lockPath = dir + "/" + kLockFileName;
    // A flock belongs to the open file description, so opening the file anew for each call makes
    // threads of one process exclude each other too. O_CLOEXEC keeps a program started meanwhile
    // from holding on to the lock.
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot open %S: %S", lockPath.c_str(), strerror(errno));
      return RegStatus::IoError;
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
      // A signal may interrupt the wait; the loop then asks again.
      if (errno != EINTR) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot lock %S: %S", lockPath.c_str(), strerror(errno));
        return RegStatus::IoError;
      }
    }
    RemoveStaleTempFiles(dir);

    KeyValues values;
    // Must happen under the lock. A copy read earlier could lack a value that another writer has
    // just stored, and writing it back would undo that write.
    s = ReadValues(dir, &values);
    // Going on after a failed read would replace the file with one that holds only the new value.
    if (s != RegStatus::Ok) return s;
    s = change(values);
    if (s != RegStatus::Ok) return s;

    std::string title = std::string(RootTitle(root)) + (key.empty() ? "" : "\\") + std::string(key);
    // The file is rebuilt from the parsed values, so comments and skipped lines in the old one
    // aren't carried over.
    return WriteAtomically(dir, regfile::SerializeKeyFile(values, title));
    // The lock goes with its descriptor.
  }

  // Only called under the key's lock: a temp file seen then belongs to a writer that died.
  static void RemoveStaleTempFiles(const std::string& dir) {
    UniqueDir d(::opendir(dir.c_str()));
    // Clearing up is optional: the write goes on even if the folder can't be listed.
    if (!d) return;
    const size_t prefixLen = std::strlen(kTempFilePrefix);
    while (struct dirent* e = ::readdir(d.get())) {
      if (std::strncmp(e->d_name, kTempFilePrefix, prefixLen) == 0) {
        ::unlinkat(dirfd(d.get()), e->d_name, 0);
      }
    }
  }

  static RegStatus WriteAtomically(const std::string& dir, const std::string& text) {
    // Same folder as the target, as rename can't cross file systems. The prefix is what
    // RemoveStaleTempFiles looks for.
    std::string tmp = dir + "/" + kTempFilePrefix + "XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create a temp file in %S: %S", dir.c_str(), strerror(errno));
      return RegStatus::IoError;
    }
    // The data must reach the disk before the rename, or a power cut could leave the final name on
    // an incomplete file. release gives up ownership, so the descriptor isn't closed a second
    // time.
    if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot write %S: %S", tmp.c_str(), strerror(errno));
      ::unlink(tmp.c_str());
      return RegStatus::IoError;
    }
    // _exit runs no destructors, much like a crash. The system drops the lock, and the temp file
    // stays until the next writer of this key removes it.
    if (int code = g_crashBeforeRename.load()) _exit(code);

    std::string file = dir + "/" + kValuesFileName;
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot rename %S to %S: %S", tmp.c_str(), file.c_str(), strerror(errno));
      ::unlink(tmp.c_str());
      return RegStatus::IoError;
    }
    // Makes the rename itself survive a power cut; the value is in place either way.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only logged, because readers already see the new file and an IoError would tell the caller
    // that nothing was stored.
    if (!dirFd.valid() || ::fsync(dirFd.get()) != 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot sync folder %S: %S", dir.c_str(), strerror(errno));
    }
    return RegStatus::Ok;
  }

  const std::string folder_;
};

}  // namespace

void SetCrashBeforeRenameForTest(int exitCode) { g_crashBeforeRename.store(exitCode); }

std::unique_ptr<Registry> CreateFileRegistry(const std::string& folder) {
  if (folder.empty()) {
    // The object is still made, so the caller gets no null pointer; KeyFolder then answers with
    // IoError.
    DBGOUT(DBG_GENERAL, DBG_ERR, L"no folder given; every call will fail");
  }
  return std::make_unique<FileRegistry>(folder);
}

}  // namespace zelnor::platform
