#include "harness/testable.h"

#include <stdio.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "dbgout/dbgout.h"
#include "rapidjson/document.h"
#include "rapidjson/filereadstream.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

constexpr size_t kReadBufferSize = 64 * 1024;

// The first member of that name, or null; `object` must be an object.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* key) {
  return object.HasMember(key) ? &object[key] : nullptr;
}

}  // namespace

CTestable::CTestable() {
  rapidjson::Document document;
  try {
    ReadJsonFromFile(kFileName, document);
  } catch (const std::exception&) {
    m_bLoaded = 0;
    return;
  }
  // RapidJSON asserts (or reads garbage) on a value of the wrong type: every access below is
  // checked first, so a hand-edited file can only inject less.
  if (!document.IsObject()) return;

  if (const rapidjson::Value* api = Member(document, "api"); api != nullptr && api->IsObject()) {
    const rapidjson::Value* name = Member(*api, "name");
    if (name != nullptr && name->IsString()) {
      m_strApiName.assign(name->GetString(), name->GetStringLength());
    }
    if (const rapidjson::Value* ret = Member(*api, "return"); ret != nullptr) {
      if (ret->IsInt64()) {
        m_nApiResult = static_cast<int32_t>(static_cast<uint32_t>(ret->GetInt64()));
      } else if (ret->IsUint64()) {
        m_nApiResult = static_cast<int32_t>(static_cast<uint32_t>(ret->GetUint64()));
      }
    }
  }

  if (const rapidjson::Value* state = Member(document, "google_login_state"); state != nullptr) {
    m_nGoogleLoginState = state->IsTrue() ? kGoogleLoginSignedIn : kGoogleLoginSignedOut;
  }
}

void CTestable::ReadJsonFromFile(const char* fileName, rapidjson::Document& document) {
  std::unique_ptr<FILE, FileCloser> file(fopen(fileName, "rb"));
  if (!file) throw std::runtime_error("failed to read json from file");

  std::vector<char> buffer(kReadBufferSize);
  rapidjson::FileReadStream stream(file.get(), buffer.data(), buffer.size());
  // Iterative: a deeply nested file must not run the parser out of stack.
  document.ParseStream<rapidjson::kParseIterativeFlag>(stream);
  if (document.HasParseError()) {
    DbgOut(DBG_GENERAL, DBG_WARN, "CTestable::ReadJsonFromFile", __LINE__, 0,
           L"failed to parse json from file (%hs)", fileName);
    throw std::runtime_error("failed to parse json from file");
  }
}

bool CTestable::FindApiResult(std::string_view name, int32_t* result) const {
  if (name != m_strApiName) return false;
  if (result != nullptr) *result = m_nApiResult;
  return true;
}
