// Device tree: the node records, their text form and both stores.
#include "devtree/devtree.h"

#include <dbgout/dbgout.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <sstream>

#include "common/fs_util.h"
#include "common/platform_env.h"
#include "zelnor/no_destructor.h"
#include "zelnor/unique_fd.h"

namespace zelnor::platform::devtree {
namespace {

// Keeps device node records in one of two stores, a table in this process or a directory of text
// files, chosen anew on each call. Publish checks a node and then, under one mutex, puts it in the
// table or writes it through Format to a temporary file that is renamed into place. Get and List
// take the mutex only for the table; for files they rely on the rename and rebuild nodes through
// Parse. The id and property checks also keep the text form and the file names unambiguous.
constexpr size_t kMaxNodeFile = 64 * 1024;
constexpr const char* kSuffix = ".node";

// Ids become file names, so '/' must stay out, and '#' is refused because FileName uses it for
// '\'. The limit of 200 bytes leaves room for the suffixes within the usual 255-byte name limit.
bool ValidId(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("\\_-.&{}", c) != nullptr;
    // strchr also matches the terminating zero of its set, so a zero byte in the id needs its own
    // test.
    if (!ok || c == '\0') return false;
  }
  return id != "." && id != "..";
}

// Leaving out '=' matters: Parse cuts a line at its first '=', so a name holding one would come
// back shortened.
bool ValidPropertyName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool ValidValue(const std::string& v) {
  // A value takes one line of the text form, so a line break inside it would start another line
  // for Parse. The explicit length 3 keeps the zero byte in the search set; without it the set
  // would end after the line feed.
  return v.size() <= 1024 && v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool ValidNode(const DevNode& node) {
  if (!ValidId(node.instanceId)) return false;
  for (const auto& [k, v] : node.properties) {
    if (!ValidPropertyName(k) || !ValidValue(v)) return false;
  }
  return true;
}

std::mutex& StoreMutex() {  // leaf; one writer at a time in this process, for either store
  static zelnor::NoDestructor<std::mutex> mu;
  return mu.Get();
}

std::map<std::string, DevNode>& SimNodes() {
  static zelnor::NoDestructor<std::map<std::string, DevNode>> nodes;
  return nodes.Get();
}

bool IsSim() { return ChooseBackend("DEVTREE") == Backend::Sim; }

std::string StoreDir() {
  std::string run = RuntimeDir();
  return run.empty() ? run : run + "/devtree";
}

// '\' cannot stand in a file name; '#' cannot stand in an id, so the mapping is one to one.
std::string FileName(const std::string& id) {
  std::string name = id;
  for (char& c : name) {
    if (c == '\\') c = '#';
  }
  return name + kSuffix;
}

// Publish calls this with StoreMutex held. The temporary file lies in the same directory as the
// target because rename cannot cross file systems.
int WriteNodeFile(const DevNode& node) {
  std::string dir = StoreDir();
  if (dir.empty() || !MakeDirs(dir, 0700)) return -EACCES;
  std::string path = dir + "/" + FileName(node.instanceId);
  // Process and thread ids keep writers in different processes off each other's temporary file.
  // The name does not end in kSuffix, so List passes over one left behind.
  std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(gettid());
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return -errno;
  std::string text = Format(node);
  // The data is synced before the rename, so the final name is not given to contents still waiting
  // to be written. errno is saved first because unlink may overwrite it.
  if (!WriteAll(fd.get(), text) || fsync(fd.get()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return -err;
  }
  fd.reset();
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return -err;
  }
  return 0;
}

int ReadNodeFile(const std::string& path, DevNode* out) {
  std::string text;
  int rc = ReadFile(path, kMaxNodeFile, &text);
  if (rc != 0) return rc;
  if (!Parse(text, out)) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"device node file %S is malformed; skipped", path.c_str());
    return -EINVAL;
  }
  return 0;
}

// Accepts decimal, or hexadecimal after 0x, and demands that the whole string is used. "0x1f"
// gives 31; "12a" stops at 'a' and fails, as do "", "0x", "-1" and values above 4294967295.
bool ParseU32(const std::string& s, uint32_t* out) {
  const char* b = s.data();
  const char* e = b + s.size();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    b += 2;
    base = 16;
  }
  auto r = std::from_chars(b, e, *out, base);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

}  // namespace

