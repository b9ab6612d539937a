// The program's plain message box (AfxMessageBox: the text, an OK button, no title of its
// own). Every plain message box of the program goes through it, so tests can replace it.
#pragma once

#include <QString>

#include <functional>

// Shows `text` modally; 1 (IDOK).
int AfxMessageBox(const QString& text);

// Replaces the box (tests record the texts); an empty function restores the real one.
using MessageBoxHandler = std::function<int(const QString& text)>;
void SetMessageBoxHandler(MessageBoxHandler handler);
