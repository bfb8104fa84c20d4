// Thumbnails of the pages' own API. Apart from the other routes' tests, because the image
// library's worker threads run in libraries that ThreadSanitizer cannot follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "LibWin32/Gdiplus.h"
#include "Quillbeacon/PageInterface/ClientFilterFixture.h"

namespace Quillbeacon::ClientFilterTesting {
namespace {

// A JPEG of the size, in a file.
void WriteJpeg(const std::filesystem::path& path, int width, int height) {
  VipsImage* image = nullptr;
  ASSERT_EQ(vips_black(&image, width, height, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_jpegsave(image, path.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(image);
}

struct Decoded {
  std::string format;
  int width = 0;
  int height = 0;
};

Decoded Decode(const std::string& bytes) {
  Decoded decoded;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr)
    return decoded;
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) == 0)
    decoded.format = loader;
  decoded.width = vips_image_get_width(image);
  decoded.height = vips_image_get_height(image);
  g_object_unref(image);
  return decoded;
}

TEST_F(ClientFilterTest, ThumbnailsComeFromTheCachedCopyOnly) {
  GdiplusLibrary images;    // as the program keeps it while it runs
  GdiplusLibrary::Start();  // the image library set up as the program sets it, before the fixture
  Start(true);
  Testing::TempFolder photos;
  // A photo that fills the box's height, and a wide one that fills its width.
  const std::string wide = "{6F9619FF-8B86-D011-B42D-00C04FC964FE}";
  WriteJpeg(photos / "photo.jpg", 2592, 1944);
  WriteJpeg(photos / "wide.jpg", 3000, 600);
  json::Array list;
  for (const auto& [id, file] :
       {std::pair{std::string(kPhotoA), "photo.jpg"}, {wide, "wide.jpg"}}) {
    json::Object photo;
    photo[L"photo_guid"] = FromUtf8(id);
    photo[L"url"] = L"file://" + (photos / file).wstring();
    list.Insert(photo);
  }
  application_->GetUserSession()->CachePhotos(list);

  struct Case {
    std::string route;
    std::string status_and_type;
    std::string format;  // of the answer's bytes; empty: no body
    int width = 0;
    int height = 0;
  };
  const std::string a = kPhotoA;
  const Case cases[] = {
      {"/thumbnails/" + a + ".jpg", "200 image/jpeg", "jpegload_buffer", 173, 130},
      {"/thumbnails/" + a + ".PNG", "200 image/png", "pngload_buffer", 173, 130},
      {"/thumbnails/any/folder/" + a + ".gif", "200 image/gif", "gifload_buffer", 173, 130},
      {"/thumbnails/" + wide + ".jpg", "200 image/jpeg", "jpegload_buffer", 200, 40},
      // No encoder for a type outside the map.
      {"/thumbnails/" + a + ".jpeg", "500 ", ""},
      {"/thumbnails/" + std::string(kPhotoB) + ".jpg", "500 ", ""},  // not in the cache
      {"/thumbnails/" + (photos / "photo").string() + ".jpg", "500 ", ""},
      {"/thumbnails/..%2F..%2Fetc%2Fpasswd.jpg", "500 ", ""},
      {"/thumbnails/photo.jpg", "500 ", ""},
  };
  for (const Case& c : cases) {
    const auto result = Fetch("GET", c.route);
    EXPECT_EQ(Describe(result), c.status_and_type) << c.route;
    const Decoded decoded = Decode(result.body);
    EXPECT_EQ(decoded.format, c.format) << c.route;
    if (!c.format.empty()) {
      EXPECT_EQ(decoded.width, c.width) << c.route;
      EXPECT_EQ(decoded.height, c.height) << c.route;
    }
  }
}

}  // namespace
}  // namespace Quillbeacon::ClientFilterTesting