std::string ProblemName(uint32_t problem) {
  static constexpr const char* kNames[] = {
      "CM_PROB_NOT_CONFIGURED",             // 1
      "CM_PROB_DEVLOADER_FAILED",           // 2
      "CM_PROB_OUT_OF_MEMORY",              // 3
      "CM_PROB_ENTRY_IS_WRONG_TYPE",        // 4
      "CM_PROB_LACKED_ARBITRATOR",          // 5
      "CM_PROB_BOOT_CONFIG_CONFLICT",       // 6
      "CM_PROB_FAILED_FILTER",              // 7
      "CM_PROB_DEVLOADER_NOT_FOUND",        // 8
      "CM_PROB_INVALID_DATA",               // 9
      "CM_PROB_FAILED_START",               // 10
      "CM_PROB_LIAR",                       // 11
      "CM_PROB_NORMAL_CONFLICT",            // 12
      "CM_PROB_NOT_VERIFIED",               // 13
      "CM_PROB_NEED_RESTART",               // 14
      "CM_PROB_REENUMERATION",              // 15
      "CM_PROB_PARTIAL_LOG_CONF",           // 16
      "CM_PROB_UNKNOWN_RESOURCE",           // 17
      "CM_PROB_REINSTALL",                  // 18
      "CM_PROB_REGISTRY",                   // 19
      "CM_PROB_VXDLDR",                     // 20
      "CM_PROB_WILL_BE_REMOVED",            // 21
      "CM_PROB_DISABLED",                   // 22
      "CM_PROB_DEVLOADER_NOT_READY",        // 23
      "CM_PROB_DEVICE_NOT_THERE",           // 24
      "CM_PROB_MOVED",                      // 25
      "CM_PROB_TOO_EARLY",                  // 26
      "CM_PROB_NO_VALID_LOG_CONF",          // 27
      "CM_PROB_FAILED_INSTALL",             // 28
      "CM_PROB_HARDWARE_DISABLED",          // 29
      "CM_PROB_CANT_SHARE_IRQ",             // 30
      "CM_PROB_FAILED_ADD",                 // 31
      "CM_PROB_DISABLED_SERVICE",           // 32
      "CM_PROB_TRANSLATION_FAILED",         // 33
      "CM_PROB_NO_SOFTCONFIG",              // 34
      "CM_PROB_BIOS_TABLE",                 // 35
      "CM_PROB_IRQ_TRANSLATION_FAILED",     // 36
      "CM_PROB_FAILED_DRIVER_ENTRY",        // 37
      "CM_PROB_DRIVER_FAILED_PRIOR_UNLOAD", // 38
      "CM_PROB_DRIVER_FAILED_LOAD",         // 39
      "CM_PROB_DRIVER_SERVICE_KEY_INVALID", // 40
      "CM_PROB_LEGACY_SERVICE_NO_DEVICES",  // 41
      "CM_PROB_DUPLICATE_DEVICE",           // 42
      "CM_PROB_FAILED_POST_START",          // 43
      "CM_PROB_HALTED",                     // 44
      "CM_PROB_PHANTOM",                    // 45
      "CM_PROB_SYSTEM_SHUTDOWN",            // 46
      "CM_PROB_HELD_FOR_EJECT",             // 47
      "CM_PROB_DRIVER_BLOCKED",             // 48
      "CM_PROB_REGISTRY_TOO_LARGE",         // 49
      "CM_PROB_SETPROPERTIES_FAILED",       // 50
      "CM_PROB_WAITING_ON_DEPENDENCY",      // 51
      "CM_PROB_UNSIGNED_DRIVER",            // 52
  };
  static_assert(sizeof kNames / sizeof kNames[0] == 52);
  std::string code = std::to_string(problem);
  // Codes start at 1 and the array at 0, so problem 10 reads kNames[9]. Zero must be excluded
  // first, since 0 - 1 would wrap around in uint32_t.
  if (problem >= 1 && problem <= 52) return std::string(kNames[problem - 1]) + "(" + code + ")";
  return "INVALID_DN_HAS_PROBLEM_TYPE (" + code + ")";
}

std::string Format(const DevNode& node) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", node.status);
  std::string text = "instance=" + node.instanceId + "\nstatus=" + hex + "\nproblem=" +
                     std::to_string(node.problem) + "\npresent=" + (node.present ? "1" : "0") + "\n";
  for (const auto& [k, v] : node.properties) text += "prop." + k + "=" + v + "\n";
  return text;
}

