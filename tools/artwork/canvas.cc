/*
 * Builds pictures from transparent layers at a fixed pixel scale. Canvas owns the result image,
 * width × scale by height × scale. Layer draws into a fresh transparent image through a context
 * scaled to logical units, runs the optional filter, blur and mask in that order, then composites
 * the layer over the image with CompositeOver. Blur converts to premultiplied floats, runs three
 * horizontal-plus-vertical box passes, then converts back. Text helpers measure, place and
 * ink-centre glyphs in logical units.
 */
#include "canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace artwork {
namespace {

// Premultiplied RGBA in floats, for blurring.
struct Pixels {
  // The values are stored row by row, four floats per pixel, so pixel (x, y) starts at (y·w +
  // x)·4.
  int w = 0, h = 0;
  std::vector<float> v;  // r, g, b, a
};

// Needs an image with an alpha channel, as TransparentImage makes. Each colour is multiplied by
// alpha in 0..1, so red 255 at alpha 0.5 becomes 127.5.
Pixels Premultiply(const wxImage& image) {
  Pixels p{image.GetWidth(), image.GetHeight(), {}};
  p.v.resize(static_cast<size_t>(p.w) * p.h * 4);
  const unsigned char* rgb = image.GetData();
  const unsigned char* alpha = image.GetAlpha();
  for (size_t i = 0, n = static_cast<size_t>(p.w) * p.h; i < n; ++i) {
    const float a = alpha[i] / 255.0f;
    p.v[i * 4 + 0] = rgb[i * 3 + 0] * a;
    p.v[i * 4 + 1] = rgb[i * 3 + 1] * a;
    p.v[i * 4 + 2] = rgb[i * 3 + 2] * a;
    p.v[i * 4 + 3] = a;
  }
  return p;
}

// Writes into an image of the same size as p. Alpha below 0.0001 yields black rather than dividing
// a near-zero colour into a huge value, and every result is clamped to a byte.
void Unpremultiply(const Pixels& p, wxImage& image) {
  unsigned char* rgb = image.GetData();
  unsigned char* alpha = image.GetAlpha();
  for (size_t i = 0, n = static_cast<size_t>(p.w) * p.h; i < n; ++i) {
    const float a = p.v[i * 4 + 3];
    alpha[i] = static_cast<unsigned char>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
    for (int c = 0; c < 3; ++c) {
      const float value = a > 0.0001f ? p.v[i * 4 + c] / a : 0.0f;
      rgb[i * 3 + c] = static_cast<unsigned char>(std::lround(std::clamp(value, 0.0f, 255.0f)));
    }
  }
}

// One box-blur pass of radius r along rows (horizontal) or columns.
void BoxPass(Pixels& p, int r, bool horizontal) {
  if (r <= 0) return;
  const int lines = horizontal ? p.h : p.w;
  const int length = horizontal ? p.w : p.h;
  // The line is copied first because results overwrite the pixels in place while the running sum
  // still needs the original values.
  std::vector<float> line(static_cast<size_t>(length) * 4);
  for (int l = 0; l < lines; ++l) {
    // Maps position i along line l to row l for horizontal passes, or to column l for vertical
    // ones.
    auto at = [&](int i) -> float* {
      const size_t index =
          horizontal ? static_cast<size_t>(l) * p.w + i : static_cast<size_t>(i) * p.w + l;
      return &p.v[index * 4];
    };
    for (int i = 0; i < length; ++i) std::memcpy(&line[static_cast<size_t>(i) * 4], at(i), 16);
    float sum[4] = {0, 0, 0, 0};
    // Samples beyond the line count as transparent zeros, so blurred edges fade out instead of
    // repeating the border pixel.
    auto sample = [&](int i, int c) {
      return (i < 0 || i >= length) ? 0.0f : line[static_cast<size_t>(i) * 4 + c];
    };
    // Seeds the window for position 0 with samples -r..r, the negative ones being zero.
    for (int i = -r; i <= r; ++i)
      for (int c = 0; c < 4; ++c) sum[c] += sample(i, c);
    const float norm = 1.0f / static_cast<float>(2 * r + 1);
    for (int i = 0; i < length; ++i) {
      float* out = at(i);
      for (int c = 0; c < 4; ++c) {
        out[c] = sum[c] * norm;
        // Slides the window: after writing i, it adds i+r+1 and drops i−r. With r = 1, output 0 is
        // (0 + s0 + s1)/3 and output 1 is (s0 + s1 + s2)/3.
        sum[c] += sample(i + r + 1, c) - sample(i - r, c);
      }
    }
  }
}

}  // namespace

