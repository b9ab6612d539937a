// The program's text of a string-table key, in the language the test set.
#pragma once

#include <QString>

#include "text/string_table.h"

namespace zelnor_test {

inline QString Text(const char* key) { return GetAppStringTable().GetString(QString::fromLatin1(key)); }

}  // namespace zelnor_test
