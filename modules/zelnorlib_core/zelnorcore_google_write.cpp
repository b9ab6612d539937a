// The senders' stream write into the Google tunnel: an object library of its own, which the
// senders' tests replace with a recording fake.
#include "zelnorcore.h"
#include "zelnorcore_error.h"
#include "zelnorcore_google.h"
#include "zelnorcore_google_helpers.h"
#include "zelnorcore_socket.h"
#include "zelnorcore_xmpp.h"

namespace {

// The index of the tunnel slot that holds connection, or -1: a record of an earlier
// connection of the tablet must never write into the streams of a later one.
int StreamIndexOf(const ClientPtr& client, const ConnectionPtr& connection) {
  for (int index = 0; index < ZELNOR_GOOGLE_STREAMS; ++index)
    if (client->TunnelStream[index].load() == connection) return index;
  return -1;
}

}  // namespace

int ZelnorCore_Google_StreamWrite(const ClientPtr& client, const ConnectionPtr& connection, const uint8_t* data,
                                  size_t length) {
  if (!client || !connection) return ZELNOR_ERROR_GENERAL;
  const int index = StreamIndexOf(client, connection);
  if (index < 0) {
    GOOGLE_LOG(DBG_ERR, L"not a stream of the Google client. ClientID : %d", client->ClientID);
    return ZELNOR_ERROR_GENERAL;
  }
  {
    std::lock_guard<RankedMutex> writer(Global.GoogleWriteMutex[index]);
    // A disconnect may have come while this sender waited.
    if (client->TunnelStream[index].load() != connection) return ZELNOR_ERROR_GENERAL;
    // Without the stream mutex: a blocked write goes on only while the signalling thread
    // runs, and that thread takes the stream mutex to close streams.
    const int written = QVXmppLib::CurrentStreamWrite(index, data, length);
    if (written < 0) {
      GOOGLE_LOG(DBG_ERR, L"no stream. index : %d", index);
      return ZELNOR_ERROR_GENERAL;
    }
    if (static_cast<size_t>(written) == length) return written;
    // Part of a packet went out: the tablet would read the next packet as the rest of this
    // one. The streams close before the next sender of this stream may write.
    GOOGLE_LOG(DBG_ERR, L"short write, stream broken. index : %d, length : %d, written : %d", index,
               static_cast<int>(length), written);
    CloseAllStreams();
  }
  ZelnorCore_Google_ClientContext_Disconnect(client);
  return ZELNOR_ERROR_WRITE_FAILED;
}
