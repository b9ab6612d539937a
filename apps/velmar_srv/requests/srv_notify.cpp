// The tablet's notifications (its page, its frame queue, its ports) and its protocol version.
#include "srv_log.h"
#include "srv_request_state.h"

// The outcome starts as 3 (ignored), and each early return leaves it so. Only a case that reaches
// the end of the switch gets 0. The page flags are filled by VIEW_CHANGED alone; the other
// notifications act through the atomics that the streaming threads read.
SrvNotiOutcome SrvRequestMembers::ReadNotification(const VELMAR_HEADER* header, const uint8_t* payload,
                                                   bool streamThreadsRunning) {
  SrvNotiOutcome outcome;
  if (header == nullptr) {
    WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] error: packetHeader: %p, ignored\n", static_cast<const void*>(header));
    return outcome;
  }
  // A missing payload counts as length 0, whatever the header declares, so the length checks below
  // also catch a null pointer.
  const uint32_t length = payload != nullptr ? header->message_length : 0;
  switch (header->minor_type) {
    case VELMAR_NOTIFICATION_VIEW_CHANGED: {
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] minor_type == VELMAR_NOTIFICATION_VIEW_CHANGED.\n");
      // The first test rejects a wrong declared length. The second rejects a header that declares
      // 4 bytes but came without a payload, so the load below never reads through null.
      if (header->message_length != sizeof(uint32_t) || length != sizeof(uint32_t)) {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] Error : packet's Data Length is not sizeof(SCREEN_NUMBER).\n");
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] Data Length = %d\n\n", static_cast<int>(header->message_length));
        return outcome;
      }
      outcome.page = ChangePage(VelmarLoad<uint32_t>(payload), streamThreadsRunning);
      break;
    }
    case VELMAR_NOTIFICATION_CLIENT_QUEUE_CNT: {
      uint32_t count = 0;
      if (!VelmarReadU32Payload(payload, length, &count)) {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] invalid packet length, message_length: %d\n",
                 static_cast<int>(header->message_length));
        return outcome;
      }
      m_nClientQueueCount = static_cast<int32_t>(count);
      break;
    }
    case VELMAR_NOTIFICATION_PORT_NO_DATA:
    case VELMAR_NOTIFICATION_PORT_INVALID_DATA: {
      WriteLog(header->minor_type == VELMAR_NOTIFICATION_PORT_NO_DATA
                   ? L"[CVelmar_SrvDlg::PacketParser_Noti] minor_type == VELMAR_NOTIFICATION_PORT_NO_DATA\n"
                   : L"[CVelmar_SrvDlg::PacketParser_Noti] minor_type == VELMAR_NOTIFICATION_PORT_INVALID_DATA\n");
      // This tests the declared length, not the local one, so that a missing payload reaches its
      // own message below.
      if (header->message_length != sizeof(SRV_PORT_NOTIFY_INFO)) {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] invalid packet length, message_length: %d\n",
                 static_cast<int>(header->message_length));
        return outcome;
      }
      if (payload == nullptr) {
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] invalid packet, pConnectInfo: %p\n", static_cast<const void*>(payload));
        return outcome;
      }
      const auto info = VelmarLoad<SRV_PORT_NOTIFY_INFO>(payload);
      WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] port: %d, type: %d\n", static_cast<int>(info.port),
               static_cast<int>(info.type));
      // The thread reconnects its USB port at its next packet.
      if (info.type == VELMAR_PORT_TYPE_DATA)
        m_bDataReconnect = true;
      else if (info.type == VELMAR_PORT_TYPE_CURSOR)
        m_bCursorReconnect = true;
      else
        WriteLog(L"[CVelmar_SrvDlg::PacketParser_Noti] type: %d not supported\n", static_cast<int>(info.type));
      // An unsupported type also ends here: it sets no flag, yet the notification still counts as
      // handled.
      break;
    }
    default:
      return outcome;
  }
  outcome.result = 0;
  return outcome;
}

