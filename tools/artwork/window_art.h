#pragma once

#include <functional>
#include <vector>

#include "canvas.h"

namespace artwork {

// One window picture: its file name (without ".png") and logical size.
struct PictureRecipe {
  const char* name;
  double width, height;
  std::function<void(Canvas&)> draw;
};

// The brand's app mark in a square of `size` at (x, y), optionally with its soft shadow.
void DrawBrandMark(Canvas& canvas, double x, double y, double size, bool shadow);

// The location screen, buttons, icons and exit dialogs.
std::vector<PictureRecipe> WindowPictures();

}  // namespace artwork
