// Which sockets START hands to the streaming threads. A socket already handed to a thread that
// still streams stays with it, and START goes on with the others: SOUND before START, and
// START after STOP (the cursor thread keeps running), each stream.
#pragma once

struct SrvStreamSocket {
  bool detached = false;       // m_bDataSocketDetached, m_bSoundSocketDetached, m_bCursorSocketDetached
  bool threadRunning = false;  // its streaming thread runs (the sound encoding thread for sound)
};

struct SrvStreamingStartInput {
  SrvStreamSocket data;
  SrvStreamSocket sound;
  SrvStreamSocket cursor;
  bool soundSocketOpen = false;  // m_Socket_Sound has a handle
  bool usbConnected = false;     // m_fUSBDeviceConnected
  bool googleTunnel = false;     // the tablet came through the Google tunnel: no socket is handed over
  bool soundOn = false;          // m_soundOnOff
};

struct SrvStreamStep {
  // Detach the socket into the thread's record and set its detached flag.
  bool handOver = false;
  // Start the thread (StartThread_Data, StartThread_Cursor; for sound the sound module).
  bool start = false;
};

struct SrvStreamingStartPlan {
  SrvStreamStep data;
  SrvStreamStep sound;
  SrvStreamStep cursor;
};

// The streaming start after the START response (logged under PacketParser_Req). The caller
// stops the keep-alive thread, hands the sockets over as planned, starts the stop-watch, then
// starts what the plan says: sound, then the screen and the cursor thread.
SrvStreamingStartPlan PlanStreamingStart(const SrvStreamingStartInput& input);
