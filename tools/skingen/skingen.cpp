// skingen: the recipes, and the generator's run over one table (skingen.h).
#include "skingen.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSaveFile>
#include <QSet>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using skingen::Art;
using skingen::Kind;
using skingen::Recipe;
using skingen::State;

// The program's colours. Text colours the controls use over these: 0x333333 and 0x707070 on
// the light parts, navigation captions 0x858585 on the column and white when selected.
const QColor kTitleBand(0x2a, 0x2f, 0x37);
const QColor kTitleInk(0xc9, 0xce, 0xd6);
const QColor kNavColumn(0x33, 0x38, 0x41);
// A deep blue: the main window writes the selected navigation caption on it in cyan
// (0, 191, 238) with a black shadow, and the tiles carry white symbols.
const QColor kSelection(0x1f, 0x3a, 0x5a);
const QColor kFrame(0xe4, 0xe7, 0xeb);
const QColor kContent(0xff, 0xff, 0xff);
const QColor kContentLine(0xd0, 0xd5, 0xdb);
const QColor kTicker(0xef, 0xef, 0xef);  // Qt's button face, which the ticker fills itself with
const QColor kTickerLine(0xd3, 0xd8, 0xde);
const QColor kPopupLine(0xb9, 0xc0, 0xc8);
const QColor kPopupButton(0xe6, 0xe9, 0xed);
const QColor kConnected(0x3a, 0x9e, 0x5c);
const QColor kOffTile(0x8a, 0x90, 0x99);
const QColor kOffInk(0xe6, 0xe8, 0xeb);
const QColor kSwitchOffInk(0x70, 0x70, 0x70);
const QColor kNoticeInk(0xd9, 0x66, 0x2b);
const QColor kEventInk(0xe0, 0xa5, 0x26);
const QColor kInfoInk = kSelection;
// The option pages write their white titles on COLORREF 0xB16400.
const QColor kOptionTitle(0x00, 0x64, 0xb1);

QColor Mix(const QColor& a, const QColor& b, double t) {
  auto m = [t](int x, int y) { return static_cast<int>(x + (y - x) * t + 0.5); };
  return QColor(m(a.red(), b.red()), m(a.green(), b.green()), m(a.blue(), b.blue()));
}

QColor Grey(const QColor& c) {
  int g = qGray(c.rgb());
  return Mix(QColor(g, g, g), QColor(0xc8, 0xc8, 0xc8), 0.4);
}

// One control's colours in one state, from its normal fill and ink.
struct Look {
  QColor fill;
  QColor ink;
  int dy = 0;           // pressed images sit one pixel lower
  qreal opacity = 1.0;  // disabled images are faded
};

Look StateLook(const QColor& fill, const QColor& ink, State state) {
  switch (state) {
    case State::kNormal:
      break;
    case State::kHover:
      return {Mix(fill, Qt::white, 0.16), Mix(ink, Qt::white, 0.35)};
    case State::kPressed:
      return {Mix(fill, Qt::black, 0.16), Mix(ink, Qt::black, 0.12), 1};
    case State::kDisabled:
      return {Grey(fill), Grey(ink), 0, 0.55};
    case State::kChecked:
      return {kSelection, Qt::white};
  }
  return {fill, ink};
}

class Symbols {
 public:
  explicit Symbols(QString folder) : folder_(std::move(folder)) {}

  // Draws symbol `name`.svg into `rect` in `ink`; `back` stands for the colour behind the
  // symbol where the SVG cuts with #ff00ff.
  void Draw(QPainter& p, const QString& name, const QRectF& rect, const QColor& ink,
            const QColor& back = Qt::transparent) {
    QByteArray svg = Source(name);
    svg.replace("currentColor", ink.name().toLatin1());
    svg.replace("#ff00ff", back.alpha() ? back.name().toLatin1() : QByteArray("none"));
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) Fail("bad symbol " + name);
    renderer.render(&p, rect);
  }

  // The size symbol `name` is drawn at to be pixel-exact: its viewBox's.
  QSizeF Size(const QString& name) {
    QSvgRenderer renderer(Source(name));
    if (!renderer.isValid()) Fail("bad symbol " + name);
    return renderer.viewBoxF().size();
  }

  [[noreturn]] static void Fail(const QString& what) {
    std::fprintf(stderr, "skingen: %s\n", qPrintable(what));
    std::exit(1);
  }

 private:
  QByteArray Source(const QString& name) {
    auto it = cache_.find(name);
    if (it != cache_.end()) return *it;
    QFile file(folder_ + "/" + name + ".svg");
    if (!file.open(QIODevice::ReadOnly)) Fail("cannot read " + file.fileName());
    return *cache_.insert(name, file.readAll());
  }

  QString folder_;
  QHash<QString, QByteArray> cache_;
};

