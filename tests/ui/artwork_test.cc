// The shipped window pictures: every one the window draws, each as an exact 1x/2x pair.
#include <gtest/gtest.h>
#include <wx/image.h>

#include <string>

#include "window_fixture.h"

namespace installer::test {
namespace {

struct Expected {
  const char* name;
  int width, height;  // the logical rectangle the window draws it into
};

constexpr Expected kPictures[] = {
    {"location-light", 744, 500},   {"location-brand", 112, 118}, {"location-label", 48, 13},
    {"install-button", 240, 48},    {"folder", 16, 16},           {"close", 24, 24},
    {"action-background", 240, 48}, {"cancel-modal", 310, 140},   {"cancel-close", 16, 16},
    {"cancel-continue", 68, 28},    {"cancel-dialog", 310, 140},  {"slide-skin", 744, 435},
    {"slide-blemish", 744, 435},    {"slide-reshape", 744, 435},  {"slide-color", 744, 435},
    {"slide-background", 744, 435},
};

TEST(Artwork, EveryPictureIsAnExactPairAtItsDrawnSize) {
  for (const Expected& picture : kPictures) {
    SCOPED_TRACE(picture.name);
    const std::string base = std::string(VELMORA_ASSETS_DIR) + "/" + picture.name;
    wxImage one, two;
    ASSERT_TRUE(one.LoadFile(base + ".png", wxBITMAP_TYPE_PNG));
    ASSERT_TRUE(two.LoadFile(base + "@2x.png", wxBITMAP_TYPE_PNG));
    EXPECT_EQ(one.GetSize(), wxSize(picture.width, picture.height));
    EXPECT_EQ(two.GetSize(), wxSize(2 * picture.width, 2 * picture.height));
    EXPECT_TRUE(one.HasAlpha());
  }
}

// The window and the slides have rounded top corners that must stay see-through.
TEST(Artwork, FullWidthPicturesLeaveTheCornersTransparent) {
  for (const char* name : {"location-light", "slide-skin", "slide-background"}) {
    wxImage image;
    ASSERT_TRUE(image.LoadFile(std::string(VELMORA_ASSETS_DIR) + "/" + name + "@2x.png",
                               wxBITMAP_TYPE_PNG));
    EXPECT_EQ(Alpha(image, 0, 0), 0) << name;
    EXPECT_EQ(Alpha(image, image.GetWidth() - 1, 0), 0) << name;
    EXPECT_EQ(Alpha(image, image.GetWidth() / 2, 40), 255) << name;
  }
}

}  // namespace
}  // namespace installer::test
