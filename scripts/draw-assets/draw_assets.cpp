// Draws the program's images into a folder (default "assets"):
//   tarvel.ico  window icon        icon.ico  tray icon
//   gear.png    pending status     ok.png    good status     error.png  bad status
// Build: ninja tarvel_draw_assets; run: QT_QPA_PLATFORM=offscreen tarvel_draw_assets assets
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cstdio>
#include <vector>

namespace {

// A new QImage holds undefined pixels, so the fill is needed. What stays transparent also becomes
// the set mask bits in dib_entry.
QImage canvas(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  return img;
}

// Blue rounded square, a white "T" and an orange stripe: the program's mark.
QImage draw_mark(int size, bool tray) {
  QImage img = canvas(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Shapes are laid out on a 64-unit grid and scaled to the asked size: at 16 pixels the factor is
  // 0.25, and the 60-unit square comes out 15 pixels wide.
  p.scale(size / 64.0, size / 64.0);
  QLinearGradient bg(0, 0, 0, 64);
  bg.setColorAt(0, QColor(0x1e, 0x88, 0xe5));
  bg.setColorAt(1, QColor(0x0d, 0x47, 0xa1));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  // The tray variant has a heavier letter so it still reads at 16 pixels.
  const double bar = tray ? 14 : 11;
  const double stem = tray ? 14 : 11;
  p.setBrush(Qt::white);
  p.drawRect(QRectF(12, 12, 40, bar));
  // Centred on x = 32: a stem of 11 runs from 26.5 to 37.5, and down to y = 50.
  p.drawRect(QRectF(32 - stem / 2, 12, stem, 38));
  p.setBrush(QColor(0xff, 0x98, 0x00));
  // The upper edge falls from y = 54 on the left to 46 on the right, so at x = 32 it is at 50,
  // just where the stem ends. Drawn last, it covers the stem's lower right corner.
  QPainterPath stripe;
  stripe.moveTo(8, 54);
  stripe.lineTo(56, 46);
  stripe.lineTo(56, 52);
  stripe.lineTo(8, 60);
  stripe.closeSubpath();
  p.drawPath(stripe);
  return img;
}

QImage draw_gear(int size) {
  QImage img = canvas(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  // Moves the origin to the centre, so that each tooth can be turned about the gear's middle.
  p.translate(32, 32);
  QPainterPath gear;
  const int teeth = 8;
  for (int i = 0; i < teeth; ++i) {
    const double a = 2 * M_PI * i / teeth;
    QPainterPath tooth;
    // The tooth spans radius 15 to 29 and the body reaches 20, so the two overlap and unite
    // without a gap. Each of the 8 turns adds 45 degrees.
    tooth.addRoundedRect(QRectF(-6, -29, 12, 14), 2, 2);
    QTransform t;
    t.rotateRadians(a);
    gear = gear.united(t.map(tooth));
  }
  QPainterPath body;
  body.addEllipse(QPointF(0, 0), 20, 20);
  gear = gear.united(body);
  QPainterPath hole;
  hole.addEllipse(QPointF(0, 0), 8, 8);
  // The hole is cut out of the path because painting it with a transparent brush would leave the
  // grey beneath unchanged.
  gear = gear.subtracted(hole);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x75, 0x75, 0x75));
  p.drawPath(gear);
  return img;
}

QImage draw_badge(int size, const QColor& colour, bool check) {
  QImage img = canvas(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QPointF(32, 32), 29, 29);
  QPen pen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  // drawPath also fills, closing an open path for it, so the badge's brush is switched off to
  // leave the tick as a stroke only.
  p.setBrush(Qt::NoBrush);
  if (check) {
    QPainterPath tick;
    tick.moveTo(18, 33);
    tick.lineTo(28, 43);
    tick.lineTo(46, 22);
    p.drawPath(tick);
  } else {
    p.drawLine(QPointF(21, 21), QPointF(43, 43));
    p.drawLine(QPointF(43, 21), QPointF(21, 43));
  }
  return img;
}

// Writes the low byte first whatever the host's byte order, as ICO needs: 256 becomes 00 01.
void put_u16(QByteArray& b, int v) {
  b.append(char(v & 0xff));
  b.append(char((v >> 8) & 0xff));
}
void put_u32(QByteArray& b, quint32 v) {
  for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
}

// One icon entry as a 32-bit DIB with its AND mask, the form every ICO reader knows.
QByteArray dib_entry(const QImage& src) {
  const QImage img = src.convertToFormat(QImage::Format_ARGB32);
  const int w = img.width(), h = img.height();
  // Mask rows hold one bit per pixel, padded to whole 32-bit words: 4 bytes for a width of 16 or
  // 24, 8 bytes for 48.
  const int mask_stride = ((w + 31) / 32) * 4;
  QByteArray b;
  put_u32(b, 40);
  put_u32(b, quint32(w));
  // The height counts the colour rows and the mask rows together, hence twice the image's. The
  // size field below covers both as well: at 16 by 16, 1024 + 64 = 1088 bytes.
  put_u32(b, quint32(h * 2));
  put_u16(b, 1);
  put_u16(b, 32);
  put_u32(b, 0);
  put_u32(b, quint32(w * h * 4 + mask_stride * h));
  for (int i = 0; i < 4; ++i) put_u32(b, 0);
  // Rows go bottom first, in the colour data and in the mask alike; both loops must keep the same
  // order or the mask would be upside down.
  for (int y = h - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      b.append(char(qBlue(line[x])));
      b.append(char(qGreen(line[x])));
      b.append(char(qRed(line[x])));
      b.append(char(qAlpha(line[x])));
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    QByteArray row(mask_stride, 0);
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x)
      if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    b.append(row);
  }
  return b;
}