// The program's tile: the monitor-and-tablet symbol on a rounded square.
void DrawTile(QPainter& p, Symbols& sym, const QRectF& r, const QColor& tile, const QColor& ink) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, Mix(tile, Qt::white, 0.12));
  g.setColorAt(1, tile);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(r, r.width() * 0.22, r.height() * 0.22);
  qreal inset = r.width() * 0.1;
  sym.Draw(p, "logo", r.adjusted(inset, inset, -inset, -inset), ink, tile);
}

// A tray icon: the tile, and for a connection a badge with its way at the bottom right. Up to
// 24 px a badge would be a blur: the way fills a tile of the badge's colour instead.
void DrawTrayIcon(QPainter& p, Symbols& sym, int size, const QColor& tile, const QColor& ink,
                  const QString& badge) {
  if (!badge.isEmpty() && size <= 24) {
    QRectF r(0, 0, size, size);
    p.setPen(Qt::NoPen);
    p.setBrush(kConnected);
    p.drawRoundedRect(r, size * 0.22, size * 0.22);
    sym.Draw(p, badge, r.adjusted(size * 0.08, size * 0.08, -size * 0.08, -size * 0.08), Qt::white);
    return;
  }
  qreal body = badge.isEmpty() ? size : size * 0.92;
  DrawTile(p, sym, QRectF(0, 0, body, body), tile, ink);
  if (badge.isEmpty()) return;
  qreal d = size * 0.58;
  QRectF disc(size - d, size - d, d, d);
  p.setPen(QPen(Qt::white, qMax(1.0, size / 24.0)));
  p.setBrush(kConnected);
  p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
  qreal inset = d * 0.17;
  sym.Draw(p, badge, disc.adjusted(inset, inset, -inset, -inset), Qt::white);
}

void DrawMainBackground(QPainter& p, Symbols& sym, int w, int h) {
  p.fillRect(0, 0, w, h, kFrame);
  // 37-px title band (the drag band); the title bar buttons sit on it at the right.
  p.fillRect(0, 0, w, 37, kTitleBand);
  p.fillRect(0, 36, w, 1, Mix(kTitleBand, Qt::black, 0.3));
  DrawTile(p, sym, QRectF(12, 9, 20, 20), kSelection, Qt::white);
  // Navigation column: six buttons of 60 px from y 37.
  p.fillRect(0, 37, 189, 360, kNavColumn);
  // Content area (189, 37)-(731, 396), where the pages are shown.
  p.fillRect(189, 37, 731 - 189, 396 - 37, kContent);
  p.fillRect(731, 37, 1, 396 - 37 + 1, kContentLine);
  p.fillRect(189, 396, 731 - 189, 1, kContentLine);
  // Ticker strip around the notice ticker (y 412) and the next-notice button (699, 412).
  p.setPen(kTickerLine);
  p.setBrush(kTicker);
  p.drawRoundedRect(QRectF(8.5, 407.5, w - 17, 29), 4, 4);
}

void DrawNavButton(QPainter& p, Symbols& sym, int w, int h, const Look& look, State state) {
  p.fillRect(0, 0, w, h, look.fill);
  p.fillRect(0, 0, w, 1, Mix(look.fill, Qt::white, 0.07));
  p.fillRect(0, h - 1, w, 1, Mix(look.fill, Qt::black, 0.3));
  if (state == State::kChecked) {
    p.fillRect(0, 0, 4, h, Mix(look.fill, Qt::white, 0.55));
    sym.Draw(p, "next", QRectF(w - 26, (h - 16) / 2, 16, 16), look.ink);
  }
}

void DrawTitleButton(QPainter& p, Symbols& sym, int w, int h, const Look& look,
                     const QString& symbol) {
  p.setPen(Qt::NoPen);
  p.setBrush(look.fill);
  p.drawRoundedRect(QRectF(1, 1, w - 2, h - 3), 4, 4);
  sym.Draw(p, symbol, QRectF((w - 15) / 2.0, (h - 1 - 15) / 2.0, 15, 15), look.ink);
}