// Builds a local node and moves it to *out only at the end, so a failure leaves *out as it was.
// Empty lines are skipped, and a later valid line for the same key replaces the earlier one.
bool Parse(const std::string& text, DevNode* out) {
  DevNode node;
  bool haveId = false, haveStatus = false, haveProblem = false, havePresent = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    // Only the first '=' splits, so "prop.note=a = b" gives the value "a = b".
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "instance") {
      node.instanceId = value;
      haveId = ValidId(value);
    } else if (key == "status") {
      haveStatus = ParseU32(value, &node.status);
    } else if (key == "problem") {
      haveProblem = ParseU32(value, &node.problem);
    } else if (key == "present") {
      if (value != "0" && value != "1") return false;
      node.present = value == "1";
      havePresent = true;
    } else if (key.rfind("prop.", 0) == 0 && ValidPropertyName(key.substr(5))) {
      node.properties[key.substr(5)] = value;
    } else {
      return false;
    }
  }
  // The four fixed keys may come in any order but must be there; a bad id or number is noticed
  // here, through its flag.
  if (!(haveId && haveStatus && haveProblem && havePresent)) return false;
  *out = std::move(node);
  return true;
}

int Publish(const DevNode& node) {
  if (!ValidNode(node)) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"bad device node \"%S\"", node.instanceId.c_str());
    return -EINVAL;
  }
  std::lock_guard<std::mutex> lock(StoreMutex());
  if (IsSim()) {
    SimNodes()[node.instanceId] = node;
    return 0;
  }
  int rc = WriteNodeFile(node);
  if (rc != 0) DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot publish %S (%d)", node.instanceId.c_str(), rc);
  return rc;
}

int Get(const std::string& instanceId, DevNode* out) {
  if (!ValidId(instanceId) || !out) return -EINVAL;
  if (IsSim()) {
    std::lock_guard<std::mutex> lock(StoreMutex());
    auto it = SimNodes().find(instanceId);
    if (it == SimNodes().end()) return -ENOENT;
    *out = it->second;
    return 0;
  }
  std::string dir = StoreDir();
  if (dir.empty()) return -EACCES;
  return ReadNodeFile(dir + "/" + FileName(instanceId), out);
}

int SetProperty(const std::string& instanceId, const std::string& name, const std::string& value) {
  // Checked before the lookup, so a bad name or value gives -EINVAL even when the node is not
  // published.
  if (!ValidPropertyName(name) || !ValidValue(value)) return -EINVAL;
  DevNode node;
  int rc = Get(instanceId, &node);
  if (rc != 0) return rc;
  node.properties[name] = value;
  return Publish(node);
}

int Remove(const std::string& instanceId) {
  if (!ValidId(instanceId)) return -EINVAL;
  std::lock_guard<std::mutex> lock(StoreMutex());
  if (IsSim()) return SimNodes().erase(instanceId) ? 0 : -ENOENT;
  std::string dir = StoreDir();
  if (dir.empty()) return -EACCES;
  return unlink((dir + "/" + FileName(instanceId)).c_str()) == 0 ? 0 : -errno;
}

int List(std::vector<DevNode>* out) {
  if (!out) return -EINVAL;
  out->clear();
  if (IsSim()) {
    std::lock_guard<std::mutex> lock(StoreMutex());
    for (const auto& [id, node] : SimNodes()) out->push_back(node);
    return 0;
  }
  std::string dir = StoreDir();
  if (dir.empty()) return -EACCES;
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == ENOENT ? 0 : -errno;  // nothing published yet
  // readdir gives no useful order, so the map sorts by id. Sorting file names would differ: "A-B"
  // comes before "A\B" as an id, but "A#B.node" comes before "A-B.node".
  std::map<std::string, DevNode> found;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= std::strlen(kSuffix) || name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) != 0) {
      continue;
    }
    DevNode node;
    // The id inside must map back to this file's name, or Get and Remove for that id would look at
    // a different file.
    if (ReadNodeFile(dir + "/" + name, &node) == 0 && FileName(node.instanceId) == name) {
      found[node.instanceId] = std::move(node);
    }
  }
  closedir(d);
  for (auto& [id, node] : found) out->push_back(std::move(node));
  return 0;
}

// An absent node leaves *status and *problem untouched, so the result must be checked first. The
// problem code counts only with its bit set: status kDnRunning with problem 10 reports 0.
int GetDevNodeStatus(const DevNode& node, uint32_t* status, uint32_t* problem) {
  if (!node.present) return kCrNoSuchDevinst;
  *status = node.status;
  *problem = (node.status & kDnHasProblem) ? node.problem : 0;
  return kCrSuccess;
}

}  // namespace zelnor::platform::devtree
