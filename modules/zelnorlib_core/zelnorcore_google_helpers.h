// Helpers of the Google tunnel's files (zelnorcore_google*.cpp): each file has its own copy.
#pragma once

#include <mutex>

#include "zelnorcore.h"
#include "zelnorcore_xmpp.h"

#define GOOGLE_LOG(level, ...) DBGOUT(DBG_GOOGLE, (level), __VA_ARGS__)

namespace {

// Closes every tunnel stream, when there is an XMPP client.
void CloseAllStreams() {
  std::lock_guard<RankedMutex> lock(Global.GoogleStreamMutex);
  if (QVXmppLib* lib = Global.m_pXmppLib) lib->stream_close_all();
}

}  // namespace