void DrawNextNotice(QPainter& p, Symbols& sym, int w, int h, const Look& look) {
  p.setPen(QPen(Mix(look.fill, Qt::black, 0.22), 1));
  p.setBrush(look.fill);
  p.drawEllipse(QRectF(0.5, 0.5, w - 1, h - 2));
  sym.Draw(p, "next", QRectF((w - 14) / 2.0, (h - 1 - 14) / 2.0, 14, 14), look.ink);
}

void DrawPopupButton(QPainter& p, int w, int h, const Look& look) {
  QRectF plate(0.5, 0.5, w - 1, h - 2);
  QLinearGradient g(plate.topLeft(), plate.bottomLeft());
  g.setColorAt(0, Mix(look.fill, Qt::white, 0.6));
  g.setColorAt(1, look.fill);
  p.setPen(QPen(Mix(look.fill, Qt::black, 0.28), 1));
  p.setBrush(g);
  p.drawRoundedRect(plate, 4, 4);
}

void DrawPopupTitle(QPainter& p, Symbols& sym, int w, int h) {
  p.fillRect(0, 0, w, h, kTitleBand);
  p.fillRect(0, h - 1, w, 1, Mix(kTitleBand, Qt::black, 0.3));
  DrawTile(p, sym, QRectF(12, 9, 20, 20), kSelection, Qt::white);
}

// Plain: the page's title starts 20 pixels in, where the popups' band has its tile.
void DrawOptionTitle(QPainter& p, int w, int h) {
  p.fillRect(0, 0, w, h, kOptionTitle);
  p.fillRect(0, h - 1, w, 1, Mix(kOptionTitle, Qt::black, 0.3));
}

// White, with a one-pixel line down both sides and, where asked, along the top and the bottom.
void DrawPopupBody(QPainter& p, int w, int h, bool top, bool bottom) {
  p.fillRect(0, 0, w, h, kContent);
  p.fillRect(0, 0, 1, h, kPopupLine);
  p.fillRect(w - 1, 0, 1, h, kPopupLine);
  if (top) p.fillRect(0, 0, w, 1, kPopupLine);
  if (bottom) p.fillRect(0, h - 1, w, 1, kPopupLine);
}

// A word in the block letters letter_<x>.svg, two pixels apart, from `at` (its top left);
// returns the word's width.
qreal DrawWord(QPainter* p, Symbols& sym, const QString& word, QPointF at, const QColor& ink) {
  qreal x = at.x();
  for (QChar c : word) {
    const QString name = QStringLiteral("letter_") + c.toLower();
    QSizeF size = sym.Size(name);
    if (p) sym.Draw(*p, name, QRectF(QPointF(x, at.y()), size), ink);
    x += size.width() + 2;
  }
  return x - 2 - at.x();
}

// An on/off switch: a rounded track with a round knob at the right when on and at the left when
// off, and the word ON or OFF on the other side of the knob. `knob` is the knob's fill and edge
// in the track's state.
void DrawSwitch(QPainter& p, Symbols& sym, int w, int h, const Look& track, const Look& knob,
                bool on) {
  QRectF plate(0.5, 0.5, w - 1, h - 1);
  QLinearGradient g(plate.topLeft(), plate.bottomLeft());
  g.setColorAt(0, Mix(track.fill, Qt::black, 0.08));
  g.setColorAt(1, track.fill);
  p.setPen(QPen(Mix(track.fill, Qt::black, 0.3), 1));
  p.setBrush(g);
  p.drawRoundedRect(plate, plate.height() / 2, plate.height() / 2);

  const qreal inset = 3;
  const qreal d = h - 2 * inset;
  QRectF disc(on ? w - inset - d : inset, inset, d, d);
  QLinearGradient k(disc.topLeft(), disc.bottomLeft());
  k.setColorAt(0, knob.fill);
  k.setColorAt(1, Mix(knob.fill, Qt::black, 0.06));
  p.setPen(QPen(knob.ink, 1));
  p.setBrush(k);
  p.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));

  // The word in the middle of the track's free side, on whole pixels.
  const QString word = on ? QStringLiteral("ON") : QStringLiteral("OFF");
  const qreal from = on ? h / 2.0 : disc.right();
  const qreal to = on ? disc.left() : w - h / 2.0;
  const qreal width = DrawWord(nullptr, sym, word, {}, track.ink);
  const qreal height = sym.Size("letter_o").height();
  DrawWord(&p, sym, word, QPointF(qRound((from + to - width) / 2), qRound((h - height) / 2 - 0.5)),
           track.ink);
}

