// A change of language while the windows are open: the fonts that the program's controls made
// in the old language's face are made again in the new one, sizes and weights kept.
#pragma once

#include <QString>
#include <QWidget>

namespace zelnor::pc {

// Under `root` and in it: every label's caption font, every button's caption font and every
// widget's own font (a list's) in face `from` takes face `to`. Fonts of other faces (the
// meters' Arial, the template's default) stay as they are.
void ChangeFontFace(QWidget& root, const QString& from, const QString& to);

}  // namespace zelnor::pc
