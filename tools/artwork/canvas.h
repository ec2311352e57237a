#pragma once

#include <wx/brush.h>
#include <wx/colour.h>
#include <wx/font.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/pen.h>
#include <wx/string.h>

#include <functional>

namespace artwork {

// Every text of the artwork uses the window's face.
inline constexpr const char* kFace = "Noto Sans CJK SC";

// Brand colours, shared with the window's drawing.
inline const wxColour kBrandCyan(132, 255, 251);
inline const wxColour kBrandLavender(213, 166, 236);
inline const wxColour kInk(34, 34, 34);

// A font whose em is `pixels` logical pixels (text is laid out at 96 dots per inch).
wxFont Font(double pixels, bool bold = false);

struct LayerOptions {
  double blur = 0;     // Gaussian radius (sigma) in logical pixels
  double opacity = 1;  // applied when compositing
  // Keeps only what lies inside this shape (after blurring).
  std::function<void(wxGraphicsContext&)> mask;
  // Runs on the finished layer before blurring, with the layer's scale.
  std::function<void(wxImage&, double scale)> filter;
};

// One picture at one scale: drawing happens in logical units on transparent layers that
// are composited in order, so shadows and glows can be blurred on their own.
class Canvas {
 public:
  Canvas(double width, double height, double scale);

  void Layer(const std::function<void(wxGraphicsContext&)>& draw, const LayerOptions& options = {});

  // Keeps only what lies inside `shape` (drawn filled in any opaque colour): cuts rounded
  // corners after glows and shadows have spread.
  void Mask(const std::function<void(wxGraphicsContext&)>& shape);

  // Composites another canvas of the same scale with its top-left corner at (x, y); whole
  // logical coordinates keep it on the pixel grid at every scale.
  void Place(const Canvas& other, double x, double y, double opacity = 1);

  double scale() const { return scale_; }
  double width() const { return width_; }
  double height() const { return height_; }
  const wxImage& image() const { return image_; }

 private:
  double width_, height_, scale_;
  wxImage image_;
};

// A fully transparent image with an alpha channel.
wxImage TransparentImage(int width, int height);

// Multiplies the alpha of `image` (at `scale`) by the coverage of `shape`.
void KeepInside(wxImage& image, double scale, const std::function<void(wxGraphicsContext&)>& shape);

// Composites `top` over `bottom` (same size), scaled by `opacity`.
void CompositeOver(wxImage& bottom, const wxImage& top, double opacity);

// Approximates a Gaussian blur of `sigma` pixels (premultiplied, so edges do not darken).
void Blur(wxImage& image, double sigma);

// Recolours the opaque parts with a linear gradient from (x0, y0) to (x1, y1) (image
// pixels), keeping the alpha: text or shapes drawn in white become gradient-filled.
void GradientFill(wxImage& image, double x0, double y0, double x1, double y1, const wxColour& from,
                  const wxColour& to);

// Moves every colour towards its grey by `amount` (0 to 1), then multiplies by `tint`.
void Desaturate(wxImage& image, double amount, const wxColour& tint);

// Deterministic pseudo-random numbers, so the generated pictures never change by chance.
class Random {
 public:
  explicit Random(unsigned seed) : state_(seed * 2654435761u + 1) {}
  double Next();  // [0, 1)
  double Between(double low, double high) { return low + (high - low) * Next(); }

 private:
  unsigned state_;
};

// Text in logical units.
double TextWidth(wxGraphicsContext& gc, const wxString& text);
// Draws with the baseline at `baseline`.
void TextAt(wxGraphicsContext& gc, const wxString& text, double x, double baseline);
// Centres the glyphs' visible ink (not the line box) in the rectangle, so short labels sit
// optically in the middle of their picture.
void TextInkCentred(wxGraphicsContext& gc, const wxFont& font, const wxColour& colour,
                    const wxString& text, double x, double y, double w, double h);

wxString Utf8(const char* text);

}  // namespace artwork