// Draws the shape in white on a transparent mask at the image's scale, then scales each alpha by
// the mask's coverage, leaving colours untouched.
void KeepInside(wxImage& image, double scale,
                const std::function<void(wxGraphicsContext&)>& shape) {
  wxImage mask = TransparentImage(image.GetWidth(), image.GetHeight());
  {
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(mask));
    gc->Scale(scale, scale);
    gc->SetPen(wxNullGraphicsPen);
    gc->SetBrush(*wxWHITE_BRUSH);
    shape(*gc);
  }
  unsigned char* alpha = image.GetAlpha();
  const unsigned char* keep = mask.GetAlpha();
  for (size_t i = 0, n = static_cast<size_t>(image.GetWidth()) * image.GetHeight(); i < n; ++i) {
    // Integer arithmetic: alpha 200 under coverage 128 becomes 200·128/255 = 100. Full coverage
    // keeps the alpha and zero clears it.
    alpha[i] = static_cast<unsigned char>(alpha[i] * keep[i] / 255);
  }
}

wxString Utf8(const char* text) { return wxString::FromUTF8(text); }

wxFont Font(double pixels, bool bold) {
  // Converts pixels to points at 96 dots per inch: 16 px gives 12 pt.
  wxFontInfo info(pixels * 72.0 / 96.0);
  info.FaceName(kFace);
  if (bold) info.Bold();
  return wxFont(info);
}

wxImage TransparentImage(int width, int height) {
  // The image is created with its colour data cleared to black, and the alpha is then zeroed.
  wxImage image(width, height, true);
  image.InitAlpha();
  std::memset(image.GetAlpha(), 0, static_cast<size_t>(width) * height);
  return image;
}

// Pixel size is the logical size times scale, rounded: 300 logical at scale 2 gives 600.
Canvas::Canvas(double width, double height, double scale)
    : width_(width),
      height_(height),
      scale_(scale),
      image_(TransparentImage(static_cast<int>(std::lround(width * scale)),
                              static_cast<int>(std::lround(height * scale)))) {}

void Canvas::Layer(const std::function<void(wxGraphicsContext&)>& draw,
                   const LayerOptions& options) {
  // Each layer is drawn on its own image so blur, filter and mask touch only that layer's drawing.
  wxImage layer = TransparentImage(image_.GetWidth(), image_.GetHeight());
  {
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(layer));
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    gc->SetInterpolationQuality(wxINTERPOLATION_BEST);
    gc->Scale(scale_, scale_);
    gc->SetPen(wxNullGraphicsPen);
    draw(*gc);
  }
  // Blur is given in logical pixels and scaled, so blur 4 at scale 2 becomes sigma 8. The mask
  // runs after the blur, which lets it cut off spread glow.
  if (options.filter) options.filter(layer, scale_);
  if (options.blur > 0) Blur(layer, options.blur * scale_);
  if (options.mask) KeepInside(layer, scale_, options.mask);
  CompositeOver(image_, layer, options.opacity);
}

void Canvas::Mask(const std::function<void(wxGraphicsContext&)>& shape) {
  KeepInside(image_, scale_, shape);
}

// Pastes the other image at the rounded pixel offset into a full-size transparent layer, so
// opacity applies through the same compositing as Layer.
void Canvas::Place(const Canvas& other, double x, double y, double opacity) {
  wxImage layer = TransparentImage(image_.GetWidth(), image_.GetHeight());
  layer.Paste(other.image(), static_cast<int>(std::lround(x * scale_)),
              static_cast<int>(std::lround(y * scale_)), wxIMAGE_ALPHA_BLEND_COMPOSE);
  CompositeOver(image_, layer, opacity);
}

// Straight-alpha "over": out = a + b(1 − a), with colours weighted by a and b(1 − a). For example,
// 0.5 over an opaque pixel gives alpha 1 and an even mix. Pixels with zero effective alpha are
// skipped and keep the bottom unchanged.
void CompositeOver(wxImage& bottom, const wxImage& top, double opacity) {
  unsigned char* d = bottom.GetData();
  unsigned char* da = bottom.GetAlpha();
  const unsigned char* s = top.GetData();
  const unsigned char* sa = top.GetAlpha();
  for (size_t i = 0, n = static_cast<size_t>(bottom.GetWidth()) * bottom.GetHeight(); i < n; ++i) {
    const double a = sa[i] / 255.0 * opacity;
    if (a <= 0) continue;
    const double b = da[i] / 255.0;
    const double out = a + b * (1 - a);
    for (int c = 0; c < 3; ++c) {
      const double value = (s[i * 3 + c] * a + d[i * 3 + c] * b * (1 - a)) / out;
      d[i * 3 + c] = static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 255.0)));
    }
    da[i] = static_cast<unsigned char>(std::lround(out * 255));
  }
}

void Blur(wxImage& image, double sigma) {
  // Sigma of 0.3 or below leaves the image untouched.
  if (sigma <= 0.3) return;
  // Three box passes approximate a Gaussian; radius from the box-width rule.
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  const int r = std::max(1, static_cast<int>(std::lround((ideal - 1) / 2)));
  Pixels p = Premultiply(image);
  for (int pass = 0; pass < 3; ++pass) {
    BoxPass(p, r, true);
    BoxPass(p, r, false);
  }
  Unpremultiply(p, image);
}

