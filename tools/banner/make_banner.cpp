// Draws the Veldmark launcher banner from nothing but shapes and system fonts, so the artwork can be
// regenerated and reviewed like code instead of living as an opaque binary with unknown origins.

#include <QColor>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRadialGradient>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 269;
// The window lays the version line over the picture's last rows, so the card stops above them and the
// strip below stays transparent.
constexpr int kCardHeight = 244;
constexpr qreal kCornerRadius = 18.0;

// A hand-rolled generator because std:: distributions are allowed to differ between standard libraries,
// and regenerating the PNG should not move a single star.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  qreal Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<qreal>(state_ >> 8) / static_cast<qreal>(1u << 24);
  }
  qreal Range(qreal lo, qreal hi) { return lo + (hi - lo) * Next(); }

 private:
  std::uint32_t state_;
};

// Midpoint displacement gives ridgelines that read as real mountains rather than the obvious
// periodicity of summed sines.
std::vector<qreal> Ridge(std::uint32_t seed, int levels, qreal roughness, qreal amplitude) {
  const int n = (1 << levels) + 1;
  std::vector<qreal> h(n, 0.0);
  Lcg rng(seed);
  h[0] = rng.Range(-0.5, 0.5) * amplitude;
  h[n - 1] = rng.Range(-0.5, 0.5) * amplitude;
  qreal spread = amplitude;
  for (int step = n - 1; step > 1; step /= 2) {
    for (int i = step / 2; i < n; i += step) {
      h[i] = 0.5 * (h[i - step / 2] + h[i + step / 2]) + rng.Range(-0.5, 0.5) * spread;
    }
    spread *= roughness;
  }
  return h;
}

struct Layer {
  std::uint32_t seed;
  // Hand-placed summits set the composition: tall at the edges, low in the middle so the range cradles
  // the title instead of hiding it. Noise only adds the detail between them.
  std::vector<QPointF> summits;
  qreal detail;
  qreal roughness;
  QColor top;
  QColor bottom;
  QColor rim;  // sunset light catching the crest
};

std::vector<QPointF> RidgePoints(const Layer& layer) {
  const std::vector<qreal> noise = Ridge(layer.seed, 7, layer.roughness, layer.detail);
  std::vector<QPointF> pts;
  const qreal x0 = -24.0;
  const qreal span = kWidth + 48.0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < noise.size(); ++i) {
    const qreal x = x0 + span * static_cast<qreal>(i) / static_cast<qreal>(noise.size() - 1);
    while (k + 2 < layer.summits.size() && x > layer.summits[k + 1].x()) ++k;
    const QPointF a = layer.summits[k];
    const QPointF b = layer.summits[k + 1];
    const qreal t = std::clamp((x - a.x()) / (b.x() - a.x()), 0.0, 1.0);
    pts.emplace_back(x, a.y() + t * (b.y() - a.y()) + noise[i]);
  }
  return pts;
}

// Quadratic segments through the midpoints keep the crest smooth without flattening the peaks.
QPainterPath CrestPath(const std::vector<QPointF>& pts) {
  QPainterPath path(pts.front());
  for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
    const QPointF mid = (pts[i] + pts[i + 1]) / 2.0;
    path.quadTo(pts[i], mid);
  }
  path.lineTo(pts.back());
  return path;
}

qreal CrestY(const std::vector<QPointF>& pts, qreal x) {
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
    if (x >= pts[i].x() && x <= pts[i + 1].x()) {
      const qreal t = (x - pts[i].x()) / (pts[i + 1].x() - pts[i].x());
      return pts[i].y() + t * (pts[i + 1].y() - pts[i].y());
    }
  }
  return pts.back().y();
}

void DrawSky(QPainter& p) {
  QLinearGradient sky(0, 0, 0, kHeight);
  sky.setColorAt(0.00, QColor(0x10, 0x13, 0x2e));
  sky.setColorAt(0.24, QColor(0x24, 0x24, 0x54));
  sky.setColorAt(0.40, QColor(0x52, 0x36, 0x6e));
  sky.setColorAt(0.52, QColor(0xa8, 0x56, 0x6c));
  sky.setColorAt(0.62, QColor(0xe6, 0x8c, 0x66));
  sky.setColorAt(0.72, QColor(0xf8, 0xc2, 0x80));
  p.fillRect(QRectF(0, 0, kWidth, kHeight), sky);

  // The sun has just set behind the range; its afterglow gives the scene a warm focal point under the title.
  QRadialGradient glow(QPointF(kWidth * 0.5, 170), 260);
  glow.setColorAt(0.0, QColor(255, 220, 160, 190));
  glow.setColorAt(0.35, QColor(255, 170, 120, 60));
  glow.setColorAt(1.0, QColor(255, 150, 120, 0));
  p.fillRect(QRectF(0, 0, kWidth, kHeight), glow);
}