// A check box: a rounded square, filled and ticked when checked.
void DrawCheckBox(QPainter& p, Symbols& sym, int w, int h, const Look& look, State state) {
  const qreal side = qMin(w, h) - 5;
  QRectF box((w - side) / 2.0, (h - side) / 2.0, side, side);
  const bool checked = state == State::kChecked;
  p.setPen(QPen(checked ? Mix(look.fill, Qt::black, 0.2) : kOffTile, 1));
  p.setBrush(look.fill);
  p.drawRoundedRect(box, 3, 3);
  if (checked) sym.Draw(p, "tick", QRectF(0, 0, w, h), look.ink);
}

// The home form lays its card at (22, 21) and its values at x 195 in three rows (y 105, 147
// and 188, each 39 high): the line between labels and values runs 10 px before the values,
// along each row, so that no value touches it.
void DrawHomeCard(QPainter& p, int w, int h) {
  DrawPopupBody(p, w, h, true, true);
  for (int row : {105, 147, 188}) p.fillRect(195 - 10 - 22, row - 21, 1, 39, kPopupLine);
}

// The information form writes the program's name and version at (178, 30), 156 px right of
// its card's left edge (the card lies at (22, 23)): the program's tile fills the card before it.
void DrawInformationCard(QPainter& p, Symbols& sym, int w, int h) {
  DrawPopupBody(p, w, h, true, true);
  const qreal tile = 72;
  DrawTile(p, sym, QRectF((156 - tile) / 2, (h - tile) / 2, tile, tile), kSelection, Qt::white);
}

// The standalone server's windows write their white titles at (29, 4) in a 28-px band, with the
// program's tile before them.
constexpr int kServerBand = 28;

void DrawServerBand(QPainter& p, Symbols& sym, int w) {
  p.fillRect(0, 0, w, kServerBand, kTitleBand);
  p.fillRect(0, kServerBand - 1, w, 1, Mix(kTitleBand, Qt::black, 0.3));
  DrawTile(p, sym, QRectF(5, 4, 20, 20), kSelection, Qt::white);
}

// The main window: the band, the body with its two panels (status and values at the left,
// options at x 270) and the strip behind the buttons at y 155.
void DrawServerBackground(QPainter& p, Symbols& sym, int w, int h) {
  p.fillRect(0, 0, w, h, kFrame);
  DrawServerBand(p, sym, w);
  p.setPen(kContentLine);
  p.setBrush(kContent);
  p.drawRoundedRect(QRectF(7.5, 33.5, 258, 29), 3, 3);
  p.drawRoundedRect(QRectF(7.5, 67.5, 258, 80), 3, 3);
  p.drawRoundedRect(QRectF(270.5, 33.5, 123, 114), 3, 3);
  p.fillRect(0, 154, w, 1, kContentLine);
  p.fillRect(0, h - 1, w, 1, Mix(kFrame, Qt::black, 0.25));
  p.fillRect(0, 0, 1, h, Mix(kFrame, Qt::black, 0.25));
  p.fillRect(w - 1, 0, 1, h, Mix(kFrame, Qt::black, 0.25));
}

void DrawServerPopup(QPainter& p, Symbols& sym, int w, int h) {
  DrawPopupBody(p, w, h, false, true);
  DrawServerBand(p, sym, w);
}

void DrawLamp(QPainter& p, int w, int h, bool on) {
  const QColor lamp = on ? kConnected : kOffTile;
  const qreal d = qMin(w, h) - 3;
  QRectF disc((w - d) / 2.0, (h - d) / 2.0, d, d);
  QRadialGradient g(disc.center() - QPointF(d / 6, d / 6), d / 1.6);
  g.setColorAt(0, Mix(lamp, Qt::white, 0.55));
  g.setColorAt(1, lamp);
  p.setPen(QPen(Mix(lamp, Qt::black, 0.3), 1));
  p.setBrush(g);
  p.drawEllipse(disc);
}

