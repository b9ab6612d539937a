// The check-connection thread: asks every admitted tablet off the screen page once a second.
#pragma once

int ZelnorCore_SendCheckConnectionThread_Start();
void ZelnorCore_SendCheckConnectionThread_Cleanup();
// The check-connection thread's body.
void ZelnorCore_Socket_SendReq_CheckConnection();