// Decides what a page move means for the streaming threads but touches none of them; the caller
// acts on the returned flags. From page 1 to 0 with threads running gives suspend, from 0 to 1
// gives resume, and from 0 to 2 gives neither. At most one flag is set.
SrvPageChange SrvRequestMembers::ChangePage(uint32_t page, bool streamThreadsRunning) {
  SrvPageChange change;
  const int previous = m_DeviceScreenNum;
  auto logPages = [&] {
    WriteLog(L"[CVelmar_SrvDlg::ThreadController] [ThreadController]m_DeviceScreenNum = %d , received ScreenNum = %d.\n",
             previous, static_cast<int>(page));
  };
  // A repeated page returns with both flags false, so the threads are not suspended or resumed
  // twice for one move.
  if (page == static_cast<uint32_t>(previous)) {
    WriteLog(L"[CVelmar_SrvDlg::ThreadController] [ThreadController]Error : Receive Current Screen Number is equal.\n");
    logPages();
    return change;
  }
  // Checked first: an unknown page must never be taken, whatever the state.
  if (page > 2) {
    WriteLog(L"[CVelmar_SrvDlg::ThreadController] [ThreadController]Error : SCREEN_NUMBER is wrong.\n");
    WriteLog(L"[CVelmar_SrvDlg::ThreadController] [ThreadController]received ScreenNum = %d.\n", static_cast<int>(page));
    return change;
  }
  // The page is 0, 1 or 2 from here on, so the conversion to int keeps its value.
  const int next = static_cast<int>(page);
  // The threads run only on the display page: between two other pages nothing changes for them.
  if (previous != 1 && next != 1) {
    logPages();
    m_DeviceScreenNum = next;
    return change;
  }
  if (!streamThreadsRunning) {
    WriteLog(L"[CVelmar_SrvDlg::ThreadController] [ThreadController]Warnnig : Data Thread didn't start.\n");
    // The page is recorded even though there is nothing to suspend or resume. Otherwise the next
    // move would be judged against a page the tablet has already left.
    m_DeviceScreenNum = next;
    return change;
  }
  // Equal pages and moves between two other pages have returned by now, so exactly one of previous
  // and next is 1. If it is not next, the tablet is leaving the display page.
  if (next == 1) {
    change.resume = true;
    WriteLog(L"[CVelmar_SrvDlg::ThreadController] [ThreadController]SCREEN_NUMBER is Display Page. Thread is Resumed.\n");
  } else {
    change.suspend = true;
    WriteLog(L"[CVelmar_SrvDlg::ThreadController] [ThreadController]SCREEN_NUMBER is MainPage. Thread is suspended.\n");
  }
  m_DeviceScreenNum = next;
  return change;
}

// Only an exact version match leaves m_bClientRefused alone. Either mismatch sets it, and a later
// match does not clear it here. The two mismatches are kept apart because the caller shows a
// different popup for each.
SrvClientVersion SrvRequestMembers::CheckConnectionVersion(const VELMAR_HEADER* header) {
  if (header == nullptr) {
    WriteLog(L"[CVelmar_SrvDlg::CheckConnection_Req] error: packetHeader_rev: %p, ignored\n", static_cast<const void*>(header));
    return SrvClientVersion::Ignored;
  }
  if (header->protocol_ver > VELMAR_PROTOCOL_VERSION) {
    m_bClientRefused = true;
    WriteLog(L"[CVelmar_SrvDlg::CheckConnection_Req] ERROR : Client Protocol ver is high.\n");
    return SrvClientVersion::ClientNewer;
  }
  if (header->protocol_ver < VELMAR_PROTOCOL_VERSION) {
    m_bClientRefused = true;
    WriteLog(L"[CVelmar_SrvDlg::CheckConnection_Req] ERROR : Server Protocol ver is high.\n");
    return SrvClientVersion::ClientOlder;
  }
  return SrvClientVersion::Same;
}