void DrawIndicator(QPainter& p, int w, int h, bool on) {
  QRectF track(0.5, 0.5, w - 1, h - 1);
  const QColor fill = on ? kConnected : kPopupButton;
  p.setPen(QPen(Mix(fill, Qt::black, 0.3), 1));
  p.setBrush(fill);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal d = h - 4;
  QRectF knob(on ? w - 2 - d : 2, 2, d, d);
  p.setPen(QPen(kOffTile, 1));
  p.setBrush(Qt::white);
  p.drawEllipse(knob.adjusted(0.5, 0.5, -0.5, -0.5));
}

QImage Draw(const Art& art, int size, Symbols& sym) {
  int w = art.kind == Kind::kIcon ? size : art.width;
  int h = art.kind == Kind::kIcon ? size : art.height;
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);

  qreal fade = 1.0;
  auto stateful = [&](const QColor& fill, const QColor& ink) {
    Look look = StateLook(fill, ink, art.state);
    fade = look.opacity;
    p.translate(0, look.dy);
    return look;
  };

  switch (art.recipe) {
    case Recipe::kMainBackground:
      DrawMainBackground(p, sym, w, h);
      break;
    case Recipe::kNavButton:
      DrawNavButton(p, sym, w, h, stateful(kNavColumn, QColor(0x85, 0x85, 0x85)), art.state);
      break;
    case Recipe::kTitleMinimise:
      DrawTitleButton(p, sym, w, h, stateful(kTitleBand, kTitleInk), "minimise");
      break;
    case Recipe::kTitleExit:
      DrawTitleButton(p, sym, w, h, stateful(kTitleBand, kTitleInk), "close");
      break;
    case Recipe::kTitleLink:
      DrawTitleButton(p, sym, w, h, stateful(kTitleBand, kTitleInk), "next");
      break;
    case Recipe::kServerBackground:
      DrawServerBackground(p, sym, w, h);
      break;
    case Recipe::kServerPopup:
      DrawServerPopup(p, sym, w, h);
      break;
    case Recipe::kLamp:
      DrawLamp(p, w, h, art.state == State::kChecked);
      break;
    case Recipe::kIndicator:
      DrawIndicator(p, w, h, art.state == State::kChecked);
      break;
    case Recipe::kNextNotice:
      DrawNextNotice(p, sym, w, h, stateful(Qt::white, kSelection));
      break;
    case Recipe::kPopupButton:
      DrawPopupButton(p, w, h, stateful(kPopupButton, QColor(0x33, 0x33, 0x33)));
      break;
    case Recipe::kSwitchOff:
    case Recipe::kSwitchOn: {
      const bool on = art.recipe == Recipe::kSwitchOn;
      Look track = on ? stateful(kConnected, Qt::white) : stateful(kPopupButton, kSwitchOffInk);
      DrawSwitch(p, sym, w, h, track, StateLook(Qt::white, kOffTile, art.state), on);
      break;
    }
    case Recipe::kCheckBox:
      DrawCheckBox(p, sym, w, h, stateful(Qt::white, kSelection), art.state);
      break;
    case Recipe::kPopupTitle:
      DrawPopupTitle(p, sym, w, h);
      break;
    case Recipe::kOptionTitle:
      DrawOptionTitle(p, w, h);
      break;
    case Recipe::kPopupBody:
      DrawPopupBody(p, w, h, false, false);
      break;
    case Recipe::kPopupBottom:
    case Recipe::kPageBody:
      DrawPopupBody(p, w, h, false, true);
      break;
    case Recipe::kCard:
      DrawPopupBody(p, w, h, true, true);
      break;
    case Recipe::kHomeCard:
      DrawHomeCard(p, w, h);
      break;
    case Recipe::kInformationCard:
      DrawInformationCard(p, sym, w, h);
      break;
    case Recipe::kField:
      p.fillRect(0, 0, w, h, kContent);
      break;
    case Recipe::kUpdateButton: {
      // The information form sets its two other buttons (36 high) 5 px lower than this one:
      // the plate is as high as theirs, 5 px down, so that the three stand in one row.
      const Look look = stateful(kPopupButton, QColor(0x33, 0x33, 0x33));
      p.translate(0, 5);
      DrawPopupButton(p, w, 36, look);
      break;
    }
    case Recipe::kNoticeNotice:
      sym.Draw(p, "notice", QRectF(0, 0, w, h), kNoticeInk);
      break;
    case Recipe::kNoticeEvent:
      sym.Draw(p, "event", QRectF(0, 0, w, h), kEventInk);
      break;
    case Recipe::kNoticeInfo:
      sym.Draw(p, "info", QRectF(0, 0, w, h), kInfoInk);
      break;
    case Recipe::kProgramIcon:
      DrawTrayIcon(p, sym, w, kSelection, Qt::white, {});
      break;
    case Recipe::kTrayUsb:
      DrawTrayIcon(p, sym, w, kSelection, Qt::white, "usb");
      break;
    case Recipe::kTrayWireless:
      DrawTrayIcon(p, sym, w, kSelection, Qt::white, "wifi");
      break;
    case Recipe::kTrayOff:
      DrawTrayIcon(p, sym, w, kOffTile, kOffInk, {});
      break;
  }
  if (fade < 1.0) {  // the finished image as a whole, not each of its strokes
    p.resetTransform();
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.fillRect(image.rect(), QColor(0, 0, 0, qRound(255 * fade)));
  }
  p.end();
  return image;
}

