// The check-connection thread: asks every admitted tablet off the screen page once a second.
#pragma once

int ZelnorCore_SendCheckConnectionThread_Start();
void ZelnorCore_SendCheckConnectionThread_Cleanup();
// A client became ready or connected: the thread, resting while there was none, looks again at
// once (through ZelnorCore_Client_NotifyReady).
void ZelnorCore_SendCheckConnection_WakeForClient();
// The check-connection thread's body.
void ZelnorCore_Socket_SendReq_CheckConnection();
