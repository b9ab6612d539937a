#include "tray/tray_icon.h"

// STUB: filled in by the tray work.

std::unique_ptr<TrayIcon> CreateSystemTrayIcon() { return nullptr; }