// Encodes every image before writing the directory, because each directory record needs its
// entry's size and offset.
bool write_ico(const QString& path, const std::vector<QImage>& images) {
  QByteArray out;
  put_u16(out, 0);
  put_u16(out, 1);
  put_u16(out, int(images.size()));
  std::vector<QByteArray> entries;
  for (const auto& img : images) entries.push_back(dib_entry(img));
  // Image data starts after the 6-byte header and 16 bytes per record. With five images that is
  // 86; a first entry of 16 by 16 takes 40 + 1088 = 1128 bytes, so the second starts at 1214.
  quint32 offset = 6 + 16 * quint32(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The field is one byte, and 0 stands for 256.
    out.append(char(images[i].width() >= 256 ? 0 : images[i].width()));
    out.append(char(images[i].height() >= 256 ? 0 : images[i].height()));
    out.append(char(0));
    out.append(char(0));
    put_u16(out, 1);
    put_u16(out, 32);
    put_u32(out, quint32(entries[i].size()));
    put_u32(out, offset);
    offset += quint32(entries[i].size());
  }
  for (const auto& e : entries) out.append(e);
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(out) == out.size();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
  bool ok = true;
  for (bool tray : {false, true}) {
    std::vector<QImage> sizes;
    for (int s : {16, 24, 32, 48, 64}) sizes.push_back(draw_mark(s, tray));
    // `&=` does not short-circuit, so the remaining images are still written after one fails. The
    // folder must exist already, as neither QFile nor save creates it.
    ok &= write_ico(dir + (tray ? "/icon.ico" : "/tarvel.ico"), sizes);
  }
  ok &= draw_gear(64).save(dir + "/gear.png");
  ok &= draw_badge(64, QColor(0x2e, 0x7d, 0x32), true).save(dir + "/ok.png");
  ok &= draw_badge(64, QColor(0xc6, 0x28, 0x28), false).save(dir + "/error.png");
  if (!ok) std::fprintf(stderr, "draw_assets: could not write into %s\n", qPrintable(dir));
  return ok ? 0 : 1;
}