// t projects each pixel centre onto the segment, clamped to 0..1. The gradient colour is
// multiplied by the existing colour over 255, so white takes the gradient, black stays black and
// alpha is kept.
void GradientFill(wxImage& image, double x0, double y0, double x1, double y1, const wxColour& from,
                  const wxColour& to) {
  const double dx = x1 - x0, dy = y1 - y0;
  const double length2 = dx * dx + dy * dy;
  unsigned char* rgb = image.GetData();
  for (int y = 0; y < image.GetHeight(); ++y) {
    for (int x = 0; x < image.GetWidth(); ++x) {
      const double t = std::clamp(((x + 0.5 - x0) * dx + (y + 0.5 - y0) * dy) / length2, 0.0, 1.0);
      unsigned char* px = rgb + (static_cast<size_t>(y) * image.GetWidth() + x) * 3;
      const double k[3] = {px[0] / 255.0, px[1] / 255.0, px[2] / 255.0};
      const double c[3] = {from.Red() + t * (to.Red() - from.Red()),
                           from.Green() + t * (to.Green() - from.Green()),
                           from.Blue() + t * (to.Blue() - from.Blue())};
      for (int i = 0; i < 3; ++i) px[i] = static_cast<unsigned char>(std::lround(c[i] * k[i]));
    }
  }
}

// The grey uses the 0.299, 0.587, 0.114 luma weights. For (200, 100, 0) at amount 0.5, grey is
// 118.5 and red becomes 159.25 before the tint multiplies it by tint/255.
void Desaturate(wxImage& image, double amount, const wxColour& tint) {
  unsigned char* rgb = image.GetData();
  for (size_t i = 0, n = static_cast<size_t>(image.GetWidth()) * image.GetHeight(); i < n; ++i) {
    unsigned char* px = rgb + i * 3;
    const double grey = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
    const double t[3] = {tint.Red() / 255.0, tint.Green() / 255.0, tint.Blue() / 255.0};
    for (int c = 0; c < 3; ++c) {
      const double value = (px[c] + amount * (grey - px[c])) * t[c];
      px[c] = static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 255.0)));
    }
  }
}

// A 32-bit xorshift step with shifts 13, 17 and 5. The low 24 bits divided by 2^24 give [0, 1),
// and the same seed always yields the same sequence.
double Random::Next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return (state_ & 0xffffff) / static_cast<double>(0x1000000);
}

double TextWidth(wxGraphicsContext& gc, const wxString& text) {
  double w = 0, h = 0;
  gc.GetTextExtent(text, &w, &h);
  return w;
}

void TextAt(wxGraphicsContext& gc, const wxString& text, double x, double baseline) {
  double w = 0, h = 0, descent = 0, leading = 0;
  gc.GetTextExtent(text, &w, &h, &descent, &leading);
  // The top of the text box is the baseline minus the ascent (h − descent), shifted down by the
  // leading.
  gc.DrawText(text, x, baseline - (h - descent) + leading);
}

void TextInkCentred(wxGraphicsContext& gc, const wxFont& font, const wxColour& colour,
                    const wxString& text, double x, double y, double w, double h) {
  // Find the ink box by drawing the text large on a scratch image.
  constexpr double k = 8, margin = 8;
  gc.SetFont(font, colour);
  double tw = 0, th = 0;
  gc.GetTextExtent(text, &tw, &th);
  wxImage scratch = TransparentImage(static_cast<int>(std::ceil((tw + 2 * margin) * k)),
                                     static_cast<int>(std::ceil((th + 2 * margin) * k)));
  {
    std::unique_ptr<wxGraphicsContext> probe(wxGraphicsContext::Create(scratch));
    probe->Scale(k, k);
    probe->SetFont(font, *wxWHITE);
    probe->DrawText(text, margin, margin);
  }
  // The bounds start inverted, so the first ink pixel sets them. Text with no ink leaves right at
  // −1, and nothing is drawn.
  int left = scratch.GetWidth(), top = scratch.GetHeight(), right = -1, bottom = -1;
  for (int py = 0; py < scratch.GetHeight(); ++py) {
    for (int px = 0; px < scratch.GetWidth(); ++px) {
      if (scratch.GetAlpha(px, py) < 64) continue;
      left = std::min(left, px);
      right = std::max(right, px);
      top = std::min(top, py);
      bottom = std::max(bottom, py);
    }
  }
  if (right < 0) return;
  const double ink_left = left / k - margin, ink_top = top / k - margin;
  const double ink_w = (right + 1 - left) / k, ink_h = (bottom + 1 - top) / k;
  // Converts back to logical units and centres the ink box. For a 100-wide box, ink 40 wide
  // starting 2 right of the origin is drawn at x + 30 − 2.
  gc.DrawText(text, x + (w - ink_w) / 2 - ink_left, y + (h - ink_h) / 2 - ink_top);
}

}  // namespace artwork