// A bitmap has no alpha: what the drawing leaves transparent (a button's round corners, the
// room around a lamp) takes the colour of what the control sits on: the title band for the
// title bar buttons, else the white of the panels.
QImage Opaque(const QImage& image, Recipe recipe) {
  const bool onBand = recipe == Recipe::kTitleMinimise || recipe == Recipe::kTitleExit ||
                      recipe == Recipe::kTitleLink;
  QImage opaque(image.size(), QImage::Format_RGB32);
  opaque.fill(onBand ? kTitleBand : kContent);
  QPainter p(&opaque);
  p.drawImage(0, 0, image);
  return opaque;
}

void Save(const QImage& image, const QString& path, const char* format) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !image.save(&file, format) || !file.commit())
    Symbols::Fail("cannot write " + path);
}

}  // namespace

int skingen::Main(int argc, char** argv, std::span<const Art> table) {
  // Asked for (--help): on stdout with status 0.
  const bool asked = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (asked || argc != 3) {
    std::fprintf(asked ? stdout : stderr, "usage: %s <symbol folder> <output folder>\n", argv[0]);
    return asked ? 0 : 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QDir out(QString::fromLocal8Bit(argv[2]));
  // Qt wants a private runtime folder; the build's own, not one under /tmp.
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    QString run = out.filePath(".runtime");
    if (!QDir().mkpath(run) ||
        !QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
      Symbols::Fail("cannot make " + run);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run));
  }
  QGuiApplication app(argc, argv);
  Symbols sym(QString::fromLocal8Bit(argv[1]));
  for (const char* sub : {"PNG", "BITMAP", "ICON"}) {
    if (!out.mkpath(sub)) Symbols::Fail("cannot make " + out.filePath(sub));
  }

  QSet<QString> names;
  QStringList files;
  auto add = [&](const QString& name) {
    if (names.contains(name)) Symbols::Fail("two images are named " + name);
    names.insert(name);
    files << name;
  };
  for (const Art& art : table) {
    switch (art.kind) {
      case Kind::kPng:
        add(QStringLiteral("PNG/%1.png").arg(art.id));
        Save(Draw(art, 0, sym), out.filePath(files.last()), "PNG");
        break;
      case Kind::kBitmap:
        add(QStringLiteral("BITMAP/%1.bmp").arg(art.id));
        Save(Opaque(Draw(art, 0, sym), art.recipe), out.filePath(files.last()), "BMP");
        break;
      case Kind::kIcon:
        for (int size : skingen::kIconSizes) {
          if (size > art.width) continue;
          add(QStringLiteral("ICON/%1_%2.png").arg(art.id).arg(size));
          Save(Draw(art, size, sym), out.filePath(files.last()), "PNG");
        }
        break;
    }
  }

  QByteArray qrc = "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
  for (const QString& f : files) qrc += "  <file>" + f.toUtf8() + "</file>\n";
  qrc += "</qresource>\n</RCC>\n";
  QSaveFile file(out.filePath("images.qrc"));
  if (!file.open(QIODevice::WriteOnly) || file.write(qrc) != qrc.size() || !file.commit())
    Symbols::Fail("cannot write " + file.fileName());
  return 0;
}
