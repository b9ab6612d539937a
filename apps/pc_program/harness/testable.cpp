/*
 * Reads the injection file once, in the constructor, and keeps what it finds in plain members that
 * FindApiResult later answers from. Reading errors travel as exceptions from ReadJsonFromFile and
 * end in the constructor, so building the object in a folder without the file is harmless.
 */
#include "harness/testable.h"

#include <stdio.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "dbgout/dbgout.h"
#include "rapidjson/document.h"
#include "rapidjson/filereadstream.h"

namespace {

// Lets unique_ptr close the file on the throwing paths too.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

constexpr size_t kReadBufferSize = 64 * 1024;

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

  auto api = document.FindMember("api");
  if (api != document.MemberEnd() && api->value.IsObject()) {
    const auto& object = api->value;
    auto name = object.FindMember("name");
    if (name != object.MemberEnd() && name->value.IsString()) {
      m_strApiName.assign(name->value.GetString(), name->value.GetStringLength());
    }
    auto ret = object.FindMember("return");
    if (ret != object.MemberEnd()) {
      if (ret->value.IsInt64()) {
        // Going through uint32_t keeps the low 32 bits, so 4294967295 is stored as -1.
        m_nApiResult = static_cast<int32_t>(static_cast<uint32_t>(ret->value.GetInt64()));
      } else if (ret->value.IsUint64()) {
        // Reached only by integers above the int64_t maximum.
        m_nApiResult = static_cast<int32_t>(static_cast<uint32_t>(ret->value.GetUint64()));
      }
    }
  }

  auto state = document.FindMember("google_login_state");
  if (state != document.MemberEnd()) {
    m_nGoogleLoginState = state->value.IsTrue() ? kGoogleLoginSignedIn : kGoogleLoginSignedOut;
  }
}

void CTestable::ReadJsonFromFile(const char* fileName, rapidjson::Document& document) {
  std::unique_ptr<FILE, FileCloser> file(fopen(fileName, "rb"));
  if (!file) throw std::runtime_error("failed to read json from file");

  // The stream reads through this buffer during the whole parse, so buffer and file must both
  // outlive it.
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
  // Callers that only want to know whether the name matches may pass null.
  if (result != nullptr) *result = m_nApiResult;
  return true;
}