void DrawStars(QPainter& p) {
  Lcg rng(0x5eed5u);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 90; ++i) {
    const qreal x = rng.Range(8, kWidth - 8);
    const qreal y = rng.Range(6, 140);
    const qreal size = rng.Range(0.5, 1.5);
    const qreal twinkle = rng.Next();
    // Stars sink into the afterglow, so they fade out towards the horizon.
    const qreal fade = std::clamp(1.0 - y / 140.0, 0.0, 1.0);
    const int alpha = static_cast<int>(255 * fade * (0.35 + 0.65 * twinkle));
    if (alpha < 8) continue;
    p.setBrush(QColor(255, 248, 235, alpha));
    p.drawEllipse(QPointF(x, y), size, size);
    if (size > 1.3 && fade > 0.55) {
      // A few bright stars get a faint cross glint so the field does not look like noise.
      QColor glint(255, 246, 225, alpha / 3);
      p.setBrush(glint);
      p.drawRect(QRectF(x - 4.5, y - 0.35, 9, 0.7));
      p.drawRect(QRectF(x - 0.35, y - 4.5, 0.7, 9));
    }
  }
}

void DrawMoon(QPainter& p) {
  const QPointF c(598, 42);
  const qreal r = 14;
  QRadialGradient halo(c, 70);
  halo.setColorAt(0.0, QColor(255, 244, 214, 90));
  halo.setColorAt(0.3, QColor(255, 236, 200, 30));
  halo.setColorAt(1.0, QColor(255, 236, 200, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  p.drawEllipse(c, 70, 70);

  QPainterPath disc;
  disc.addEllipse(c, r, r);
  QPainterPath bite;
  bite.addEllipse(c + QPointF(8.5, -5.5), r * 0.93, r * 0.93);
  const QPainterPath crescent = disc.subtracted(bite);
  QLinearGradient shade(c.x() - r, c.y() - r, c.x() + r * 0.3, c.y() + r);
  shade.setColorAt(0.0, QColor(255, 250, 232));
  shade.setColorAt(1.0, QColor(246, 214, 168));
  p.setBrush(shade);
  p.drawPath(crescent);
}

// Haze pools in the valleys: it only thickens downwards, and the next ridge hides everything below its
// crest, so it never shows as a stripe across a slope.
void DrawMist(QPainter& p, qreal y, qreal height, int alpha) {
  QLinearGradient mist(0, y - height, 0, y + height);
  mist.setColorAt(0.0, QColor(255, 196, 186, 0));
  mist.setColorAt(1.0, QColor(255, 196, 186, alpha));
  p.fillRect(QRectF(0, y - height, kWidth, kHeight - (y - height)), mist);
}

void FillLayer(QPainter& p, const Layer& layer, const std::vector<QPointF>& pts) {
  QPainterPath body = CrestPath(pts);
  body.lineTo(kWidth + 24, kHeight + 4);
  body.lineTo(-24, kHeight + 4);
  body.closeSubpath();

  qreal highest = kHeight;
  qreal lowest = 0;
  for (const QPointF& pt : pts) {
    highest = std::min(highest, pt.y());
    lowest = std::max(lowest, pt.y());
  }
  // The gradient spans only the visible band of each ridge, so the haze shift actually shows before the
  // next ridge covers it.
  QLinearGradient fill(0, highest, 0, lowest + 24);
  fill.setColorAt(0.0, layer.top);
  fill.setColorAt(1.0, layer.bottom);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawPath(body);

  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(layer.rim, 1.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(CrestPath(pts));
}

// A lone hill keep with one lit window hints at a world with people in it, which bare mountains do not.
void DrawKeep(QPainter& p, const std::vector<QPointF>& crest, qreal x, const QColor& color) {
  const qreal ground = CrestY(crest, x) + 3;
  QPainterPath keep;
  keep.setFillRule(Qt::WindingFill);
  auto crenellated = [&keep](qreal left, qreal top, qreal width, qreal bottom, int merlons) {
    keep.addRect(QRectF(left, top, width, bottom - top));
    const qreal w = width / (2 * merlons - 1);
    for (int i = 0; i < merlons; ++i) keep.addRect(QRectF(left + i * 2 * w, top - 2.6, w, 2.7));
  };
  crenellated(x - 13, ground - 16, 26, ground + 6, 4);
  crenellated(x - 5.5, ground - 31, 11, ground, 2);
  crenellated(x + 11, ground - 22, 7, ground + 6, 2);
  QPainterPath spire;
  spire.moveTo(x - 4.5, ground - 33.5);
  spire.lineTo(x, ground - 43);
  spire.lineTo(x + 4.5, ground - 33.5);
  spire.closeSubpath();
  keep.addPath(spire);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(keep.simplified());

  // Banner on the spire: a tiny flag catches the eye and sells the fantasy setting.
  p.setPen(QPen(color, 0.9));
  p.drawLine(QPointF(x, ground - 43), QPointF(x, ground - 50));
  QPainterPath flag;
  flag.moveTo(x, ground - 50);
  flag.quadTo(x + 4, ground - 51, x + 7, ground - 48.5);
  flag.quadTo(x + 4, ground - 47.5, x, ground - 47);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xc9, 0x4a, 0x3f));
  p.drawPath(flag);

  QRadialGradient light(QPointF(x, ground - 22), 9);
  light.setColorAt(0.0, QColor(255, 196, 110, 120));
  light.setColorAt(1.0, QColor(255, 196, 110, 0));
  p.setBrush(light);
  p.drawEllipse(QPointF(x, ground - 22), 9, 9);
  p.setBrush(QColor(255, 206, 120));
  p.drawRoundedRect(QRectF(x - 1.1, ground - 24.5, 2.2, 4.2), 1, 1);
}

void DrawPine(QPainter& p, qreal x, qreal ground, qreal height, const QColor& color) {
  QPainterPath tree;
  tree.setFillRule(Qt::WindingFill);
  const int tiers = 3;
  for (int i = 0; i < tiers; ++i) {
    const qreal top = ground - height + i * height * 0.24;
    const qreal bottom = top + height * 0.46;
    const qreal half = height * (0.16 + 0.07 * i);
    QPainterPath tier;
    tier.moveTo(x, top);
    tier.quadTo(x + half * 0.5, bottom - height * 0.12, x + half, bottom);
    tier.lineTo(x - half, bottom);
    tier.quadTo(x - half * 0.5, bottom - height * 0.12, x, top);
    tree.addPath(tier);
  }
  tree.addRect(QRectF(x - height * 0.03, ground - height * 0.2, height * 0.06, height * 0.22));
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(tree);
}

// A river winding out of the afterglow leads the eye from the foreground up to the title.
void DrawRiver(QPainter& p) {
  const QPointF c0(324, 210), c1(272, 224), c2(390, 238), c3(296, 272);
  std::vector<QPointF> left;
  std::vector<QPointF> right;
  constexpr int kSteps = 48;
  for (int i = 0; i <= kSteps; ++i) {
    const qreal t = static_cast<qreal>(i) / kSteps;
    const qreal u = 1 - t;
    const QPointF pt = u * u * u * c0 + 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t * c3;
    const QPointF d = 3 * u * u * (c1 - c0) + 6 * u * t * (c2 - c1) + 3 * t * t * (c3 - c2);
    const qreal len = std::hypot(d.x(), d.y());
    const QPointF normal(-d.y() / len, d.x() / len);
    // Perspective: the river narrows to a thread as it recedes.
    const qreal half = 0.5 + 9.0 * std::pow(t, 1.6);
    left.push_back(pt + normal * half);
    right.push_back(pt - normal * half);
  }
  QPainterPath river(left.front());
  for (const QPointF& pt : left) river.lineTo(pt);
  for (auto it = right.rbegin(); it != right.rend(); ++it) river.lineTo(*it);
  river.closeSubpath();

  QLinearGradient water(0, c0.y(), 0, c3.y());
  water.setColorAt(0.0, QColor(255, 220, 170, 230));
  water.setColorAt(0.5, QColor(236, 150, 130, 170));
  water.setColorAt(1.0, QColor(150, 90, 130, 120));
  p.setPen(Qt::NoPen);
  p.setBrush(water);
  p.drawPath(river);
}

void DrawLandscape(QPainter& p) {
  const std::vector<QPointF> far_summits = {{-30, 112}, {18, 92},   {70, 122},  {118, 100}, {176, 134},
                                            {232, 128}, {300, 166}, {372, 156}, {430, 120}, {478, 132},
                                            {536, 96},  {584, 118}, {622, 88},  {670, 110}};
  const std::vector<QPointF> mid_summits = {{-30, 150}, {40, 140},  {110, 164}, {190, 152}, {280, 182},
                                            {360, 176}, {440, 160}, {500, 172}, {570, 146}, {670, 158}};
  const std::vector<QPointF> near_summits = {{-30, 196}, {60, 186},  {160, 204}, {260, 212}, {360, 206},
                                             {430, 194}, {478, 178}, {530, 196}, {670, 204}};
  const std::vector<QPointF> front_summits = {{-30, 226}, {70, 232},  {200, 250}, {330, 262},
                                              {450, 252}, {560, 232}, {670, 224}};

  const Layer far{0x0b1d5u,
                  far_summits,
                  30,
                  0.64,
                  QColor(0x7a, 0x52, 0x8c),
                  QColor(0xb4, 0x70, 0x88),
                  QColor(255, 214, 200, 120)};
  const Layer mid{0x7a11eu,
                  mid_summits,
                  16,
                  0.58,
                  QColor(0x5b, 0x3d, 0x72),
                  QColor(0x7e, 0x4f, 0x78),
                  QColor(255, 190, 170, 95)};
  const Layer near{0x4111du,
                   near_summits,
                   8,
                   0.5,
                   QColor(0x33, 0x24, 0x4e),
                   QColor(0x3a, 0x28, 0x50),
                   QColor(255, 170, 150, 70)};
  const Layer front{0xf0e57u,
                    front_summits,
                    6,
                    0.48,
                    QColor(0x17, 0x11, 0x2a),
                    QColor(0x12, 0x0d, 0x22),
                    QColor(255, 160, 140, 45)};

  const auto far_pts = RidgePoints(far);
  const auto mid_pts = RidgePoints(mid);
  const auto near_pts = RidgePoints(near);
  const auto front_pts = RidgePoints(front);

  FillLayer(p, far, far_pts);
  DrawMist(p, 166, 16, 80);
  FillLayer(p, mid, mid_pts);
  DrawMist(p, 198, 12, 60);
  FillLayer(p, near, near_pts);
  DrawKeep(p, near_pts, 478, QColor(0x2b, 0x1e, 0x44));
  DrawRiver(p);
  DrawMist(p, 234, 10, 40);
  FillLayer(p, front, front_pts);

  const QColor pine(0x12, 0x0d, 0x22);
  const qreal pines[][2] = {{22, 30},  {38, 22},  {52, 26},  {86, 18}, {548, 20},
                            {566, 28}, {584, 23}, {604, 32}, {622, 25}};
  for (const auto& t : pines) DrawPine(p, t[0], CrestY(front_pts, t[0]) + 4, t[1], pine);
}

void DrawVignette(QPainter& p) {
  QRadialGradient v(QPointF(kWidth / 2.0, kHeight * 0.45), kWidth * 0.62);
  v.setColorAt(0.0, QColor(0, 0, 0, 0));
  v.setColorAt(0.65, QColor(0, 0, 0, 0));
  v.setColorAt(1.0, QColor(8, 4, 20, 120));
  p.fillRect(QRectF(0, 0, kWidth, kHeight), v);
}

QFont PickFont(const QStringList& families, int pixel_size, QFont::Weight weight, QFont::StyleHint hint) {
  QFont font;
  // setFamilies lets Qt walk the list, so a machine without DejaVu still gets a sensible face.
  font.setFamilies(families);
  font.setStyleHint(hint, QFont::PreferAntialias);
  font.setPixelSize(pixel_size);
  font.setWeight(weight);
  return font;
}

void DrawTitle(QPainter& p) {
  QFont font =
      PickFont({"DejaVu Serif", "Liberation Serif", "Noto Serif", "serif"}, 66, QFont::Bold, QFont::Serif);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 7);
  QPainterPath text;
  text.addText(0, 0, font, QStringLiteral("VELDMARK"));
  // Letter spacing also trails the last glyph, so centre on the ink rather than the advance.
  const QRectF ink = text.boundingRect();
  const qreal baseline = 112;
  text.translate(kWidth / 2.0 - ink.center().x(), baseline);

  p.setBrush(Qt::NoBrush);
  // Stacked translucent strokes stand in for a blur, keeping the tool free of effect frameworks.
  for (int w = 16; w >= 4; w -= 2) {
    p.setPen(QPen(QColor(10, 4, 24, 16), w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(text.translated(0, 3));
  }
  p.setPen(QPen(QColor(0x1c, 0x10, 0x2c), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(text.translated(0, 1.5));
  p.drawPath(text);

  const QRectF box = text.boundingRect();
  QLinearGradient gold(0, box.top(), 0, box.bottom());
  gold.setColorAt(0.0, QColor(0xff, 0xf6, 0xdc));
  gold.setColorAt(0.45, QColor(0xf6, 0xd2, 0x86));
  gold.setColorAt(0.55, QColor(0xe2, 0xa9, 0x58));
  gold.setColorAt(1.0, QColor(0xb8, 0x74, 0x38));
  p.setPen(Qt::NoPen);
  p.setBrush(gold);
  p.drawPath(text);
}

void DrawAlphaTag(QPainter& p) {
  QFont font = PickFont({"DejaVu Sans", "Liberation Sans", "Noto Sans", "sans-serif"}, 11, QFont::Bold,
                        QFont::SansSerif);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 3.2);
  QPainterPath label;
  label.addText(0, 0, font, QStringLiteral("ALPHA"));
  const QRectF ink = label.boundingRect();
  const QPointF centre(kWidth / 2.0, 140);
  label.translate(centre - ink.center());

  const QRectF pill(centre.x() - ink.width() / 2 - 13, centre.y() - 10, ink.width() + 26, 20);
  const QColor gold(0xf0, 0xc8, 0x7a);

  // Rules fade out on both sides so the tag reads as an ornament under the title, not a button.
  for (int side : {-1, 1}) {
    const qreal inner = side < 0 ? pill.left() - 8 : pill.right() + 8;
    const qreal outer = inner + side * 118;
    QLinearGradient rule(inner, 0, outer, 0);
    rule.setColorAt(0.0, QColor(gold.red(), gold.green(), gold.blue(), 210));
    rule.setColorAt(1.0, QColor(gold.red(), gold.green(), gold.blue(), 0));
    p.setPen(QPen(QBrush(rule), 1.2));
    p.drawLine(QPointF(inner, centre.y()), QPointF(outer, centre.y()));
    QPainterPath diamond;
    const qreal dx = inner - side * 0.5;
    diamond.moveTo(dx, centre.y() - 3.2);
    diamond.lineTo(dx + 3.2, centre.y());
    diamond.lineTo(dx, centre.y() + 3.2);
    diamond.lineTo(dx - 3.2, centre.y());
    diamond.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(gold);
    p.drawPath(diamond);
  }

  p.setBrush(QColor(0x1a, 0x10, 0x2e, 200));
  p.setPen(QPen(gold, 1.2));
  p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xff, 0xe9, 0xbf));
  p.drawPath(label);
}

void DrawFrame(QPainter& p, const QRectF& card) {
  // A hairline highlight inside and a darker edge outside keep the card crisp on the launcher's light grey.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 236, 210, 60), 1.0));
  p.drawRoundedRect(card.adjusted(1.5, 1.5, -1.5, -1.5), kCornerRadius - 1.5, kCornerRadius - 1.5);
  p.setPen(QPen(QColor(20, 10, 36, 170), 1.0));
  p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius - 0.5, kCornerRadius - 0.5);
}

QImage Render() {
  QImage scene(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  scene.fill(Qt::transparent);
  {
    QPainter p(&scene);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    DrawSky(p);
    DrawStars(p);
    DrawMoon(p);
    DrawLandscape(p);
    DrawVignette(p);
    DrawTitle(p);
    DrawAlphaTag(p);
  }

  // The raster engine clips without antialiasing, so the card is painted as an antialiased path filled
  // with the scene; a clip path would leave jagged corners against the window background.
  const QRectF card(0, 0, kWidth, kCardHeight);
  QImage out(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  {
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(card, kCornerRadius, kCornerRadius);
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(scene));
    p.drawPath(shape);
    DrawFrame(p, card);
  }
  return out.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

int main(int argc, char** argv) {
  // The tool runs in build scripts and CI where no display exists; offscreen is the only sane default.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }

  const QFontInfo title_font(
      PickFont({"DejaVu Serif", "Liberation Serif", "serif"}, 66, QFont::Bold, QFont::Serif));
  if (!title_font.family().startsWith(QStringLiteral("DejaVu"))) {
    std::fprintf(stderr, "note: DejaVu Serif not found, title uses \"%s\"\n",
                 qPrintable(title_font.family()));
  }

  const QImage image = Render();
  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "error: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
