#pragma once

#include <vector>

#include "window_art.h"

namespace artwork {

// The five carousel slides, one per retouching feature.
std::vector<PictureRecipe> SlidePictures();

}  // namespace artwork
