// The test-injection file is read from the current folder, where anyone may have put it:
// whatever it holds, reading it must not crash, and what the harness reports must hang
// together (nothing from a file that did not parse, the API name always finds its result).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "harness/testable.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SilenceLog();
  // The file is looked for in the current folder: work in a folder of our own.
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/testable-fuzz-XXXXXX";
  CHECK(mkdtemp(pattern.data()) != nullptr);
  CHECK(chdir(pattern.c_str()) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(CTestable::kFileName, "wb");
  CHECK(f != nullptr);
  CHECK(size == 0 || fwrite(data, 1, size, f) == size);
  CHECK(fclose(f) == 0);

  CTestable testable;
  CHECK(testable.m_bLoaded == 0 || testable.m_bLoaded == 1);
  CHECK(testable.m_nGoogleLoginState >= CTestable::kGoogleLoginSignedIn &&
        testable.m_nGoogleLoginState <= CTestable::kGoogleLoginUnset);
  if (testable.m_bLoaded == 0) {
    CHECK(testable.m_strApiName.empty());
    CHECK(testable.m_nApiResult == 0);
    CHECK(testable.m_nGoogleLoginState == CTestable::kGoogleLoginUnset);
  }
  int32_t result = 0;
  CHECK(testable.FindApiResult(testable.m_strApiName, &result));
  CHECK(result == testable.m_nApiResult);
  CHECK(!testable.FindApiResult(testable.m_strApiName + "x", &result));
  return 0;
}
