// Registry: typed values under keys, each kept with its exact bytes whatever its type.
//
// Real backend: one folder per key under $ZELNOR_HOME/registry/<HKCU|HKLM>/, the values of a
// key in one text file there, rewritten atomically (temp file + rename) under a lock, so a
// crash leaves the old or the new file, never a mix. Sim backend: the same in a fresh temp
// folder of the process.
//
// Keys are written with backslashes as on Windows ("SOFTWARE\\Quorvel\\NOT USED"); an empty
// component ("a\\\\b", a leading or trailing backslash) is BadName. Key and value names are
// UTF-8 and, unlike Windows, case-sensitive: callers use one spelling. The key "" is the root
// itself; the value name "" is the key's unnamed value.
// A missing key or value reads as missing, never as zero.
// All calls are thread-safe and may be made from any thread.
//
// The current user's Run value "Velmar" (kRunKey) is mirrored, as Windows would start it, by
// an XDG autostart entry: $XDG_CONFIG_HOME/autostart/Velmar.desktop (XDG_CONFIG_HOME defaults
// to ~/.config). Setting the value writes the entry, deleting it (or its key) removes it. The
// entry is named after the program that wrote the value (SetAutostartEntryName).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelnor::platform {

enum class RegRoot { CurrentUser, LocalMachine };

enum RegType : uint32_t { kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7 };

inline constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kAutostartValueName[] = "Velmar";

enum class RegStatus { Ok, NoKey, NoValue, WrongType, BadName, IoError };

// REG_SZ data is kept as Windows keeps it: UTF-16LE with a terminating zero.
struct RegValue {
  uint32_t type = kRegBinary;
  std::vector<uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;

  virtual bool KeyExists(RegRoot root, std::string_view key) = 0;
  // Creates the key with its parents; Ok when it exists already.
  virtual RegStatus CreateKey(RegRoot root, std::string_view key) = 0;
  virtual RegStatus GetValue(RegRoot root, std::string_view key, std::string_view name, RegValue* out) = 0;
  // Creates the key when missing.
  virtual RegStatus SetValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) = 0;
  virtual RegStatus DeleteValue(RegRoot root, std::string_view key, std::string_view name) = 0;
  // Removes the key with its values and subkeys (RegDeleteTree); NoKey when it is missing.
  virtual RegStatus DeleteKey(RegRoot root, std::string_view key) = 0;
  // The key's values in the order they were first written; NoKey when it is missing.
  virtual RegStatus ListValues(RegRoot root, std::string_view key,
                               std::vector<std::pair<std::string, RegValue>>* out) = 0;

  // Typed helpers: nullopt when the key or value is missing or of another type.
  std::optional<uint32_t> GetDword(RegRoot root, std::string_view key, std::string_view name);
  std::optional<std::u16string> GetString(RegRoot root, std::string_view key, std::string_view name);
  std::optional<std::vector<uint8_t>> GetBinary(RegRoot root, std::string_view key, std::string_view name);
  RegStatus SetDword(RegRoot root, std::string_view key, std::string_view name, uint32_t v);
  RegStatus SetString(RegRoot root, std::string_view key, std::string_view name, std::u16string_view v);
  RegStatus SetBinary(RegRoot root, std::string_view key, std::string_view name, const std::vector<uint8_t>& v);
};

// A registry rooted at the given folder (tests). An empty folder gives one whose every call
// fails with IoError.
std::unique_ptr<Registry> CreateFileRegistry(const std::string& folder);

// The autostart entry that mirrors the Run value: path and the text it would hold for this
// command line ("path" or "\"path with spaces\" -startup"). Exposed for tests and zelnor_reg.
std::string AutostartEntryPath();
std::string AutostartEntryText(std::u16string_view commandLine);
// The name a user's start-up list shows for the entry (its Name=): a program sets its own
// before it writes the Run value. Until then the Run value's name.
void SetAutostartEntryName(std::string_view name);

// The process's registry, created on first use from ZELNOR_REGISTRY=real|sim.
Registry& GetRegistry();

}  // namespace zelnor::platform
