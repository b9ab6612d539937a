// The Wi-Fi transport: the discovery socket on UDP 5111 and the listening acceptors.
#pragma once

int ZelnorCore_Air_Init();
int ZelnorCore_Air_OpenAcceptor();
int ZelnorCore_Air_CloseAcceptor();
int ZelnorCore_Air_CloseAcceptorLocked();  // Global.AcceptorMutex held
void ZelnorCore_Air_BroadCast_Close();
