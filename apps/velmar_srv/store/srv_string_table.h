// The language table of the server's windows: every text they show, by its key ("T" and five
// digits, some with "_1" to "_3"), read from "String/ZelnorSrv_StringTable.ini" in the
// program's folder, section "KOREAN", "ENGLISH" or "JAPANSES". A missing file, section or key
// gives "ERROR". Texts may hold the two characters backslash and "n" (see ConvertLineBreaks).
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The keys in the order they are read.
enum class SrvText : int {
    T00001, T00002, T00003, T00004, T00005, T00006, T00007, T00008, T00009, T00010,
    T00011, T00012, T00013, T00014, T00015, T00016, T00017, T00018, T00019, T00020,
    T00021, T00022, T00023, T00024, T00025, T00026, T00027, T00028, T00029, T00030,
    T00031, T00032, T00033, T00034, T00035, T00036, T00037, T00038, T00039, T00040,
    T00041, T00042, T00043, T00044, T00045, T00046_1, T00046_2, T00047, T00048, T00049,
    T00051_1, T00051_2, T00051_3, T00052, T00053, T00054, T00055, T00056, T00105, T00106,
    T00107, T00156, T10001, T10002, T00185, T00186, T00199, T00201, T00187, T00188,
    T00189, T00190, T00191, T00192, T00195, T00196, T00202, T00207, T00208, T00203,
    T00204, T00209, T00220, T00221, T00222, T00223, T00224, T00225, T00226, T00228,
    T00241, T00242, T00243, T00244, T00245, T00280, T00246,
    // The Google account dialog's sign-in line and its request for the account.
    T00193, T00194, T00197,
};
inline constexpr int kSrvTextCount = 100;
static_assert(static_cast<int>(SrvText::T00197) == kSrvTextCount - 1);

inline constexpr std::array<const char16_t*, kSrvTextCount> kSrvTextKeys = {
    u"T00001", u"T00002", u"T00003", u"T00004", u"T00005", u"T00006", u"T00007", u"T00008",
    u"T00009", u"T00010", u"T00011", u"T00012", u"T00013", u"T00014", u"T00015", u"T00016",
    u"T00017", u"T00018", u"T00019", u"T00020", u"T00021", u"T00022", u"T00023", u"T00024",
    u"T00025", u"T00026", u"T00027", u"T00028", u"T00029", u"T00030", u"T00031", u"T00032",
    u"T00033", u"T00034", u"T00035", u"T00036", u"T00037", u"T00038", u"T00039", u"T00040",
    u"T00041", u"T00042", u"T00043", u"T00044", u"T00045", u"T00046_1", u"T00046_2", u"T00047",
    u"T00048", u"T00049", u"T00051_1", u"T00051_2", u"T00051_3", u"T00052", u"T00053", u"T00054",
    u"T00055", u"T00056", u"T00105", u"T00106", u"T00107", u"T00156", u"T10001", u"T10002",
    u"T00185", u"T00186", u"T00199", u"T00201", u"T00187", u"T00188", u"T00189", u"T00190",
    u"T00191", u"T00192", u"T00195", u"T00196", u"T00202", u"T00207", u"T00208", u"T00203",
    u"T00204", u"T00209", u"T00220", u"T00221", u"T00222", u"T00223", u"T00224", u"T00225",
    u"T00226", u"T00228", u"T00241", u"T00242", u"T00243", u"T00244", u"T00245", u"T00280",
    u"T00246", u"T00193", u"T00194", u"T00197",
};

// The file's path below the program's folder.
inline constexpr char kSrvStringTableFile[] = "String/ZelnorSrv_StringTable.ini";

// The section of a language: 0 "KOREAN", 1 "ENGLISH", 5 "JAPANSES", any other "ENGLISH".
const char16_t* LanguageSection(uint32_t language);

struct SrvStringTable {
  std::array<std::u16string, kSrvTextCount> texts;
  const std::u16string& operator[](SrvText key) const { return texts[static_cast<int>(key)]; }
};

// Every text of the language, each cut to 1023 characters, from the table beside the program.
SrvStringTable LoadStringTable(const std::string& programFolder, uint32_t language);
