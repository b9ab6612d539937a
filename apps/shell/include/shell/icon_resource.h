// Icons of the program's resources: one PNG per size, ":/ICON/<id>_<size>.png", embedded at
// build time. GUI thread only.
#pragma once

#include <QIcon>

// Icon resource `id` with every size it has (the tray and the window pick the size they
// need); a null icon when there is none.
QIcon LoadIconResource(unsigned id);
